#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Resumable uploads of the fileshare example, end to end over loopback: both protocols, cut
connections, a restart, and a table of hostile requests. Each case starts its own server on a
temporary directory; the first argument is the fileshare program."""
import base64
import hashlib
import http.client
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
INTEROP = "10"
AREA = ".fileshare-uploads"
FAILURES = []


class Server:
    def __init__(self, *options, directory=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = directory or os.path.join(self.tmp.name, "share")
        self.options = options
        self.start()

    def start(self):
        # The log goes to a file: a pipe nobody reads would stop the server once it is full.
        self.log = open(os.path.join(self.tmp.name, "log"), "a")
        self.proc = subprocess.Popen([PROGRAM, "--port", "0", *self.options, self.root],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if "serving" not in line:
            raise RuntimeError("fileshare did not start: " + line)
        self.port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(5)
        self.log.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                # A clean stop: under the sanitizers a finding or a leak makes it fail.
                check(self.proc.wait(15) == 0, "the server stops cleanly")
            except subprocess.TimeoutExpired:
                self.kill()
        self.log.close()
        self.tmp.cleanup()

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def request(self, method, path, body=None, headers=None, conn=None):
        own = conn is None
        conn = conn or self.conn()
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        if own:
            conn.close()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data

    def area(self):
        path = os.path.join(self.root, AREA)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def visible(self):
        """Every path in the share outside the upload area."""
        found = []
        for folder, dirs, files in os.walk(self.root):
            dirs[:] = [d for d in dirs if d != AREA]
            found += [os.path.relpath(os.path.join(folder, f), self.root) for f in files]
        return sorted(found)


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return condition


# Without the interop version: the server then sends no 104, which http.client would take for
# the final response. The raw-socket cases read the 104.
def draft_create(server, path, body, total=None, complete=False, extra=None):
    headers = {"Upload-Complete": "?1" if complete else "?0"}
    if total is not None:
        headers["Upload-Length"] = str(total)
    headers.update(extra or {})
    return server.request("PUT", path, body, headers)


def draft_patch(server, location, offset, body, complete, extra=None, conn=None):
    headers = {"Upload-Offset": str(offset),
               "Upload-Complete": "?1" if complete else "?0",
               "Content-Type": "application/partial-upload"}
    headers.update(extra or {})
    return server.request("PATCH", location, body, headers, conn)


def offset_of(server, location):
    status, headers, _ = server.request("HEAD", location)
    return int(headers["upload-offset"]) if status in (200, 204) else None


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


# --- Cases ---

def test_plain_share_untouched(server):
    status, _, _ = server.request("PUT", "/files/plain.txt", b"plain")
    check(status == 201 and not os.path.exists(os.path.join(server.root, AREA)),
          "a share without resumable uploads gets no upload folder")


def test_draft_in_parts(server):
    data = os.urandom(300_000)
    status, headers, _ = draft_create(server, "/files/docs/a.bin", data[:100_000], len(data))
    check(status == 201 and headers.get("upload-complete") == "?0", "draft creation: 201 ?0")
    location = headers["location"]
    check(location.startswith("/uploads/") and len(location) == len("/uploads/") + 32,
          "draft: location carries a 128-bit token")
    check(offset_of(server, location) == 100_000, "draft: HEAD tells the offset")
    check(server.visible() == [], "draft: nothing visible before completion")
    status, _, _ = server.request("GET", "/files/docs/a.bin")
    check(status == 404, "draft: the partial file is not served")
    status, headers, _ = draft_patch(server, location, 50, data[50:], True)
    check(status == 409 and headers.get("upload-offset") == "100000",
          "draft: a stale offset gets 409 with the right offset")
    status, headers, _ = draft_patch(server, location, 100_000, data[100_000:200_000], False)
    check(status == 204 and headers.get("upload-offset") == "200000", "draft: an append")
    status, headers, body = draft_patch(server, location, 200_000, data[200_000:], True)
    check(status == 201 and headers.get("upload-complete") == "?1" and "etag" in headers,
          "draft: the last append stores the file")
    with open(os.path.join(server.root, "docs/a.bin"), "rb") as f:
        check(f.read() == data, "draft: the file is byte-exact")
    check(server.area() == [], "draft: the upload area is empty again")
    status, headers, _ = draft_patch(server, location, 300_000, b"x", True)
    check(status == 400, "draft: a PATCH on a completed upload is refused")


def test_draft_interrupted(server):
    data = os.urandom(2_000_000)
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(("PUT /files/cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                  "Upload-Complete: ?1\r\nUpload-Draft-Interop-Version: %s\r\n\r\n"
                  % (len(data), INTEROP)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(4096)
    check(head.startswith(b"HTTP/1.1 104 Upload Resumption Supported\r\n"), "interrupted: 104 first")
    location = [l.split(b": ", 1)[1] for l in head.split(b"\r\n") if l.lower().startswith(b"location")]
    location = location[0].decode()
    sock.sendall(data[:700_000])
    time.sleep(0.2)
    sock.close()
    # What the server took before it heard of the cut; the HEAD may end the append earlier.
    offset = offset_of(server, location)
    check(0 < offset <= 700_000, "interrupted: the offset is kept (%s)" % offset)
    check(server.visible() == [], "interrupted: nothing visible")
    status, headers, _ = draft_patch(server, location, offset, data[offset:], True)
    check(status == 201, "interrupted: the rest completes it")
    with open(os.path.join(server.root, "cut.bin"), "rb") as f:
        check(f.read() == data, "interrupted: byte-exact")


def test_no_interim_for_other_version(server):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(b"PUT /files/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
                 b"Upload-Complete: ?1\r\nUpload-Draft-Interop-Version: 3\r\n\r\nabc")
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(4096)
    sock.close()
    check(answer.startswith(b"HTTP/1.1 201"), "another interop version: no 104, stored")


def test_restart_keeps_offset(server):
    data = os.urandom(500_000)
    status, headers, _ = draft_create(server, "/files/r.bin", data[:123_456], len(data))
    location = headers["location"]
    server.kill()
    server.start()
    check(offset_of(server, location) == 123_456, "restart: the offset survives a kill")
    status, _, _ = draft_patch(server, location, 123_456, data[123_456:], True)
    with open(os.path.join(server.root, "r.bin"), "rb") as f:
        check(status == 201 and f.read() == data, "restart: completes byte-exact")


def tus_create(server, folder, name, length, body=None, extra=None):
    headers = {"Tus-Resumable": "1.0.0", "Upload-Length": str(length),
               "Upload-Metadata": "filename " + base64.b64encode(name.encode()).decode()}
    if body is not None:
        headers["Content-Type"] = "application/offset+octet-stream"
    headers.update(extra or {})
    return server.request("POST", folder, body, headers)


def tus_patch(server, location, offset, body, extra=None):
    headers = {"Tus-Resumable": "1.0.0", "Upload-Offset": str(offset),
               "Content-Type": "application/offset+octet-stream"}
    headers.update(extra or {})
    return server.request("PATCH", location, body, headers)


def test_tus(server):
    data = os.urandom(200_000)
    status, headers, _ = tus_create(server, "/files/t/", "ü space.bin", len(data))
    check(status == 201 and headers.get("tus-resumable") == "1.0.0" and "upload-expires" in headers,
          "tus: creation")
    location = headers["location"]
    status, headers, _ = server.request("HEAD", location, headers={"Tus-Resumable": "1.0.0"})
    check(status == 200 and headers.get("upload-offset") == "0"
          and headers.get("upload-length") == str(len(data))
          and headers.get("cache-control") == "no-store", "tus: HEAD")
    status, headers, _ = tus_patch(server, location, 0, data[:80_000])
    check(status == 204 and headers.get("upload-offset") == "80000", "tus: PATCH")
    wrong = "sha1 " + base64.b64encode(hashlib.sha1(b"other").digest()).decode()
    status, headers, _ = tus_patch(server, location, 80_000, data[80_000:], {"Upload-Checksum": wrong})
    check(status == 460 and headers.get("upload-offset") == "80000", "tus: checksum mismatch")
    right = "sha1 " + base64.b64encode(hashlib.sha1(data[80_000:]).digest()).decode()
    status, headers, _ = tus_patch(server, location, 80_000, data[80_000:], {"Upload-Checksum": right})
    check(status == 204 and headers.get("upload-offset") == str(len(data)), "tus: last PATCH")
    with open(os.path.join(server.root, "t/ü space.bin"), "rb") as f:
        check(f.read() == data, "tus: byte-exact")
    status, headers, _ = tus_create(server, "/files/", "w.bin", 5, b"hello")
    check(status == 201 and headers.get("upload-offset") == "5", "tus: creation with upload")
    with open(os.path.join(server.root, "w.bin"), "rb") as f:
        check(f.read() == b"hello", "tus: creation with upload stored")
    status, headers, _ = tus_create(server, "/files/", "x.bin", 10)
    location = headers["location"]
    status, headers, _ = server.request("DELETE", location, headers={"Tus-Resumable": "1.0.0"})
    check(status == 204, "tus: termination")
    status, _, _ = server.request("HEAD", location, headers={"Tus-Resumable": "1.0.0"})
    check(status == 404, "tus: terminated upload is gone")
    status, headers, _ = server.request("OPTIONS", "/files/", headers={"Tus-Resumable": "1.0.0"})
    check(status == 204 and "creation" in headers.get("tus-extension", "")
          and "max-size=" in headers.get("upload-limit", ""), "OPTIONS tells the limits")
    status, headers, _ = tus_create(server, "/files/", "y.bin", 10, extra={"Tus-Resumable": "0.2.2"})
    check(status == 412 and headers.get("tus-version") == "1.0.0", "tus: other version refused")
    check(server.area() == [], "tus: nothing left in the upload area")


# Hostile or broken requests: each gets a clear status, and the upload keeps its offset.
def test_bad_input(server):
    data = os.urandom(10_000)
    before = None

    def fresh():
        status, headers, _ = draft_create(server, "/files/bad.bin", data[:4_000], len(data))
        return headers["location"]

    rows = [
        ("offset past the end", lambda loc: draft_patch(server, loc, 9_000, data[9_000:], True), 409),
        ("offset before the current", lambda loc: draft_patch(server, loc, 1_000, data[1_000:], True), 409),
        ("more than the length", lambda loc: draft_patch(server, loc, 4_000, data[4_000:] + b"xx", True), 400),
        ("length that changes", lambda loc: draft_patch(server, loc, 4_000, data[4_000:5_000], False,
                                                        {"Upload-Length": "20000"}), 400),
        ("negative length", lambda loc: draft_patch(server, loc, 4_000, b"", False,
                                                    {"Upload-Length": "-5"}), 400),
        ("overflowing offset", lambda loc: draft_patch(server, loc, "99999999999999999999", b"x", False), 400),
        ("no Upload-Complete", lambda loc: server.request("PATCH", loc, b"x", {
            "Upload-Offset": "4000", "Content-Type": "application/partial-upload"}), 400),
        ("wrong media type", lambda loc: server.request("PATCH", loc, b"x", {
            "Upload-Offset": "4000", "Upload-Complete": "?0", "Content-Type": "text/plain"}), 415),
        ("altered token", lambda loc: draft_patch(server, loc[:-1] + ("0" if loc[-1] != "0" else "1"),
                                                  4_000, b"x", False), 404),
        ("guessed token", lambda loc: draft_patch(server, "/uploads/" + "0" * 32, 4_000, b"x", False), 404),
        ("not a token", lambda loc: server.request("HEAD", "/uploads/..%2f..%2fetc"), 404),
    ]
    for name, send, expected in rows:
        location = fresh()
        status, headers, _ = send(location)
        check(status == expected, "bad input, %s: %d, not %d" % (name, expected, status))
        check(offset_of(server, location) == 4_000, "bad input, %s: the offset stays" % name)
        check(server.visible() == [], "bad input, %s: nothing visible" % name)
        server.request("DELETE", location)
    for name, headers, expected in [
            ("negative length at creation", {"Upload-Length": "-1"}, 400),
            ("overflowing length at creation", {"Upload-Length": "9" * 20}, 400),
            ("length over --max-upload", {"Upload-Length": str(1 << 40)}, 413),
            ("bad Upload-Complete", {"Upload-Complete": "yes"}, 400),
            ("complete with another length", {"Upload-Complete": "?1", "Upload-Length": "3"}, 400)]:
        all_headers = {"Upload-Complete": "?0"}
        all_headers.update(headers)
        status, _, _ = server.request("PUT", "/files/c.bin", b"abcdef", all_headers)
        check(status == expected, "bad creation, %s: %d, not %d" % (name, expected, status))
    check(server.area() == [] and server.visible() == [], "bad input: nothing left anywhere")


def slow_append(server, location, offset, total, sent):
    """An append of total bytes from offset that sends only `sent` of them and keeps its
    connection open."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                  "Upload-Offset: %d\r\nUpload-Complete: ?1\r\n"
                  "Content-Type: application/partial-upload\r\n\r\n"
                  % (location, total, offset)).encode())
    sock.sendall(b"y" * sent)
    return sock


def answer_and_close(sock):
    """The status the server sent on sock, and whether it then closed the connection."""
    sock.settimeout(5)
    answer = b""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            answer += data
    except (ConnectionResetError, socket.timeout):
        pass
    sock.close()
    return int(answer.split()[1]) if answer.startswith(b"HTTP/1.1 ") else None


# Two appends at once: the newer one takes over, the older one hears 409 and ends, nothing is
# corrupted. A DELETE ends the append in progress too.
def test_concurrent_appends(server):
    data = b"y" * 1_000_000
    status, headers, _ = draft_create(server, "/files/c.bin", b"", len(data))
    location = headers["location"]
    older = slow_append(server, location, 0, len(data), 300_000)
    check(wait_for(lambda: os.path.getsize(os.path.join(
        server.root, AREA, location.rsplit("/", 1)[1] + ".part")) == 300_000),
        "concurrent: the first append is under way")
    status, headers, _ = draft_patch(server, location, 0, data, True)
    check(status == 409 and headers.get("upload-offset") == "300000",
          "concurrent: the newer append is judged on the older one's offset (%d)" % status)
    check(answer_and_close(older) == 409, "concurrent: the older append hears 409 and ends")
    status, _, _ = draft_patch(server, location, 300_000, data[300_000:], True)
    with open(os.path.join(server.root, "c.bin"), "rb") as f:
        check(status == 201 and f.read() == data, "concurrent: completed byte-exact")
    status, headers, _ = draft_create(server, "/files/d.bin", b"", len(data))
    location = headers["location"]
    older = slow_append(server, location, 0, len(data), 300_000)
    time.sleep(0.3)
    status, _, _ = server.request("DELETE", location)
    check(status == 204, "concurrent: DELETE during an append")
    check(answer_and_close(older) == 410, "concurrent: the cancelled append hears 410 and ends")
    check(offset_of(server, location) is None, "concurrent: the upload is gone")
    check(server.area() == [] and server.visible() == ["c.bin"], "concurrent: nothing left")


def test_one_byte_appends(server):
    data = os.urandom(300)
    status, headers, _ = draft_create(server, "/files/b.bin", b"", len(data))
    location = headers["location"]
    conn = server.conn()
    started = time.monotonic()
    for i in range(len(data)):
        status, _, _ = draft_patch(server, location, i, data[i:i + 1], i == len(data) - 1, conn=conn)
        if not check(status in (201, 204), "one byte at a time: append %d got %d" % (i, status)):
            break
    conn.close()
    check(time.monotonic() - started < 30, "one byte at a time: bounded time")
    with open(os.path.join(server.root, "b.bin"), "rb") as f:
        check(f.read() == data, "one byte at a time: byte-exact")


def test_conditional_and_race(server):
    os.makedirs(server.root, exist_ok=True)
    with open(os.path.join(server.root, "old.txt"), "wb") as f:
        f.write(b"old")
    status, _, _ = draft_create(server, "/files/old.txt", b"new", 3, True, {"If-Match": '"nope"'})
    check(status == 412, "conditional: If-Match that fails at creation")
    status, headers, _ = draft_create(server, "/files/race.txt", b"mine", 8)
    location = headers["location"]
    status, _, _ = server.request("PUT", "/files/race.txt", b"theirs")
    check(status == 201, "race: another PUT stores the name first")
    status, _, _ = draft_patch(server, location, 4, b"more", True)
    check(status == 409, "race: the upload does not overwrite it (409), got %d" % status)
    with open(os.path.join(server.root, "race.txt"), "rb") as f:
        check(f.read() == b"theirs", "race: the other file stays")


def test_access_rules():
    server = Server("--read-only")
    try:
        status, _, _ = draft_create(server, "/files/a", b"x", 1, True)
        check(status == 403, "read-only: creation refused")
        check(not os.path.exists(os.path.join(server.root, AREA)), "read-only: no upload area")
    finally:
        server.stop()
    server = Server("--auth", "u:p")
    try:
        status, _, _ = draft_create(server, "/files/a", b"x", 1, True)
        check(status == 401, "auth: creation needs the login")
        token = base64.b64encode(b"u:p").decode()
        status, headers, _ = draft_create(server, "/files/a", b"", 1, False, {"Authorization": "Basic " + token})
        location = headers.get("location", "")
        status, _, _ = server.request("HEAD", location)
        check(status == 401, "auth: the upload URL needs the login too")
        status, _, _ = draft_patch(server, location, 0, b"x", True, {"Origin": "http://evil.example",
                                                                     "Authorization": "Basic " + token})
        check(status == 403, "origin: a page of another site cannot append")
        status, _, _ = draft_patch(server, location, 0, b"x", True, {"Host": "evil.example",
                                                                     "Authorization": "Basic " + token})
        check(status == 421, "host: a foreign Host cannot append")
    finally:
        server.stop()


def test_cap_and_expiry():
    server = Server("--max-unfinished-uploads", "1000")
    try:
        conn = server.conn()
        counts = {}
        started = time.monotonic()
        for i in range(10_000):
            status, _, _ = server.request("PUT", "/files/many%d" % i, b"",
                                          {"Upload-Complete": "?0", "Upload-Length": "10"}, conn)
            counts[status] = counts.get(status, 0) + 1
            if time.monotonic() - started > 120:
                break
        conn.close()
        check(counts == {201: 1000, 429: 9000},
              "cap: 10,000 abandoned uploads, 1000 kept and the rest 429: %s" % counts)
        check(len(server.area()) == 2 * 1000, "cap: one part and one description each")
        server.kill()
        # Older than the lifetime the server now gives them: removed at its start.
        time.sleep(1.1)
        server.options = ("--upload-expiry", "1", "--max-unfinished-uploads", "1000")
        server.start()
        check(server.area() == [], "expiry: removed at start")
        status, headers, _ = draft_create(server, "/files/after", b"abc", 10)
        check(status == 201, "cap: room again once they expired")
        check(wait_for(lambda: server.area() == [], 15), "expiry: removed while running")
        check(offset_of(server, headers["location"]) is None, "expiry: the upload is gone")
    finally:
        server.stop()


def test_disk_fills():
    # Leaves 32 MiB for uploads on a disk that other tests write to meanwhile: a 256 MiB body of
    # unknown length cannot fit. Tried again if the others took the room before the first part.
    for attempt in range(3):
        probe = Server()
        try:
            os.makedirs(probe.root, exist_ok=True)
            stat = os.statvfs(probe.root)
            free = stat.f_bavail * stat.f_frsize
        finally:
            probe.stop()
        server = Server("--min-free", str(free - (32 << 20)))
        try:
            # Of unknown length: a known one that does not fit is refused at creation already.
            status, headers, _ = draft_create(server, "/files/full.bin", b"")
            if status == 507:
                continue
            location = headers["location"]

            # A raw socket: the server answers and closes while the body is still coming.
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            answer = b""
            try:
                sock.sendall(("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpload-Offset: 0\r\n"
                              "Upload-Complete: ?1\r\nContent-Type: application/partial-upload\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n" % location).encode())
                chunk = b"100000\r\n" + b"z" * (1 << 20) + b"\r\n"
                for _ in range(256):
                    sock.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                while True:
                    data = sock.recv(65536)
                    if not data:
                        break
                    answer += data
            except (ConnectionResetError, socket.timeout):
                pass
            sock.close()
            head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            status = int(head[0].split()[1]) if head and head[0].startswith("HTTP/1.1") else None
            fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in head[1:] if ":" in l}
            offset = fields.get("upload-offset")
            check(status == 507, "disk fills mid-part: 507, got %s" % status)
            kept = offset_of(server, location)
            part = os.path.join(server.root, AREA, location.rsplit("/", 1)[1] + ".part")
            check(kept is not None and kept < (64 << 20) and os.path.getsize(part) == kept,
                  "disk fills mid-part: the offset is what is on disk (%s)" % kept)
            check(offset is None or int(offset) == kept, "disk fills mid-part: the 507 tells the offset")
            check(server.visible() == [], "disk fills mid-part: nothing visible")
            return
        finally:
            server.stop()
    check(False, "disk fills mid-part: the disk never had room for a first part")


def main():
    for case in [test_plain_share_untouched, test_draft_in_parts, test_draft_interrupted, test_no_interim_for_other_version,
                 test_restart_keeps_offset, test_tus, test_bad_input, test_concurrent_appends,
                 test_one_byte_appends, test_conditional_and_race]:
        server = Server()
        try:
            print("--", case.__name__, flush=True)
            case(server)
        except Exception as error:  # a case that breaks is a failure, the others still run
            check(False, "%s raised %r" % (case.__name__, error))
        finally:
            server.stop()
    for case in [test_access_rules, test_cap_and_expiry, test_disk_fills]:
        print("--", case.__name__, flush=True)
        try:
            case()
        except Exception as error:
            check(False, "%s raised %r" % (case.__name__, error))
    print("%d failure(s)" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
