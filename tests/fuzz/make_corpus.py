#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of fuzz_request into corpus/ (next to this script).

Each seed is a raw request behind the two configuration bytes and the cut offsets that
fuzz_request.cpp reads first: what the application answers, the stream buffer size, where the
client cuts its bytes into packets, whether it resets, and the download size mismatch.
Regression inputs found by fuzzing are added to corpus/ as they are (named regress-*) and are
not written by this script.
"""
import pathlib
import struct

KEEP, WRITE, JSON, UPLOAD, DOWNLOAD, DELETE_LATER, DELETE = range(7)
EXACT, LONGER, SHORTER, ZERO = range(4)


def seed(answer, payload, cuts=(), buffer_exp=8, reset=False, mismatch=EXACT):
    assert len(cuts) <= 7
    head = bytes([answer | (buffer_exp << 4),
                  len(cuts) | (0x08 if reset else 0) | (mismatch << 4)])
    return head + b"".join(struct.pack("<H", c) for c in cuts) + payload


HANDSHAKE = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             b"Sec-WebSocket-Version: 13\r\n\r\n")

SEEDS = {
    # Valid requests of every shape.
    "get": seed(WRITE, b"GET /index.html?a=1&b=two HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    "get-http10": seed(WRITE, b"GET / HTTP/1.0\r\n\r\n"),
    "get-json-headers": seed(JSON, b"GET /p%20q?x=%41&y HTTP/1.1\r\nHost: a\r\n"
                                   b"Cookie: s=1\r\nAuthorization: Basic eDp5\r\n"
                                   b"accept: */*\r\n\r\n"),
    "get-cut-everywhere": seed(JSON, b"GET /public/secret?k=v HTTP/1.1\r\nContent-Length: 0\r\n"
                                     b"X-Long-Name: value\r\n\r\n",
                               cuts=(3, 5, 12, 30, 34, 45, 60)),
    "head": seed(WRITE, b"HEAD /x HTTP/1.1\r\n\r\n"),
    "options-star": seed(WRITE, b"OPTIONS * HTTP/1.1\r\n\r\n"),
    "delete-method": seed(DELETE, b"DELETE /item/7 HTTP/1.1\r\n\r\n"),
    "post-content-length": seed(UPLOAD, b"POST /upload HTTP/1.1\r\nContent-Length: 11\r\n\r\n"
                                        b"hello world"),
    "post-lowercase-length": seed(UPLOAD, b"PUT /u HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc",
                                  buffer_exp=0),
    "post-large-body": seed(UPLOAD, b"POST /big HTTP/1.1\r\nContent-Length: 20000\r\n\r\n"
                                    + b"z" * 20000, cuts=(60, 10000), buffer_exp=10),
    "post-short-body": seed(UPLOAD, b"POST /short HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly"),
    "post-chunked-trailers": seed(JSON, b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        b"5\r\nhello\r\n6\r\n world\r\n0\r\n"
                                        b"Content-Length: 99999\r\nUpgrade: websocket\r\n\r\n"),
    "post-chunked-cut": seed(UPLOAD, b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     b"a\r\n0123456789\r\n0\r\n\r\n", cuts=(50, 55, 62)),
    "absolute-form": seed(JSON, b"GET http://user:pw@example.com:65535/path?q=1 HTTP/1.1\r\n\r\n"),
    "absolute-form-port-range": seed(WRITE, b"GET http://example.com:99999/ HTTP/1.1\r\n\r\n"),
    "upgrade": seed(KEEP, HANDSHAKE),
    "upgrade-cut": seed(KEEP, HANDSHAKE, cuts=(10, 40, len(HANDSHAKE) - 2)),
    "upgrade-lowercase": seed(KEEP, HANDSHAKE.replace(b"Upgrade: websocket", b"upgrade: WebSocket")),
    "upgrade-no-websocket-server-shape": seed(WRITE, b"GET / HTTP/1.1\r\nUpgrade: h2c\r\n"
                                                     b"Connection: Upgrade\r\n\r\n"),
    "upgrade-then-bytes": seed(KEEP, HANDSHAKE + b"\x81\x85\x00\x00\x00\x00hello"),
    "expect-continue": seed(UPLOAD, b"POST /e HTTP/1.1\r\nExpect: 100-continue\r\n"
                                    b"Content-Length: 5\r\n\r\nhello", cuts=(64,)),
    "pipelined": seed(WRITE, b"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nContent-Length: 5\r\n"
                             b"\r\nhello"),
    "pipelined-body": seed(UPLOAD, b"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /b "
                                   b"HTTP/1.1\r\n\r\n"),
    "download-exact": seed(DOWNLOAD, b"GET /file HTTP/1.1\r\n\r\n", buffer_exp=12),
    "download-longer": seed(DOWNLOAD, b"GET /file HTTP/1.1\r\n\r\n", mismatch=LONGER),
    "download-shorter": seed(DOWNLOAD, b"GET /file HTTP/1.1\r\n\r\n", mismatch=SHORTER),
    "download-zero": seed(DOWNLOAD, b"GET /file HTTP/1.1\r\n\r\n", mismatch=ZERO),
    "download-reset": seed(DOWNLOAD, b"GET /file HTTP/1.1\r\n\r\n", reset=True),
    "delete-later": seed(DELETE_LATER, b"GET /gone HTTP/1.1\r\n\r\n"),
    "long-target": seed(WRITE, b"GET /" + b"a" * 12000 + b" HTTP/1.1\r\n\r\n"),
    "empty": seed(KEEP, b""),
    # Malformed requests, each rejected.
    "bad-unknown-method": seed(WRITE, b"BREW /pot HTTP/1.1\r\n\r\n"),
    "bad-version": seed(WRITE, b"GET / HTTP/x.1\r\n\r\n"),
    "bad-protocol": seed(WRITE, b"GET / FTP/1.1\r\n\r\n"),
    "bad-connect-authority": seed(WRITE, b"CONNECT example.com:443 HTTP/1.1\r\n"
                                         b"Host: example.com:443\r\n\r\n"),
    "bad-length-over-uint64": seed(UPLOAD, b"POST / HTTP/1.1\r\n"
                                           b"Content-Length: 99999999999999999999\r\n\r\n"),
    "bad-length-over-int64": seed(UPLOAD, b"POST / HTTP/1.1\r\n"
                                          b"Content-Length: 9223372036854775808\r\n\r\nx"),
    "bad-length-negative": seed(UPLOAD, b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
    "bad-length-twice": seed(UPLOAD, b"POST / HTTP/1.1\r\nContent-Length: 1\r\n"
                                     b"Content-Length: 2\r\n\r\nab"),
    "bad-length-and-chunked": seed(UPLOAD, b"POST / HTTP/1.1\r\nContent-Length: 3\r\n"
                                           b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    "bad-head-over-80k": seed(WRITE, b"GET / HTTP/1.1\r\nX-Big: " + b"a" * (82 * 1024)
                                     + b"\r\n\r\n", cuts=(9000, 40000)),
    "bad-control-bytes": seed(JSON, b"GET /\x01\x1b[31m HTTP/1.1\r\nX-Esc: \x00\x1b]0;t\x07\r\n\r\n"),
    "bad-bare-lf": seed(WRITE, b"GET / HTTP/1.1\nHost: x\n\n"),
    "bad-space-in-name": seed(WRITE, b"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello"),
    "bad-reset-mid-head": seed(WRITE, b"GET /index.html HTTP/1.1\r\nHo", reset=True),
    "bad-leading-space-field": seed(WRITE, b"GET / HTTP/1.1\r\n Host: a\r\n\r\n", cuts=(16, 17)),
    "bad-two-hosts": seed(WRITE, b"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n"),
    "bad-version-2": seed(WRITE, b"GET / HTTP/2.0\r\n\r\n"),
    "bad-chunk-crlf-with-head": seed(UPLOAD, b"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             b"3\r\nabcXY5\r\nhello\r\n0\r\n\r\n"),
    "bad-chunk-crlf-cut": seed(UPLOAD, b"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       b"3\r\nabc\rX5\r\nhello\r\n0\r\n\r\n", cuts=(52,)),
    "bad-chunk-extension-long": seed(UPLOAD, b"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             b"5;x=" + b"a" * 20000 + b"\r\nhello\r\n0\r\n\r\n",
                                     cuts=(9000,)),
    "head-stream": seed(DOWNLOAD, b"HEAD /x HTTP/1.0\r\n\r\n"),
}


def main():
    corpus = pathlib.Path(__file__).resolve().parent / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)
    print(f"{len(SEEDS)} seeds in {corpus}")


if __name__ == "__main__":
    main()
