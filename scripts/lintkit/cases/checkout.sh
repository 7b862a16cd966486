#!/bin/bash
# Walks through the checkout's root, and walks of a source folder or a folder of one's own.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
top=$(git rev-parse --show-toplevel)
find "$root" -name '*.cpp'  # finds: checkout
find "${top}/" -name CMakeLists.txt -newer x  # finds: checkout
find "$VONTRA_SOURCE_DIR" -name '*.py'  # finds: checkout
find -L "$root" -name '*.h'  # finds: checkout
find -D stat "$root" -type f  # finds: checkout
here=$(cd "$(dirname "$0")" && pwd)
find "$root/backend/src" -name '*.cmake'
find "$here" -name '*.sh'
find -L "$here" -name '*.h'
work=$(mktemp -d)
find "$work" -type f

# Other programs that walk all through a folder.
grep -rn --include='*.cpp' TODO "$root"  # finds: checkout
ls -R "$root"  # finds: checkout
du -sh "$top"  # finds: checkout
cp -r "$root" "$work/copy"  # finds: checkout
rsync -a "$root/" "$work/copy"  # finds: checkout
tar -C "$root" -czf "$work/tree.tgz" .  # finds: checkout
grep -rn TODO "$root/backend/src"
grep -n TODO "$root/README.md"
ls "$root"
cp "$root/README.md" "$work/readme"
tar -xzf "$work/tree.tgz" -C "$work"
