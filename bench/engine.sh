#!/usr/bin/env bash
# Whole-process cost of bramlo against the loopback stand-in server: CPU
# seconds per second of audio and peak memory for a 30-second 128 kbit/s track,
# sent once through one pass-through mount, through 20 pass-through mounts and
# through one mount re-encoding to 64 kbit/s.  The one-mount runs are set
# against their floors, the least that any program doing the same job must
# spend, which run beside them so that both meet the same load on the machine;
# both are measured over the same stretch of steady streaming (from 2 s after
# the start to 2 s before the track's end) by the CPU time of the thread that
# streams, exact from the scheduler (/proc/PID/schedstat):
# - pass-through: tools/bramlo-passfloor, which logs in to the same server once
#   and then only reads each 4096-byte chunk, sleeps until it is due and writes
#   it to the socket.  A chunk is due at the media time of the MPEG frames
#   completed in the chunks before it (each frame's samples at its sample rate,
#   truncated to milliseconds), the clock by which bramlo paces; the frame
#   times are worked out before its loop.
# - re-encoding: tools/bramlo-floor, decoding and encoding the same audio with
#   the same libraries and chunk size at a stream's cadence (one chunk every
#   256 ms, its play time, whatever the chunk decoded to), and once more in a
#   tight loop.
# Takes about three minutes with one run of each.  BENCH_SECONDS must be 6
# or more.
#
#   bench/engine.sh [--long]
#
# --long adds a ten-minute pass-through run that measures how far the media
# time sent drifts from the wall clock (another ten minutes).
#
# CPU time and peak memory come from the kernel's accounting of each bramlo
# process (wait4, to the microsecond, through tools/bramlo-rusage); the sum of
# user and system time is exact, their split is sampled at the scheduler's tick.
# Settings: BENCH_SECONDS (30), BENCH_LONG_SECONDS (600), BENCH_RUNS (runs of
# each measurement, the least is shown; 1), BENCH_BUILD (build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
long=0
for arg in "$@"; do
  case $arg in
    --long) long=1 ;;
    *) echo "usage: bench/engine.sh [--long]" >&2; exit 2 ;;
  esac
done
seconds=${BENCH_SECONDS:-30}
long_seconds=${BENCH_LONG_SECONDS:-600}
runs=${BENCH_RUNS:-1}
build=${BENCH_BUILD:-build-bench}
bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRAMLO_TESTS=OFF -DBRAMLO_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target bramlo bramlo-sample bramlo-server bramlo-floor bramlo-passfloor bramlo-rusage >/dev/null
tools=$root/$build/tools

work=$(mktemp -d /tmp/bramlo-bench.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# track NAME SECONDS: a 128 kbit/s track and a playlist that plays it once
# (the blank last line ends the playlist after the track).
track() {
  "$tools/bramlo-sample" "$work/$1.mp3" "$2" 128 44100 2
  printf '%s\n\n' "$work/$1.mp3" >"$work/$1.txt"
}
track track "$seconds"
track second 1

# -r: the server also reports how far each connection ran ahead of or behind
# real time at 128 kbit/s (16000 bytes a second); -w: and how far that moved
# from the first 30 seconds to the last whole 30.
"$tools/bramlo-server" -o /dev/null -f "$work/port" -q -r 16000 -w 30 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/server.log"; exit 1; }
port=$(cat "$work/port")

smaller() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a < b)}'; }

# The CPU time in nanoseconds that the main thread of process $1 has used so
# far (exact, from the scheduler).
thread_ns() { local ns _; read -r ns _ <"/proc/$1/schedstat"; echo "$ns"; }
# The process that process $1 has started (bramlo-rusage runs one command).
child_of() {
  local c=
  for _ in $(seq 200); do
    c=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
    [ -n "$c" ] && break
    sleep 0.01
  done
  echo "${c%% *}"
}

# measure PLAYLIST bramlo-options...: the least CPU of $runs whole runs; sets
# cpu, user, system, rss (KiB) and wall.  When the array beside holds a floor
# command, it runs beside each bramlo run, and both are sampled over the same
# stretch of steady streaming, from 2 s after the start to 2 s before the
# track's end: the CPU time of each one's main thread (where bramlo streams)
# over that wall time.  steady and beside_steady are then the least such CPU
# seconds per second of each over the runs, beside_rss the floor's peak memory
# (KiB).
beside=()
measure() {
  local playlist=$1 bpid= rpid b r t0 t1 b0 b1 r0 r1
  shift
  cpu= steady= beside_steady= beside_rss=
  for _ in $(seq "$runs"); do
    if [ ${#beside[@]} -gt 0 ]; then
      "$tools/bramlo-rusage" -o "$work/beside-rusage.txt" "${beside[@]}" >"$work/beside.out" &
      bpid=$!
    fi
    (cd "$work" && exec "$tools/bramlo-rusage" -o "$work/rusage.txt" "$root/$build/app/bramlo" \
      -c "$work/none.conf" -D "$work" -F "$work/$playlist.txt" "$@" >"$work/bramlo.out" 2>&1) &
    rpid=$!
    if [ -n "$bpid" ]; then
      b=$(child_of "$bpid") r=$(child_of "$rpid")
      sleep 2
      t0=$EPOCHREALTIME b0=$(thread_ns "$b") r0=$(thread_ns "$r")
      sleep $((seconds - 4))
      t1=$EPOCHREALTIME b1=$(thread_ns "$b") r1=$(thread_ns "$r")
      wait "$bpid" || { echo "failed: ${beside[*]}" >&2; exit 1; }
      bpid=
      read -r _ _ _ _ _ _ _ m _ _ <"$work/beside-rusage.txt"
      r=$(awk -v a="$r0" -v b="$r1" -v t="$t0" -v u="$t1" 'BEGIN {printf "%.9f", (b - a) / 1e9 / (u - t)}')
      b=$(awk -v a="$b0" -v b="$b1" -v t="$t0" -v u="$t1" 'BEGIN {printf "%.9f", (b - a) / 1e9 / (u - t)}')
      if [ -z "$steady" ] || smaller "$r" "$steady"; then steady=$r; fi
      if [ -z "$beside_steady" ] || smaller "$b" "$beside_steady"; then
        beside_steady=$b beside_rss=$m
      fi
    fi
    wait "$rpid" || true
    # user U system S cpu C maxrss_kib M wall W
    read -r _ u _ s _ c _ m _ w <"$work/rusage.txt"
    if [ -z "$cpu" ] || smaller "$c" "$cpu"; then
      cpu=$c user=$u system=$s rss=$m wall=$w
    fi
  done
}

# run NAME SECONDS PLAYLIST bramlo-options...: measures and prints one line.
run() {
  local name=$1 secs=$2
  shift 2
  measure "$@"
  awk -v name="$name" -v secs="$secs" -v c="$cpu" -v u="$user" -v s="$system" -v m="$rss" \
    -v w="$wall" 'BEGIN {
      printf "%-34s %9.6f CPU s per audio s  (%.4f s; user ~%.4f, system ~%.4f)  %5.2f MiB peak  wall %.1f s\n",
             name, c / secs, c, u, s, m / 1024, w}'
}

# against NAME FLOOR_NAME: prints the steady streaming figures of the last
# measurement beside its floor.
against() {
  awk -v st="$steady" -v f="$beside_steady" -v m="$beside_rss" -v name="$1" 'BEGIN {
    printf "%-34s %9.6f CPU s per audio s  (main thread, from 2 s to 2 s before the end)\n",
           "  steady streaming", st
    printf "%-34s %9.6f CPU s per audio s  %5.2f MiB peak\n", "  floor: " name, f, m / 1024
    printf "%-34s %9.2f times the floor\n", "  steady streaming against it", st / f}'
}

mount() { printf -- '-m /%s -h 127.0.0.1 -p %s -P bench ' "$1" "$port"; }

echo "bramlo, ${seconds}-second 128 kbit/s track, loopback stand-in server"
[ "$runs" -gt 1 ] && echo "(the least of $runs runs each)"
beside=("$tools/bramlo-passfloor" "$port" /floor "$work/track.mp3")
# shellcheck disable=SC2046
run "1 pass-through mount" "$seconds" track $(mount one)
beside=()
pass_cpu=$cpu
against "read, sleep, write"
# A one-second track: start-up, login and shut-down, and four chunks.
# shellcheck disable=SC2046
run "  the same, one-second track" 1 second $(mount short)
many=""
for i in $(seq 20); do many+=$(mount "m$i"); done
# shellcheck disable=SC2086
run "20 pass-through mounts" "$seconds" track $many
# The paced floor beside the re-encoding run: one 4096-byte chunk every 256 ms
# (its play time at 128 kbit/s), sleeping in between, which leaves the caches
# cold at every chunk as they are in bramlo.
beside=("$tools/bramlo-floor" "$work/track.mp3" 64 256)
# shellcheck disable=SC2046
run "1 re-encoding mount (64 kbit/s)" "$seconds" track $(mount low) -R -b 64
beside=()
reencode_cpu=$cpu paced=$beside_steady
against "decode + encode, paced"
# The same work in a tight loop; its figure is its decoding and encoding alone
# (getrusage around the loop), which takes well under a second: the least of
# five runs.
floor=$(for _ in 1 2 3 4 5; do "$tools/bramlo-floor" "$work/track.mp3" 64; done | sort -g | head -1)
awk -v f="$floor" -v p="$paced" -v r="$reencode_cpu" -v t="$pass_cpu" -v secs="$seconds" 'BEGIN {
  printf "%-34s %9.6f CPU s per audio s\n", "  floor: the same in a tight loop", f / secs
  printf "re-encoding against the floor:     whole process %+.0f %% of the tight loop, %+.0f %% of the paced one;\n",
         (r / f - 1) * 100, (r / (p * secs) - 1) * 100
  printf "                                   less the pass-through run %+.0f %% and %+.0f %%\n",
         ((r - t) / f - 1) * 100, ((r - t) / (p * secs) - 1) * 100}'

if [ "$long" -eq 1 ]; then
  track long "$long_seconds"
  # Run once, whatever BENCH_RUNS says.
  all_runs=$runs runs=1
  # shellcheck disable=SC2046
  run "1 pass-through mount, ${long_seconds} s" "$long_seconds" long $(mount long)
  runs=$all_runs
fi

# Pacing of the pass-through connections from the server's side, after each
# connection's first chunk: /one the single mount, /floor the pass-through
# floor, /m1-/m20 the twenty, /long the long run.
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
awk '/^connection #/ {
       mount = substr($3, 2, length($3) - 3)
       if (mount != "/one" && mount != "/long" && mount != "/floor" && mount !~ /^\/m[0-9]+$/) next
       ahead = $9; behind = $14
       if (mount == "/floor") {
         if (ahead > floor_ahead) floor_ahead = ahead
         if (behind > floor_behind) floor_behind = behind
         next
       }
       if (mount == "/one") {
         if (ahead > one_ahead) one_ahead = ahead
         if (behind > one_behind) one_behind = behind
       }
       if (mount == "/long") {
         printf "pacing, long run:   at most %d bytes ahead of and %d behind real time\n", ahead, behind
         if ($18 == "drift")
           printf "drift, long run:    %s bytes, %s ms, from the first 30 s to the 30 s after %s (less than 50 ms wanted)\n",
                  $19, substr($21, 2), $NF
         next
       }
       if (ahead > max_ahead) max_ahead = ahead
       if (behind > max_behind) max_behind = behind
     }
     END {
       printf "pacing, 1 mount:    at most %d bytes ahead of and %d behind real time\n", one_ahead, one_behind
       printf "pacing, its floor:  at most %d bytes ahead of and %d behind real time\n", floor_ahead, floor_behind
       printf "pacing, all 21:     at most %d bytes ahead of and %d behind real time (a chunk: 4096)\n",
              max_ahead, max_behind}' "$work/server.log"
