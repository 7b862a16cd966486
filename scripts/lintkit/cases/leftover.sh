#!/bin/bash
# Sweeps of the shared temporary folder, and removals of one's own.
set -eu
rm -rf /tmp/vontra-*  # finds: leftover
rm -f "${TMPDIR:-/tmp}"/vontra-*.wav  # finds: leftover
find /tmp -maxdepth 1 -name 'vontra-*' -delete  # finds: leftover
find "$TMPDIR" -name '*.tmp' -mmin +60 -exec rm -f {} +  # finds: leftover
rm -f /var/tmp/quarn-*.lock  # finds: leftover
# The removal another program runs: find's -exec (by its path, or unlink, rmdir), xargs (through a
# wrapper too), and a listing of the shared folder handed to it.
find /tmp -maxdepth 1 -name 'vontra-*' -exec /bin/rm -rf {} +  # finds: leftover
find /tmp -name 'vontra-*.lock' -exec unlink {} \;  # finds: leftover
find /tmp -mindepth 1 -name 'vontra-*' -execdir rmdir {} +  # finds: leftover
find /tmp -name 'vontra-*' -print0 | xargs -0 rm -f  # finds: leftover
find /tmp -name 'vontra-*' | xargs sudo rm  # finds: leftover
printf '%s\0' /tmp/vontra-* | xargs -0 -r rm -rf  # finds: leftover
echo "${TMPDIR:-/tmp}"/vontra-* | xargs -n1 unlink  # finds: leftover

# Legitimate: a folder of the script's own, one named file of its own.
work=$(mktemp -d)
rm -rf "$work"
rm -f "/tmp/vontra-$$.pid"
find "$work" -name '*.wav' -delete
find "$work" -name '*.wav' -exec /bin/rm -f {} +
find "$work" -name '*.tmp' -print0 | xargs -0 rm -f
echo "/tmp/vontra-$$.pid" | xargs rm -f
find /tmp -maxdepth 1 -name 'vontra-*' -exec ls -ld {} +
