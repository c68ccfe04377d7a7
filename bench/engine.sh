#!/usr/bin/env bash
# Whole-process cost of bramlo against the loopback stand-in server: CPU
# seconds per second of audio and peak memory for a 30-second 128 kbit/s track,
# sent once through one pass-through mount, through 20 pass-through mounts and
# through one mount re-encoding to 64 kbit/s; then, for comparison, the CPU cost
# of decoding and encoding the same audio with the same libraries in a tight
# loop (the floor that re-encoding cannot go below), and once more paused
# between chunks as a real-time stream is.  Takes about two and a half minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${BENCH_SECONDS:-30}
build=${BENCH_BUILD:-build-bench}
bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRAMLO_TESTS=OFF -DBRAMLO_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bramlo bramlo-sample bramlo-server bramlo-floor >/dev/null

work=$(mktemp -d /tmp/bramlo-bench.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/bramlo-sample" "$work/track.mp3" "$seconds" 128 44100 2
# One pass: the blank last line ends the playlist after the track.
printf '%s\n\n' "$work/track.mp3" >"$work/playlist.txt"

# -r: the server also reports how far each connection ran ahead of or behind
# real time at 128 kbit/s (16000 bytes a second).
"$build/tools/bramlo-server" -o /dev/null -f "$work/port" -q -r 16000 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/server.log"; exit 1; }
port=$(cat "$work/port")

# run NAME bramlo-options...: one whole run under /usr/bin/time -v.
run() {
  local name=$1
  shift
  (cd "$work" && /usr/bin/time -v -o "$work/time.txt" "$root/$build/app/bramlo" \
    -c "$work/none.conf" -D "$work" -F "$work/playlist.txt" "$@" >"$work/bramlo.out" 2>&1) || true
  awk -v name="$name" -v secs="$seconds" -F': ' '
    /User time/ {u = $2} /System time/ {s = $2} /Maximum resident/ {m = $2} /Elapsed/ {e = $2}
    END {printf "%-34s %9.5f CPU s per audio s  %7.2f MiB peak  (wall %s)\n",
                name, (u + s) / secs, m / 1024, e}' "$work/time.txt"
}

mount() { printf -- '-m /%s -h 127.0.0.1 -p %s -P bench ' "$1" "$port"; }

echo "bramlo, ${seconds}-second 128 kbit/s track, loopback stand-in server"
# shellcheck disable=SC2046
run "1 pass-through mount" $(mount one)
many=""
for i in $(seq 20); do many+=$(mount "m$i"); done
# shellcheck disable=SC2086
run "20 pass-through mounts" $many
# shellcheck disable=SC2046
run "1 re-encoding mount (64 kbit/s)" $(mount low) -R -b 64

# The tight loop takes well under a second: the least of five runs.
floor=$(for _ in 1 2 3 4 5; do "$build/tools/bramlo-floor" "$work/track.mp3" 64; done | sort -g | head -1)
awk -v f="$floor" -v secs="$seconds" \
  'BEGIN {printf "%-34s %9.5f CPU s per audio s\n", "decode + encode floor (64 kbit/s)", f / secs}'
# The same with a pause after every chunk, as long as the chunk plays (4096
# bytes at 128 kbit/s: 256 ms), which is how a paced stream runs.
paced=$("$build/tools/bramlo-floor" "$work/track.mp3" 64 256)
awk -v f="$paced" -v secs="$seconds" \
  'BEGIN {printf "%-34s %9.5f CPU s per audio s\n", "  the same, paused between chunks", f / secs}'

# Pacing of the pass-through connections (#0: the single mount; #1-#20: the
# twenty), from the server's side, after each connection's first chunk.
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
awk '/^connection #/ {
       mount = substr($3, 2, length($3) - 3)
       if (mount != "/one" && mount !~ /^\/m[0-9]+$/) next
       ahead = $9; behind = $14
       if (ahead > max_ahead) max_ahead = ahead
       if (behind > max_behind) max_behind = behind
       if (mount == "/one") printf "pacing, 1 mount:    at most %d bytes ahead of and %d behind real time\n", ahead, behind
     }
     END {printf "pacing, all 21:     at most %d bytes ahead of and %d behind real time (a chunk: 4096)\n",
                 max_ahead, max_behind}' "$work/server.log"
