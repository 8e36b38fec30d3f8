#!/usr/bin/env bash
# Builds the libFuzzer target tests/fuzz with clang (ASan + UBSan) in build-fuzz, replays the
# seed corpus once, then fuzzes for a bounded time. A crash leaves its input in
# build-fuzz/artifacts/ and fails the stage: mend the fault, then add the input to
# tests/fuzz/corpus/ as regress-<name> so that every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh cmake make clang-14 libclang-rt-14-dev qt6-base-dev qt6-websockets-dev \
    libhttp-parser-dev

fuzz_seconds=${VESK_FUZZ_SECONDS:-60}
jobs=$(nproc)
start=$SECONDS
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j"$jobs"
echo "fuzz build: $((SECONDS - start)) s"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build-fuzz/artifacts build-fuzz/work-corpus
common=(-timeout=20 -rss_limit_mb=4096 -dict=tests/fuzz/http.dict
    -artifact_prefix=build-fuzz/artifacts/)

start=$SECONDS
echo "== replaying tests/fuzz/corpus"
build-fuzz/fuzz_request "${common[@]}" -runs=0 tests/fuzz/corpus
echo "replay: $((SECONDS - start)) s"

start=$SECONDS
echo "== fuzzing for ${fuzz_seconds} s"
# New inputs go to build-fuzz/work-corpus; the seed corpus in the repository stays as it is.
build-fuzz/fuzz_request "${common[@]}" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    build-fuzz/work-corpus tests/fuzz/corpus
echo "fuzzing: $((SECONDS - start)) s"
