#!/bin/bash
# Sweeps of the shared temporary folder, and removals of one's own.
set -eu
rm -rf /tmp/vontra-*  # finds: leftover
rm -f "${TMPDIR:-/tmp}"/vontra-*.wav  # finds: leftover
find /tmp -maxdepth 1 -name 'vontra-*' -delete  # finds: leftover
find "$TMPDIR" -name '*.tmp' -mmin +60 -exec rm -f {} +  # finds: leftover
rm -f /var/tmp/quarn-*.lock  # finds: leftover

# Legitimate: a folder of the script's own, one named file of its own.
work=$(mktemp -d)
rm -rf "$work"
rm -f "/tmp/vontra-$$.pid"
find "$work" -name '*.wav' -delete
