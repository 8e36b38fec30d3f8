# SPDX-License-Identifier: MIT
"""Requests written on one socket, their responses read back with h11.

h11 is a strict client-side HTTP/1.1 parser: it refuses bad framing, a body where none may be,
stray bytes between responses and a broken chunked encoding. run_case() adds what the parser
lets through: no bytes after the response that ends a connection, and the close itself within
CLOSE_WITHIN seconds of a response that says "Connection: close".
"""
import socket
import time

import h11

CLOSE_WITHIN = 2.5  # seconds: well under any idle timeout, so a late close fails


def raw_request(method, target, headers=(), body=b"", version="1.1", chunked=False):
    lines = [f"{method} {target} HTTP/{version}"]
    if version == "1.1" and not any(k.lower() == "host" for k, _ in headers):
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
    """One request of a case (its bytes, or raw bytes as given) and what its response must be:
    the status, the body if not None, and whether it must say Connection: close."""

    def __init__(self, method, target, status, body=None, headers=(), send=b"", version="1.1",
                 chunked=False, raw=None, expect_close=False):
        self.method = method
        self.target = target
        self.status = status
        self.body = body
        self.headers = list(headers)
        self.version = version
        self.chunked = chunked
        self.send_len = len(send)
        self.expect_close = expect_close
        self.bytes = raw if raw is not None else raw_request(
            method, target, headers, send, version, chunked)


def header(response, name):
    """The values of every line of the response's field NAME (lower case bytes)."""
    return [v for k, v in response.headers if k == name]


def _recv(sock, deadline):
    sock.settimeout(max(0.05, deadline - time.monotonic()))
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None


def _tell_h11(conn, r):
    # h11 tracks our side too: it is told what was sent and the bytes it would write are
    # dropped, since the case wrote its own.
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


def _read_response(conn, sock, deadline, index):
    response, body = None, b""
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            data = _recv(sock, deadline)
            if data is None:
                raise AssertionError(f"no complete response to request {index + 1}")
            conn.receive_data(data)
        elif isinstance(event, h11.Response):
            response = event
        elif isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            return response, body
        elif isinstance(event, h11.ConnectionClosed):
            raise AssertionError(f"closed before the response to request {index + 1}")


def _expect_close(sock, index):
    end = time.monotonic() + CLOSE_WITHIN
    rest = b""
    while True:
        data = _recv(sock, end)
        if data is None:
            raise AssertionError(f"no close within {CLOSE_WITHIN} s after response {index + 1}")
        if not data:
            break
        rest += data
    if rest:
        raise AssertionError(f"{len(rest)} bytes after the last response: {rest[:60]!r}")


def run_case(port, reqs, check, trickle=False):
    """Writes the requests of REQS at once (or five bytes per write with TRICKLE), reads every
    response with h11 and calls CHECK(req, response, body), which raises AssertionError.
    Returns None, or what went wrong."""
    sock = socket.create_connection(("127.0.0.1", port))
    try:
        payload = b"".join(r.bytes for r in reqs)
        step = 5 if trickle else len(payload)
        for i in range(0, len(payload), step):
            sock.sendall(payload[i:i + step])
        conn = h11.Connection(our_role=h11.CLIENT)
        deadline = time.monotonic() + 20
        for index, r in enumerate(reqs):
            _tell_h11(conn, r)
            response, body = _read_response(conn, sock, deadline, index)
            if response.status_code != r.status:
                raise AssertionError(f"{r.method} {r.target}: status {response.status_code}, "
                                     f"expected {r.status}")
            if r.method == "HEAD" and body:
                raise AssertionError(f"HEAD {r.target}: a body of {len(body)} bytes")
            if r.body is not None and r.method != "HEAD" and body != r.body:
                raise AssertionError(f"{r.method} {r.target}: {len(body)} body bytes "
                                     f"({body[:40]!r}), expected {len(r.body)}")
            if r.version == "1.0" and header(response, b"transfer-encoding"):
                raise AssertionError("a chunked body for an HTTP/1.0 client")
            check(r, response, body)
            closing = any(b"close" in v.lower() for v in header(response, b"connection"))
            if r.expect_close and not closing:
                raise AssertionError(f"response {index + 1} does not say Connection: close")
            if conn.their_state is h11.MUST_CLOSE or closing:
                _expect_close(sock, index)
                return None
            conn.start_next_cycle()
        return None
    except (h11.RemoteProtocolError, AssertionError, OSError) as error:
        return f"{type(error).__name__}: {error}"
    finally:
        sock.close()


def run_table(port, table, check, prefix=""):
    """Runs every (name, requests) case of TABLE written at once and trickled; prints a line
    a run and returns the list of failures."""
    failures = []
    for name, reqs in table:
        for trickle in (False, True):
            label = f"{prefix}{name}{' (trickled)' if trickle else ''}"
            error = run_case(port, reqs, check, trickle)
            if error:
                failures.append(f"{label}: {error}")
            else:
                print(f"ok   h11: {label}")
    return failures
