#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds bramlo and runs the whole test suite
# twice: once in the ordinary build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer.  The libFuzzer harnesses are built (not run) with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DBRAMLO_SANITIZE=ON -DBRAMLO_BENCH=OFF >/dev/null
cmake --build build-san -j"$jobs"
(cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs")

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAMLO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
echo "All builds done and every test passed."
