#!/usr/bin/env bash
# The fileshare example end to end: its curl test, its WebDAV test with real clients (litmus,
# rclone, cadaver, davfs2), then a headless Chromium driven by playwright-core
# (tests/browser/). Uses the main build directory, or $BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}

scripts/deps.sh cmake g++ make pkg-config qt6-base-dev qt6-websockets-dev libhttp-parser-dev \
    libqrencode-dev libdeflate-dev curl python3 python3-h11 unzip libarchive-tools zbar-tools \
    librsvg2-bin chromium wget w3m aria2 ffmpeg litmus rclone cadaver davfs2 nginx-light
# A Node.js from elsewhere brings its own npm and conflicts with Debian's npm package.
command -v node >/dev/null || scripts/deps.sh nodejs
command -v npm >/dev/null || scripts/deps.sh npm
if [ ! -d tests/browser/node_modules/playwright-core ] || [ ! -d tests/browser/node_modules/tus-js-client ]; then
    (cd tests/browser && npm ci --no-audit --no-fund)
fi

# Configuring again keeps the options of an existing build and picks up new directories.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target fileshare
server=$build/examples/fileshare/fileshare

echo "-- curl test"
timeout 120 tests/browser/curl-test.sh "$server"
echo "-- h11 test"
# Debian's interpreter by path: one first on PATH (pyenv, a venv) lacks Debian's modules.
timeout 120 /usr/bin/python3 tests/browser/h11-fileshare.py "$server"
echo "-- WebDAV test"
timeout 600 tests/browser/dav-test.sh "$server"
echo "-- locks test"
timeout 240 tests/browser/locks-test.sh "$server"
echo "-- tus-js-client test"
timeout 250 node tests/browser/tus.test.mjs --server "$server"
echo "-- resumable uploads in the browser"
timeout 300 node tests/browser/resumable.test.mjs --server "$server"
echo "-- behind nginx"
timeout 300 node tests/browser/proxy.test.mjs --server "$server"
echo "-- browser test"
timeout 300 node tests/browser/fileshare.test.mjs --server "$server" \
    --screenshot "$build/fileshare.png"
