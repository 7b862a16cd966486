#!/bin/sh
# A script bash cannot read: no rule could be checked on it.
echo start
for x in a b; do
  echo "$x" )  # finds: syntax
done
