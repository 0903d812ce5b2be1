#!/usr/bin/env python3
"""Two downloads through corlan-devcloud at once, one public reader slower
than the other: does the slow reader hold back the fast one?

  scripts/measure-slow-reader.py [--mib 200] [--fast 20] [--slow 5] [--http] [--build DIR]

A local service sends MIB MiB on every connection through one forward; each
public client reads at most its rate (MB/s, 10^6 bytes/s). First the fast
client alone, then both at once. Prints one JSON line per run and the share
of its lone rate the fast client keeps beside the slow one, and how often
the devcloud stopped reading the whole tunnel. Every process started here is
stopped by its PID.
"""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import corlan_local  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHUNK = 1 << 20
BLOCK = bytes(range(256)) * (CHUNK // 256)


class Source(corlan_local.LocalService):
    """Sends size bytes on every connection, then closes its side."""

    def __init__(self, size):
        self.size = size
        self.start(backlog=16)

    def handle(self, conn):
        try:
            left = self.size
            while left > 0:
                n = min(left, CHUNK)
                conn.sendall(memoryview(BLOCK)[:n])
                left -= n
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
        except OSError:
            pass
        finally:
            conn.close()


def limited_read(address, size, rate, result):
    """Reads size bytes from address as a client on a link of rate bytes/s
    would: a token bucket of a tenth of a second's worth, so time lost
    waiting for data is lost, not made up later in a burst. result gets the
    bytes read and the seconds from connect to the last byte."""
    sock = socket.create_connection(address, timeout=60)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    burst = rate / 10
    buf = bytearray(64 * 1024)
    start = last = time.monotonic()
    tokens = burst
    got = 0
    try:
        while got < size:
            n = sock.recv_into(buf)
            if not n:
                break
            got += n
            now = time.monotonic()
            tokens = min(burst, tokens + (now - last) * rate) - n
            last = now
            if tokens < 0:
                time.sleep(-tokens / rate)
    finally:
        sock.close()
    result["bytes"] = got
    result["seconds"] = time.monotonic() - start


def run(address, size, rates):
    results = [{} for _ in rates]
    threads = [threading.Thread(target=limited_read, args=(address, size, rate, r), daemon=True)
               for rate, r in zip(rates, results)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    for r in results:
        if r.get("bytes") != size:
            raise RuntimeError(f"a download ended early: {r}")
    return [r["bytes"] / r["seconds"] / 1e6 for r in results]


def stalls(log_path):
    with open(log_path, errors="replace") as f:
        return sum("reading the WebSocket stopped" in line for line in f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--fast", type=float, default=20.0, help="the fast reader's limit, MB/s")
    parser.add_argument("--slow", type=float, default=5.0, help="the slow reader's limit, MB/s")
    parser.add_argument("--http", action="store_true")
    parser.add_argument("--build", default="build")
    args = parser.parse_args()
    build = os.path.join(ROOT, args.build)
    size = args.mib * CHUNK
    source = Source(size)
    tmp = tempfile.mkdtemp(prefix="corlan-slow-reader.")
    cloud = corlan_local.DevCloud(f"{build}/tools/devcloud/corlan-devcloud", ["--http"] if args.http else [],
                                  workdir=tmp)
    agent = None
    try:
        agent = corlan_local.Agent(f"{build}/src/corlan-client", cloud, [("bulk", "tcp", source.port)],
                                   token=cloud.mint_token())
        agent.wait_connected(20)
        address = cloud.public_address(cloud.wait_tunnel(10), "bulk")
        (alone,) = run(address, size, [args.fast * 1e6])
        print(json.dumps({"run": "fast alone", "fast_MBps": round(alone, 2)}), flush=True)
        before = stalls(cloud.log_path)
        fast, slow = run(address, size, [args.fast * 1e6, args.slow * 1e6])
        print(json.dumps({"run": "fast beside slow", "fast_MBps": round(fast, 2), "slow_MBps": round(slow, 2),
                          "fast_share": round(fast / alone, 3),
                          "tunnel_read_stops": stalls(cloud.log_path) - before}), flush=True)
    finally:
        if agent:
            agent.stop()
        cloud.stop()
        source.sock.close()


if __name__ == "__main__":
    main()
