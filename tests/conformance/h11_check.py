#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the conformance server's responses with h11, a strict client-side HTTP/1.1 parser.

Every case writes its requests on one connection (several at once where it pipelines them) and
parses what comes back with h11, which refuses bad framing, a body where none may be, stray
bytes between responses and a broken chunked encoding. On top of the parser the script checks
what h11 lets through: no body after HEAD, no Content-Length on 204 and 304, a Date header
exactly when the settings ask for it, the close that a "Connection: close" response promises,
and no chunked body for an HTTP/1.0 client.

  h11_check.py SERVER_BINARY
"""
import socket
import subprocess
import sys
import time

import h11

CLOSE_WITHIN = 2.5  # seconds: well under the idle timeout, so a late close fails
failures = []


def raw_request(method, target, headers=(), body=b"", version="1.1", chunked=False):
    lines = [f"{method} {target} HTTP/{version}"]
    has_host = any(k.lower() == "host" for k, _ in headers)
    if version == "1.1" and not has_host:
        lines.append("Host: 127.0.0.1")
    lines += [f"{k}: {v}" for k, v in headers]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
        payload = b""
        for i in range(0, len(body), 7000):
            piece = body[i:i + 7000]
            payload += b"%x\r\n" % len(piece) + piece + b"\r\n"
        payload += b"0\r\n\r\n"
    else:
        if body:
            lines.append(f"Content-Length: {len(body)}")
        payload = body
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + payload


class Req:
    """One request of a case and what its response must be."""

    def __init__(self, method, target, status, body=None, headers=(), send=b"", version="1.1",
                 chunked=False, raw=None, expect_close=False):
        self.method = method
        self.target = target
        self.status = status
        self.body = body
        self.version = version
        self.expect_close = expect_close
        self.bytes = raw if raw is not None else raw_request(
            method, target, headers, send, version, chunked)
        self.chunked = chunked
        self.send_len = len(send)


def recv_until(sock, deadline):
    sock.settimeout(max(0.05, deadline - time.monotonic()))
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None


def run_case(port, mode, name, reqs, trickle=False):
    where = f"[{mode}] {name}"
    sock = socket.create_connection(("127.0.0.1", port))
    payload = b"".join(r.bytes for r in reqs)
    if trickle:  # heads in pieces, a few bytes per write
        for i in range(0, len(payload), 5):
            sock.sendall(payload[i:i + 5])
    else:
        sock.sendall(payload)
    conn = h11.Connection(our_role=h11.CLIENT)
    deadline = time.monotonic() + 10
    try:
        for index, r in enumerate(reqs):
            # h11 tracks our side too: tell it what was sent, discard the bytes it would write.
            hdrs = [("Host", "127.0.0.1")]
            if r.version == "1.0":
                hdrs.append(("Connection", "close"))
            if r.chunked:
                hdrs.append(("Transfer-Encoding", "chunked"))
            elif r.send_len:
                hdrs.append(("Content-Length", str(r.send_len)))
            conn.send(h11.Request(method=r.method, target=r.target, headers=hdrs))
            if r.send_len:
                conn.send(h11.Data(data=b"x" * r.send_len))
            conn.send(h11.EndOfMessage())
            response, body, informational = None, b"", []
            while True:
                event = conn.next_event()
                if event is h11.NEED_DATA:
                    data = recv_until(sock, deadline)
                    if data is None:
                        raise AssertionError(f"no complete response to request {index + 1}")
                    conn.receive_data(data)
                    continue
                if isinstance(event, h11.InformationalResponse):
                    informational.append(event.status_code)
                elif isinstance(event, h11.Response):
                    response = event
                elif isinstance(event, h11.Data):
                    body += event.data
                elif isinstance(event, h11.EndOfMessage):
                    break
                elif isinstance(event, h11.ConnectionClosed):
                    raise AssertionError(f"closed before the response to request {index + 1}")
            check_response(where, mode, r, response, body)
            closing = any(k == b"connection" and b"close" in v.lower()
                          for k, v in response.headers)
            if r.expect_close and not closing:
                raise AssertionError(f"response {index + 1} does not say Connection: close")
            if conn.their_state is h11.MUST_CLOSE or closing:
                end = time.monotonic() + CLOSE_WITHIN
                rest = b""
                while True:
                    data = recv_until(sock, end)
                    if data is None:
                        raise AssertionError(
                            f"no close within {CLOSE_WITHIN} s after response {index + 1}")
                    if not data:
                        break
                    rest += data
                if rest:
                    raise AssertionError(f"{len(rest)} bytes after the last response: {rest[:60]!r}")
                return
            conn.start_next_cycle()
    except (h11.RemoteProtocolError, AssertionError) as error:
        failures.append(f"{where}: {type(error).__name__}: {error}")
        return
    finally:
        sock.close()


def header(response, name):
    values = [v for k, v in response.headers if k == name]
    return values


def check_response(where, mode, r, response, body):
    if response.status_code != r.status:
        raise AssertionError(f"{r.method} {r.target}: status {response.status_code}, "
                             f"expected {r.status}")
    if r.method == "HEAD" and body:
        raise AssertionError(f"HEAD {r.target}: a body of {len(body)} bytes")
    if r.body is not None and r.method != "HEAD" and body != r.body:
        raise AssertionError(f"{r.method} {r.target}: body {body[:40]!r}… "
                             f"({len(body)} bytes), expected {len(r.body)} bytes")
    if response.status_code in (204, 304) and header(response, b"content-length"):
        raise AssertionError(f"{response.status_code} with Content-Length")
    dates = header(response, b"date")
    if (mode == "recommended") != bool(dates):
        raise AssertionError(f"Date header {'missing' if not dates else 'sent'} in {mode} mode")
    if r.version == "1.0" and header(response, b"transfer-encoding"):
        raise AssertionError("chunked body for an HTTP/1.0 client")
    if r.target == "/cookies" and len(header(response, b"set-cookie")) != 2:
        raise AssertionError("two Set-Cookie lines expected")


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
    for mode in ("default", "keepalive", "recommended"):
        server = subprocess.Popen([binary, mode], stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            for name, reqs in cases(mode):
                run_case(port, mode, name, reqs)
                run_case(port, mode, name + " (trickled)", reqs, trickle=True)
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
