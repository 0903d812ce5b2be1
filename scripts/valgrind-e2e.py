#!/usr/bin/env python3
"""One end-to-end run of the release agent under valgrind memcheck, through
corlan-devcloud on loopback: device mode, a tunnel, traffic on a bulk and a
realtime forward, a refused forward, both probes, fragmented DATA, a dropped
tunnel and the reconnect, then SIGINT. Exits non-zero when a step fails or
valgrind reports any error or leak. Usage: valgrind-e2e.py BUILD_DIR"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
AGENT = os.path.join(BUILD, "src", "corlan-client")
DEVCLOUD = os.path.join(BUILD, "tools", "devcloud", "corlan-devcloud")
WORK = tempfile.mkdtemp(prefix="corlan-valgrind-")
VALGRIND_LOG = os.path.join(WORK, "valgrind.log")
AGENT_LOG = os.path.join(WORK, "agent.log")
started = []  # (name, Popen) of every process started here


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def fail(text):
    print(f"FAIL: {text}", flush=True)
    for name in (AGENT_LOG, VALGRIND_LOG):
        if os.path.exists(name):
            with open(name, errors="replace") as f:
                print(f"--- {name} (last lines)\n" + "".join(f.readlines()[-40:]))
    raise SystemExit(1)


def wait_for(what, predicate, timeout):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    fail(f"timed out waiting for {what}")


class Echo:
    """A loopback TCP service that echoes what it receives and keeps what
    each connection brought."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.streams = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        stream = bytearray()
        with self.lock:
            self.streams.append(stream)
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                with self.lock:
                    stream += data
                conn.sendall(data)

    def has_stream(self, payload):
        with self.lock:
            return any(bytes(stream) == payload for stream in self.streams)


def refusing_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    return s, s.getsockname()[1]


class Control:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"{}")

    def tunnel(self):
        tunnels = self.call("GET", "/tunnels")["tunnels"]
        return tunnels[0] if tunnels else None


def start(name, argv, env=None, stdout=None):
    process = subprocess.Popen(argv, env=env, stdout=stdout or subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    started.append((name, process))
    return process


def exchange(port, payload, chunk=65536):
    """Sends payload through a public port and reads the echo back."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        received = bytearray()
        for offset in range(0, len(payload), chunk):
            s.sendall(payload[offset:offset + chunk])
        while len(received) < len(payload):
            data = s.recv(65536)
            if not data:
                break
            received += data
    if bytes(received) != payload:
        fail(f"echo through port {port}: {len(received)} of {len(payload)} bytes came back intact")


def round_trips(port, count, size):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(count):
            message = bytes([i % 256]) * size
            s.sendall(message)
            got = b""
            while len(got) < size:
                data = s.recv(size - len(got))
                if not data:
                    fail("realtime connection closed early")
                got += data
            if got != message:
                fail("realtime echo differs")


def refused(port):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.settimeout(60)
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True


def probe(control, kind, size, fragments):
    number = control.call("POST", "/tunnel/probe", {"kind": kind, "size": size, "fragments": fragments})["probe"]

    def answered():
        for p in control.call("GET", "/tunnel/probes")["probes"]:
            if p["probe"] == number and p["answered"]:
                return p
        return None

    p = wait_for(f"{kind} probe answer", answered, 120)
    if not p["id_matches"]:
        fail(f"{kind} probe answered with another id")
    return p


def fragmented_data(control, echo, forward_index):
    """OPEN from the proxy with its own client id, then one DATA message in
    WebSocket fragments, one of them longer than the agent's receive buffer;
    the local service must receive the payload whole and in order."""
    client = "efbe"  # client id 0xBEEF, little-endian
    payload = os.urandom(300000)
    control.call("POST", "/tunnel/send", {"hex": "4f" + client + f"{forward_index:02x}"})
    control.call("POST", "/tunnel/send", {"hex": "44" + client + payload.hex(), "fragments": [2, 1000, 150000]})
    wait_for("fragmented DATA at the local service", lambda: echo.has_stream(payload), 60)
    control.call("POST", "/tunnel/send", {"hex": "43" + client})


def leak_and_error_figures():
    with open(VALGRIND_LOG, errors="replace") as f:
        text = f.read()
    errors = re.search(r"ERROR SUMMARY: ([\d,]+) errors", text)
    usage = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees, ([\d,]+) bytes allocated", text)
    leaks = {kind: re.search(kind + r": ([\d,]+) bytes in ([\d,]+) blocks", text)
             for kind in ("definitely lost", "indirectly lost", "possibly lost", "still reachable")}
    return text, errors, usage, leaks


def main():
    for binary in (AGENT, DEVCLOUD):
        if not os.access(binary, os.X_OK):
            fail(f"{binary} is missing: build the release tree first")
    web, rtsp = Echo(), Echo()
    refusing_socket, dead_port = refusing_port()

    devcloud = start("devcloud", [DEVCLOUD, "--device", "CAM-0001:secret", "--state-dir", WORK])
    ready = devcloud.stdout.readline()
    match = re.search(r"service=https://(\S+):(\d+) control=http://127.0.0.1:(\d+) ca=(\S+)", ready)
    if not match:
        fail(f"devcloud ready line: {ready!r}")
    host, port, control_port, ca = match.group(1), match.group(2), match.group(3), match.group(4)
    threading.Thread(target=lambda: [None for _ in devcloud.stdout], daemon=True).start()
    control = Control(control_port)

    env = {k: v for k, v in os.environ.items() if not k.startswith(("QOR_", "AUTH_TOKEN", "DEVICE_SERIAL", "STATUS_FILE", "PROXY_API"))}
    env.update({"QOR_API_PASSWORD": "secret", "QOR_API_HOST": host})
    valgrind = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
                "--errors-for-leak-kinds=definite,indirect,possible", "--error-exitcode=99", "--num-callers=30",
                f"--log-file={VALGRIND_LOG}"]
    agent_args = [AGENT, "--serial", "CAM-0001", "--port", port, "--ca-file", ca,
                  "-f", f"web:http:127.0.0.1:{web.port}", "-f", f"rtsp:tcp:127.0.0.1:{rtsp.port}",
                  "-f", f"dead:tcp:127.0.0.1:{dead_port}", "-p", "rtsp"]
    step("agent under valgrind: " + " ".join(agent_args[1:]))
    agent_log = open(AGENT_LOG, "w")
    agent = start("agent", valgrind + agent_args, env=env, stdout=agent_log)

    def connected(sessions):
        t = control.tunnel()
        return t if t and t["connected"] and t["sessions"] >= sessions and t["hello"] and all(
            f["public_port"] for f in t["forwards"]) else None

    tunnel = wait_for("the tunnel", lambda: connected(1), 180)
    ports = {f["name"]: f["public_port"] for f in tunnel["forwards"]}
    step(f"tunnel up, public ports {ports}")

    bulk = threading.Thread(target=exchange, args=(ports["web"], os.urandom(16 * 1024 * 1024)))
    bulk.start()  # both classes live at once: the bulk limits of the flow control apply
    round_trips(ports["rtsp"], 500, 100)
    bulk.join()
    step("bulk 16 MiB echoed while the realtime forward made 500 round trips")
    if not refused(ports["dead"]):
        fail("the refused forward's public connection stayed open")
    step("refused forward: public connection closed")
    bw = probe(control, "bw", 8 * 1024 * 1024, 8)
    step(f"bandwidth probe 8 MiB answered ({bw['rate_mbps']:.1f} Mbps)")
    up = probe(control, "upload", 10485760, 0)
    step(f"upload probe 10 MiB answered ({up['reply_length']} bytes)")
    fragmented_data(control, web, 0)
    step("fragmented DATA delivered whole")

    control.call("POST", "/tunnel/drop", {})
    step("tunnel dropped")
    tunnel = wait_for("the reconnected tunnel", lambda: connected(2), 180)
    ports = {f["name"]: f["public_port"] for f in tunnel["forwards"]}
    exchange(ports["web"], os.urandom(256 * 1024))
    round_trips(ports["rtsp"], 20, 100)
    step("reconnected: traffic on both forwards")

    agent.send_signal(signal.SIGINT)
    try:
        status = agent.wait(120)
    except subprocess.TimeoutExpired:
        fail("the agent did not stop after SIGINT")
    text, errors, usage, leaks = leak_and_error_figures()
    print("valgrind:", errors.group(0) if errors else "no error summary")
    if usage:
        print(f"valgrind: {usage.group(1)} allocations, {usage.group(2)} frees, {usage.group(3)} bytes allocated")
    for kind, m in leaks.items():
        print(f"valgrind: {kind}: {m.group(1) + ' bytes in ' + m.group(2) + ' blocks' if m else '0 bytes'}")
    if "All heap blocks were freed" in text:
        print("valgrind: all heap blocks were freed")
    refusing_socket.close()
    if status != 0 or not errors or errors.group(1) != "0":
        fail(f"agent exit status {status} (99: valgrind found errors or leaks); log {VALGRIND_LOG}")
    print("valgrind-e2e: passed")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    finally:
        for name, process in started:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
