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
import resource
import shutil
import ssl
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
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

    def __init__(self, argv, port, env=None, scheme="http"):
        self.port = port
        self.scheme = scheme
        self.url = "%s://127.0.0.1:%d" % (scheme, port)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, **env) if env else None)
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
    """env: added to the server's environment; scheme "https" for a server started with TLS."""

    def __init__(self, name, make_argv, endpoints, env=None, scheme="http"):
        self.name = name
        self.make_argv = make_argv
        self.endpoints = endpoints
        self.env = env
        self.scheme = scheme

    def start(self):
        port = free_port()
        return Server(self.make_argv(port), port, self.env, self.scheme)


def make_certificate(workdir):
    """A self-signed P-256 certificate for 127.0.0.1 and its key, made for this run only (the
    key lives in the run's temporary directory and goes with it)."""
    cert = os.path.join(workdir, "cert.pem")
    key = os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def tls_cipher(port):
    """The protocol and cipher a default Python client negotiates with the server."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with context.wrap_socket(raw) as s:
                return "%s %s" % (s.version(), s.cipher()[0])
    except OSError as e:
        return "failed: %s" % e


def nginx_argv(workdir, datadir, tls=None):
    """tls: (certificate, key) for "listen ... ssl" with TLS 1.3 allowed (nginx 1.22 leaves it
    out of its default protocols), so that it negotiates what the Qt-based servers do."""
    ssl_lines = ""
    if tls:
        ssl_lines = ("ssl_certificate %s; ssl_certificate_key %s; ssl_protocols TLSv1.2 TLSv1.3;"
                     % tls)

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
        listen 127.0.0.1:%(port)d%(ssl)s;
        %(ssl_lines)s
        location = /hello { default_type text/plain; return 200 "Hello, world!\\n"; }
        location /file/ { alias %(data)s/; default_type application/octet-stream; }
    }
}
""" % {"prefix": prefix, "port": port, "data": datadir, "ssl": " ssl" if tls else "",
       "ssl_lines": ssl_lines})
        return ["nginx", "-p", prefix, "-c", conf]
    return make


# --- Load generators -----------------------------------------------------------------------

def parse_wrk_time(text):
    units = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}
    for unit in ("us", "ms", "s", "m"):
        if text.endswith(unit) and (unit != "s" or not text.endswith(("us", "ms"))):
            return float(text[:-len(unit)]) * units[unit]
    return float(text)


PIPELINE_LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pipeline.lua")


def run_wrk(url, seconds, close, threads=4, connections=64, depth=None):
    """wrk on url/hello; depth: that many requests pipelined per write (bench/pipeline.lua)."""
    header = ["-H", "Connection: close"] if close else []
    script = ["-s", PIPELINE_LUA] if depth else []
    out = subprocess.run(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s",
         "--latency"] + header + script + [url + "/hello"]
        + (["--", str(depth)] if depth else []),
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
            # With a pipelining script wrk records one latency per batch and prints 0 for the
            # percentiles past what it recorded: left out rather than reported as 0.
            value = parse_wrk_time(words[1])
            result["p" + words[0][:-1]] = value if value > 0 else None
        elif line.strip().startswith("Socket errors:"):
            # Socket errors: connect 0, read 0, write 0, timeout 0
            result["errors"] += sum(int(w.strip(",")) for w in words[2::2])
        elif line.strip().startswith("Non-2xx"):
            result["errors"] += int(words[-1])
    if "rps" not in result:
        raise RuntimeError("wrk printed no result:\n" + out)
    return result


def curl_download(base, name, size, seconds, clients):
    url = "%s/file/%s" % (base, name)
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-sk", "-o", "/dev/null", "--max-time", str(seconds),
                               "-w", "%{size_download} %{http_code}", url],
                              stdout=subprocess.PIPE, text=True) for _ in range(clients)]
    outs = [p.communicate(timeout=seconds + 30)[0].split() for p in procs]
    elapsed = time.monotonic() - start
    total = sum(int(o[0]) for o in outs if o)
    complete = all(len(o) == 2 and o[1] == "200" and int(o[0]) == size for o in outs)
    return {"mibs": total / MIB / elapsed, "bytes": total, "complete": complete}


def curl_checked_download(base, name, size, digest, seconds):
    """One download whose bytes are hashed; returns True if size and sha256 match."""
    url = "%s/file/%s" % (base, name)
    proc = subprocess.Popen(["curl", "-sk", "--max-time", str(seconds), url],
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


def curl_upload(base, path, size, seconds, chunked=False):
    """chunked: the file comes on curl's standard input ("-T -"), so curl sends it with
    Transfer-Encoding: chunked; else with its Content-Length."""
    # Qt's HTTP server 6.4 does not answer "Expect: 100-continue" and curl then waits a second
    # before it sends the body; without the header every server gets the body at once.
    start = time.monotonic()
    with open(path, "rb") as stdin:
        out = subprocess.run(["curl", "-sk", "-X", "POST", "-T", "-" if chunked else path,
                              "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
                              "--max-time", str(seconds), base + "/upload"],
                             stdin=stdin if chunked else subprocess.DEVNULL,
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


def connect(server, timeout=2):
    """A connection to the server, through TLS (certificate not checked) if it speaks HTTPS."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    if server.scheme != "https":
        return sock
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(sock)


def closes_when_asked(server):
    """Whether the server ends the connection by itself after answering a request that says
    "Connection: close" (wrk closes its side too, but only once it has read the response)."""
    request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    with connect(server) as s:
        s.sendall(request)
        if not read_response(s).startswith(b"HTTP/1.1 200"):
            return False
        try:
            return s.recv(1) == b""
        except socket.timeout:
            return False


def keeps_alive(server):
    """Whether a second request on the same connection is answered when the first one did not
    ask for the connection to end."""
    request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    try:
        with connect(server) as s:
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
        print("| " + " | ".join(str(c) for c in row) + " |")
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

def print_ratio(res, mine, peer, what, target, key="rps"):
    """Prints res[mine] / res[peer] for the medians and for each repeat. A repeat runs the
    targets back to back, so its own ratio is the least touched by load that comes and goes."""
    if mine not in res or peer not in res:
        return
    pairs = zip(res[mine], res[peer])
    print()
    print("%s / %s, %s: %s of the medians, per repeat %s%s"
          % (mine, peer, what, ratio(median(x[key] for x in res[mine]),
                                     median(x[key] for x in res[peer])),
             ", ".join(ratio(a[key], b[key]) for a, b in pairs), target))


def with_dispatchers(targets, cfg):
    """With --dispatchers, every libvesk target also runs on the library's epoll dispatcher
    (--epoll) and on Qt's own poll()-based one (QT_NO_GLIB=1), beside GLib's, in the same
    table."""
    if not getattr(cfg, "dispatchers", False):
        return targets
    names = {t.name for t in targets}
    out = []
    for t in targets:
        out.append(t)
        if not t.name.startswith("libvesk") or "--epoll" in t.name:
            continue
        # A table that already has the epoll row of a target keeps it once.
        if t.name + " --epoll" not in names:
            out.append(Target(t.name + " --epoll",
                              lambda p, t=t: t.make_argv(p)[:1] + ["--epoll"] + t.make_argv(p)[1:],
                              t.endpoints, t.env, t.scheme))
        out.append(Target(t.name + " QT_NO_GLIB=1", t.make_argv, t.endpoints,
                          dict(t.env or {}, QT_NO_GLIB="1"), t.scheme))
    return out


def bench_hello(targets, cfg, close, depth=None, over=""):
    """over: what goes into the titles, e.g. " over TLS" (the targets then speak HTTPS)."""
    targets = with_dispatchers(targets, cfg)
    def load(server):
        behaves = closes_when_asked(server) if close else keeps_alive(server)
        if server.scheme == "https":
            result = {"cipher": tls_cipher(server.port)}
        else:
            result = {}
        result.update(run_wrk(server.url, cfg.hello_seconds, close, depth=depth))
        result["behaves"] = behaves
        return result

    res = alternate(targets, cfg.repeats, lambda t, r: measured(t, load))
    base = median(x["rps"] for x in res[targets[0].name])
    qt = ([t.name for t in targets if t.name.startswith("Qt HTTP server")] or ["-"])[0]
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
    if over:
        for t in targets:
            print("(%s negotiates %s)" % (t.name, res[t.name][0].get("cipher")))
    if depth:
        table("GET /hello%s, %d requests pipelined per write on kept-alive connections (wrk -t4 "
              "-c64 -s bench/pipeline.lua, %d s)" % (over, depth, cfg.hello_seconds),
              ["server", "responses/s", "min-max", "vs libvesk", "p50 ms", "p99 ms", "errors",
               "keeps alive", "peak RSS MiB", "CPU s", "CPU %"], rows,
              note="wrk's latency is that of a whole write of %d requests; requests/s counts "
                   "responses." % depth)
        print_ratio(res, targets[0].name, qt, "pipelined", "")
    elif close:
        table("GET /hello%s, new connection per request (wrk -t4 -c64, %d s, Connection: close)"
              % (over, cfg.hello_seconds),
              ["server", "requests/s", "min-max", "vs libvesk", "p50 ms", "p99 ms", "errors",
               "server closes", "peak RSS MiB", "CPU s", "CPU %"], rows,
              note="'libvesk --log' keeps the library's default logging (to /dev/null). 'server "
                   "closes': the server ended the connection by itself after answering a request "
                   "that said 'Connection: close'. The floor is a bare QTcpServer that answers "
                   "the first request head and closes.")
        print_ratio(res, targets[0].name, qt, "new connection per request",
                    " (target: 1.00 or more)")
    else:
        closing = [t.name for t in targets if not all(x["behaves"] for x in res[t.name])]
        table("GET /hello%s, keep-alive where the server allows it (wrk -t4 -c64, %d s, no "
              "Connection header)" % (over, cfg.hello_seconds),
              ["server", "requests/s", "min-max", "vs libvesk", "p50 ms", "p99 ms", "errors",
               "keeps alive", "peak RSS MiB", "CPU s", "CPU %"], rows,
              note="'keeps alive': a second request on the same connection was answered. A server "
                   "that answers one request per connection says 'Connection: close' and wrk "
                   "opens a new connection after each of its responses%s." % (
                       " (here: %s)" % ", ".join(closing) if closing else ""))
        mine = [t.name for t in targets if "--keep-alive" in t.name]
        print_ratio(res, mine[0] if mine else targets[0].name, qt, "keep-alive",
                    " (target: 1.00 or more)" if over else "")
        for name in mine[1:]:
            print_ratio(res, name, qt, "keep-alive", "")


def bench_download(targets, cfg, over="", client_counts=(1, 8), ratios=()):
    """ratios: (mine, peer, target) lines printed under each table."""
    targets = with_dispatchers(targets, cfg)
    for t in targets:
        def check(server):
            return {"exact": curl_checked_download(server.url, cfg.name, cfg.size, cfg.digest,
                                                   cfg.transfer_seconds)}
        t.exact = measured(t, check)["exact"]
    for clients in client_counts:
        res = alternate(targets, cfg.repeats, lambda t, r: measured(
            t, lambda s: curl_download(s.url, cfg.name, cfg.size,
                                       cfg.transfer_seconds if clients == 1
                                       else cfg.parallel_seconds, clients)))
        base = median(x["mibs"] for x in res[targets[0].name])
        rows = []
        for t in targets:
            xs = res[t.name]
            mibs = median(x["mibs"] for x in xs)
            spread = "%s-%s" % (fmt(min(x["mibs"] for x in xs)), fmt(max(x["mibs"] for x in xs)))
            rows.append([t.name, fmt(mibs), spread, ratio(mibs, base), fmt(t.exact),
                         fmt(all(x["complete"] for x in xs)), fmt(median(x["hwm"] for x in xs)),
                         fmt(median(x["cpu"] for x in xs), 2)])
        table("Download of a %d MiB file%s, %d client%s (curl -o /dev/null)"
              % (cfg.size // MIB, over, clients, "s in parallel" if clients > 1 else ""),
              ["server", "MiB/s", "min-max", "vs libvesk", "byte-exact", "complete",
               "peak RSS MiB", "CPU s"], rows,
              note=None if clients == 1 else
              "Each download is stopped after %d s; MiB/s counts the bytes received by then "
              "('complete' says whether every download finished)." % cfg.parallel_seconds)
        for mine, peer, target in ratios:
            print_ratio(res, mine, peer, "download", target, key="mibs")


def bench_upload(targets, cfg, chunked=False, over=""):
    targets = with_dispatchers(targets, cfg)
    res = alternate(targets, cfg.repeats, lambda t, r: measured(
        t, lambda s: curl_upload(s.url, cfg.path, cfg.size, cfg.transfer_seconds, chunked)))
    base = median(x["mibs"] for x in res[targets[0].name])
    rows = []
    for t in targets:
        xs = res[t.name]
        mibs = median(x["mibs"] for x in xs)
        spread = "%s-%s" % (fmt(min(x["mibs"] for x in xs)), fmt(max(x["mibs"] for x in xs)))
        rows.append([t.name, fmt(mibs), spread, ratio(mibs, base),
                     fmt(all(x["right"] for x in xs)),
                     fmt(median(x["idle"] for x in xs)), fmt(median(x["hwm"] for x in xs)),
                     fmt(median(x["cpu"] for x in xs), 2)])
    if chunked:
        how = "curl -X POST -T - from standard input: Transfer-Encoding: chunked, no Expect"
    else:
        how = "curl -X POST -T, Content-Length known, no Expect"
    table("Upload of a %d MiB file%s (%s)" % (cfg.size // MIB, over, how),
          ["server", "MiB/s", "min-max", "vs libvesk", "count right", "idle RSS MiB",
           "peak RSS MiB", "CPU s"], rows)


def http_send(port, method, target, headers, path=None, start=0, length=0):
    """One request whose body is @a length bytes of the file @a path from @a start, sent in
    1 MiB blocks; returns the status and the response headers."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120, blocksize=MIB)
    conn.putrequest(method, target, skip_accept_encoding=True)
    for name, value in headers.items():
        conn.putheader(name, value)
    conn.putheader("Content-Length", str(length))
    conn.endheaders()
    if length:
        with open(path, "rb") as f:
            f.seek(start)
            left = length
            while left:
                block = f.read(min(MIB, left))
                conn.send(block)
                left -= len(block)
    response = conn.getresponse()
    response.read()
    conn.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}


def resumable_upload(server, cfg, kind):
    """Uploads cfg.path once: "put" as one plain PUT, "draft" and "tus" as resumable uploads
    in parts of cfg.part bytes. Returns MiB/s and whether every answer was right."""
    port, size = server.port, cfg.size
    started = time.monotonic()
    right = True
    if kind == "put":
        status, _ = http_send(port, "PUT", "/files/put.bin", {}, cfg.path, 0, size)
        right = status in (200, 201)
    else:
        if kind == "draft":
            status, headers = http_send(port, "PUT", "/files/draft.bin",
                                        {"Upload-Complete": "?0", "Upload-Length": str(size)})
        else:
            endpoint = "/files" if server.url_path == "/files" else "/files/"
            status, headers = http_send(port, "POST", endpoint,
                                        {"Tus-Resumable": "1.0.0", "Upload-Length": str(size),
                                         "Upload-Metadata": "filename "
                                         + base64.b64encode(b"tus.bin").decode()})
        right = status == 201
        location = headers.get("location", "")
        if location.startswith("http"):
            location = "/" + location.split("/", 3)[3]
        offset = 0
        while right and offset < size:
            part = min(cfg.part, size - offset)
            last = offset + part == size
            if kind == "draft":
                extra = {"Content-Type": "application/partial-upload",
                         "Upload-Complete": "?1" if last else "?0"}
            else:
                extra = {"Content-Type": "application/offset+octet-stream",
                         "Tus-Resumable": "1.0.0"}
            extra["Upload-Offset"] = str(offset)
            status, _ = http_send(port, "PATCH", location, extra, cfg.path, offset, part)
            right = status in (200, 201, 204)
            offset += part
    seconds = time.monotonic() - started
    return {"mibs": size / MIB / seconds, "right": right}


def bench_resumable(cfg, fileshare, workdir):
    """A file uploaded in one PUT and resumably in parts, to fileshare and to the Node tus
    server (@tus/server with its file store, installed into bench/tus-node by this workload)."""
    cfg = argparse.Namespace(**vars(cfg))
    cfg.part = 64 * MIB
    # 1 GiB whatever the mode: the parts are what is measured.
    if cfg.size < 1024 * MIB:
        cfg.size = 1024 * MIB
        cfg.path = os.path.join(workdir, "resumable.bin")
        with open(cfg.path, "wb") as f:
            for _ in range(cfg.size // (16 * MIB)):
                f.write(os.urandom(16 * MIB))
    share = os.path.join(workdir, "resumable-share")

    def fileshare_target(name, kind):
        def argv(port):
            shutil.rmtree(share, ignore_errors=True)
            return [fileshare, "--port", str(port), "--max-upload", str(2 * cfg.size), share]
        target = Target(name, argv, set())
        target.kind = kind
        return target
    targets = [fileshare_target("fileshare PUT", "put"),
               fileshare_target("fileshare draft, 64 MiB parts", "draft"),
               fileshare_target("fileshare tus, 64 MiB parts", "tus")]
    tus_node = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tus-node")
    if shutil.which("npm") and not os.path.isdir(os.path.join(tus_node, "node_modules", "@tus")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=tus_node,
                       stdout=subprocess.DEVNULL, timeout=300)
    if shutil.which("node") and os.path.isdir(os.path.join(tus_node, "node_modules", "@tus")):
        store = os.path.join(workdir, "tus-node-store")

        def tus_argv(port):
            shutil.rmtree(store, ignore_errors=True)
            os.makedirs(store)
            return ["node", os.path.join(tus_node, "server.mjs"), str(port), store]
        peer = Target("Node @tus/server, 64 MiB parts", tus_argv, set())
        peer.kind = "tus"
        targets.append(peer)
    else:
        print("(node or @tus/server missing: the tus peer skipped)")

    def load(server, target):
        server.url_path = "/files" if target.name.startswith("Node") else "/files/"
        return resumable_upload(server, cfg, target.kind)
    res = alternate(targets, cfg.repeats, lambda t, r: measured(t, lambda s: load(s, t)))
    base = median(x["mibs"] for x in res[targets[0].name])
    rows = []
    for t in targets:
        xs = res[t.name]
        mibs = median(x["mibs"] for x in xs)
        rows.append([t.name, fmt(mibs), ratio(mibs, base), fmt(all(x["right"] for x in xs)),
                     fmt(median(x["hwm"] for x in xs)), fmt(median(x["cpu"] for x in xs), 2)])
    table("Resumable upload of a %d MiB file (Python http.client, 1 MiB writes)" % (cfg.size // MIB),
          ["server", "MiB/s", "vs PUT", "count right", "peak RSS MiB", "CPU s"], rows,
          note="target: the draft and tus rows at 0.9 or more of the PUT")


def bench_ws(targets, cfg):
    targets = with_dispatchers(targets, cfg)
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
    targets = with_dispatchers(targets, cfg)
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


def bench_memory(targets, cfg):
    """Each target's memory while it serves the file to a slow reader and while it receives the
    file from a fast sender; each load on a fresh server."""
    targets = with_dispatchers(targets, cfg)
    rows = []
    for target in targets:
        server = target.start()
        try:
            start = time.monotonic()
            proc = subprocess.Popen(["curl", "-sk", "-o", "/dev/null", "--limit-rate", "5M",
                                     "--max-time", str(cfg.slow_seconds), "-w",
                                     "%{size_download}", "%s/file/%s" % (server.url, cfg.name)],
                                    stdout=subprocess.PIPE, text=True)
            peak = sample_peak(server, proc, cfg.slow_seconds)
            got = int(proc.communicate(timeout=30)[0] or 0)
            elapsed = time.monotonic() - start
            rows.append([target.name, "serve %d MiB to a reader at 5 MiB/s (curl --limit-rate 5M, "
                         "stopped after %d s, %d MiB read, %.1f MiB/s)"
                         % (cfg.size // MIB, cfg.slow_seconds, got // MIB, got / MIB / elapsed),
                         fmt(server.idle_rss / 1024), fmt(peak),
                         fmt(peak - server.idle_rss / 1024)])
        finally:
            server.stop()
        server = target.start()
        try:
            start = time.monotonic()
            proc = subprocess.Popen(["curl", "-sk", "-X", "POST", "-T", cfg.path, "-H", "Expect:",
                                     "--max-time", str(cfg.transfer_seconds),
                                     server.url + "/upload"],
                                    stdout=subprocess.PIPE, text=True)
            peak = sample_peak(server, proc, cfg.transfer_seconds)
            out = proc.communicate(timeout=30)[0]
            elapsed = time.monotonic() - start
            rows.append([target.name, "receive %d MiB as fast as the client sends (%.0f MiB/s, "
                         "echoed %s)" % (cfg.size // MIB, cfg.size / MIB / elapsed,
                                         out.split()[-2] if out else "-"),
                         fmt(server.idle_rss / 1024), fmt(peak),
                         fmt(peak - server.idle_rss / 1024)])
        finally:
            server.stop()
    table("Server memory with bufferSize %d KiB" % (cfg.buffer_size // 1024),
          ["server", "load", "idle RSS MiB", "peak RSS MiB", "peak - idle MiB"], rows)


class DownloadLoop:
    """Downloads the file over and over on its own connections (one at a time, curl to
    /dev/null) until stopped; at most `limit` downloads, each bounded in time. With `upload`
    (the file's path) it uploads the file to /upload over and over instead."""

    def __init__(self, base, name, seconds, limit=200, upload=None):
        self.stopping = threading.Event()
        self.bytes = 0
        self.count = 0
        self.start = time.monotonic()
        if upload:
            argv = ["curl", "-sk", "-o", "/dev/null", "-X", "POST", "-T", upload, "-H", "Expect:",
                    "--max-time", str(seconds), "-w", "%{size_upload}", base + "/upload"]
        else:
            argv = ["curl", "-sk", "-o", "/dev/null", "--max-time", str(seconds), "-w",
                    "%{size_download}", "%s/file/%s" % (base, name)]

        def run():
            while not self.stopping.is_set() and self.count < limit:
                out = subprocess.run(argv, capture_output=True, text=True,
                                     timeout=seconds + 30).stdout
                self.bytes += int(float(out or 0))
                self.count += 1
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=150)
        return self.bytes / MIB / (time.monotonic() - self.start)


def bench_busy(targets, cfg, upload=False):
    """/hello latency of 4 kept-alive connections, first on an otherwise idle server, then while
    another connection downloads the file over and over (or, with upload, uploads it)."""
    targets = with_dispatchers(targets, cfg)
    what = "upload" if upload else "download"

    def load(server):
        idle = run_wrk(server.url, cfg.busy_seconds, False, threads=1, connections=4)
        loop = DownloadLoop(server.url, cfg.name, cfg.transfer_seconds,
                            upload=cfg.path if upload else None)
        time.sleep(0.2)
        busy = run_wrk(server.url, cfg.busy_seconds, False, threads=1, connections=4)
        mibs = loop.stop()
        return {"idle_rps": idle["rps"], "idle_p50": idle.get("p50"), "idle_p99": idle.get("p99"),
                "rps": busy["rps"], "p50": busy.get("p50"), "p99": busy.get("p99"),
                "errors": idle["errors"] + busy["errors"], "mibs": mibs,
                "downloads": loop.count}

    res = alternate(targets, cfg.repeats, lambda t, r: measured(t, load))
    rows = []
    for t in targets:
        xs = res[t.name]
        idle_rps = median(x["idle_rps"] for x in xs)
        idle_p99 = median(x["idle_p99"] for x in xs)
        rps = median(x["rps"] for x in xs)
        p99 = median(x["p99"] for x in xs)
        rows.append([t.name, fmt(idle_rps, 0), fmt(median(x["idle_p50"] for x in xs), 2),
                     fmt(idle_p99, 2), fmt(rps, 0), fmt(median(x["p50"] for x in xs), 2),
                     fmt(p99, 2),
                     "%s-%s" % (fmt(min(x["p99"] for x in xs), 2),
                                fmt(max(x["p99"] for x in xs), 2)),
                     ratio(rps, idle_rps), ratio(p99, idle_p99),
                     fmt(median(x["mibs"] for x in xs)), str(sum(x["downloads"] for x in xs)),
                     str(sum(x["errors"] for x in xs))])
    table("GET /hello on 4 kept-alive connections (wrk -t1 -c4, %d s), idle and during %d MiB "
          "%ss on another connection" % (cfg.busy_seconds, cfg.size // MIB, what),
          ["server", "idle req/s", "idle p50 ms", "idle p99 ms", "busy req/s", "busy p50 ms",
           "busy p99 ms", "busy p99 min-max", "busy/idle req/s", "busy/idle p99",
           "%s MiB/s" % what, "%ss" % what, "errors"], rows,
          note="The %ss run one after another with curl for the whole of the busy wrk run; "
               "'%s MiB/s' is their rate over that time. Target: busy/idle req/s 0.5 or more, "
               "busy/idle p99 under 3." % (what, what))


def curl_sequence(urls, seconds):
    """Bytes and seconds of fetching urls one after another over one kept connection."""
    args = ["curl", "-sS", "--max-time", str(seconds), "-w", "%{size_download}\\n"]
    for url in urls:
        args += ["-o", "/dev/null", url]
    start = time.monotonic()
    out = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 30).stdout
    return sum(int(x) for x in out.split()), time.monotonic() - start


def bench_zip(targets, cfg):
    """The file share's folder archive against plain downloads of the same files: on one fresh
    server, the files one after another over one kept connection, then the folder as a zip
    (every file read twice: its checksum first), then the zip again (checksums cached)."""
    # The archive sends a file by the kernel only once it has been left alone for 2 s (younger
    # ones are checksummed again as they are copied): a file share's files are rarely younger.
    paths = [os.path.join(cfg.zip_dir, n) for n in cfg.zip_names]
    youngest = max(max(os.stat(p).st_mtime, os.stat(p).st_ctime) for p in paths)
    time.sleep(max(0.0, youngest + 2.5 - time.time()))

    def load(server):
        plain, plain_s = curl_sequence(["%s/files/%s" % (server.url, n) for n in cfg.zip_names],
                                       cfg.transfer_seconds)
        first, first_s = curl_sequence([server.url + "/files/?zip"], cfg.transfer_seconds)
        again, again_s = curl_sequence([server.url + "/files/?zip"], cfg.transfer_seconds)
        return {"plain": plain / MIB / plain_s, "first": first / MIB / first_s,
                "again": again / MIB / again_s,
                "complete": plain == cfg.size and first > cfg.size and again == first}

    res = alternate(targets, cfg.repeats, lambda t, r: measured(t, load))
    rows = []
    for t in targets:
        xs = res[t.name]
        plain = median(x["plain"] for x in xs)
        first = median(x["first"] for x in xs)
        again = median(x["again"] for x in xs)
        rows.append([t.name, fmt(plain), fmt(first), fmt(again), ratio(first, plain),
                     ratio(again, plain), fmt(all(x["complete"] for x in xs)),
                     fmt(median(x["hwm"] for x in xs)), fmt(median(x["cpu"] for x in xs), 2)])
    table("fileshare: a folder of %d files, %d MiB in all, as plain downloads and as one zip"
          % (len(cfg.zip_names), cfg.size // MIB),
          ["server", "plain MiB/s", "zip MiB/s", "zip again MiB/s", "zip / plain",
           "zip again / plain", "complete", "peak RSS MiB", "CPU s"], rows,
          note="curl to /dev/null over one kept connection; the first zip reads every file "
               "twice (its checksum first), the second takes the checksums from the cache. "
               "Target: 0.80 or more.")


def open_idle(server, count, seconds, batch=40):
    """count connections to the server that send nothing, opened in batches of non-blocking
    connects smaller than the listen backlog (50): connects the backlog drops come back only
    after the kernel's retry delays (1 s, 3 s, ...). Each batch waits until the server holds
    that many more descriptors, at most 5 s. Returns the sockets and how many more descriptors
    the server holds, all within `seconds`."""
    fd_dir = "/proc/%d/fd" % server.proc.pid
    before = len(os.listdir(fd_dir))
    sockets = []
    deadline = time.monotonic() + seconds
    while len(sockets) < count and time.monotonic() < deadline:
        for _ in range(min(batch, count - len(sockets))):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", server.port))
            sockets.append(s)
        wait = min(deadline, time.monotonic() + 5)
        while len(os.listdir(fd_dir)) < before + len(sockets) and time.monotonic() < wait:
            time.sleep(0.02)
    return sockets, len(os.listdir(fd_dir)) - before


def bench_idle(targets, cfg):
    """/hello on kept-alive connections while 0, 1000 and 10000 other connections are open and
    silent, to tell what an idle connection costs the busy ones."""
    rows = []
    for count in cfg.idle_counts:
        def load(server):
            sockets, held = open_idle(server, count, 60)
            try:
                result = run_wrk(server.url, cfg.idle_seconds, False)
            finally:
                for s in sockets:
                    s.close()
            result["held"] = held
            return result

        res = alternate(targets, cfg.repeats, lambda t, r: measured(t, load))
        for t in targets:
            xs = res[t.name]
            t.idle_base = getattr(t, "idle_base", None) or median(x["rps"] for x in xs)
            rps = median(x["rps"] for x in xs)
            rows.append([t.name, str(count), str(min(x["held"] for x in xs)), fmt(rps, 0),
                         "%s-%s" % (fmt(min(x["rps"] for x in xs), 0),
                                    fmt(max(x["rps"] for x in xs), 0)),
                         ratio(rps, t.idle_base), fmt(median(x.get("p99") for x in xs), 2),
                         str(sum(x["errors"] for x in xs)), fmt(median(x["hwm"] for x in xs))])
    rows.sort(key=lambda row: [t.name for t in targets].index(row[0]))
    table("GET /hello, keep-alive (wrk -t4 -c64, %d s) beside idle connections"
          % cfg.idle_seconds,
          ["server", "idle connections", "held by the server", "requests/s", "min-max",
           "vs 0 idle", "p99 ms", "errors", "peak RSS MiB"], rows,
          note="The idle connections are opened before the load and send nothing; 'held by the "
               "server' is how many more descriptors the server had open once they were made. "
               "QT_NO_GLIB=1 makes Qt use its own poll()-based event dispatcher instead of "
               "GLib's.")

# --- WebDAV --------------------------------------------------------------------------------

PROPFIND_LUA = """
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
"""


def apache_dav_argv(workdir, datadir):
    """Apache httpd with mod_dav and mod_dav_fs as Debian's users set it up: the event MPM with
    its default threads, "Dav On" for a directory, a lock database, types from /etc/mime.types.
    Started as root it serves as www-data, which must be able to read the data."""
    modules = "/usr/lib/apache2/modules"

    def make(port):
        prefix = tempfile.mkdtemp(prefix="apache-", dir=workdir)
        os.chmod(prefix, 0o777)
        conf = os.path.join(prefix, "httpd.conf")
        user = "User www-data\nGroup www-data\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write("""
ServerRoot %(prefix)s
ServerName 127.0.0.1
Listen 127.0.0.1:%(port)d
PidFile %(prefix)s/httpd.pid
DefaultRuntimeDir %(prefix)s
ErrorLog %(prefix)s/error.log
LogLevel crit
%(user)s
LoadModule mpm_event_module %(m)s/mod_mpm_event.so
LoadModule authz_core_module %(m)s/mod_authz_core.so
LoadModule alias_module %(m)s/mod_alias.so
LoadModule mime_module %(m)s/mod_mime.so
LoadModule dav_module %(m)s/mod_dav.so
LoadModule dav_fs_module %(m)s/mod_dav_fs.so
TypesConfig /etc/mime.types
DavLockDB %(prefix)s/DavLock
Alias /files/ %(data)s/
<Directory %(data)s>
    Dav On
    Require all granted
</Directory>
""" % {"prefix": prefix, "port": port, "data": datadir, "user": user, "m": modules})
        return ["apache2", "-f", conf, "-DFOREGROUND"]
    return make


def tree_hwm_mib(pid):
    """The peak resident memory of a process and all its descendants, MiB."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return total / 1024


def propfind_responses(url):
    """How many responses a PROPFIND Depth 1 of url holds."""
    out = subprocess.run(["curl", "-sS", "--max-time", "60", "-X", "PROPFIND", "-H", "Depth: 1",
                          "--data-binary", PROPFIND_LUA.split("wrk.body = '")[1].split("'")[0],
                          url], capture_output=True, timeout=90).stdout
    return out.count(b"<D:response>") + out.count(b"<D:response ")


def bench_propfind(targets, cfg, workdir):
    """PROPFIND Depth: 1 with allprop of a folder of 10,000 files, by wrk over kept connections."""
    files = 10000
    data = os.path.join(workdir, "dav")
    folder = os.path.join(data, "big")
    os.makedirs(folder, exist_ok=True)
    for i in range(files):
        with open(os.path.join(folder, "file-%05d.txt" % i), "wb") as f:
            f.write(b"x" * (i % 4096))
    # Apache's workers run as www-data.
    for path in (workdir, data, folder):
        os.chmod(path, 0o755)
    script = os.path.join(workdir, "propfind.lua")
    with open(script, "w") as f:
        f.write(PROPFIND_LUA)
    seconds = cfg.hello_seconds

    def load(server):
        url = server.url + "/files/big/"
        result = {"responses": propfind_responses(url)}
        out = subprocess.run(["wrk", "-t2", "-c4", "-d%ds" % seconds, "--timeout", "30s",
                              "-s", script, url], capture_output=True, text=True,
                             timeout=seconds + 60).stdout
        result["rps"] = None
        result["errors"] = 0
        for line in out.splitlines():
            words = line.split()
            if line.startswith("Requests/sec:"):
                result["rps"] = float(words[1])
            elif line.strip().startswith("Non-2xx") or line.strip().startswith("Socket errors:"):
                result["errors"] += sum(int(w.strip(",")) for w in words if w.strip(",").isdigit())
        result["tree_hwm"] = tree_hwm_mib(server.proc.pid)
        return result

    res = alternate(targets, cfg.repeats, lambda t, r: measured(t, load))
    base = median(x["rps"] for x in res[targets[0].name])
    rows = []
    for t in targets:
        xs = res[t.name]
        rps = median(x["rps"] for x in xs)
        rows.append([t.name, fmt(rps, 1), ratio(rps, base), str(xs[0]["responses"]),
                     str(sum(x["errors"] for x in xs)), fmt(median(x["tree_hwm"] for x in xs)),
                     fmt(median(x["cpu"] for x in xs), 2)])
    table("PROPFIND Depth: 1, allprop, of a folder of %d files (wrk -t2 -c4, %d s)"
          % (files, seconds),
          ["server", "requests/s", "vs fileshare", "responses", "errors", "peak RSS MiB",
           "CPU s"], rows,
          note="'responses': in one answer (the folder and its files). Peak RSS is the server "
               "with all its processes; CPU s counts the main process only.")


# --- Main ----------------------------------------------------------------------------------

WORKLOADS = ["hello", "keepalive", "pipelined", "download", "upload", "chunked", "busy", "ws",
             "conn", "memory", "tls", "tlshello", "idle", "zip", "propfind", "resumable"]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--quick", action="store_true", help="a few seconds per workload")
    ap.add_argument("--memory", action="store_true", help="only the memory measurements")
    ap.add_argument("--only", help="comma-separated workloads: " + ",".join(WORKLOADS))
    ap.add_argument("--buffer-size", type=int, default=MIB)
    ap.add_argument("--dispatchers", action="store_true",
                    help="also run every libvesk row on its epoll dispatcher and on Qt's own")
    ap.add_argument("--baseline", help="a vesk-bench-server built from an earlier commit, run "
                    "beside this one as 'baseline' in the download, busy, TLS download and "
                    "idle tables")
    cfg = ap.parse_args()

    if cfg.quick:
        cfg.size, cfg.repeats, cfg.hello_seconds, cfg.ws_seconds = 64 * MIB, 1, 3, 3
        cfg.connections, cfg.slow_seconds = 3000, 5
    else:
        cfg.size, cfg.repeats, cfg.hello_seconds, cfg.ws_seconds = 1024 * MIB, 3, 10, 10
        cfg.connections, cfg.slow_seconds = 20000, 40
    cfg.transfer_seconds, cfg.connection_seconds = 120, 120
    cfg.parallel_seconds = 15 if cfg.quick else 20
    cfg.busy_seconds = cfg.idle_seconds = 3 if cfg.quick else 5
    # The idle connections and the servers' own descriptors must fit under the hard limit,
    # which this process raises its own soft limit to (the servers inherit it).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    room = (hard if hard != resource.RLIM_INFINITY else 1 << 20) - 500
    cfg.idle_counts = sorted({0, min(1000, room), min(10000, room)})
    workloads = WORKLOADS
    if cfg.memory:
        workloads = ["memory"]
    if cfg.only:
        workloads = cfg.only.split(",")

    bench = os.path.join(cfg.build, "bench")
    vesk = os.path.join(bench, "server", "vesk-bench-server")
    qt = os.path.join(bench, "qthttpserver", "qthttpserver-bench-server")
    floor = os.path.join(bench, "floor", "floor-bench-server")
    fileshare = os.path.join(cfg.build, "examples", "fileshare", "fileshare")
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
        # The zip workload's folder: the same random bytes in 8 files of their own.
        zipdir = os.path.join(workdir, "folder")
        cfg.zip_names = []
        cfg.zip_dir = zipdir
        if "zip" in workloads:
            os.mkdir(zipdir)
            part = cfg.size // 8
            with open(cfg.path, "rb") as src:
                for i in range(8):
                    name = "part%d.bin" % i
                    with open(os.path.join(zipdir, name), "wb") as f:
                        left = part
                        while left > 0:
                            left -= f.write(src.read(min(left, 16 * MIB)))
                    cfg.zip_names.append(name)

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
        # The same application ending each answered request with deleteLater(), which posts a
        # pass of the event loop, instead of deleting it in its handler.
        libvesk_keep_alive_later = Target(
                "libvesk --keep-alive --delete-later",
                lambda p: [vesk, "--keep-alive", "--delete-later"] + buf + [str(p), workdir],
                {"hello"})
        libvesk_keep_alive_paced = Target(
                "libvesk --keep-alive --paced-streams",
                lambda p: [vesk, "--keep-alive", "--paced-streams"] + buf + [str(p), workdir],
                {"hello", "file"})
        # The same server copying files through user space instead of sendfile().
        no_sendfile = {"VESK_NO_SENDFILE": "1"}
        libvesk_paced_copy = Target("libvesk --paced-streams VESK_NO_SENDFILE=1",
                                    libvesk_paced.make_argv, {"file", "upload"}, no_sendfile)
        libvesk_keep_alive_paced_copy = Target(
                "libvesk --keep-alive --paced-streams VESK_NO_SENDFILE=1",
                libvesk_keep_alive_paced.make_argv, {"hello", "file"}, no_sendfile)
        # On the library's epoll dispatcher, which tells a paced file stream whether anything
        # else waited in the last pass.
        libvesk_paced_epoll = Target(
                "libvesk --paced-streams --epoll",
                lambda p: [vesk, "--paced-streams", "--epoll"] + buf + [str(p), workdir],
                {"file", "upload"})
        libvesk_keep_alive_paced_epoll = Target(
                "libvesk --keep-alive --paced-streams --epoll",
                lambda p: [vesk, "--keep-alive", "--paced-streams", "--epoll"] + buf
                + [str(p), workdir], {"hello", "file"})
        baseline = []
        if cfg.baseline:
            old = cfg.baseline
            baseline = [
                Target("baseline --paced-streams",
                       lambda p: [old, "--paced-streams"] + buf + [str(p), workdir],
                       {"file", "upload"}),
                Target("baseline --keep-alive --paced-streams",
                       lambda p: [old, "--keep-alive", "--paced-streams"] + buf
                       + [str(p), workdir], {"hello", "file"}),
                Target("baseline --paced-streams --epoll",
                       lambda p: [old, "--paced-streams", "--epoll"] + buf + [str(p), workdir],
                       {"file", "upload"}),
                Target("baseline --keep-alive --paced-streams --epoll",
                       lambda p: [old, "--keep-alive", "--paced-streams", "--epoll"] + buf
                       + [str(p), workdir], {"hello", "file"})]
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

        # The same servers over TLS, all with one certificate made for this run.
        tls = (make_certificate(workdir)
               if "tls" in workloads or "tlshello" in workloads else None)
        tls_args = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []

        def over_tls(name, argv, endpoints):
            return Target(name + " TLS", lambda p: argv + tls_args + [str(p), workdir],
                          endpoints, scheme="https")
        vesk_tls = over_tls("libvesk", [vesk] + buf, {"hello", "file", "upload"})
        vesk_tls_keep_alive = over_tls("libvesk --keep-alive", [vesk, "--keep-alive"] + buf,
                                       {"hello"})
        vesk_tls_keep_alive_later = over_tls("libvesk --keep-alive --delete-later",
                                             [vesk, "--keep-alive", "--delete-later"] + buf,
                                             {"hello"})
        vesk_tls_paced = over_tls("libvesk --paced-streams", [vesk, "--paced-streams"] + buf,
                                  {"file", "upload"})
        # glibc gives the heap's top back and takes it again for every large block Qt's TLS
        # socket buffers; a top pad keeps 8 MiB of it (set by the environment, no code).
        vesk_tls_paced_pad = Target("libvesk --paced-streams TLS MALLOC_TOP_PAD_=8388608",
                                    vesk_tls_paced.make_argv, {"file", "upload"},
                                    {"MALLOC_TOP_PAD_": str(8 * MIB)}, scheme="https")
        baseline_tls = ([over_tls("baseline --paced-streams", [cfg.baseline, "--paced-streams"]
                                  + buf, {"file", "upload"})] if cfg.baseline else [])
        tls_peers = []
        if os.path.exists(qt):
            tls_peers.append(over_tls("Qt HTTP server", [qt], {"hello", "file", "upload"}))
        if shutil.which("nginx") and tls:
            tls_peers.append(Target("nginx TLS", nginx_argv(workdir, workdir, tls),
                                    {"hello", "file"}, scheme="https"))

        def having_tls(endpoint, mine):
            return mine + [t for t in tls_peers if endpoint in t.endpoints]

        print("## libvesk benchmarks, %s, %d cores (nproc), %s mode, bufferSize %d"
              % (datetime.date.today().isoformat(), os.cpu_count(),
                 "quick" if cfg.quick else "full", cfg.buffer_size))
        started = time.monotonic()
        if "hello" in workloads:
            bench_hello(having("hello", [libvesk_log]) + floors, cfg, close=True)
        if "keepalive" in workloads:
            extra = [floor_keep_alive] if floors else []
            bench_hello(having("hello", [libvesk_keep_alive, libvesk_keep_alive_later]) + extra,
                        cfg, close=False)
        if "pipelined" in workloads:
            extra = [floor_keep_alive] if floors else []
            bench_hello([libvesk_keep_alive] + [t for t in peers if "hello" in t.endpoints]
                        + extra, cfg, close=False, depth=16)
        if "download" in workloads:
            bench_download(having("file", [libvesk_paced, libvesk_paced_copy] + baseline[:1]
                                  + [libvesk_paced_epoll] + baseline[2:3]),
                           cfg, ratios=[("libvesk --paced-streams", "nginx",
                                         " (target: 0.80 or more)"),
                                        ("libvesk --paced-streams --epoll", "nginx",
                                         " (target: 1.00 or more)")])
        if "upload" in workloads:
            bench_upload(having("upload", [libvesk_paced]), cfg)
        if "chunked" in workloads:
            bench_upload([libvesk, libvesk_paced], cfg, chunked=True)
        if "busy" in workloads:
            nginx_busy = [t for t in peers if t.name == "nginx"]
            bench_busy([libvesk_keep_alive, libvesk_keep_alive_paced,
                        libvesk_keep_alive_paced_copy] + baseline[1:2]
                       + [libvesk_keep_alive_paced_epoll] + baseline[3:] + nginx_busy, cfg)
            bench_busy([libvesk_keep_alive, libvesk_keep_alive_paced] + baseline[1:2]
                       + [libvesk_keep_alive_paced_epoll] + baseline[3:], cfg, upload=True)
        if "ws" in workloads:
            bench_ws(having("ws"), cfg)
        if "conn" in workloads:
            bench_connections(having("hello"), cfg)
        if "memory" in workloads:
            bench_memory([libvesk, libvesk_paced], cfg)
        # tlshello: only the two /hello rows of tls, to repeat them on their own.
        if "tls" in workloads or "tlshello" in workloads:
            over = " over TLS"
            bench_hello(having_tls("hello", [vesk_tls]), cfg, close=True, over=over)
            bench_hello(having_tls("hello", [vesk_tls_keep_alive, vesk_tls_keep_alive_later]),
                        cfg, close=False, over=over)
        if "tls" in workloads:
            bench_download(having_tls("file", [vesk_tls, vesk_tls_paced, vesk_tls_paced_pad]
                                      + baseline_tls), cfg,
                           over=over,
                           client_counts=(1,),
                           ratios=[("libvesk --paced-streams TLS", "nginx TLS",
                                    " (target: 0.80 or more)")])
            bench_upload(having_tls("upload", [vesk_tls, vesk_tls_paced]), cfg, over=over)
            bench_memory([vesk_tls_paced], cfg)
        if "zip" in workloads and os.path.exists(fileshare):
            def share(p):
                return [fileshare, zipdir, "--port", str(p), "--quiet"]
            zip_targets = [Target("fileshare", share, set()),
                           Target("fileshare VESK_NO_SENDFILE=1", share, set(),
                                  {"VESK_NO_SENDFILE": "1"})]
            # The baseline's own fileshare, from the build that holds its bench server.
            old_share = (os.path.join(os.path.dirname(cfg.baseline), "..", "..", "examples",
                                      "fileshare", "fileshare") if cfg.baseline else "")
            if old_share and os.path.exists(old_share):
                zip_targets.append(Target("baseline fileshare",
                                          lambda p: [old_share, zipdir, "--port", str(p),
                                                     "--quiet"], set()))
            bench_zip(zip_targets, cfg)
        if "idle" in workloads and floors:
            idle_targets = []
            for env, suffix in ((None, ""), ({"QT_NO_GLIB": "1"}, " QT_NO_GLIB=1")):
                idle_targets.append(Target("libvesk --keep-alive" + suffix,
                                           libvesk_keep_alive.make_argv, {"hello"}, env))
                idle_targets.append(Target("floor --keep-alive" + suffix,
                                           floor_keep_alive.make_argv, {"hello"}, env))
            # libvesk's own epoll dispatcher, which does not visit idle descriptors.
            idle_targets.append(Target("libvesk --keep-alive --epoll",
                                       lambda p: [vesk, "--keep-alive", "--epoll"] + buf
                                       + [str(p), workdir], {"hello"}))
            if cfg.baseline:
                idle_targets.append(Target("baseline --keep-alive",
                                           lambda p: [cfg.baseline, "--keep-alive"] + buf
                                           + [str(p), workdir], {"hello"}))
                idle_targets.append(Target("baseline --keep-alive --epoll",
                                           lambda p: [cfg.baseline, "--keep-alive", "--epoll"]
                                           + buf + [str(p), workdir], {"hello"}))
            bench_idle(idle_targets, cfg)
        if "propfind" in workloads:
            fileshare = os.path.join(cfg.build, "examples", "fileshare", "fileshare")
            data = os.path.join(workdir, "dav")
            dav_targets = []
            if os.path.exists(fileshare):
                dav_targets.append(Target("fileshare --webdav", lambda p: [
                    fileshare, data, "--port", str(p), "--webdav"], {"dav"}))
            else:
                print("(fileshare not built: propfind skipped)")
            if shutil.which("apache2"):
                dav_targets.append(Target("Apache httpd mod_dav", apache_dav_argv(workdir, data),
                                          {"dav"}))
            else:
                print("(apache2 not installed: its propfind row skipped)")
            if dav_targets and os.path.exists(fileshare):
                bench_propfind(dav_targets, cfg, workdir)
        if "resumable" in workloads:
            fileshare = os.path.join(cfg.build, "examples", "fileshare", "fileshare")
            if os.path.exists(fileshare):
                bench_resumable(cfg, fileshare, workdir)
            else:
                print("(fileshare not built in %s: resumable skipped)" % cfg.build)
        print()
        print("Medians of %d run%s per row, each on a fresh server; 'vs libvesk' is the row's "
              "figure divided by libvesk's. Took %.0f s." % (
                  cfg.repeats, "s" if cfg.repeats > 1 else "", time.monotonic() - started))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
