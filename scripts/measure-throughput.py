#!/usr/bin/env python3
"""Ad-hoc data-path measurement: corlan-devcloud + corlan-client + local
services on loopback, one stream at a time.

  scripts/measure-throughput.py [--http] [--mib 1024] [--dir up|down|both]
      [--repeat N] [--verify] [--latency] [--idle SECONDS] [--build DIR]
      [--perf FILE [--perf-target agent|devcloud] [--strace]]

up:   the local service sends MIB MiB, a public client reads them.
down: a public client sends MIB MiB, the local service reads them.
Prints, one JSON line per transfer, MB/s (10^6 bytes/s) and the CPU seconds
per GiB of the agent and of the devcloud (utime+stime from /proc), and the
devcloud's per thread (its service loop, "main", and its TLS edge, "edge")
with the share of one core each thread and the agent used.
--devcloud-arg ARG  passes ARG to the devcloud (repeatable), e.g. --tls-in-loop.
--verify      compares SHA-256 digests of what was sent and received.
--latency     64-byte round trips to a realtime echo forward, idle and for as
              long as a bulk transfer in --dir runs.
--idle N      the agent's CPU and RSS over N idle seconds.
--perf FILE   perf record -e cpu-clock -g of the target during the transfers,
              or with --strace its system call counts (strace -c).
CORLAN_AGENT_WRAPPER="valgrind --tool=callgrind ..." runs the agent under a
tool. --build takes the build tree (relative to the repository or absolute).
Every process started here is stopped by its PID.
"""
import argparse
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import corlan_local  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHUNK = 1 << 20
PATTERN = bytes((i * 7 + i // 251) & 0xFF for i in range(CHUNK))
TICK = os.sysconf("SC_CLK_TCK")


VERIFY = False


def expected_digest(size):
    digest = hashlib.sha256()
    full, rest = divmod(size, CHUNK)
    for _ in range(full):
        digest.update(PATTERN)
    digest.update(PATTERN[:rest])
    return digest.hexdigest()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpu_seconds(pid):
    """CPU seconds per thread of pid: "main" for the thread that is the
    process, "edge" for the others (the devcloud's TLS edge)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        key = "main" if int(tid) == pid else "edge"
        out[key] = out.get(key, 0) + (int(fields[11]) + int(fields[12])) / TICK
    return out


def rss_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS", "RssAnon", "RssFile", "RssShmem")):
                key, value = line.split(":")
                out[key] = int(value.split()[0])
    return out


class Listener(corlan_local.LocalService):
    """A local service on 127.0.0.1: 'source' sends size bytes per connection,
    'sink' counts what arrives."""

    def __init__(self, kind, size=0):
        self.kind, self.size = kind, size
        self.received = 0
        self.done = threading.Event()
        self.start(backlog=16)

    def handle(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if self.kind == "source":
                block = PATTERN
                left = self.size
                while left > 0:
                    n = min(left, CHUNK)
                    conn.sendall(memoryview(block)[:n])
                    left -= n
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)
            elif self.kind == "sink":
                buf = bytearray(CHUNK)
                digest = hashlib.sha256() if VERIFY else None
                while True:
                    n = conn.recv_into(buf)
                    if not n:
                        break
                    if digest:
                        digest.update(memoryview(buf)[:n])
                    self.received += n
                    if digest and self.received >= self.size:
                        self.digest = digest.hexdigest()
                    if self.received >= self.size:
                        self.done.set()
        except OSError:
            pass
        finally:
            conn.close()


class Rig:
    def __init__(self, args, forwards, priority=None):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="corlan-measure.")
        build = os.path.join(ROOT, args.build)
        self.cloud = corlan_local.DevCloud(f"{build}/tools/devcloud/corlan-devcloud",
                                           (["--http"] if args.http else []) + (args.devcloud_arg or []),
                                           workdir=self.tmp)
        self.devcloud = self.cloud.process
        try:
            # e.g. CORLAN_AGENT_WRAPPER="valgrind --tool=massif" to look at the agent's heap
            self.agent_run = corlan_local.Agent(f"{build}/src/corlan-client", self.cloud,
                                                [(name, "tcp", port) for name, port in forwards],
                                                priority=[priority] if priority else [],
                                                token=self.cloud.mint_token(),
                                                wrapper=os.environ.get("CORLAN_AGENT_WRAPPER", "").split())
            self.agent = self.agent_run.process
            self.agent_run.wait_connected(20)
            tunnel = self.cloud.wait_tunnel(10)
            self.public = {name: self.cloud.public_address(tunnel, name) for name, _ in forwards}
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if hasattr(self, "agent_run"):
            self.agent_run.stop()
        self.cloud.stop()


def cpu_pair(rig):
    return cpu_seconds(rig.agent.pid), cpu_seconds(rig.devcloud.pid), thread_cpu_seconds(rig.devcloud.pid)


def transfer(rig, direction, size, sink):
    before = cpu_pair(rig)
    start = time.perf_counter()
    s = socket.create_connection(rig.public[direction])
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if direction == "up":
        buf = bytearray(CHUNK)
        got = 0
        digest = hashlib.sha256() if VERIFY else None
        while got < size:
            n = s.recv_into(buf)
            if not n:
                break
            if digest:
                digest.update(memoryview(buf)[:n])
            got += n
        if digest and digest.hexdigest() != expected_digest(size):
            raise RuntimeError("the bytes read from the public port differ from those the local service sent")
    else:
        block = PATTERN
        left = size
        while left > 0:
            n = min(left, CHUNK)
            s.sendall(memoryview(block)[:n])
            left -= n
        if not sink.done.wait(300):
            raise RuntimeError("the local service did not receive everything")
        got = sink.received
        if VERIFY and sink.digest != expected_digest(size):
            raise RuntimeError("the bytes the local service received differ from those sent")
    elapsed = time.perf_counter() - start
    after = cpu_pair(rig)
    s.close()
    sink.received = 0
    sink.done.clear()
    gib = size / (1 << 30)
    result = {
        "dir": direction,
        "bytes": got,
        "MB/s": round(got / elapsed / 1e6, 1),
        "agent CPU s/GiB": round((after[0] - before[0]) / gib, 2),
        "devcloud CPU s/GiB": round((after[1] - before[1]) / gib, 2),
        "agent core share": round((after[0] - before[0]) / elapsed, 2),
    }
    for thread in sorted(after[2]):
        used = after[2][thread] - before[2].get(thread, 0)
        result[f"devcloud {thread} CPU s/GiB"] = round(used / gib, 2)
        result[f"devcloud {thread} core share"] = round(used / elapsed, 2)
    result["seconds"] = round(elapsed, 2)
    return result


def rtt_samples(addr, count, while_running=None):
    s = socket.create_connection(addr)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = b"p" * 64
    out = []
    while len(out) < count if while_running is None else while_running.is_alive():
        t0 = time.perf_counter()
        s.sendall(payload)
        got = 0
        while got < 64:
            got += len(s.recv(64 - got))
        out.append((time.perf_counter() - t0) * 1e6)
    s.close()
    out.sort()
    return {"samples": len(out), "p50 us": round(out[len(out) // 2], 1), "p99 us": round(out[int(len(out) * 0.99)], 1)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--http", action="store_true")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--dir", default="both", choices=["up", "down", "both"])
    ap.add_argument("--latency", action="store_true")
    ap.add_argument("--idle", type=float, default=0)
    ap.add_argument("--build", default="build")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--devcloud-arg", action="append", help="an argument for the devcloud (repeatable)")
    ap.add_argument("--perf", help="record a process with perf (cpu-clock) into this file during the transfers")
    ap.add_argument("--perf-target", default="agent", choices=["agent", "devcloud"])
    ap.add_argument("--strace", action="store_true", help="count the target's system calls instead (strace -c)")
    ap.add_argument("--verify", action="store_true", help="compare SHA-256 of both ends (slows the transfer)")
    args = ap.parse_args()
    global VERIFY
    VERIFY = args.verify
    size = args.mib << 20
    results = []
    direction = args.dir
    source = Listener("source", size)
    sink = Listener("sink", size)
    echo = corlan_local.EchoServer()
    forwards = [("up", source.port), ("down", sink.port)]
    if args.latency:
        forwards.append(("rt", echo.port))
    rig = Rig(args, forwards, priority="rt" if args.latency else None)
    try:
        if args.idle:
            time.sleep(1)
            c0 = cpu_seconds(rig.agent.pid)
            time.sleep(args.idle)
            results.append({"idle CPU s": round(cpu_seconds(rig.agent.pid) - c0, 3), **rss_kib(rig.agent.pid)})
        if args.latency:
            results.append({"rtt idle": rtt_samples(rig.public["rt"], 2000)})
            load = threading.Thread(target=transfer, args=(rig, direction if direction != "both" else "down", size, sink))
            load.start()
            time.sleep(0.5)
            results.append({"rtt under bulk": rtt_samples(rig.public["rt"], 0, load)})
            load.join()
        else:
            recorder = None
            if args.perf:
                target = str(getattr(rig, args.perf_target).pid)
                if args.strace:
                    recorder = subprocess.Popen(["strace", "-f", "-c", "-o", args.perf, "-p", target], stderr=subprocess.DEVNULL)
                else:
                    recorder = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-o", args.perf,
                                                 "-p", target], stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            dirs = ["up", "down"] if direction == "both" else [direction]
            for d in dirs:
                for _ in range(args.repeat):
                    results.append(transfer(rig, d, size, sink))
            if recorder:
                recorder.send_signal(signal.SIGINT)
                recorder.wait()
        results.append({"agent RSS after": rss_kib(rig.agent.pid)})
    finally:
        rig.stop()
    for r in results:
        print(json.dumps(r))
    print(f"logs: {rig.tmp}", file=sys.stderr)


if __name__ == "__main__":
    main()
