#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds bramlo, makes a short sample track,
# starts a loopback stand-in for a streaming server and streams the sample to it
# with bramlo for a few seconds; then shows what the server received.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
seconds=${DEMO_SECONDS:-6}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target bramlo bramlo-sample bramlo-server >/dev/null

work=$(mktemp -d /tmp/bramlo-demo.XXXXXX)
server_pid=
bramlo_pid=
cleanup() {
  [ -n "$bramlo_pid" ] && kill "$bramlo_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== Making a 4-second sample track (128 kbit/s, 44100 Hz, stereo)"
sample="$work/Demo Artist - Two Tones.mp3"
build/tools/bramlo-sample "$sample" 4
printf '%s\n' "$sample" >"$work/playlist.txt"

echo "== Starting the stand-in server on 127.0.0.1"
build/tools/bramlo-server -o "$work/received.mp3" -f "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/server.log"; exit 1; }
port=$(cat "$work/port")
echo "   listening on port $port"

echo "== Streaming with bramlo for $seconds seconds"
(cd "$work" && exec "$root/build/app/bramlo" -c "$work/none.conf" -D "$work" -F "$work/playlist.txt" \
  -h 127.0.0.1 -p "$port" -P demo -m /demo -n "bramlo demo" -v) >"$work/bramlo.out" 2>&1 &
bramlo_pid=$!
sleep "$seconds"
kill -TERM "$bramlo_pid" 2>/dev/null || true
wait "$bramlo_pid" 2>/dev/null || true
bramlo_pid=
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

echo
echo "== What bramlo logged"
grep -v '^DEBUG: ' "$work/bramlo.out" || true
echo
echo "== What the server saw (logins, metadata updates, data)"
cat "$work/server.log"
echo
size=$(stat -c %s "$sample")
received=$(stat -c %s "$work/received.mp3" 2>/dev/null || echo 0)
echo "== The sample is $size bytes; the server received $received bytes of MP3 frames"
echo "   in about $seconds seconds (128 kbit/s is 16000 bytes a second)."
echo "   Files are in $work"
