#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then runs the phases named on the command
# line, in the order given, or every phase in the order below when none is
# named (as CI does):
#   format     the formatting of the tree (clang-format --dry-run -Werror)
#   ordinary   the ordinary build and the whole test suite
#   sanitizer  the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan       the test programs that start threads under ThreadSanitizer
#   fuzz       the libFuzzer harnesses, built with clang, each run for a short
#              while on its seed corpus in fuzz/corpus/<harness>/ (FUZZ_SECONDS,
#              20 by default)
# Builds and tests use every core that this process may run on (nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

phases=(format ordinary sanitizer tsan fuzz)
usage() {
  echo "usage: bash scripts/test.sh [$(IFS='|'; echo "${phases[*]}") ...]" >&2
  exit 2
}
for phase in "$@"; do
  [[ " ${phases[*]} " == *" $phase "* ]] || usage
done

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

format() {
  echo "Checking the formatting (clang-format --dry-run -Werror)..."
  if ! sources | xargs clang-format --dry-run -Werror; then
    echo "The files above differ from .clang-format; run clang-format -i on them." >&2
    exit 1
  fi
}

ordinary() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
  (cd build && ctest --output-on-failure -j"$jobs")
}

sanitizer() {
  cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DBRAMLO_SANITIZE=ON -DBRAMLO_BENCH=OFF \
    >/dev/null
  cmake --build build-san -j"$jobs"
  (cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$jobs")
}

# The test programs that start threads carry the label threads
# (tests/CMakeLists.txt).  Their cases that bound a time to about a second
# (SIGTERM within a second), which the slower instrumented binaries cannot
# keep, carry the label timing and are left out.  A report fails its test.
tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAMLO_TSAN=ON -DBRAMLO_BENCH=OFF \
    >/dev/null
  cmake --build build-tsan -j"$jobs"
  # The sanitizer cannot map its shadow memory under every address-space
  # layout; without address randomisation it always can, where that may be
  # turned off.
  local no_aslr=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
     "${no_aslr[@]}" ctest --output-on-failure -j"$jobs" -L threads -LE timing)
}

fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAMLO_FUZZ=ON \
    >/dev/null
  cmake --build build-fuzz -j"$jobs"
  # New inputs and crash files go to a scratch directory; the seeds stay as
  # they are.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  local source harness seeds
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
}

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${phases[@]}")
for phase in "${selected[@]}"; do
  "$phase"
done
echo "Every phase passed: ${selected[*]}."
