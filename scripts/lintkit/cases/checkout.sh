#!/bin/bash
# Walks through the checkout's root, and walks of a source folder or a folder of one's own.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
top=$(git rev-parse --show-toplevel)
find "$root" -name '*.cpp'  # finds: checkout
find "${top}/" -name CMakeLists.txt -newer x  # finds: checkout
find "$VONTRA_SOURCE_DIR" -name '*.py'  # finds: checkout
here=$(cd "$(dirname "$0")" && pwd)
find "$root/backend/src" -name '*.cmake'
find "$here" -name '*.sh'
work=$(mktemp -d)
find "$work" -type f
