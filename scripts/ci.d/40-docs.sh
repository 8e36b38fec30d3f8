#!/usr/bin/env bash
# The API reference: Doxygen over the public headers, failing on any warning (an undocumented
# public member included). Uses the main build directory, or $BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}

scripts/deps.sh cmake g++ make pkg-config qt6-base-dev qt6-websockets-dev libhttp-parser-dev \
    libqrencode-dev libdeflate-dev doxygen

# Configuring again keeps the options of an existing build and finds doxygen if it is new.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -UDOXYGEN_EXECUTABLE >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON >/dev/null
fi
cmake --build "$build" --target docs
test -s "$build/docs/html/classvesk_1_1HttpRequest.html"
test -s "$build/docs/html/hello_2main_8cpp-example.html"
echo "API reference in $build/docs/html/index.html"
