#!/usr/bin/env bash
# Builds the library, tests and examples with AddressSanitizer and UndefinedBehaviorSanitizer
# (VESK_SANITIZE) in build-asan and runs the whole CTest suite there, except the benchmarks and
# the 1 GiB transfers (label "large"), which are too slow under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh cmake g++ make pkg-config qt6-base-dev qt6-websockets-dev libhttp-parser-dev \
    libqrencode-dev libdeflate-dev python3 unzip libarchive-tools default-jdk-headless

jobs=$(nproc)
start=$SECONDS
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_SANITIZE=ON
cmake --build build-asan -j"$jobs"
echo "sanitizer build: $((SECONDS - start)) s"

# halt_on_error: the first finding fails the test. verify_asan_link_order=0: the package test's
# consumer is built without sanitizers against the sanitized library, so the ASan runtime
# arrives as a dependency of libvesk instead of first; it still works. Leaks inside Qt itself
# are suppressed in tests/lsan.supp, each one explained there.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

start=$SECONDS
ctest --test-dir build-asan --output-on-failure -LE "bench|large" -j"$jobs" --timeout 300
echo "sanitizer tests: $((SECONDS - start)) s"
