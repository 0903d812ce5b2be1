#!/usr/bin/env python3
"""One end-to-end run of the release agent under valgrind memcheck, through
corlan-devcloud on loopback: device mode, a tunnel, traffic on a bulk and a
realtime forward, a refused forward, both probes, fragmented DATA, a dropped
tunnel and the reconnect, then SIGINT. Exits non-zero when a step fails or
valgrind reports any error or leak. Usage: valgrind-e2e.py BUILD_DIR"""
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import corlan_local  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
AGENT = os.path.join(BUILD, "src", "corlan-client")
DEVCLOUD = os.path.join(BUILD, "tools", "devcloud", "corlan-devcloud")
WORK = tempfile.mkdtemp(prefix="corlan-valgrind-")
VALGRIND_LOG = os.path.join(WORK, "valgrind.log")
AGENT_LOG = os.path.join(WORK, "agent.log")
started = []  # DevCloud and Agent objects started here, stopped at the end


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


def refusing_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    return s, s.getsockname()[1]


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


def probe(cloud, kind, size, fragments):
    number = cloud.control("POST", "/tunnel/probe", {"kind": kind, "size": size, "fragments": fragments})["probe"]

    def answered():
        for p in cloud.control("GET", "/tunnel/probes")["probes"]:
            if p["probe"] == number and p["answered"]:
                return p
        return None

    p = wait_for(f"{kind} probe answer", answered, 120)
    if not p["id_matches"]:
        fail(f"{kind} probe answered with another id")
    return p


def fragmented_data(cloud, echo, forward_index):
    """OPEN from the proxy with its own client id, then one DATA message in
    WebSocket fragments, one of them longer than the agent's receive buffer;
    the local service must receive the payload whole and in order."""
    client = "efbe"  # client id 0xBEEF, little-endian
    payload = os.urandom(300000)
    cloud.control("POST", "/tunnel/send", {"hex": "4f" + client + f"{forward_index:02x}"})
    cloud.control("POST", "/tunnel/send", {"hex": "44" + client + payload.hex(), "fragments": [2, 1000, 150000]})
    wait_for("fragmented DATA at the local service", lambda: echo.has_stream(payload), 60)
    cloud.control("POST", "/tunnel/send", {"hex": "43" + client})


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
    web, rtsp = corlan_local.EchoServer(record=True), corlan_local.EchoServer()
    refusing_socket, dead_port = refusing_port()

    try:
        cloud = corlan_local.DevCloud(DEVCLOUD, ["--device", "CAM-0001:secret"], workdir=WORK)
    except RuntimeError as e:
        fail(str(e))
    started.append(cloud)
    valgrind = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
                "--errors-for-leak-kinds=definite,indirect,possible", "--error-exitcode=99", "--num-callers=30",
                f"--log-file={VALGRIND_LOG}"]
    agent = corlan_local.Agent(AGENT, cloud, [("web", "http", web.port), ("rtsp", "tcp", rtsp.port),
                                              ("dead", "tcp", dead_port)], priority=["rtsp"], serial="CAM-0001",
                               password="secret", wrapper=valgrind, stdout=AGENT_LOG, stderr=AGENT_LOG)
    started.append(agent)
    step("agent under valgrind: " + " ".join(agent.argv[len(valgrind) + 1:]))

    def connected(sessions):
        try:
            return cloud.wait_tunnel(180, sessions)
        except RuntimeError as e:
            fail(str(e))

    tunnel = connected(1)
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
    bw = probe(cloud, "bw", 8 * 1024 * 1024, 8)
    step(f"bandwidth probe 8 MiB answered ({bw['rate_mbps']:.1f} Mbps)")
    up = probe(cloud, "upload", 10485760, 0)
    step(f"upload probe 10 MiB answered ({up['reply_length']} bytes)")
    fragmented_data(cloud, web, 0)
    step("fragmented DATA delivered whole")

    cloud.control("POST", "/tunnel/drop", {})
    step("tunnel dropped")
    tunnel = connected(2)
    ports = {f["name"]: f["public_port"] for f in tunnel["forwards"]}
    exchange(ports["web"], os.urandom(256 * 1024))
    round_trips(ports["rtsp"], 20, 100)
    step("reconnected: traffic on both forwards")

    agent.process.send_signal(signal.SIGINT)
    try:
        status = agent.process.wait(120)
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
        for process in reversed(started):
            process.stop()
