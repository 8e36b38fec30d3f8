#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads fileshare's responses with h11, a strict client-side HTTP/1.1 parser.

The page, listings, files whole and in ranges (one and several), HEAD, 304, a folder as zip,
uploads with a length and chunked, deletions, redirects, errors, HTTP/1.0, pipelined mixes and
the refusals of bad heads, each written at once and trickled five bytes per write (see
tests/conformance/h11wire.py for what is checked besides the parser's own rules).

  h11-fileshare.py path/to/fileshare
"""
import http.client
import io
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "conformance"))
from h11wire import Req, header, run_table  # noqa: E402


def start(binary, share):
    server = subprocess.Popen([binary, share, "--port", "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line = server.stdout.readline()
        found = re.search(r"^fileshare: serving .* at http://127\.0\.0\.1:(\d+)/", line)
        if found:
            return server, int(found.group(1))
        if not line and server.poll() is not None:
            break
    server.kill()
    sys.exit("fileshare did not start")


def check(r, response, body):
    if response.status_code in (204, 304) and header(response, b"content-length"):
        raise AssertionError(f"{response.status_code} with Content-Length")
    if r.target.endswith("?zip") and r.method == "GET":
        names = zipfile.ZipFile(io.BytesIO(body)).namelist()
        if sorted(names) != ["a.txt", "b.bin"]:
            raise AssertionError(f"zip entries {names}")


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as share:
        hello = b"hello from the share\n"
        big = os.urandom(300 * 1024)
        with open(os.path.join(share, "hello.txt"), "wb") as f:
            f.write(hello)
        with open(os.path.join(share, "big.bin"), "wb") as f:
            f.write(big)
        os.mkdir(os.path.join(share, "sub"))
        with open(os.path.join(share, "sub", "a.txt"), "wb") as f:
            f.write(b"a\n")
        with open(os.path.join(share, "sub", "b.bin"), "wb") as f:
            f.write(big[:70000])
        server, port = start(binary, share)
        try:
            probe = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            probe.request("GET", "/files/hello.txt")
            answer = probe.getresponse()
            answer.read()
            etag = answer.getheader("ETag")
            probe.close()
            if not etag:
                sys.exit("no ETag on a file")
            failures = run_all(port, hello, big, etag)
            if server.poll() is not None:
                failures.append(f"fileshare exited with {server.returncode}")
        finally:
            server.kill()
            server.wait()
    for failure in failures:
        print("FAIL", failure)
    print(f"h11: {len(failures)} failure(s)")
    return 1 if failures else 0


# The share answers only requests that name it, HTTP/1.0 ones too.
HOST = [("Host", "127.0.0.1")]


def run_all(port, hello, big, etag):
    upload = bytes(range(256)) * 300
    table = [
        ("page", [Req("GET", "/", 200)]),
        ("page HEAD", [Req("HEAD", "/", 200)]),
        ("listing", [Req("GET", "/api/files", 200)]),
        ("file", [Req("GET", "/files/hello.txt", 200, hello)]),
        ("file HEAD", [Req("HEAD", "/files/big.bin", 200)]),
        ("range", [Req("GET", "/files/big.bin", 206, big[1000:2000],
                       headers=[("Range", "bytes=1000-1999")])]),
        ("suffix range", [Req("GET", "/files/big.bin", 206, big[-10:],
                              headers=[("Range", "bytes=-10")])]),
        # Several ranges get the whole file, as a server may answer them.
        ("several ranges", [Req("GET", "/files/big.bin", 200, big,
                                headers=[("Range", "bytes=0-9,5000-5009")])]),
        ("range HEAD", [Req("HEAD", "/files/big.bin", 206, headers=[("Range", "bytes=0-9")])]),
        ("unsatisfiable range", [Req("GET", "/files/hello.txt", 416,
                                     headers=[("Range", "bytes=9999-")])]),
        ("304", [Req("GET", "/files/hello.txt", 304, b"", headers=[("If-None-Match", etag)])]),
        ("zip", [Req("GET", "/files/sub/?zip", 200)]),
        ("zip HEAD", [Req("HEAD", "/files/sub/?zip", 200)]),
        ("redirect", [Req("GET", "/files/sub", 301)]),
        ("missing", [Req("GET", "/files/missing.txt", 404)]),
        ("upload and delete", [
            Req("PUT", "/files/up.bin", 201, send=upload),
            Req("GET", "/files/up.bin", 200, upload),
            Req("DELETE", "/files/up.bin", 200),
        ]),
        ("chunked upload", [
            Req("PUT", "/files/upc.bin", 201, send=upload, chunked=True),
            Req("DELETE", "/files/upc.bin", 200),
        ]),
        ("Expect: 100-continue", [
            Req("PUT", "/files/upe.bin", 201, send=upload, headers=[("Expect", "100-continue")]),
            Req("DELETE", "/files/upe.bin", 200),
        ]),
        ("HTTP/1.0 file", [Req("GET", "/files/big.bin", 200, big, version="1.0",
                               headers=HOST, expect_close=True)]),
        ("HTTP/1.0 zip", [Req("GET", "/files/sub/?zip", 200, version="1.0", headers=HOST,
                                  expect_close=True)]),
        ("HTTP/1.0 HEAD", [Req("HEAD", "/files/hello.txt", 200, version="1.0",
                               headers=HOST, expect_close=True)]),
        ("pipelined mix", [
            Req("GET", "/files/hello.txt", 200, hello),
            Req("HEAD", "/files/hello.txt", 200),
            Req("GET", "/files/big.bin", 206, big[:10], headers=[("Range", "bytes=0-9")]),
            Req("GET", "/files/sub/?zip", 200),
            Req("HEAD", "/files/sub/?zip", 200),
            Req("GET", "/files/missing", 404),
            Req("GET", "/api/files", 200),
            Req("GET", "/files/hello.txt", 200, hello, headers=[("Connection", "close")],
                expect_close=True),
        ]),
        ("foreign host", [Req("GET", "/", 421, headers=[("Host", "evil.example")])]),
        ("space before colon", [Req("PUT", "/files/x", 400, expect_close=True,
                                    raw=b"PUT /files/x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        b"Content-Length : 5\r\n\r\nhello")]),
        ("two Host fields", [Req("GET", "/", 400, expect_close=True,
                                 raw=b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: b\r\n\r\n")]),
        ("HTTP/2.0 request line", [Req("GET", "/", 505, expect_close=True,
                                       raw=b"GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n")]),
    ]
    return run_table(port, table, check)


if __name__ == "__main__":
    sys.exit(main())
