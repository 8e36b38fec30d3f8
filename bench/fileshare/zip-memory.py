#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fileshare example's memory while it streams a large folder as one zip archive.

Started by bench/fileshare/zip-memory, which builds the example first. Makes a folder of
sparse files (no disk space used; they read as zeros) in a temporary directory, starts
fileshare on it over loopback, and downloads GET /files/?zip once as fast as the client reads
and once by a client reading at 5 MiB/s for a bounded time. Prints the server's resident memory
when idle and at its peak (VmHWM), the archive's announced and received length, and whether
Python's zipfile reads the whole archive back (names, sizes and CRCs). Then compares, on one
server, the same bytes downloaded as plain files (one curl over a kept connection) with the
folder's zip, first when every file is read twice (once for its checksum, once as it is sent)
and then again with the checksums cached. Asserts nothing.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import urllib.request
import zipfile

MIB = 1024 * 1024


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(binary, share):
    server = subprocess.Popen([binary, share, "--port", "0", "--quiet"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    match = re.search(r"at (http://\S+)", line)
    if not match:
        server.kill()
        raise SystemExit("fileshare did not start: " + line)
    time.sleep(0.3)
    return server, match.group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--gib", type=float, default=2.0, help="size of the folder")
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--slow-seconds", type=float, default=20.0)
    parser.add_argument("--compare-only", action="store_true",
                        help="only the plain download against the zip")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        share = os.path.join(work, "share")
        os.makedirs(os.path.join(share, "sub"))
        size = int(args.gib * 1024 * MIB) // args.files
        for i in range(args.files):
            folder = share if i % 2 == 0 else os.path.join(share, "sub")
            with open(os.path.join(folder, f"part-{i}.bin"), "wb") as f:
                f.truncate(size)
        # Files younger than 2 s are checksummed again as they are copied; older ones go by the
        # kernel, as a share's files usually do.
        time.sleep(2.5)

        if args.compare_only:
            compare(args, share, size)
            return
        print(f"### fileshare: GET /files/?zip of a {args.gib:g} GiB folder "
              f"({args.files} sparse files), stream chunk 256 KiB\n")
        print("| client | announced MiB | received MiB | MiB/s | idle RSS MiB | peak RSS MiB "
              "| peak - idle MiB | archive reads back |")
        print("|---|---:|---:|---:|---:|---:|---:|---|")

        # As fast as the client reads, kept on disk to be checked.
        server, url = start(args.binary, share)
        idle = rss_kib(server.pid, "VmRSS")
        out = os.path.join(work, "all.zip")
        began = time.monotonic()
        with urllib.request.urlopen(url + "files/?zip") as response, open(out, "wb") as f:
            announced = int(response.headers["Content-Length"])
            while True:
                block = response.read(4 * MIB)
                if not block:
                    break
                f.write(block)
        seconds = time.monotonic() - began
        peak = rss_kib(server.pid, "VmHWM")
        received = os.path.getsize(out)
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20)
        try:
            with zipfile.ZipFile(out) as archive:
                bad = archive.testzip()
                sizes = sorted(info.file_size for info in archive.infolist() if not info.is_dir())
            good = bad is None and sizes == [size] * args.files
        except zipfile.BadZipFile as error:
            good = False
            print("zipfile:", error)
        os.remove(out)
        print(f"| fast (urllib) | {announced / MIB:,.0f} | {received / MIB:,.0f} "
              f"| {received / MIB / seconds:,.0f} | {idle / 1024:.1f} | {peak / 1024:.1f} "
              f"| {(peak - idle) / 1024:.1f} | {'yes' if good else 'NO'} |")

        # A reader at 5 MiB/s for a bounded time: what waits for it stays in the socket.
        server, url = start(args.binary, share)
        idle = rss_kib(server.pid, "VmRSS")
        curl = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "--limit-rate", "5M",
                                 "--max-time", str(args.slow_seconds), url + "files/?zip"],
                                stderr=subprocess.DEVNULL)
        began = time.monotonic()
        curl.wait()
        seconds = time.monotonic() - began
        peak = rss_kib(server.pid, "VmHWM")
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20)
        print(f"| 5 MiB/s (curl --limit-rate 5M, {seconds:.0f} s) | {announced / MIB:,.0f} | - | 5 "
              f"| {idle / 1024:.1f} | {peak / 1024:.1f} | {(peak - idle) / 1024:.1f} | - |")
        compare(args, share, size)


def download(urls):
    """Bytes and seconds of fetching @urls one after another over one kept connection."""
    began = time.monotonic()
    out = subprocess.run(["curl", "-sS", "--max-time", "600", "-w", "%{json}\\n"]
                         + [arg for url in urls for arg in ("-o", "/dev/null", url)],
                         check=True, capture_output=True, text=True).stdout
    seconds = time.monotonic() - began
    return sum(json.loads(line)["size_download"] for line in out.splitlines()), seconds


def compare(args, share, size):
    print(f"\n### fileshare: the same {args.gib:g} GiB as plain downloads and as one zip "
          f"({args.files} sparse files, one server)\n")
    print("| download | MiB | seconds | MiB/s | vs plain | peak RSS MiB |")
    print("|---|---:|---:|---:|---:|---:|")
    server, url = start(args.binary, share)
    files = [url + "files/" + os.path.relpath(os.path.join(root, name), share)
             for root, _, names in sorted(os.walk(share)) for name in sorted(names)]
    rows = [("plain files (curl, kept connection)", files),
            ("zip, files read twice (checksums first)", [url + "files/?zip"]),
            ("zip again, checksums cached", [url + "files/?zip"])]
    plain = None
    for label, urls in rows:
        got, seconds = download(urls)
        rate = got / MIB / seconds
        plain = plain or rate
        print(f"| {label} | {got / MIB:,.0f} | {seconds:.2f} | {rate:,.0f} | {rate / plain:.2f} "
              f"| {rss_kib(server.pid, 'VmHWM') / 1024:.1f} |")
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=20)


if __name__ == "__main__":
    main()
