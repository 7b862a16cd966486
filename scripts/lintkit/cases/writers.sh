#!/bin/sh
# A script that writes files by itself, and one that writes only where it may.
set -eu
in=$1
out=$2

cp "$in" "$out"  # finds: userfile
ffmpeg -y -i "$in" "$out"  # finds: userfile
sox "$in" "$out" gain -3  # finds: userfile
echo "done" > "$out.log"  # finds: userfile
printf '%s\n' "$in" >> "$out"  # finds: userfile
make 2>&1 | tee "$out"  # finds: userfile
mv "$out.tmp" "$out"  # finds: userfile
dd if="$in" of="$out" bs=1M  # finds: userfile
\cp "$in" "$out"  # finds: userfile

# Legitimate: a folder of the script's own, the null device, standard error, standard output.
work=$(mktemp -d)
cp "$in" "$work/copy"
ffmpeg -nostdin -i "$in" -f wav - > /dev/null 2>&1
echo "progress" >&2
echo "$in" > "$work/list"
names=$(mktemp)
echo "$in" > "$names"
ffmpeg -i "$in" -f null -

# The program behind a wrapper, in a variable, or run by another.
url=$3
nice -n 10 ffmpeg -i "$in" "$out"  # finds: userfile
sudo cp "$in" "$out"  # finds: userfile
FFMPEG=${FFMPEG:-ffmpeg}
"$FFMPEG" -nostdin -i "$in" "$out"  # finds: userfile
find "$in" -name '*.wav' -exec cp {} "$out" \;  # finds: userfile
find "$in" -name '*.wav' -exec nice /bin/cp {} "$out" \;  # finds: userfile
find "$in" -name '*.wav' -print0 | xargs -0 -I{} sudo cp {} "$out"  # finds: userfile
curl -sSfL -o "$out" "$url"  # finds: userfile
find /tmp -name 'vontra-*' -print0 | xargs -0 rm -rf  # finds: leftover

# Legitimate: the checkout's own build tree, a program that writes nothing, a folder of its own.
root=$(cd "$(dirname "$0")/../../.." && pwd)
logs=$root/build/cases
make > "$logs/make.log" 2>&1
nice -n 10 ffprobe -i "$in"
find "$in" -name '*.wav' -exec cp {} "$work/all" \;
find "$in" -name '*.wav' -exec nice -n 5 ffprobe -v error {} \;
curl -sSfL "$url" > /dev/null

# A wrapper handed a number or a lock file before the program; a download, a file changed in place.
timeout 60 ffmpeg -nostdin -i "$in" "$out"  # finds: userfile
timeout -k 5 1.5m cp "$in" "$out"  # finds: userfile
taskset -c 0 cp "$in" "$out"  # finds: userfile
chrt -i 0 cp "$in" "$out"  # finds: userfile
flock "$work/lock" cp "$in" "$out"  # finds: userfile
watch -n 1 cp "$in" "$out"  # finds: userfile
wget -q -O "$out" "$url"  # finds: userfile
wget --output-document="$out" "$url"  # finds: userfile
truncate -s 0 "$out"  # finds: userfile
sed -i 's/a/b/' "$out"  # finds: userfile
sed -i.bak -e 's/a/b/' "$out"  # finds: userfile
sed --in-place -f "$work/edits.sed" "$out"  # finds: userfile

# Legitimate: the same into a folder of the script's own, or reading only.
timeout 60 ffprobe -v error "$in"
flock "$work/lock" ffprobe -v error "$in"
wget -q -O - "$url" > /dev/null
wget -q -O "$work/download" "$url"
truncate -s 0 "$work/list"
sed -i 's/a/b/' "$work/list"
sed -e 's/a/b/' "$in" > /dev/null
sed -n '1p' "$in"

# A constant sh -c script handed the paths as its arguments writes as any other.
bash -c 'cp "$1" "$2"' _ "$in" "$out"  # finds: userfile
sh -ec 'ffmpeg -nostdin -i "$1" "$2" && echo done > "$2.log"' sh "$in" "$out"  # finds: userfile
timeout 60 sh -c 'cat "$1" > "$2"' sh "$in" "$out"  # finds: userfile
sh -c 'cp "$1" "$2"' sh "$in" "$work/copy"
sh -c 'cat "$1" > "$2"; echo "$1" >&2' sh "$in" "$work/list"
sh -c 'ffprobe -v error "$1"' sh "$in"
