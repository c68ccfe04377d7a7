#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, checks the formatting of the tree, builds
# bramlo and runs the whole test suite twice: once in the ordinary build and
# once under AddressSanitizer and UndefinedBehaviorSanitizer.  Then it runs the
# suites that start threads under ThreadSanitizer, and builds the libFuzzer
# harnesses with clang and runs each for a short while on its seed corpus in
# fuzz/corpus/<harness>/ (FUZZ_SECONDS, 20 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

# Every C and C++ source of the tree: the tracked ones in a git checkout.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.cc' '*.h' '*.c'
  else
    find . -path './build*' -prune -o -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print
  fi
}

echo "Checking the formatting (clang-format --dry-run -Werror)..."
if ! sources | xargs clang-format --dry-run -Werror; then
  echo "The files above differ from .clang-format; run clang-format -i on them." >&2
  exit 1
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DBRAMLO_SANITIZE=ON -DBRAMLO_BENCH=OFF >/dev/null
cmake --build build-san -j"$jobs"
(cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs")

# ThreadSanitizer: the suites whose code runs on more than one thread.  Metadata
# updates (UpdateTest, SkrelMetadata, and the end-to-end cases around them),
# the loopback stand-in server (Standin, SkrelLogin), the resolver, the log,
# the thread module, signals that end socket waits and the Vorbis reader's
# updates.  Left out: cases that bound a time tightly (SIGTERM within a
# second), which the slower instrumented binary cannot keep, and the
# thread-start call's page-size check, which the sanitizer's own stack layout
# breaks.  A report fails its test.
tsan_tests='^(UpdateTest|SkrelMetadata|SkrelMetadataBound|SkrelLogin|Standin|Resolver[A-Za-z]*|LogTest|ThreadTest'
tsan_tests+='|ThreadModuleTest|SockInterruptTest|SkrelInterrupt|VorbisTest)\.'
tsan_tests+='|^EndToEnd\.(Metadata|ManyMounts|RefusedSource|ServerStops|EndlessInputs|AStop)'
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAMLO_TSAN=ON -DBRAMLO_BENCH=OFF \
  >/dev/null
cmake --build build-tsan -j"$jobs"
# The sanitizer cannot map its shadow memory under every address-space
# layout; without address randomisation it always can, where that may be
# turned off.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
   "${no_aslr[@]}" ctest --output-on-failure -j"$jobs" -R "$tsan_tests")

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAMLO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
# New inputs and crash files go to a scratch directory; the seeds stay as
# they are.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for source in fuzz/*_fuzz.cc; do
  harness=$(basename "$source" .cc)
  seeds=()
  [ -d "fuzz/corpus/$harness" ] && seeds=("fuzz/corpus/$harness")
  echo "Fuzzing $harness for $fuzz_seconds s..."
  mkdir -p "$scratch/$harness"
  if ! build-fuzz/fuzz/"$harness" -max_total_time="$fuzz_seconds" -timeout=10 \
       -artifact_prefix="$scratch/$harness-" "$scratch/$harness" "${seeds[@]}" \
       >"$scratch/$harness.log" 2>&1; then
    cat "$scratch/$harness.log" >&2
    mkdir -p build-fuzz/findings
    cp "$scratch/$harness"-* build-fuzz/findings/ 2>/dev/null || true
    echo "$harness failed; its input is kept in build-fuzz/findings/." >&2
    exit 1
  fi
  tail -n 1 "$scratch/$harness.log"
done
echo "All builds done, the tree is formatted and every test and fuzz run passed."
