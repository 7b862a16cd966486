#!/bin/bash
# Scripts that sh runs, built with a value as it stands, and built constant.
set -eu
wav=$1
node=$2
work=$(mktemp -d)

sh -c "cat '$wav' > /dev/null"  # finds: quoted
bash -c "exec $node --version"  # finds: quoted
env sh -c "ffprobe $(basename "$wav")"  # finds: quoted
eval "ls $wav"  # finds: quoted
bash -lc "ffprobe $wav"  # finds: quoted
echo "rm -f $wav.tmp" | sh  # finds: quoted
find . -name '*.wav' -exec sh -c "cp {} $work" \;  # finds: quoted
cat > "$work/npm" <<EOF  # finds: quoted
#!/bin/sh
exec "$node" "\$@"
EOF
tee "$work/launch" > /dev/null <<EOF  # finds: quoted
exec "$node" "\$@"
EOF
sh <<EOF  # finds: quoted
cat '$wav'
EOF
echo '#!/bin/sh' > "$work/run"
echo "exec $node \"\$@\"" >> "$work/run"  # finds: quoted
bash -e -c "ffprobe $wav"  # finds: quoted
sudo -u nobody sh -eu -c "cat '$wav'"  # finds: quoted

# Legitimate: the values handed over as arguments, a quoted word, quoted values.
sh -c 'cat "$1" > /dev/null' sh "$wav"
cat > "$work/npm2" <<'EOF'
#!/bin/sh
exec "$node" "$@"
EOF
cat > "$work/npm3" <<EOF
#!/bin/sh
exec ${node@Q} "\$@"
EOF
echo "exec ${node@Q} \"\$@\"" >> "$work/run"
printf 'exec %q "$@"\n' "$node" >> "$work/run"
echo "$wav" | grep -q '[.]wav$' && echo "a sound"
find . -name '*.wav' -exec sh -c 'cp "$1" "$2"' sh {} "$work" \;
cat <<EOF
Reading $wav with $node
EOF
n=$#
if (( n > 1 )); then echo "more than one"; fi
