#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hostile clients against vesk-bench-server over loopback: what one client, or a crowd, can
take from the others.

Started by bench/soak/hostile, which builds the server first. Every server is started afresh,
every load is bounded in count and time and goes to 127.0.0.1 only. Prints one markdown table
per measurement and asserts nothing.

- slow: one client reads its download one byte a second while 100 others download a 64 MiB
  file at full speed (curl), on --paced-streams with sendfile() (the default) and a stall
  timeout: the 100's aggregate rate beside the same 100 without the slow client, when and how
  the slow client's connection ended, and the server's resident memory meanwhile;
- churn: 20,000 connections that open and close as fast as they can (a few client processes)
  while 10,000 others stay open and silent, on --keep-alive --epoll: the /hello rate of a
  measuring wrk beside the same without the churn, whether every idle connection still gets
  its answer afterwards, and the server's descriptors against its base.
"""

import argparse
import hashlib
import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench import fmt, open_idle, table  # noqa: E402
from limits import Server  # noqa: E402

MIB = 1024 * 1024


def status_kib(server, field):
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def descriptors(server):
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


# --- One slow reader among fast downloads ---------------------------------------------------

def server_side(port, client_port):
    """The state and send queue of the server's end of one connection, as the kernel has it
    (None once the kernel has let it go)."""
    out = subprocess.run(["ss", "-tnH", "src", "127.0.0.1:%d" % port, "dst",
                          "127.0.0.1:%d" % client_port], capture_output=True, text=True).stdout
    words = out.split()
    return (words[0], int(words[2])) if len(words) >= 3 else None


class SlowReader:
    """GET /file/NAME on a 4 KiB receive buffer, then one byte a second until the server ends
    the connection or `seconds` pass. The server's end is watched in the kernel (ss): bytes
    the client has not read yet can keep its own end readable long after the server let go."""

    def __init__(self, port, name, seconds):
        self.read = 0
        self.ended_after = None
        self.how = "still open"
        self.server_gone_after = None
        self.most_queued = 0
        self.head = threading.Event()
        self.stopping = threading.Event()

        def run():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(0.5)
            s.connect(("127.0.0.1", port))
            client_port = s.getsockname()[1]
            s.sendall(b"GET /file/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % name.encode())
            start = time.monotonic()
            next_read = start
            while not self.stopping.is_set() and time.monotonic() - start < seconds:
                side = server_side(port, client_port)
                if side:
                    self.most_queued = max(self.most_queued, side[1])
                elif self.server_gone_after is None:
                    self.server_gone_after = time.monotonic() - start
                if time.monotonic() < next_read:
                    self.stopping.wait(0.25)
                    continue
                next_read += 1.0
                try:
                    got = s.recv(1)
                except socket.timeout:
                    continue
                except OSError as e:
                    self.how = "reset (%s)" % e.strerror
                    self.ended_after = time.monotonic() - start
                    break
                if not got:
                    self.how = "closed"
                    self.ended_after = time.monotonic() - start
                    break
                self.read += 1
                self.head.set()
                if self.server_gone_after is not None and self.read > 10:
                    break
            s.close()
            self.head.set()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)


def downloads(port, name, count, seconds):
    """count curl downloads of /file/NAME at once; returns (bytes received, seconds until the
    last ended, how many were complete)."""
    url = "http://127.0.0.1:%d/file/%s" % (port, name)
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "--max-time", str(seconds),
                               "-w", "%{size_download} %{http_code}", url],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
             for _ in range(count)]
    received, complete = 0, 0
    for p in procs:
        out, _ = p.communicate(timeout=seconds + 30)
        size, code = (out.split() + ["0", "000"])[:2]
        received += int(size)
        complete += 1 if p.returncode == 0 and code == "200" else 0
    return received, time.monotonic() - start, complete


def slow_reader(binary, workdir, cfg, name, size):
    options = ["--paced-streams", "--stall-timeout", str(cfg.stall_timeout)]
    runs = {False: [], True: []}
    for _ in range(cfg.repeats):
        for slow in (False, True):
            server = Server(binary, options, workdir)
            try:
                idle_rss = status_kib(server, "VmRSS") / 1024
                reader = None
                if slow:
                    reader = SlowReader(server.port, name, cfg.stall_timeout / 1000 + 30)
                    reader.head.wait(10)
                peak = [idle_rss]
                sampling = threading.Event()

                def sample():
                    while not sampling.is_set():
                        peak[0] = max(peak[0], status_kib(server, "VmRSS") / 1024)
                        sampling.wait(0.1)
                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                received, took, complete = downloads(server.port, name, cfg.clients, 120)
                result = {"mibs": received / MIB / took, "took": took, "complete": complete,
                          "idle": idle_rss}
                if reader:
                    # The slow one ends by the stall timeout, if not already.
                    reader.thread.join(timeout=cfg.stall_timeout / 1000 + 30)
                    reader.stop()
                    result.update(read=reader.read, ended=reader.ended_after, how=reader.how,
                                  gone=reader.server_gone_after, queued=reader.most_queued)
                sampling.set()
                sampler.join()
                result["peak"] = peak[0]
                result["hwm"] = status_kib(server, "VmHWM") / 1024
            finally:
                server.stop()
            runs[slow].append(result)
    rows = []
    base = statistics.median(x["mibs"] for x in runs[False])
    for slow in (False, True):
        xs = runs[slow]
        mibs = statistics.median(x["mibs"] for x in xs)
        rows.append([
            "%d downloads%s" % (cfg.clients, " + 1 slow reader" if slow else ""),
            fmt(mibs, 0), ", ".join(fmt(x["mibs"], 0) for x in xs), "%.2f" % (mibs / base),
            ", ".join("%d/%d" % (x["complete"], cfg.clients) for x in xs),
            ", ".join("server's end gone after %s s (its send queue up to %s KiB); the "
                      "client read %d bytes, its end %s%s"
                      % (fmt(x["gone"], 1), fmt(x["queued"] / 1024, 0), x["read"], x["how"],
                         " after %s s" % fmt(x["ended"], 1) if x["ended"] else "")
                      for x in xs) if slow else "-",
            fmt(statistics.median(x["idle"] for x in xs)),
            fmt(max(x["peak"] for x in xs)), fmt(max(x["hwm"] for x in xs))])
    table("One client reading a byte a second beside %d full-speed downloads of %d MiB, "
          "--paced-streams --stall-timeout %d" % (cfg.clients, size // MIB, cfg.stall_timeout),
          ["load", "aggregate MiB/s", "per repeat", "vs without", "complete", "slow reader",
           "idle RSS MiB", "peak RSS MiB (sampled)", "VmHWM MiB"], rows,
          note="curl -o /dev/null for the %d, all started at once once the slow reader has its "
               "first byte (4 KiB receive buffer); the rate is their bytes over the time until "
               "the last ended. %d repeats alternating, each on a fresh server; sendfile() on."
               % (cfg.clients, cfg.repeats))


# --- Churn beside idle connections ----------------------------------------------------------

# Closed with a reset (SO_LINGER 0): a client in a hurry does not wait, and the machine keeps
# no TIME_WAIT entry for each, which would use up loopback's ephemeral ports for everyone.
RESET = struct.pack("ii", 1, 0)


def close_reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    except OSError:
        pass
    s.close()


def churn_worker(port, source, count, seconds, out):
    """Opens and closes count connections from `source`, one after another, within
    `seconds`."""
    done, failed = 0, 0
    start = time.monotonic()
    deadline = start + seconds
    while done + failed < count and time.monotonic() < deadline:
        s = socket.socket()
        s.settimeout(5)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            done += 1
        except OSError:
            failed += 1
        finally:
            close_reset(s)
    out.put((done, failed, time.monotonic() - start))


def answer_all(port, sockets, seconds):
    """Sends GET /hello on every socket and counts the 200 answers within `seconds`."""
    sel = selectors.DefaultSelector()
    pending = {}
    for s in sockets:
        s.setblocking(True)
        s.settimeout(5)
        try:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        except OSError:
            continue
        s.setblocking(False)
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
    answered = 0
    deadline = time.monotonic() + seconds
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                got = s.recv(4096)
            except OSError:
                got = b""
            pending[s] += got
            if not got or pending[s].endswith(b"Hello, world!\n"):
                if pending[s].startswith(b"HTTP/1.1 200"):
                    answered += 1
                sel.unregister(s)
                del pending[s]
    sel.close()
    return answered


def settle(server, target, seconds):
    """The server's descriptor count once it reaches `target`, or after `seconds`."""
    deadline = time.monotonic() + seconds
    while descriptors(server) != target and time.monotonic() < deadline:
        time.sleep(0.05)
    return descriptors(server)


def churn(binary, workdir, cfg):
    rows = []
    for _ in range(cfg.repeats):
        for churning in (False, True):
            server = Server(binary, ["--keep-alive", "--epoll"], workdir)
            try:
                base = descriptors(server)
                idle, held = open_idle(server, cfg.idle, 60)
                with_idle = descriptors(server)
                workers, queue = [], multiprocessing.Queue()
                if churning:
                    for i in range(cfg.churn_workers):
                        w = multiprocessing.Process(target=churn_worker, args=(
                            server.port, "127.0.0.%d" % (i + 2), cfg.churn // cfg.churn_workers,
                            60, queue))
                        w.start()
                        workers.append(w)
                rate = wrk_rate_kept(server.port, cfg.rate_seconds)
                opened = failed = 0
                took = 0.0
                for w in workers:
                    w.join(timeout=90)
                    done, bad, spent = queue.get(timeout=5)
                    opened, failed, took = opened + done, failed + bad, max(took, spent)
                after_churn = settle(server, with_idle, 10)
                answered = answer_all(server.port, idle, 30)
                for s in idle:
                    close_reset(s)
                after_all = settle(server, base, 10)
            finally:
                server.stop()
            rows.append({"churning": churning, "rate": rate, "held": held, "opened": opened,
                         "failed": failed, "took": took, "base": base, "with_idle": with_idle,
                         "after_churn": after_churn, "answered": answered,
                         "after_all": after_all})
    quiet = statistics.median(r["rate"] for r in rows if not r["churning"])
    out = []
    for r in rows:
        out.append([
            "churn" if r["churning"] else "no churn", "%d" % r["held"], fmt(r["rate"], 0),
            "%.2f" % (r["rate"] / quiet),
            "%d opened, %d failed in %s s" % (r["opened"], r["failed"], fmt(r["took"], 1))
            if r["churning"] else "-",
            "%d / %d / %d" % (r["base"], r["with_idle"], r["after_churn"]),
            "%d of %d" % (r["answered"], r["held"]), "%d" % r["after_all"]])
    table("%d connections opened and closed as fast as %d clients can, beside %d idle ones, "
          "--keep-alive --epoll" % (cfg.churn, cfg.churn_workers, cfg.idle),
          ["run", "idle held", "/hello req/s (wrk -t4 -c64, %d s)" % cfg.rate_seconds,
           "vs no churn (median)", "churn", "descriptors: base / with the idle / after the churn",
           "idle ones answered afterwards", "descriptors once the idle ones closed"], out,
          note="The measuring wrk starts with the churn; each of the churn's clients (from "
               "127.0.0.2 up) connects and at once closes with a reset, one connection after "
               "another. The idle connections are then asked for /hello, each once.")


def wrk_rate_kept(port, seconds):
    out = subprocess.run(["wrk", "-t4", "-c64", "-d%ds" % seconds, "--timeout", "5s",
                          "http://127.0.0.1:%d/hello" % port],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--stall-timeout", type=int, default=5000)
    ap.add_argument("--clients", type=int, default=100, help="full-speed downloads")
    ap.add_argument("--mib", type=int, default=64, help="size of the downloaded file")
    ap.add_argument("--idle", type=int, default=10000, help="idle connections beside the churn")
    ap.add_argument("--churn", type=int, default=20000, help="connections opened and closed")
    ap.add_argument("--churn-workers", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--only", help="comma-separated: slow,churn")
    cfg = ap.parse_args()
    cfg.rate_seconds = 5
    parts = cfg.only.split(",") if cfg.only else ["slow", "churn"]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if cfg.idle + 500 > soft:
        print("(descriptor limit %d: %d idle connections instead of %d)"
              % (soft, soft - 500, cfg.idle))
        cfg.idle = soft - 500

    binary = os.path.join(cfg.build, "bench", "server", "vesk-bench-server")
    workdir = tempfile.mkdtemp(prefix="vesk-hostile-")
    name, size = "big.bin", cfg.mib * MIB
    path = os.path.join(workdir, name)
    try:
        with open(path, "wb") as f:
            block = hashlib.sha256(b"vesk").digest() * (MIB // 32)
            for _ in range(cfg.mib):
                f.write(block)
        print("## libvesk against hostile clients, %s, %d cores (nproc), load average %.1f"
              % (time.strftime("%Y-%m-%d"), os.cpu_count(), os.getloadavg()[0]))
        if "slow" in parts:
            slow_reader(binary, workdir, cfg, name, size)
        if "churn" in parts:
            churn(binary, workdir, cfg)
    finally:
        os.remove(path)
        os.rmdir(workdir)


if __name__ == "__main__":
    main()
