#!/usr/bin/env python3
"""The local cloud for scripts and benchmarks: starts corlan-devcloud with a
ready file and reads its ports from it, starts corlan-client against it, stops
both by their PIDs, and serves loopback echo. No installation: a script puts
this folder on sys.path from its own location and imports corlan_local.

Shell scripts use the command line:

  corlan_local.py ready-vars READY_FILE [--timeout SECONDS] [--pid PID]

waits (bounded) for the devcloud's ready file and prints shell assignments:
service_url, service_port, host, control_url, control_port, ca_file (empty
with --http) and public_listen. It fails at once when PID has exited.
"""
import argparse
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# Settings the agent reads from its environment: never inherited by accident.
AGENT_ENVIRONMENT = ("QOR_", "AUTH_TOKEN", "DEVICE_SERIAL", "STATUS_FILE", "PROXY_API_PATH", "CORLAN_PROXY")
# The control interface is on loopback: never through an http_proxy of the environment.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _alive(pid):
    if pid is None:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a child that exited but was not reaped yet
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def _excerpt(path, lines=20):
    """The log at path for an error message: whole, or its first and last lines."""
    try:
        with open(path, errors="replace") as f:
            text = f.readlines()
    except OSError:
        return ""
    if len(text) > 3 * lines:
        text = text[:lines] + ["...\n"] + text[-lines:]
    return "".join(text)


def wait_ready_file(path, timeout, pid=None):
    """The parsed ready file at path, once the devcloud has published it (it
    appears whole, by rename). RuntimeError after timeout seconds, or at once
    when the process pid has exited."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                return json.load(f)
        except FileNotFoundError:
            pass
        if not _alive(pid):
            raise RuntimeError(f"corlan-devcloud (PID {pid}) exited before writing {path}")
        if time.monotonic() >= deadline:
            raise RuntimeError(f"timed out after {timeout:g} s waiting for the devcloud's ready file {path}")
        time.sleep(0.02)


def wait_until(check, timeout, what, interval=0.05):
    """check()'s first true value, polled until timeout seconds; RuntimeError after."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise RuntimeError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def stop_process(process, sig, timeout=10.0):
    """Sends sig to process (a Popen) unless it has ended, waits up to timeout
    seconds, then kills it. Returns its exit status."""
    if process.poll() is None:
        try:
            process.send_signal(sig)
            return process.wait(timeout)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            process.kill()
    return process.wait()


class DevCloud:
    """A running corlan-devcloud. workdir (a fresh temp dir when None) holds
    ready.json, devcloud.out (stdout), devcloud.log (stderr) and, unless args
    name one, the state dir pki/. popen starts the process (subprocess.Popen
    by default; a caller's own starter keeps track of its processes). After
    construction, info is the ready file: service_url, scheme, host, listen,
    port, control_url, control_port, ca_file (None with --http),
    public_listen, pid."""

    def __init__(self, binary, args=(), workdir=None, timeout=15.0, env=None, popen=subprocess.Popen):
        self.workdir = workdir or tempfile.mkdtemp(prefix="corlan-devcloud.")
        os.makedirs(self.workdir, exist_ok=True)
        self.ready_file = os.path.join(self.workdir, "ready.json")
        self.out_path = os.path.join(self.workdir, "devcloud.out")
        self.log_path = os.path.join(self.workdir, "devcloud.log")
        argv = [binary, "--ready-file", self.ready_file]
        if "--state-dir" not in args and "--cert" not in args:
            argv += ["--state-dir", os.path.join(self.workdir, "pki")]
        argv += list(args)
        with open(self.out_path, "w") as out, open(self.log_path, "w") as err:
            self.process = popen(argv, stdout=out, stderr=err, env=env, stdin=subprocess.DEVNULL)
        try:
            self.info = wait_ready_file(self.ready_file, timeout, self.process.pid)
        except RuntimeError as e:
            self.stop()
            raise RuntimeError(f"{e}\n{_excerpt(self.log_path)}") from None

    @property
    def http(self):
        return self.info["scheme"] == "http"

    @property
    def port(self):
        return self.info["port"]

    @property
    def host(self):
        return self.info["host"]

    @property
    def ca_file(self):
        return self.info["ca_file"]

    def control(self, method, path, body=None, timeout=30):
        """One request to the control interface; its JSON answer ({} when empty)."""
        data = json.dumps(body).encode() if body is not None else (b"" if method == "POST" else None)
        request = urllib.request.Request(self.info["control_url"] + path, data=data, method=method)
        with _OPENER.open(request, timeout=timeout) as answer:
            return json.loads(answer.read() or b"{}")

    def mint_token(self, serial=None):
        return self.control("POST", "/mint", {"serial": serial} if serial else None)["access_token"]

    def add_device(self, serial, password):
        self.control("POST", "/devices", {"serial": serial, "password": password})

    def tunnel(self):
        """The latest connected tunnel (a dict of GET /tunnels), or None."""
        live = [t for t in self.control("GET", "/tunnels")["tunnels"] if t["connected"]]
        return max(live, key=lambda t: t["id"]) if live else None

    def wait_tunnel(self, timeout, sessions=1):
        """The connected tunnel once its hello arrived, every forward has its
        public port and at least `sessions` tunnels were accepted for it."""
        def ready():
            t = self.tunnel()
            return t if t and t["hello"] and t["sessions"] >= sessions and all(
                f["public_port"] for f in t["forwards"]) else None
        return wait_until(ready, timeout, f"a tunnel (session {sessions}) with every public port")

    def public_address(self, tunnel, name):
        """(address, port) of the forward `name` of tunnel on the public side."""
        port = next(f["public_port"] for f in tunnel["forwards"] if f["name"] == name)
        return self.info["public_listen"], port

    def agent_args(self):
        """What the agent needs on its command line to reach this devcloud."""
        return ["--port", str(self.port)] + (["--http"] if self.http else ["--ca-file", self.ca_file])

    def stop(self, timeout=10.0):
        return stop_process(self.process, signal.SIGTERM, timeout)


class Agent:
    """A running corlan-client against a DevCloud: forwards is a list of
    (name, proto, port) on 127.0.0.1 (or full "name:proto:host:port" texts),
    priority the realtime forward names. The access token (token mode) or
    serial and password (device mode) go through the environment, never the
    command line; the agent's own settings are not inherited from ours.
    wrapper is a command prefix (valgrind, ...); stdout and stderr are paths
    (default agent.out and agent.log in workdir; the same path for both
    writes one file)."""

    def __init__(self, binary, cloud, forwards, priority=(), token=None, serial=None, password=None,
                 status_file=None, extra_args=(), wrapper=(), env=None, workdir=None, stdout=None, stderr=None,
                 popen=subprocess.Popen):
        self.workdir = workdir or cloud.workdir
        self.status_file = status_file
        self.log_path = stderr or os.path.join(self.workdir, "agent.log")
        out_path = stdout or os.path.join(self.workdir, "agent.out")
        argv = list(wrapper) + [binary] + cloud.agent_args()
        for f in forwards:
            argv += ["-f", f if isinstance(f, str) else f"{f[0]}:{f[1]}:127.0.0.1:{f[2]}"]
        for name in priority:
            argv += ["-p", name]
        if serial:
            argv += ["--serial", serial]
        if status_file:
            argv += ["--status-file", status_file]
        argv += list(extra_args)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(AGENT_ENVIRONMENT)}
        full_env["QOR_API_HOST"] = cloud.host
        if token:
            full_env["AUTH_TOKEN"] = token
        if password:
            full_env["QOR_API_PASSWORD"] = password
        full_env.update(env or {})
        self.argv = argv
        with open(out_path, "w") as out:
            err = out if os.path.abspath(self.log_path) == os.path.abspath(out_path) else open(self.log_path, "w")
            with err:
                self.process = popen(argv, stdout=out, stderr=err, env=full_env, stdin=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.process.pid

    def wait_connected(self, timeout):
        """Waits until the tunnel is up: "connected" in the status file, or
        without one the log line of the established tunnel."""
        def up():
            if self.process.poll() is not None:
                raise RuntimeError(f"the agent exited with status {self.process.returncode}\n{_excerpt(self.log_path)}")
            if self.status_file:
                return _read(self.status_file).strip() == "connected"
            return "websocket_callback: established" in _read(self.log_path)
        wait_until(up, timeout, "the agent's tunnel")

    def stop(self, timeout=10.0):
        """SIGINT (the agent's orderly stop), then SIGKILL after timeout; the exit status."""
        return stop_process(self.process, signal.SIGINT, timeout)


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class LocalService:
    """A TCP service on 127.0.0.1 (port) that hands every connection to
    handle(conn) on a thread of its own; subclasses set up their state
    before calling start()."""

    def start(self, backlog=64):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        raise NotImplementedError


class EchoServer(LocalService):
    """A TCP service on 127.0.0.1 that writes back what each connection
    sends, a thread per connection. With record=True it keeps what each
    connection brought (streams, has_stream)."""

    def __init__(self, record=False):
        self.record = record
        self.streams = []
        self.lock = threading.Lock()
        self.start()

    def handle(self, conn):
        stream = bytearray()
        if self.record:
            with self.lock:
                self.streams.append(stream)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    if self.record:
                        with self.lock:
                            stream += data
                    conn.sendall(data)
            except OSError:
                return

    def has_stream(self, payload):
        """True when one connection (with record=True) brought exactly payload."""
        with self.lock:
            return any(bytes(stream) == payload for stream in self.streams)

    def close(self):
        self.sock.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Reads corlan-devcloud's ready file for shell scripts.")
    sub = ap.add_subparsers(dest="command", required=True)
    rv = sub.add_parser("ready-vars", help="wait for the ready file, print shell assignments")
    rv.add_argument("ready_file")
    rv.add_argument("--timeout", type=float, default=15.0)
    rv.add_argument("--pid", type=int, help="the devcloud's PID: stop waiting when it has exited")
    args = ap.parse_args(argv)
    try:
        info = wait_ready_file(args.ready_file, args.timeout, args.pid)
    except RuntimeError as e:
        print(f"corlan_local: {e}", file=sys.stderr)
        return 1
    values = {"service_url": info["service_url"], "service_port": info["port"], "host": info["host"],
              "control_url": info["control_url"], "control_port": info["control_port"],
              "ca_file": info["ca_file"] or "", "public_listen": info["public_listen"]}
    for name, value in values.items():
        print(f"{name}={shlex.quote(str(value))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
