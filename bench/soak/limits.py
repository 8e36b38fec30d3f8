#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the limit settings do under load, measured on vesk-bench-server over loopback.

Started by bench/soak/limits, which builds the server first. Every server is started afresh,
every load is bounded in count and time and goes to 127.0.0.1 only (the caps use 127.0.0.2 to
127.0.0.5 as client addresses, all loopback). Prints one markdown table per measurement and
asserts nothing.

- slow heads: N connections send one byte of a never-ending head every 500 ms, with
  --head-timeout and --error-statuses; when each is closed, and the latency of a normal client
  (a new connection per GET /hello) meanwhile, against the same client on an idle server;
- silent connections: M connections that send nothing, the same timeout;
- stall: a client asks for a 500 MB file and never reads; when the server ends it, and its
  resident memory before, at the peak and after;
- caps: --max-connections and --max-per-address with --error-statuses: the connection over
  each cap gets its status, and a place frees when a connection leaves;
- timers and rate: the active timers the server holds for silent connections (GET /stats)
  with every limit off (the library's default) and with them on, and the /hello rate of both.
"""

import argparse
import json
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The benchmark's own helpers: free ports, figures and markdown tables alike in both reports.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench import fmt, free_port, table  # noqa: E402

MIB = 1024 * 1024


class Server:
    def __init__(self, binary, options, datadir):
        self.port = free_port()
        self.proc = subprocess.Popen([binary] + options + [str(self.port), datadir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("server does not listen")
                time.sleep(0.02)
        time.sleep(0.3)

    def rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def request(port, raw, source="127.0.0.1", timeout=5):
    """Sends raw on a new connection from source; returns what came back until the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as s:
        s.sendall(raw)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk


HELLO = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def stats(port):
    answer = request(port, b"GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return json.loads(answer.split(b"\r\n\r\n", 1)[1])


class NormalClient:
    """GET /hello on a new connection, one after another, until stopped (at most `limit`)."""

    def __init__(self, port, limit=100000):
        self.latencies = []
        self.failed = 0
        self.stopping = threading.Event()

        def run():
            while not self.stopping.is_set() and len(self.latencies) + self.failed < limit:
                start = time.monotonic()
                try:
                    ok = request(port, HELLO).startswith(b"HTTP/1.1 200")
                except OSError:
                    ok = False
                if ok:
                    self.latencies.append((time.monotonic() - start) * 1000)
                else:
                    self.failed += 1
                time.sleep(0.01)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)
        xs = sorted(self.latencies)
        if not xs:
            return {"n": 0, "failed": self.failed, "p50": None, "p99": None, "max": None}
        return {"n": len(xs), "failed": self.failed, "p50": statistics.median(xs),
                "p99": xs[min(len(xs) - 1, int(len(xs) * 0.99))], "max": xs[-1]}


def hold_connections(port, count, drip, seconds):
    """Opens count connections; with drip, each sends one more byte of an endless head every
    500 ms. Watches them until every one is closed or `seconds` pass; returns, per connection,
    the seconds from its connect to its close (None if still open) and the status it got."""
    head = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            conns.append({"opened": None, "closed": None, "status": "connect failed"})
            continue
        s.setblocking(False)
        c = {"sock": s, "opened": time.monotonic(), "closed": None, "status": "", "sent": 0}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ, c)
    deadline = time.monotonic() + seconds
    next_drip = time.monotonic()
    open_count = sum(1 for c in conns if "sock" in c)
    while open_count and time.monotonic() < deadline:
        now = time.monotonic()
        if drip and now >= next_drip:
            for c in conns:
                if c.get("closed") is None and "sock" in c and c["sent"] < len(head):
                    try:
                        c["sock"].send(head[c["sent"]:c["sent"] + 1])
                        c["sent"] += 1
                    except OSError:
                        pass
            next_drip = now + 0.5
        for key, _ in sel.select(timeout=0.05):
            c = key.data
            try:
                data = c["sock"].recv(65536)
            except OSError:
                data = b""
            if data:
                if not c["status"]:
                    c["status"] = data.split(b"\r\n", 1)[0].decode(errors="replace")
                continue
            c["closed"] = time.monotonic() - c["opened"]
            sel.unregister(c["sock"])
            c["sock"].close()
            open_count -= 1
    for c in conns:
        if c.get("closed") is None and "sock" in c:
            c["sock"].close()
    sel.close()
    return conns


def timeouts(binary, datadir, cfg, count, drip):
    options = ["--head-timeout", str(cfg.head_timeout), "--error-statuses"]
    server = Server(binary, options, datadir)
    try:
        baseline = NormalClient(server.port)
        time.sleep(cfg.normal_seconds)
        idle = baseline.stop()
        normal = NormalClient(server.port)
        start = time.monotonic()
        conns = hold_connections(server.port, count, drip, cfg.head_timeout / 1000 + 10)
        took = time.monotonic() - start
        busy = normal.stop()
        rss = server.rss_mib()
    finally:
        server.stop()
    closed = [c["closed"] for c in conns if c["closed"] is not None]
    limit = cfg.head_timeout / 1000 + 1
    statuses = {}
    for c in conns:
        statuses[c["status"] or "(none)"] = statuses.get(c["status"] or "(none)", 0) + 1
    what = ("%d connections, one head byte every 500 ms" % count if drip
            else "%d connections that send nothing" % count)
    table("%s, --head-timeout %d --error-statuses" % (what, cfg.head_timeout),
          ["figure", "value"],
          [["connections opened", sum(1 for c in conns if c["opened"] is not None)],
           ["closed by the server", len(closed)],
           ["closed within head time + 1 s (%.1f s) of their connect" % limit,
            sum(1 for x in closed if x <= limit)],
           ["time to close, min / median / max s",
            "%s / %s / %s" % (fmt(min(closed), 2) if closed else "-",
                              fmt(statistics.median(closed), 2) if closed else "-",
                              fmt(max(closed), 2) if closed else "-")],
           ["first line they got", ", ".join("%s: %d" % kv for kv in sorted(statuses.items()))],
           ["normal client on the idle server: requests, p50 / p99 / max ms",
            "%d, %s / %s / %s" % (idle["n"], fmt(idle["p50"], 2), fmt(idle["p99"], 2),
                                  fmt(idle["max"], 2))],
           ["normal client meanwhile (%.1f s): requests, failed, p50 / p99 / max ms" % took,
            "%d, %d, %s / %s / %s" % (busy["n"], busy["failed"], fmt(busy["p50"], 2),
                                      fmt(busy["p99"], 2), fmt(busy["max"], 2))],
           ["server RSS at the end MiB", fmt(rss)]],
          note="The normal client makes one GET /hello on a new connection every 10 ms or so, "
               "from a thread of the same Python process that holds the other connections.")


def stall(binary, datadir, cfg, name, size):
    options = ["--head-timeout", str(cfg.head_timeout), "--stall-timeout",
               str(cfg.stall_timeout), "--error-statuses"]
    rows = []
    for paced in (False, True):
        server = Server(binary, options + (["--paced-streams"] if paced else []), datadir)
        try:
            idle = server.rss_mib()
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.sendall(b"GET /file/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % name.encode())
            start = time.monotonic()
            peak = idle
            closed_after = None
            deadline = start + cfg.stall_timeout / 1000 + 20
            while time.monotonic() < deadline:
                peak = max(peak, server.rss_mib())
                # The /stats request is a connection of its own.
                if stats(server.port)["connections"] <= 1:
                    closed_after = time.monotonic() - start
                    break
                time.sleep(0.1)
            time.sleep(0.5)
            after = server.rss_mib()
            s.close()
        finally:
            server.stop()
        rows.append(["--paced-streams" if paced else "default streams",
                     fmt(size / 1e6, 0), fmt(closed_after, 2), fmt(idle), fmt(peak),
                     fmt(after)])
    table("A client that asks for a file and never reads it, --stall-timeout %d"
          % cfg.stall_timeout,
          ["streams", "file MB", "closed after s", "idle RSS MiB", "peak RSS MiB",
           "RSS after the close MiB"], rows,
          note="The client's receive buffer is set to 64 KiB; 'closed after' counts from its "
               "request until GET /stats shows no other connection.")


def status_of(port, source):
    try:
        return request(port, HELLO, source=source).split(b"\r\n", 1)[0].decode()
    except OSError as e:
        return "error: %s" % e


def caps(binary, datadir, cfg):
    total, per_address = 50, 20
    server = Server(binary, ["--error-statuses", "--max-connections", str(total),
                             "--max-per-address", str(per_address)], datadir)
    rows = []
    held = []
    try:
        def hold(source, n):
            for _ in range(n):
                held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                                     source_address=(source, 0)))
            time.sleep(0.3)

        hold("127.0.0.2", per_address)
        rows.append(["%d held from 127.0.0.2, one more from it" % per_address,
                     status_of(server.port, "127.0.0.2")])
        rows.append(["the same moment, one from 127.0.0.3", status_of(server.port, "127.0.0.3")])
        hold("127.0.0.3", per_address)
        hold("127.0.0.4", total - 2 * per_address)
        rows.append(["%d held in all, one more from 127.0.0.5" % total,
                     status_of(server.port, "127.0.0.5")])
        held.pop().close()
        time.sleep(0.3)
        rows.append(["one held connection closed, then one from 127.0.0.5",
                     status_of(server.port, "127.0.0.5")])
    finally:
        for s in held:
            s.close()
        server.stop()
    table("Connection caps: --max-connections %d --max-per-address %d --error-statuses"
          % (total, per_address), ["step", "first line of the answer"], rows,
          note="Held connections are open and silent (no head timeout in this run).")


def wrk_rate(port, seconds):
    out = subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % seconds, "--timeout", "5s", "-H",
                          "Connection: close", "http://127.0.0.1:%d/hello" % port],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return None


def timers_and_rate(binary, datadir, cfg):
    configs = [("every limit off (the default)", []),
               ("limits on", ["--head-timeout", str(cfg.head_timeout), "--stall-timeout",
                              str(cfg.stall_timeout), "--error-statuses", "--max-connections",
                              "10000", "--max-per-address", "10000"])]
    timers = {}
    for name, options in configs:
        server = Server(binary, options, datadir)
        try:
            silent = [socket.create_connection(("127.0.0.1", server.port), timeout=5)
                      for _ in range(200)]
            time.sleep(0.3)
            timers[name] = stats(server.port)
            for s in silent:
                s.close()
        finally:
            server.stop()
    rates = {name: [] for name, _ in configs}
    for _ in range(cfg.repeats):
        for name, options in configs:
            server = Server(binary, options, datadir)
            try:
                rates[name].append(wrk_rate(server.port, cfg.rate_seconds))
            finally:
                server.stop()
    base = statistics.median(rates[configs[0][0]])
    rows = []
    for name, options in configs:
        xs = rates[name]
        rows.append([name, "%d / %d" % (timers[name]["timers"], timers[name]["connections"] - 1),
                     fmt(statistics.median(xs), 0), "%s-%s" % (fmt(min(xs), 0), fmt(max(xs), 0)),
                     "%.3f" % (statistics.median(xs) / base)])
    pairs = ", ".join("%.3f" % (b / a) for a, b in zip(*[rates[n] for n, _ in configs]))
    table("Timers per connection and the /hello rate (wrk -t4 -c64 -H 'Connection: close', "
          "%d s, %d repeats)" % (cfg.rate_seconds, cfg.repeats),
          ["settings", "active timers / silent connections", "requests/s", "min-max",
           "vs every limit off"], rows,
          note="'limits on': --head-timeout %d --stall-timeout %d --error-statuses "
               "--max-connections 10000 --max-per-address 10000. Timers counted by GET /stats "
               "with 200 silent connections open; its own connection is left out of the count. "
               "Limits on / off per repeat: %s." % (cfg.head_timeout, cfg.stall_timeout, pairs))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--head-timeout", type=int, default=2000)
    ap.add_argument("--stall-timeout", type=int, default=3000)
    ap.add_argument("--slow", type=int, default=1000, help="slow-head connections")
    ap.add_argument("--silent", type=int, default=200, help="silent connections")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", help="comma-separated: slow,silent,stall,caps,rate")
    cfg = ap.parse_args()
    cfg.normal_seconds, cfg.rate_seconds = 3, 5
    parts = cfg.only.split(",") if cfg.only else ["slow", "silent", "stall", "caps", "rate"]

    # As many descriptors as the hard limit allows; the server inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if cfg.slow + 100 > soft:
        print("(descriptor limit %d: %d slow-head connections instead of %d)"
              % (soft, soft - 100, cfg.slow))
        cfg.slow = soft - 100

    binary = os.path.join(cfg.build, "bench", "server", "vesk-bench-server")
    workdir = tempfile.mkdtemp(prefix="vesk-limits-")
    name, size = "big.bin", 500 * 1000 * 1000
    try:
        # Sparse: no disk is written, and reading it costs the server what any file does.
        with open(os.path.join(workdir, name), "wb") as f:
            f.truncate(size)
        print("## libvesk limits, %s, %d cores (nproc), descriptor limit %d"
              % (time.strftime("%Y-%m-%d"), os.cpu_count(), soft))
        if "slow" in parts:
            timeouts(binary, workdir, cfg, cfg.slow, drip=True)
        if "silent" in parts:
            timeouts(binary, workdir, cfg, cfg.silent, drip=False)
        if "stall" in parts:
            stall(binary, workdir, cfg, name, size)
        if "caps" in parts:
            caps(binary, workdir, cfg)
        if "rate" in parts:
            timers_and_rate(binary, workdir, cfg)
    finally:
        os.remove(os.path.join(workdir, name))
        os.rmdir(workdir)


if __name__ == "__main__":
    main()
