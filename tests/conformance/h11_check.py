#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the conformance server's responses with h11, a strict client-side HTTP/1.1 parser.

Every case writes its requests on one connection (several at once where it pipelines them) and
parses what comes back with h11 (see h11wire.py). On top of the parser the script checks what
h11 lets through: no body after HEAD, no Content-Length on 204 and 304, a Date header exactly
when the settings ask for it, the close that a "Connection: close" response promises, and no
chunked body for an HTTP/1.0 client.

  h11_check.py SERVER_BINARY
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from h11wire import Req, header, run_table  # noqa: E402

def checker(mode):
    """What the library's framing owes beyond h11's own rules, under MODE's settings."""

    def check(r, response, body):
        if response.status_code in (204, 304) and header(response, b"content-length"):
            raise AssertionError(f"{response.status_code} with Content-Length")
        dates = header(response, b"date")
        if (mode == "recommended") != bool(dates):
            raise AssertionError(f"Date {'missing' if not dates else 'sent'} in {mode} mode")
        if r.target == "/cookies" and len(header(response, b"set-cookie")) != 2:
            raise AssertionError("two Set-Cookie lines expected")

    return check


HELLO = b"hello world\n"
BLOB = b"x" * (100 * 1024)
UPLOAD = bytes(range(256)) * 600  # 150 KiB


def cases(mode):
    kept = mode != "default"
    table = [
        ("GET", [Req("GET", "/hello", 200, HELLO)]),
        ("HEAD written", [Req("HEAD", "/hello", 200)]),
        ("HEAD writeHead", [Req("HEAD", "/head", 200)]),
        ("GET known-length stream", [Req("GET", "/known", 200, BLOB)]),
        ("HEAD known-length stream", [Req("HEAD", "/known", 200)]),
        ("GET unknown-length stream", [Req("GET", "/unknown", 200, BLOB)]),
        ("HEAD unknown-length stream", [Req("HEAD", "/unknown", 200)]),
        ("204", [Req("GET", "/nocontent", 204, b"")]),
        ("304", [Req("GET", "/notmodified", 304, b"")]),
        ("two Set-Cookie", [Req("GET", "/cookies", 200, b"two cookies\n")]),
        ("body read whole", [Req("POST", "/echo", 200, UPLOAD[:5000], send=UPLOAD[:5000])]),
        ("chunked body read whole",
         [Req("POST", "/echo", 200, UPLOAD, send=UPLOAD, chunked=True)]),
        ("streamed upload", [Req("POST", "/upload", 200, b"%d\n" % len(UPLOAD), send=UPLOAD)]),
        ("streamed chunked upload",
         [Req("POST", "/upload", 200, b"%d\n" % len(UPLOAD), send=UPLOAD, chunked=True)]),
        ("HTTP/1.0 GET", [Req("GET", "/hello", 200, HELLO, version="1.0", expect_close=True)]),
        ("HTTP/1.0 HEAD", [Req("HEAD", "/hello", 200, version="1.0", expect_close=True)]),
        ("HTTP/1.0 unknown-length stream",
         [Req("GET", "/unknown", 200, BLOB, version="1.0", expect_close=True)]),
        ("client asks to close",
         [Req("GET", "/hello", 200, HELLO, headers=[("Connection", "close")],
              expect_close=True)]),
    ]
    expect = ("Expect", "100-continue")
    table.append(("Expect: 100-continue upload",
                  [Req("POST", "/upload", 200, b"%d\n" % len(UPLOAD), send=UPLOAD,
                       headers=[expect])]))
    if kept:
        table.append(("pipelined mix", [
            Req("GET", "/hello", 200, HELLO),
            Req("HEAD", "/hello", 200),
            Req("HEAD", "/unknown", 200),
            Req("GET", "/unknown", 200, BLOB),
            Req("POST", "/upload", 200, b"%d\n" % len(UPLOAD), send=UPLOAD, chunked=True),
            Req("GET", "/nocontent", 204, b""),
            Req("POST", "/echo", 200, b"abc", send=b"abc"),
            Req("GET", "/hello", 200, HELLO),
        ]))
        table.append(("pipelined close", [
            Req("GET", "/hello", 200, HELLO),
            Req("GET", "/hello", 200, HELLO, headers=[("Connection", "close")], expect_close=True),
        ]))
    # Refusals: with error statuses they are answered, and the answer must parse too.
    if kept:
        bad = [
            ("space before colon", b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\nhello", 400),
            ("two Host fields", b"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("HTTP/2.0 request line", b"GET /hello HTTP/2.0\r\nHost: a\r\n\r\n", 505),
        ]
        if mode == "recommended":
            bad += [
                ("no Host", b"GET /hello HTTP/1.1\r\n\r\n", 400),
                ("unknown method", b"FOO /hello HTTP/1.1\r\nHost: a\r\n\r\n", 501),
            ]
        for name, raw, status in bad:
            table.append((name, [Req("GET", "/hello", status, raw=raw, expect_close=True)]))
    return table


def main():
    binary = sys.argv[1]
    failures = []
    for mode in ("default", "keepalive", "recommended"):
        server = subprocess.Popen([binary, mode], stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            failures += run_table(port, cases(mode), checker(mode), f"[{mode}] ")
            if server.poll() is not None:
                failures.append(f"[{mode}] server exited with {server.returncode}")
        finally:
            server.kill()
            server.wait()
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
