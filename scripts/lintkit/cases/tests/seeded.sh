#!/bin/bash
# A test's random input, drawn from a seed it names and from none.
set -eu
out=$(mktemp -d)
d=0.5
ffmpeg -v error -f lavfi -i anoisesrc=r=48000:d=1 "$out/a.wav"  # finds: seeded
ffmpeg -f lavfi -i "anoisesrc=c=pink:d=$d" "$out/b.wav"  # finds: seeded
nice -n 5 ffmpeg -f lavfi -i 'cellauto=rule=110' "$out/c.mp4"  # finds: seeded
ffmpeg -i "$out/a.wav" -filter_complex "sine=d=1[a];anoisesrc=d=1[b];[a][b]amix" "$out/d.wav"  # finds: seeded
sh -c 'ffmpeg -f lavfi -i anoisesrc=d=1 "$1"' sh "$out/e.wav"  # finds: seeded
echo "$RANDOM"  # finds: seeded
pick=$((RANDOM % 5))  # finds: seeded
# Seeded, or no generator at all.
seed=7
ffmpeg -f lavfi -i "anoisesrc=c=pink:d=$d:seed=$seed" "$out/f.wav"
ffmpeg -f lavfi -i sine=f=440:d=1 "$out/g.wav"
ffmpeg -i "$out/a.wav" -af volume=0.5 "$out/h.wav"
RANDOM=3
echo "${RANDOM_SEED:-1} $pick"
rm -rf "$out"
