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
