#!/bin/bash
# Programs the script does not name itself: taken from the environment, read, looked up, or held
# in a variable with a default. A program nobody names may be any program: what any program
# writes through its output arguments is found; a default is read as the program it names.
set -eu
in=$1
out=$2
url=$3

"$FFMPEG" -i "$in" -y "$out"  # finds: userfile
${FFMPEG:?} -i "$in" -y "$out"  # finds: userfile
"${FFMPEG}" -nostdin -y -i "$in" "$out"  # finds: userfile
nice -n 10 "$FFMPEG" -y -i "$in" "$out"  # finds: userfile
"$DOWNLOADER" -sSfL -o "$out" "$url"  # finds: userfile
"$DOWNLOADER" -sSfL --output="$out" "$url"  # finds: userfile
"$COPIER" if="$in" of="$out"  # finds: userfile
read -r converter < "$in.tool"
"$converter" -i "$in" -y "$out"  # finds: userfile
"$(command -v ffmpeg)" -nostdin -i "$in" "$out"  # finds: userfile
"${FFMPEG:-ffmpeg}" -nostdin -i "$in" "$out"  # finds: userfile
"$TOOLS/ffmpeg" -nostdin -i "$in" "$out"  # finds: userfile
encoder=$(command -v ffmpeg || command -v avconv)
"$encoder" -nostdin -i "$in" "$out"  # finds: userfile
transcode="ffmpeg -nostdin"
$transcode -i "$in" "$out"  # finds: userfile
convert=(ffmpeg -nostdin -y)
"${convert[@]}" -i "$in" "$out"  # finds: userfile
${RUNNER:-sh} -c "cat $in"  # finds: quoted

# Legitimate: the script's own arguments run as a command, the script run again, a callback,
# a program that writes nothing, or writes only where the script may.
"$@"
exec "$0" --again "$@"
each() {
  local f
  for f in "${@:2}"; do
    "$1" "$f"
  done
}
each "$PYTHON" "$in"
"$PYTHON" -c 'import sys; print(len(sys.argv))' "$in" "$out"
"$FFMPEG" -nostdin -i "$in" -f null -
"$FFMPEG" -nostdin -i "$in" -y -f wav - > /dev/null
work=$(mktemp -d)
"$FFMPEG" -y -i "$in" "$work/out.wav"
"$DOWNLOADER" -sSfL -o "$work/page" "$url"
"$SSH" -o BatchMode=yes host true
priv=""; [ "$(id -u)" = 0 ] || priv="sudo"
$priv apt-get install -y -qq ffmpeg
