#!/usr/bin/env python3
"""Runs one small example on a loopback port of its own and checks what it is there to show.

    check_examples.py hello BINARY      HEAD gets the GET head, Content-Length included, no body
    check_examples.py jsonapi BINARY    JSON bodies read whole, chunked or not; past the bound 413;
                                        uploads stored; connections kept
    check_examples.py sendfile BINARY   GET streams the file, HEAD does not, other methods 405
    check_examples.py upload BINARY     only PUT and POST store; concurrent uploads stay whole;
                                        an aborted upload leaves the stored file as it was

Each example is started with port 0 and prints the port it got. Every wait is bounded.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

TIMEOUT = 10  # seconds for any one exchange

failures = 0


def check(name, expected, actual):
    global failures
    if expected == actual:
        print(f"ok   {name}")
    else:
        failures += 1
        shown = lambda v: repr(v) if len(repr(v)) < 200 else repr(v)[:200] + "..."
        print(f"FAIL {name}: expected {shown(expected)}, got {shown(actual)}", file=sys.stderr)


def wait_until(predicate, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Example:
    """The example process, its log (stderr) in a file, and the port it listens on."""

    def __init__(self, args, work, cwd=None):
        self.log_path = os.path.join(work, "example.log")
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, cwd=cwd or work, stdout=subprocess.DEVNULL,
                                        stderr=self.log_file)
        found = []

        def started():
            match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.log())
            if match:
                found.append(int(match.group(1)))
            return bool(found) or self.process.poll() is not None

        wait_until(started, TIMEOUT)
        if not found:
            self.stop()
            sys.exit(f"{args[0]} did not start:\n{self.log()}")
        self.port = found[0]

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)

    def exchange(self, request):
        """Sends raw request bytes and returns (status line, headers, body) once the server
        closes the connection, as it does after every response."""
        with self.connect() as sock:
            sock.sendall(request)
            return read_response(sock)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()


def read_response(sock):
    raw = bytearray()
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            break
        raw += chunk
    head, _, body = bytes(raw).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def request(method, target, headers=(), body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    head += "".join(f"{line}\r\n" for line in headers)
    return head.encode() + b"\r\n" + body


def put_head(length):
    return request("PUT", "/", [f"Content-Length: {length}"])


def check_hello(binary, work):
    example = Example([binary, "0"], work)
    try:
        for target in ["/hello?name=you", "/json"]:
            status, headers, body = example.exchange(request("GET", target))
            check(f"GET {target} status", "HTTP/1.1 200 OK", status)
            check(f"GET {target} length", str(len(body)), headers.get("content-length"))
            check(f"GET {target} has a body", True, len(body) > 0)
            status, headers, head_body = example.exchange(request("HEAD", target))
            check(f"HEAD {target} status", "HTTP/1.1 200 OK", status)
            check(f"HEAD {target} length as GET", str(len(body)), headers.get("content-length"))
            check(f"HEAD {target} no body", b"", head_body)
    finally:
        example.stop()


def check_jsonapi(binary, work):
    example = Example([binary, "0"], work)
    close = "Connection: close"

    def post(body, framing):
        if framing == "chunked":
            sized = f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n"
            return request("POST", "/notes", [close, "Transfer-Encoding: chunked"], sized)
        return request("POST", "/notes", [close, f"Content-Length: {len(body)}"], body)

    try:
        for index, framing in enumerate(["length", "chunked"]):
            status, _, body = example.exchange(post(b'{"text": "note %d"}' % index, framing))
            check(f"POST {framing} status", "HTTP/1.1 201 Created", status)
            check(f"POST {framing} id", {"id": index}, json.loads(body))
        status, _, body = example.exchange(request("GET", "/notes", [close]))
        check("GET notes", ("HTTP/1.1 200 OK", {"notes": ["note 0", "note 1"]}),
              (status, json.loads(body)))
        status, _, _ = example.exchange(post(b"not json", "length"))
        check("POST bad JSON", "HTTP/1.1 400 Bad Request", status)
        for framing in ["length", "chunked"]:
            status, _, _ = example.exchange(post(b"x" * (64 * 1024 + 1), framing))
            check(f"POST {framing} above the bound", "HTTP/1.1 413 Content Too Large", status)
        data = os.urandom(512 * 1024)
        status, _, body = example.exchange(
            request("PUT", "/upload", [close, f"Content-Length: {len(data)}"], data))
        check("PUT upload", ("HTTP/1.1 200 OK", {"stored": len(data)}), (status, json.loads(body)))
        with open(os.path.join(work, "upload.bin"), "rb") as stored:
            check("PUT upload stored", True, stored.read() == data)

        # Two requests on one connection: the first answer leaves it open.
        with example.connect() as sock:
            sock.sendall(request("GET", "/notes") + request("GET", "/nothing", [close]))
            answers = read_response(sock)[2]
        check("kept connection answers both", True,
              b'"notes"' in answers and b"HTTP/1.1 404 Not Found" in answers)
    finally:
        example.stop()


def check_sendfile(binary, work):
    # Far more than the loopback socket buffers hold, so that a download can be cut short.
    data = os.urandom(40 * 1024 * 1024 + 105)
    path = os.path.join(work, "payload.bin")
    with open(path, "wb") as out:
        out.write(data)
    example = Example([binary, path, "0"], work)
    try:
        status, headers, body = example.exchange(request("GET", "/"))
        check("GET status", "HTTP/1.1 200 OK", status)
        check("GET length", str(len(data)), headers.get("content-length"))
        check("GET body is the file", True, body == data)
        status, headers, body = example.exchange(request("HEAD", "/"))
        check("HEAD status", "HTTP/1.1 200 OK", status)
        check("HEAD length is the file size", str(len(data)), headers.get("content-length"))
        check("HEAD no body", b"", body)
        status, headers, _ = example.exchange(request("POST", "/", ["Content-Length: 1"], b"x"))
        check("POST refused", "HTTP/1.1 405 Method Not Allowed", status)
        check("POST allow", "GET, HEAD", headers.get("allow"))

        # A client that leaves mid-download: the stream says so, the server carries on.
        with example.connect() as sock:
            sock.sendall(request("GET", "/"))
            sock.recv(1 << 16)
        check("cut download logged", True,
              wait_until(lambda: "sendfile: stopped after" in example.log()))
        status, _, body = example.exchange(request("GET", "/"))
        check("GET after a cut download", True, status.endswith("200 OK") and body == data)
    finally:
        example.stop()


def check_upload(binary, work):
    store = os.path.join(work, "store")
    os.mkdir(store)
    stored = os.path.join(store, "upload.bin")

    def content():
        with open(stored, "rb") as f:
            return f.read()

    example = Example([binary, "0"], work, cwd=store)
    try:
        first = os.urandom(3 * 1024 * 1024 + 7)
        status, _, body = example.exchange(put_head(len(first)) + first)
        check("PUT status", "HTTP/1.1 200 OK", status)
        check("PUT stored", {"stored": len(first)}, json.loads(body))
        check("PUT file", True, content() == first)

        before = os.stat(stored).st_mtime_ns
        status, headers, _ = example.exchange(request("GET", "/"))
        check("GET refused", "HTTP/1.1 405 Method Not Allowed", status)
        check("GET allow", "PUT, POST", headers.get("allow"))
        status, _, _ = example.exchange(
            request("PUT", "/", ["Transfer-Encoding: chunked"], b"3\r\nabc\r\n0\r\n\r\n"))
        check("chunked refused", "HTTP/1.1 411 Length Required", status)
        check("refused requests leave the file", (True, before),
              (content() == first, os.stat(stored).st_mtime_ns))

        # Two uploads at once, their pieces interleaved so that a shared file would mix them:
        # a's first half, b whole, a's second half.
        a, b = os.urandom(2 * 1024 * 1024), os.urandom(2 * 1024 * 1024)
        half = len(a) // 2
        with example.connect() as sa, example.connect() as sb:
            sa.sendall(put_head(len(a)) + a[:half])
            time.sleep(0.3)
            sb.sendall(put_head(len(b)) + b[:half])
            time.sleep(0.3)
            sa.settimeout(0.2)
            try:
                early = sa.recv(1)
            except socket.timeout:
                early = None
            check("no answer before the body is in", None, early)
            sa.settimeout(TIMEOUT)
            sb.sendall(b[half:])
            time.sleep(0.3)
            sa.sendall(a[half:])
            answers = [read_response(sa), read_response(sb)]
        for name, (status, _, body) in zip("ab", answers):
            check(f"concurrent upload {name}", ("HTTP/1.1 200 OK", {"stored": len(a)}),
                  (status, json.loads(body or b"null")))
        check("the stored file is one whole upload", True, content() in (a, b))
        check("no temporary file left", ["upload.bin"], sorted(os.listdir(store)))

        # A client that dies mid-body: nothing of its upload is kept.
        before = content()
        with example.connect() as sock:
            sock.sendall(put_head(4 * 1024 * 1024) + os.urandom(1024 * 1024))
            time.sleep(0.3)
        check("aborted upload logged", True,
              wait_until(lambda: "upload: discarded" in example.log()))
        check("aborted upload leaves no temporary file", True,
              wait_until(lambda: os.listdir(store) == ["upload.bin"]))
        check("aborted upload leaves the stored file", True, content() == before)
    finally:
        example.stop()


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("hello", "jsonapi", "sendfile", "upload"):
        sys.exit(__doc__)
    name, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix=f"vesk-{name}-") as work:
        globals()[f"check_{name}"](binary, work)
        if failures:
            with open(os.path.join(work, "example.log"), encoding="utf-8", errors="replace") as log:
                print(f"{name}: {failures} failure(s); its log:\n{log.read()}", file=sys.stderr)
            sys.exit(1)
    print(f"{name}: all passed")


if __name__ == "__main__":
    main()
