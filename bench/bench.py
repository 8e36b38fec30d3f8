#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the benchmark workloads against libvesk, Qt's HTTP server and nginx side by side, with a
bare QTcpServer as the floor of the /hello workload.

Started by bench/run, which installs the tools and builds the servers first. Every server is
started afresh for every measurement, the targets alternate (A B C A B C ...), every load is
bounded in time and count and goes to 127.0.0.1 only. Prints one markdown table per workload.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")


# --- Servers -------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process, started for one measurement, with its /proc figures."""

    def __init__(self, argv, port, cwd=None):
        self.port = port
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited at start: %s" % " ".join(argv))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("server does not listen: %s" % " ".join(argv))
                time.sleep(0.02)
        # Let the probe connection be released before the idle figure is taken.
        time.sleep(0.2)
        self.idle_rss = self.status_kib("VmRSS")

    def status_kib(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the whole line; fields[0] here is field 3.
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def figures(self):
        return {"hwm": self.status_kib("VmHWM") / 1024, "cpu": self.cpu_seconds()}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Target:
    def __init__(self, name, make_argv, endpoints):
        self.name = name
        self.make_argv = make_argv
        self.endpoints = endpoints

    def start(self):
        port = free_port()
        return Server(self.make_argv(port), port)


def nginx_argv(workdir, datadir):
    def make(port):
        prefix = tempfile.mkdtemp(prefix="nginx-", dir=workdir)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
worker_processes 1;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/error.log crit;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path %(prefix)s/body;
    proxy_temp_path %(prefix)s/proxy;
    fastcgi_temp_path %(prefix)s/fastcgi;
    uwsgi_temp_path %(prefix)s/uwsgi;
    scgi_temp_path %(prefix)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        location = /hello { default_type text/plain; return 200 "Hello, world!\\n"; }
        location /file/ { alias %(data)s/; default_type application/octet-stream; }
    }
}
""" % {"prefix": prefix, "port": port, "data": datadir})
        return ["nginx", "-p", prefix, "-c", conf]
    return make


# --- Load generators -----------------------------------------------------------------------

def parse_wrk_time(text):
    units = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}
    for unit in ("us", "ms", "s", "m"):
        if text.endswith(unit) and (unit != "s" or not text.endswith(("us", "ms"))):
            return float(text[:-len(unit)]) * units[unit]
    return float(text)


def run_wrk(port, seconds, close):
    header = ["-H", "Connection: close"] if close else []
    out = subprocess.run(
        ["wrk", "-t4", "-c64", "-d%ds" % seconds, "--timeout", "5s", "--latency"] + header
        + ["http://127.0.0.1:%d/hello" % port],
        capture_output=True, text=True, timeout=seconds + 30).stdout
    result = {"errors": 0}
    in_distribution = False
    for line in out.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            result["rps"] = float(words[1])
        elif line.strip().startswith("Latency Distribution"):
            in_distribution = True
        elif in_distribution and words and words[0] in ("50%", "99%"):
            result["p" + words[0][:-1]] = parse_wrk_time(words[1])
        elif line.strip().startswith("Socket errors:"):
            # Socket errors: connect 0, read 0, write 0, timeout 0
            result["errors"] += sum(int(w.strip(",")) for w in words[2::2])
        elif line.strip().startswith("Non-2xx"):
            result["errors"] += int(words[-1])
    if "rps" not in result:
        raise RuntimeError("wrk printed no result:\n" + out)
    return result


def curl_download(port, name, size, seconds, clients):
    url = "http://127.0.0.1:%d/file/%s" % (port, name)
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", str(seconds),
                               "-w", "%{size_download} %{http_code}", url],
                              stdout=subprocess.PIPE, text=True) for _ in range(clients)]
    outs = [p.communicate(timeout=seconds + 30)[0].split() for p in procs]
    elapsed = time.monotonic() - start
    total = sum(int(o[0]) for o in outs if o)
    complete = all(len(o) == 2 and o[1] == "200" and int(o[0]) == size for o in outs)
    return {"mibs": total / MIB / elapsed, "bytes": total, "complete": complete}


def curl_checked_download(port, name, size, digest, seconds):
    """One download whose bytes are hashed; returns True if size and sha256 match."""
    url = "http://127.0.0.1:%d/file/%s" % (port, name)
    proc = subprocess.Popen(["curl", "-s", "--max-time", str(seconds), url],
                            stdout=subprocess.PIPE)
    h = hashlib.sha256()
    got = 0
    while True:
        chunk = proc.stdout.read(MIB)
        if not chunk:
            break
        got += len(chunk)
        h.update(chunk)
    proc.wait(timeout=30)
    return got == size and h.hexdigest() == digest


def curl_upload(port, path, size, seconds):
    # Qt's HTTP server 6.4 does not answer "Expect: 100-continue" and curl then waits a second
    # before it sends the body; without the header every server gets the body at once.
    start = time.monotonic()
    out = subprocess.run(["curl", "-s", "-X", "POST", "-T", path, "-H", "Expect:",
                          "-H", "Content-Type: application/octet-stream", "--max-time",
                          str(seconds), "http://127.0.0.1:%d/upload" % port],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    elapsed = time.monotonic() - start
    try:
        echoed = json.loads(out)["bytes"]
    except (ValueError, KeyError, TypeError):
        echoed = None
    return {"mibs": size / MIB / elapsed, "right": echoed == size, "echoed": echoed}


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return bytes(data)


def ws_echo(port, seconds, payload=b"0123456789abcdef0123456789abcdef"):
    """Round trips per second of one WebSocket client with one text message in flight."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("no handshake answer")
        head += chunk
    head, rest = head.split(b"\r\n\r\n", 1)
    expected = base64.b64encode(hashlib.sha1(
        (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    if not head.startswith(b"HTTP/1.1 101") or expected not in head:
        raise RuntimeError("bad handshake answer: %r" % head[:200])
    if rest:
        raise RuntimeError("unexpected bytes after the handshake")
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    frame = struct.pack("!BB", 0x81, 0x80 | len(payload)) + mask + masked
    count = 0
    deadline = time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < deadline:
        sock.sendall(frame)
        b0, b1 = recv_exact(sock, 2)
        if b0 != 0x81 or b1 != len(payload) or recv_exact(sock, len(payload)) != payload:
            raise RuntimeError("wrong echo")
        count += 1
    elapsed = time.monotonic() - start
    # Close frame with status 1000, masked.
    body = struct.pack("!H", 1000)
    sock.sendall(struct.pack("!BB", 0x88, 0x80 | len(body)) + mask
                 + bytes(b ^ mask[i % 4] for i, b in enumerate(body)))
    sock.close()
    return {"rtps": count / elapsed}


def read_response(sock):
    """One response read up to the end of its Content-Length body, whether or not the server
    keeps the connection open after it."""
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            return answer
        answer += chunk
    head, body = answer.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def closes_when_asked(port):
    """Whether the server ends the connection by itself after answering a request that says
    "Connection: close" (wrk closes its side too, but only once it has read the response)."""
    request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(request)
        if not read_response(s).startswith(b"HTTP/1.1 200"):
            return False
        try:
            return s.recv(1) == b""
        except socket.timeout:
            return False


def keeps_alive(port):
    """Whether a second request on the same connection is answered when the first one did not
    ask for the connection to end."""
    request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(request)
            if not read_response(s).startswith(b"HTTP/1.1 200"):
                return False
            s.sendall(request)
            return read_response(s).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def sequential_connections(server, count, first, seconds):
    """count connections one after another, each one GET /hello; RSS after first and all."""
    request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    deadline = time.monotonic() + seconds
    rss_first = None
    start = time.monotonic()
    done = 0
    failed = 0
    for i in range(count):
        if time.monotonic() > deadline:
            break
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                s.sendall(request)
                if not read_response(s).startswith(b"HTTP/1.1 200"):
                    failed += 1
        except OSError:
            failed += 1
        done += 1
        if done == first:
            # A moment for the sockets the server released late to be gone.
            time.sleep(0.5)
            start += 0.5
            rss_first = server.status_kib("VmRSS") / 1024
    elapsed = time.monotonic() - start
    time.sleep(0.5)
    return {"rate": done / elapsed, "rss_first": rss_first,
            "rss_all": server.status_kib("VmRSS") / 1024, "done": done, "failed": failed}


# --- Tables --------------------------------------------------------------------------------

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "NO"
    return "{:,.{d}f}".format(value, d=digits)


def table(title, columns, rows, note=None):
    print()
    print("### " + title)
    if note:
        print()
        print(note)
    print()
    print("| " + " | ".join(columns) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(columns))) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    sys.stdout.flush()


def alternate(targets, repeats, measure):
    """Runs measure(target, repeat) for A B C A B C ...; returns {name: [results]}."""
    results = {t.name: [] for t in targets}
    for r in range(repeats):
        for t in targets:
            results[t.name].append(measure(t, r))
    return results


def measured(target, load):
    server = target.start()
    try:
        result = load(server)
        result.update(server.figures())
        result["idle"] = server.idle_rss / 1024
        return result
    finally:
        server.stop()


def ratio(value, base):
    if value is None or not base:
        return "-"
    return "%.2f" % (value / base)


# --- Workloads -----------------------------------------------------------------------------

def print_ratio(res, mine, peer, what, target):
    """Prints res[mine] / res[peer] for the medians and for each repeat. A repeat runs the
    targets back to back, so its own ratio is the least touched by load that comes and goes."""
    if mine not in res or peer not in res:
        return
    pairs = zip(res[mine], res[peer])
    print()
    print("%s / %s, %s: %s of the medians, per repeat %s%s"
          % (mine, peer, what, ratio(median(x["rps"] for x in res[mine]),
                                     median(x["rps"] for x in res[peer])),
             ", ".join(ratio(a["rps"], b["rps"]) for a, b in pairs), target))


def bench_hello(targets, cfg, close):
    def load(server):
        behaves = closes_when_asked(server.port) if close else keeps_alive(server.port)
        result = run_wrk(server.port, cfg.hello_seconds, close)
        result["behaves"] = behaves
        return result

    res = alternate(targets, cfg.repeats, lambda t, r: measured(t, load))
    base = median(x["rps"] for x in res[targets[0].name])
    rows = []
    for t in targets:
        xs = res[t.name]
        rps = median(x["rps"] for x in xs)
        cpu = median(x["cpu"] for x in xs)
        spread = "%s-%s" % (fmt(min(x["rps"] for x in xs), 0), fmt(max(x["rps"] for x in xs), 0))
        rows.append([t.name, fmt(rps, 0), spread, ratio(rps, base),
                     fmt(median(x.get("p50") for x in xs), 2),
                     fmt(median(x.get("p99") for x in xs), 2), str(sum(x["errors"] for x in xs)),
                     fmt(all(x["behaves"] for x in xs)), fmt(median(x["hwm"] for x in xs)),
                     fmt(cpu, 2), fmt(100 * cpu / cfg.hello_seconds, 0)])
    if close:
        table("GET /hello, new connection per request (wrk -t4 -c64, %d s, Connection: close)"
              % cfg.hello_seconds,
              ["server", "requests/s", "min-max", "vs libvesk", "p50 ms", "p99 ms", "errors",
               "server closes", "peak RSS MiB", "CPU s", "CPU %"], rows,
              note="'libvesk --log' keeps the library's default logging (to /dev/null). 'server "
                   "closes': the server ended the connection by itself after answering a request "
                   "that said 'Connection: close'. The floor is a bare QTcpServer that answers "
                   "the first request head and closes.")
        print_ratio(res, "libvesk", "Qt HTTP server", "new connection per request",
                    " (target: 1.00 or more)")
    else:
        closing = [t.name for t in targets if not all(x["behaves"] for x in res[t.name])]
        table("GET /hello, keep-alive where the server allows it (wrk -t4 -c64, %d s, no "
              "Connection header)" % cfg.hello_seconds,
              ["server", "requests/s", "min-max", "vs libvesk", "p50 ms", "p99 ms", "errors",
               "keeps alive", "peak RSS MiB", "CPU s", "CPU %"], rows,
              note="'keeps alive': a second request on the same connection was answered. A server "
                   "that answers one request per connection says 'Connection: close' and wrk "
                   "opens a new connection after each of its responses%s." % (
                       " (here: %s)" % ", ".join(closing) if closing else ""))
        print_ratio(res, "libvesk --keep-alive", "Qt HTTP server", "keep-alive", "")


def bench_download(targets, cfg):
    for t in targets:
        def check(server):
            return {"exact": curl_checked_download(server.port, cfg.name, cfg.size, cfg.digest,
                                                   cfg.transfer_seconds)}
        t.exact = measured(t, check)["exact"]
    for clients in (1, 8):
        res = alternate(targets, cfg.repeats, lambda t, r: measured(
            t, lambda s: curl_download(s.port, cfg.name, cfg.size,
                                       cfg.transfer_seconds if clients == 1
                                       else cfg.parallel_seconds, clients)))
        base = median(x["mibs"] for x in res[targets[0].name])
        rows = []
        for t in targets:
            xs = res[t.name]
            mibs = median(x["mibs"] for x in xs)
            rows.append([t.name, fmt(mibs), ratio(mibs, base), fmt(t.exact),
                         fmt(all(x["complete"] for x in xs)), fmt(median(x["hwm"] for x in xs)),
                         fmt(median(x["cpu"] for x in xs), 2)])
        table("Download of a %d MiB file, %d client%s (curl -o /dev/null)"
              % (cfg.size // MIB, clients, "s in parallel" if clients > 1 else ""),
              ["server", "MiB/s", "vs libvesk", "byte-exact", "complete", "peak RSS MiB",
               "CPU s"], rows,
              note=None if clients == 1 else
              "Each download is stopped after %d s; MiB/s counts the bytes received by then "
              "('complete' says whether every download finished)." % cfg.parallel_seconds)


def bench_upload(targets, cfg):
    res = alternate(targets, cfg.repeats, lambda t, r: measured(
        t, lambda s: curl_upload(s.port, cfg.path, cfg.size, cfg.transfer_seconds)))
    base = median(x["mibs"] for x in res[targets[0].name])
    rows = []
    for t in targets:
        xs = res[t.name]
        mibs = median(x["mibs"] for x in xs)
        rows.append([t.name, fmt(mibs), ratio(mibs, base), fmt(all(x["right"] for x in xs)),
                     fmt(median(x["idle"] for x in xs)), fmt(median(x["hwm"] for x in xs)),
                     fmt(median(x["cpu"] for x in xs), 2)])
    table("Upload of a %d MiB file (curl -X POST -T, Content-Length known, no Expect)"
          % (cfg.size // MIB),
          ["server", "MiB/s", "vs libvesk", "count right", "idle RSS MiB", "peak RSS MiB",
           "CPU s"], rows)


def bench_ws(targets, cfg):
    res = alternate(targets, cfg.repeats,
                    lambda t, r: measured(t, lambda s: ws_echo(s.port, cfg.ws_seconds)))
    base = median(x["rtps"] for x in res[targets[0].name])
    rows = []
    for t in targets:
        xs = res[t.name]
        rtps = median(x["rtps"] for x in xs)
        rows.append([t.name, fmt(rtps, 0), ratio(rtps, base), fmt(median(x["hwm"] for x in xs)),
                     fmt(median(x["cpu"] for x in xs), 2)])
    table("WebSocket echo, one client, one 32-byte text message in flight (%d s)"
          % cfg.ws_seconds,
          ["server", "round trips/s", "vs libvesk", "peak RSS MiB", "CPU s"], rows)


def bench_connections(targets, cfg):
    rows = []
    for t in targets:
        x = measured(t, lambda s: sequential_connections(s, cfg.connections, 1000,
                                                         cfg.connection_seconds))
        growth = x["rss_all"] - x["rss_first"] if x["rss_first"] is not None else None
        rows.append([t.name, "%d/%d" % (x["done"] - x["failed"], x["done"]), fmt(x["rate"], 0),
                     fmt(x["idle"]),
                     fmt(x["rss_first"]), fmt(x["rss_all"]), fmt(growth),
                     fmt(x["hwm"]), fmt(x["cpu"], 2)])
    table("%d sequential connections (GET /hello each)" % cfg.connections,
          ["server", "answered", "per s", "idle RSS MiB", "RSS after 1000", "RSS after all",
           "growth MiB", "peak RSS MiB", "CPU s"], rows)


def sample_peak(server, proc, seconds):
    peak = 0
    deadline = time.monotonic() + seconds + 10
    while proc.poll() is None and time.monotonic() < deadline:
        peak = max(peak, server.status_kib("VmRSS"))
        time.sleep(0.1)
    return max(peak, server.status_kib("VmHWM")) / 1024


def bench_memory(target, cfg):
    rows = []
    server = target.start()
    try:
        url = "http://127.0.0.1:%d/file/%s" % (server.port, cfg.name)
        start = time.monotonic()
        proc = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--limit-rate", "5M",
                                 "--max-time", str(cfg.slow_seconds), "-w", "%{size_download}",
                                 url], stdout=subprocess.PIPE, text=True)
        peak = sample_peak(server, proc, cfg.slow_seconds)
        got = int(proc.communicate(timeout=30)[0] or 0)
        elapsed = time.monotonic() - start
        rows.append(["serve %d MiB to a reader at 5 MiB/s (curl --limit-rate 5M, stopped after "
                     "%d s, %d MiB read, %.1f MiB/s)"
                     % (cfg.size // MIB, cfg.slow_seconds, got // MIB, got / MIB / elapsed),
                     fmt(server.idle_rss / 1024), fmt(peak), fmt(peak - server.idle_rss / 1024)])
    finally:
        server.stop()
    server = target.start()
    try:
        start = time.monotonic()
        proc = subprocess.Popen(["curl", "-s", "-X", "POST", "-T", cfg.path, "-H", "Expect:",
                                 "--max-time", str(cfg.transfer_seconds),
                                 "http://127.0.0.1:%d/upload" % server.port],
                                stdout=subprocess.PIPE, text=True)
        peak = sample_peak(server, proc, cfg.transfer_seconds)
        out = proc.communicate(timeout=30)[0]
        elapsed = time.monotonic() - start
        rows.append(["receive %d MiB as fast as the client sends (%.0f MiB/s, echoed %s)"
                     % (cfg.size // MIB, cfg.size / MIB / elapsed, out.split()[-2] if out else "-"),
                     fmt(server.idle_rss / 1024), fmt(peak), fmt(peak - server.idle_rss / 1024)])
    finally:
        server.stop()
    table("Server memory with bufferSize 1 MiB (%s)" % target.name,
          ["load", "idle RSS MiB", "peak RSS MiB", "peak - idle MiB"], rows)


# --- Main ----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--quick", action="store_true", help="a few seconds per workload")
    ap.add_argument("--memory", action="store_true", help="only the memory measurements")
    ap.add_argument("--only", help="comma-separated workloads: "
                    "hello,keepalive,download,upload,ws,conn,memory")
    ap.add_argument("--buffer-size", type=int, default=MIB)
    cfg = ap.parse_args()

    if cfg.quick:
        cfg.size, cfg.repeats, cfg.hello_seconds, cfg.ws_seconds = 64 * MIB, 1, 3, 3
        cfg.connections, cfg.slow_seconds = 3000, 5
    else:
        cfg.size, cfg.repeats, cfg.hello_seconds, cfg.ws_seconds = 1024 * MIB, 3, 10, 10
        cfg.connections, cfg.slow_seconds = 20000, 40
    cfg.transfer_seconds, cfg.connection_seconds = 120, 120
    cfg.parallel_seconds = 15 if cfg.quick else 20
    workloads = ["hello", "keepalive", "download", "upload", "ws", "conn", "memory"]
    if cfg.memory:
        workloads = ["memory"]
    if cfg.only:
        workloads = cfg.only.split(",")

    bench = os.path.join(cfg.build, "bench")
    vesk = os.path.join(bench, "server", "vesk-bench-server")
    qt = os.path.join(bench, "qthttpserver", "qthttpserver-bench-server")
    floor = os.path.join(bench, "floor", "floor-bench-server")
    workdir = tempfile.mkdtemp(prefix="vesk-bench-")
    try:
        cfg.name = "random.bin"
        cfg.path = os.path.join(workdir, cfg.name)
        h = hashlib.sha256()
        with open(cfg.path, "wb") as f:
            for _ in range(cfg.size // (16 * MIB)):
                block = os.urandom(16 * MIB)
                h.update(block)
                f.write(block)
        cfg.digest = h.hexdigest()

        buf = ["--buffer-size", str(cfg.buffer_size)]
        libvesk = Target("libvesk", lambda p: [vesk] + buf + [str(p), workdir],
                         {"hello", "file", "upload", "ws"})
        libvesk_log = Target("libvesk --log", lambda p: [vesk, "--log"] + buf + [str(p), workdir],
                             {"hello"})
        libvesk_paced = Target("libvesk --paced-streams",
                               lambda p: [vesk, "--paced-streams"] + buf + [str(p), workdir],
                               {"file", "upload"})
        libvesk_keep_alive = Target("libvesk --keep-alive",
                                    lambda p: [vesk, "--keep-alive"] + buf + [str(p), workdir],
                                    {"hello"})
        peers = []
        if os.path.exists(qt):
            peers.append(Target("Qt HTTP server", lambda p: [qt, str(p), workdir],
                                {"hello", "file", "upload", "ws"}))
        else:
            print("(Qt HTTP server peer not built: skipped)")
        if shutil.which("nginx"):
            peers.append(Target("nginx", nginx_argv(workdir, workdir), {"hello", "file"}))
        else:
            print("(nginx not installed: skipped)")
        floors = []
        if os.path.exists(floor):
            floors.append(Target("floor: bare QTcpServer", lambda p: [floor, str(p)], {"hello"}))
            floor_keep_alive = Target("floor: bare QTcpServer --keep-alive",
                                      lambda p: [floor, "--keep-alive", str(p)], {"hello"})
        else:
            print("(floor server not built: skipped)")

        def having(endpoint, extra=()):
            return [libvesk] + list(extra) + [t for t in peers if endpoint in t.endpoints]

        print("## libvesk benchmarks, %s, %d cores (nproc), %s mode, bufferSize %d"
              % (datetime.date.today().isoformat(), os.cpu_count(),
                 "quick" if cfg.quick else "full", cfg.buffer_size))
        started = time.monotonic()
        if "hello" in workloads:
            bench_hello(having("hello", [libvesk_log]) + floors, cfg, close=True)
        if "keepalive" in workloads:
            extra = [floor_keep_alive] if floors else []
            bench_hello(having("hello", [libvesk_keep_alive]) + extra, cfg, close=False)
        if "download" in workloads:
            bench_download(having("file", [libvesk_paced]), cfg)
        if "upload" in workloads:
            bench_upload(having("upload", [libvesk_paced]), cfg)
        if "ws" in workloads:
            bench_ws(having("ws"), cfg)
        if "conn" in workloads:
            bench_connections(having("hello"), cfg)
        if "memory" in workloads:
            bench_memory(libvesk, cfg)
        print()
        print("Medians of %d run%s per row, each on a fresh server; 'vs libvesk' is the row's "
              "figure divided by libvesk's. Took %.0f s." % (
                  cfg.repeats, "s" if cfg.repeats > 1 else "", time.monotonic() - started))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
