#!/usr/bin/env python3
"""Side-by-side benchmark of corlan-client against a direct transfer, a socat
relay, OpenSSH and dropbear remote forwarding, all on loopback. Started by
bench/run.sh, which installs and builds what it needs; prints one markdown
table and writes it to bench/results.md."""
import argparse
import datetime
import hashlib
import os
import platform
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import corlan_local  # noqa: E402
MIB = 1024 * 1024
GIB = 1024 * MIB
TICK = os.sysconf("SC_CLK_TCK")
DROPBEAR_USER = "corlan-bench"


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

class Processes:
    """Everything the benchmark starts, stopped by PID (never by name)."""

    def __init__(self):
        self.procs = []

    def start(self, args, stdout=None, stderr=None, env=None, stdin=subprocess.DEVNULL, **kw):
        p = subprocess.Popen(args, stdout=stdout, stderr=stderr, env=env, stdin=stdin, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, grace=5.0):
        if p is None:
            return
        kids = descendants(p.pid)
        if p.poll() is None:
            try:
                p.send_signal(sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for kid in kids:  # e.g. sshd's per-connection processes
            try:
                os.kill(kid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.stop(p, grace=2.0)


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        cur = todo.pop()
        try:
            for task in os.listdir(f"/proc/{cur}/task"):
                with open(f"/proc/{cur}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
                out += kids
                todo += kids
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def cpu_seconds(pid, tree):
    """utime+stime (and that of reaped children) of pid, and of its live
    descendants when tree is set."""
    total = 0
    for p in [pid] + (descendants(pid) if tree else []):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return total / TICK


def thread_cpu_seconds(pid, tree):
    """utime+stime per thread of pid (and of its live descendants when tree
    is set), keyed by thread id."""
    out = {}
    for p in [pid] + (descendants(pid) if tree else []):
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except (FileNotFoundError, ProcessLookupError):
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                out[tid] = (int(fields[11]) + int(fields[12])) / TICK
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    return out


def busiest_share(before, after, seconds):
    """The largest share of one core a single thread used between two readings."""
    return max((after[t] - before.get(t, 0) for t in after), default=0) / seconds


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except FileNotFoundError:
        pass
    return None


def pss_mib(pid):
    """Proportional set size: the process's own pages plus its share of the
    pages it shares with others (libraries), from smaps_rollup."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024.0
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.002)
    raise RuntimeError(f"timed out waiting for {what}")


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- load tool

class Load:
    def __init__(self, binary, procs):
        self.binary = binary
        self.procs = procs

    def run(self, args, timeout):
        out = subprocess.run([self.binary] + [str(a) for a in args], capture_output=True, text=True,
                             timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"loadgen {args}: {out.stderr.strip()}")
        words = out.stdout.split()
        return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}

    def transfer(self, port, direction, streams, size):
        r = self.run(["transfer", port, direction, streams, size], timeout=300)
        return r["bytes"] / r["seconds"] / MIB

    def rtt(self, port, count, max_s):
        r = self.run(["rtt", port, 64, count, max_s], timeout=max_s + 60)
        return r["p50_us"], r["p99_us"]

    def blast(self, port, direction, streams, seconds, rate=0):
        return self.procs.start([self.binary, "blast", str(port), direction, str(streams), str(seconds),
                                 str(rate)], stdout=subprocess.DEVNULL)

    def hold(self, port, n):
        p = self.procs.start([self.binary, "hold", str(port), str(n)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        if not line.startswith("held"):
            self.procs.stop(p)
            raise RuntimeError(f"holding {n} connections failed")
        return p

    def release(self, p):
        p.stdin.close()
        try:
            p.wait(30)
        finally:
            self.procs.stop(p)


# ---------------------------------------------------------------- contenders

class Contender:
    """Starts a path from a public port to the device-side service. After
    start(): public (forward name -> port), device / cloud (Popen or None),
    cloud_tree, connect_s."""
    key = ""
    label = ""
    device_side = True
    cloud_tree = False

    def __init__(self, ctx):
        self.ctx = ctx
        self.procs = ctx.procs
        self.device = None
        self.cloud = None
        self.connect_s = None
        self.public = {}
        self.cloud_port = None  # the port the device side sends to (its uplink), when there is one

    def stop(self):
        self.procs.stop(self.device, signal.SIGINT)
        self.procs.stop(self.cloud, signal.SIGTERM)
        self.device = self.cloud = None


class RemoteForwarder(Contender):
    """An SSH client that asks its server for two remote forwards to the device's service."""
    cloud_tree = True

    def start_forwarding_client(self, args, login, dev_port, log, env=None):
        self.cloud_port = int(args[args.index("-p") + 1])
        pub = {"bulk": free_port(), "rt": free_port()}
        for p in pub.values():
            args += ["-R", f"127.0.0.1:{p}:127.0.0.1:{dev_port}"]
        t0 = time.monotonic()
        self.device = self.procs.start(args + [login], env=env, stderr=open(log, "w"))
        wait_until(lambda: all(port_accepts(p) for p in pub.values()), 20, f"{args[0]} -R forwards")
        self.connect_s = time.monotonic() - t0
        self.public = pub

    def stop(self):
        self.procs.stop(self.device, signal.SIGTERM)
        self.device = None
        super().stop()


class Direct(Contender):
    key, label, device_side = "direct", "direct TCP", False

    def start(self, dev_port):
        self.public = {"bulk": dev_port, "rt": dev_port}


class Socat(Contender):
    key, label, device_side, cloud_tree = "socat", "socat relay", False, True

    def start(self, dev_port):
        port = free_port()
        self.cloud = self.procs.start(["socat", "-b131072", f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                                       f"TCP:127.0.0.1:{dev_port},nodelay"], stderr=subprocess.DEVNULL)
        wait_until(lambda: port_accepts(port), 10, "socat")
        self.public = {"bulk": port, "rt": port}


class OpenSsh(RemoteForwarder):

    def __init__(self, ctx, cipher):
        super().__init__(ctx)
        self.cipher = cipher
        self.key = "ssh-gcm" if cipher else "ssh"
        self.label = f"ssh -R {cipher.split('@')[0]}" if cipher else "ssh -R default"

    def start(self, dev_port):
        d = tempfile.mkdtemp(dir=self.ctx.tmp, prefix="ssh.")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/host"], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/user"], check=True)
        shutil.copy(f"{d}/user.pub", f"{d}/authorized_keys")
        port = free_port()
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host\nPidFile {d}/sshd.pid\n"
                    f"AuthorizedKeysFile {d}/authorized_keys\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel ERROR\n")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)
        self.cloud = self.procs.start([shutil.which("sshd") or "/usr/sbin/sshd", "-D", "-e", "-f",
                                       f"{d}/sshd_config"], stderr=open(f"{d}/sshd.log", "w"))
        wait_until(lambda: port_accepts(port), 10, "sshd")
        args = ["ssh", "-N", "-F", "/dev/null", "-i", f"{d}/user", "-p", str(port),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR"]
        if self.cipher:
            args += ["-c", self.cipher]
        self.start_forwarding_client(args, f"{pwd.getpwuid(os.getuid()).pw_name}@127.0.0.1", dev_port,
                                     f"{d}/ssh.log")


class Dropbear(RemoteForwarder):
    """dropbear reads authorized_keys only from the user's home: the benchmark
    logs in as a user of its own (created once, when run as root)."""
    key, label, cloud_tree = "dropbear", "dbclient -R", True

    @staticmethod
    def available():
        if not shutil.which("dropbear") or not shutil.which("dbclient"):
            return False
        try:
            pwd.getpwnam(DROPBEAR_USER)
            return True
        except KeyError:
            return False

    def start(self, dev_port):
        d = tempfile.mkdtemp(dir=self.ctx.tmp, prefix="dropbear.")
        os.chmod(d, 0o755)
        for name in ("host", "user"):
            subprocess.run(["dropbearkey", "-t", "ed25519", "-f", f"{d}/{name}"], check=True,
                           capture_output=True)
        pub_line = [l for l in subprocess.run(["dropbearkey", "-y", "-f", f"{d}/user"], check=True,
                                              capture_output=True, text=True).stdout.splitlines()
                    if l.startswith("ssh-")][0]
        user = pwd.getpwnam(DROPBEAR_USER)
        ssh_dir = os.path.join(user.pw_dir, ".ssh")
        os.makedirs(ssh_dir, exist_ok=True)
        with open(f"{ssh_dir}/authorized_keys", "w") as f:
            f.write(pub_line + "\n")
        for path in (ssh_dir, f"{ssh_dir}/authorized_keys"):
            os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(ssh_dir, 0o700)
        os.chmod(f"{ssh_dir}/authorized_keys", 0o600)
        port = free_port()
        self.cloud = self.procs.start(["dropbear", "-F", "-E", "-s", "-p", f"127.0.0.1:{port}", "-r", f"{d}/host",
                                       "-P", f"{d}/dropbear.pid"], stderr=open(f"{d}/dropbear.log", "w"))
        wait_until(lambda: port_accepts(port), 10, "dropbear")
        args = ["dbclient", "-N", "-y", "-y", "-i", f"{d}/user", "-p", str(port)]
        self.start_forwarding_client(args, f"{DROPBEAR_USER}@127.0.0.1", dev_port, f"{d}/dbclient.log",
                                     env=dict(os.environ, HOME=d))


class Corlan(Contender):
    def __init__(self, ctx, agent, http, tag):
        super().__init__(ctx)
        self.agent = agent
        self.http = http
        self.key = f"{tag}-{'http' if http else 'tls'}"
        self.label = f"{ctx.labels[tag]} {'--http' if http else 'TLS'}"

    def proxy_env(self, d):
        return {}

    def start(self, dev_port):
        d = tempfile.mkdtemp(dir=self.ctx.tmp, prefix=f"{self.key}.")
        cloud = corlan_local.DevCloud(self.ctx.devcloud, ["--http"] if self.http else [], workdir=d,
                                      popen=self.procs.start)
        self.cloud = cloud.process
        self.cloud_port = cloud.port
        token, env = cloud.mint_token(), self.proxy_env(d)
        t0 = time.monotonic()
        agent = corlan_local.Agent(self.agent, cloud, [("bulk", "tcp", dev_port), ("rt", "tcp", dev_port)],
                                   priority=["rt"], token=token, status_file=f"{d}/status", extra_args=["-l", "error"],
                                   env=env, popen=self.procs.start)
        self.device = agent.process
        agent.wait_connected(30)
        self.connect_s = time.monotonic() - t0
        tunnel = cloud.wait_tunnel(15)
        self.public = {name: cloud.public_address(tunnel, name)[1] for name in ("bulk", "rt")}


class CorlanThroughProxy(Corlan):
    """The agent over TLS with every cloud connection through a local tinyproxy (HTTP CONNECT)."""
    TINYPROXY = "/usr/bin/tinyproxy"

    def __init__(self, ctx, agent):
        super().__init__(ctx, agent, False, "agent")
        self.key = "agent-tls-proxy"
        self.label = "corlan TLS via tinyproxy"
        self.proxy = None

    @staticmethod
    def available():
        return os.access(CorlanThroughProxy.TINYPROXY, os.X_OK)

    def proxy_env(self, d):
        port = free_port()
        with open(f"{d}/tinyproxy.conf", "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nAllow 127.0.0.1\n"
                    f'LogFile "{d}/tinyproxy.log"\nLogLevel Connect\n')
        self.proxy = self.procs.start([self.TINYPROXY, "-d", "-c", f"{d}/tinyproxy.conf"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: port_accepts(port), 10, "tinyproxy listening")
        return {"CORLAN_PROXY": f"http://127.0.0.1:{port}"}

    def stop(self):
        super().stop()
        self.procs.stop(self.proxy, signal.SIGTERM)
        self.proxy = None


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


# ---------------------------------------------------------------- measurements

def peak_rss(pid, load_proc, seconds):
    peak = rss_mib(pid) or 0.0
    deadline = time.monotonic() + seconds + 30
    while load_proc.poll() is None and time.monotonic() < deadline:
        peak = max(peak, rss_mib(pid) or 0.0)
        time.sleep(0.02)
    return peak


def measure(ctx, c, record):
    """One run of every figure for contender c (already started)."""
    cfg = ctx.cfg
    dev = c.device.pid if c.device else None
    record("connect_ms", c.connect_s * 1000 if c.connect_s is not None else None)
    if dev:
        time.sleep(0.5)
        record("rss_idle", rss_mib(dev))
        record("pss_idle", pss_mib(dev))
        for n in cfg.holds:
            h = ctx.load.hold(c.public["bulk"], n)
            time.sleep(0.3)
            record(f"rss_{n}", rss_mib(dev))
            record(f"pss_{n}", pss_mib(dev))
            ctx.load.release(h)
        time.sleep(0.5)
    cpu = lambda p, tree: cpu_seconds(p.pid, tree) if p else None  # noqa: E731
    for direction in ("down", "up"):
        dev0, cloud0 = cpu(c.device, False), cpu(c.cloud, c.cloud_tree)
        moved = 0
        for streams, size in ((1, cfg.single), (8, cfg.multi)):
            dev1, cloud1 = cpu(c.device, False), cpu(c.cloud, c.cloud_tree)
            threads1 = thread_cpu_seconds(c.cloud.pid, c.cloud_tree) if c.cloud else {}
            t1 = time.monotonic()
            record(f"thr_{direction}{streams}", ctx.load.transfer(c.public["bulk"], direction, streams, size))
            moved += streams * size
            if streams == 1:  # share of one core while the single stream ran: 1.0 is a saturated thread
                seconds = time.monotonic() - t1
                if c.device:
                    record(f"share_dev_{direction}1", (cpu(c.device, False) - dev1) / seconds)
                if c.cloud:
                    record(f"share_cloud_{direction}1", (cpu(c.cloud, c.cloud_tree) - cloud1) / seconds)
                    record(f"share_cloud_thread_{direction}1",
                           busiest_share(threads1, thread_cpu_seconds(c.cloud.pid, c.cloud_tree), seconds))
        if c.device:
            record(f"cpu_dev_{direction}", (cpu(c.device, False) - dev0) / (moved / GIB))
        if c.cloud:
            record(f"cpu_cloud_{direction}", (cpu(c.cloud, c.cloud_tree) - cloud0) / (moved / GIB))
    p50, p99 = ctx.load.rtt(c.public["rt"], cfg.rtt_count, cfg.rtt_seconds)
    record("rtt_idle_p50", p50)
    record("rtt_idle_p99", p99)
    bulk = ctx.load.blast(c.public["bulk"], "down", 8, cfg.rtt_seconds + 1.0)
    time.sleep(0.5)
    p50, p99 = ctx.load.rtt(c.public["rt"], cfg.rtt_count, cfg.rtt_seconds)
    bulk.wait(60)
    ctx.procs.stop(bulk)
    record("rtt_load_p50", p50)
    record("rtt_load_p99", p99)


SLOW_SCENARIOS = (("mem_slow_reader", "down"), ("mem_slow_service", "up"))


def measure_slow(ctx, c, key, direction, record):
    """Peak RSS of a freshly started device side while one side of a stream
    takes 1 MiB/s and the other offers more."""
    slow = ctx.load.blast(c.public["bulk"], direction, 1, ctx.cfg.slow_seconds, MIB)
    record(key, peak_rss(c.device.pid, slow, ctx.cfg.slow_seconds))
    ctx.procs.stop(slow)


# ---------------------------------------------------------------- idle connections

IDLE_CONTENDERS = ("agent-tls", "baseline-tls", "ssh-gcm")
IDLE_SECTION = "## One stream alongside idle connections"


# ssh -R opens a channel per connection: thousands take it minutes on a busy
# machine, so it is measured in the first run only and up to this many.
IDLE_SSH_MAX = 3000


def idle_counts_of(ctx, c):
    return [n for n in ctx.cfg.idle_counts if c.key != "ssh-gcm" or n <= IDLE_SSH_MAX]


def measure_idle(ctx, c, record):
    """One stream each way while n idle connections are held open through the
    same path, for every n of the configuration in turn (one process, so RSS
    grows with n); device CPU per GiB of the stream and RSS per n."""
    size = ctx.cfg.idle_stream
    dev = c.device.pid
    for n in idle_counts_of(ctx, c):
        held = ctx.load.hold(c.public["bulk"], n) if n else None
        try:
            time.sleep(0.5)
            record(f"idle_rss_{n}", rss_mib(dev))
            for direction in ("down", "up"):
                cpu0 = cpu_seconds(dev, False)
                record(f"idle_thr_{direction}_{n}", ctx.load.transfer(c.public["bulk"], direction, 1, size))
                record(f"idle_cpu_{direction}_{n}", (cpu_seconds(dev, False) - cpu0) / (size / GIB))
            if c.device.poll() is not None:
                raise RuntimeError(f"the device side ended while holding {n} connections")
        finally:
            if held:
                ctx.load.release(held)


def idle_table(contenders, med, counts):
    """Rows per contender and direction: throughput, its ratio to none idle,
    device CPU/GiB for each count of idle connections; then RSS."""
    cols = [c for c in contenders if c.key in med]
    head = "| Contender | Direction | " + " | ".join(f"{n} idle" for n in counts) + " |"
    lines = [head, "|" + "---|" * (len(counts) + 2)]
    for c in cols:
        m = med[c.key]
        for direction, arrow in (("down", "device → public"), ("up", "public → device")):
            base = m.get(f"idle_thr_{direction}_0")
            cells = []
            for n in counts:
                thr, cpu = m.get(f"idle_thr_{direction}_{n}"), m.get(f"idle_cpu_{direction}_{n}")
                if thr is None:
                    cells.append("–")
                    continue
                share = f"{thr / base:.2f}" if base else "–"
                cells.append(f"{thr:.0f} MiB/s ({share}), {cpu:.2f} s/GiB")
            lines.append(f"| {c.label} | {arrow} | " + " | ".join(cells) + " |")
        rss = [m.get(f"idle_rss_{n}") for n in counts]
        cells = ["–" if r is None else f"{r:.1f} MiB" for r in rss]
        lines.append(f"| {c.label} | RSS | " + " | ".join(cells) + " |")
    per_k = []
    for c in cols:
        # from the first count after 0 to the largest measured: both after streams ran
        have = [n for n in counts[1:] if med[c.key].get(f"idle_rss_{n}") is not None]
        if len(have) >= 2:
            r0, rn = med[c.key][f"idle_rss_{have[0]}"], med[c.key][f"idle_rss_{have[-1]}"]
            per_k.append(f"{c.label}: {(rn - r0) * 1000 / (have[-1] - have[0]):.2f} MiB per 1000 idle connections "
                         f"({have[0]} → {have[-1]})")
    return "\n".join(lines + ["", "RSS growth: " + "; ".join(per_k) + "."] if per_k else lines)


def idle_goal(med, counts):
    """The goal: one stream alongside 3,000 idle connections at >= 90 % of its
    throughput with none, both directions."""
    verdicts = []
    for key in med:
        if not key.startswith(("agent", "baseline")) or 3000 not in counts:
            continue
        for direction in ("down", "up"):
            base, thr = med[key].get(f"idle_thr_{direction}_0"), med[key].get(f"idle_thr_{direction}_3000")
            if base and thr is not None:
                verdicts.append(f"{key} {direction}: {thr / base:.2f} ({'met' if thr >= 0.9 * base else 'missed'})")
    return "Goal: with 3000 idle connections ≥ 0.90 of the throughput with none, both directions — " + \
        (", ".join(verdicts) if verdicts else "not measured")


def write_idle_section(path, text):
    """Replaces the idle section of the results file (or appends it); the
    main table stays as it was."""
    old = read_text(path)
    at = old.find(IDLE_SECTION)
    if at >= 0:
        rest = old.find("\n## ", at + len(IDLE_SECTION))
        old = old[:at] + (old[rest + 1:] if rest >= 0 else "")
    with open(path, "w") as f:
        f.write(old.rstrip("\n") + "\n\n" + text + "\n" if old.strip() else text + "\n")


def write_main_table(path, text):
    """Replaces the head of the results file, the main table and its facts
    (everything before the first "## " section), and keeps the sections that
    the other modes and earlier comparisons wrote after it."""
    old = read_text(path)
    at = 0 if old.startswith("## ") else old.find("\n## ") + 1
    rest = old[at:] if at > 0 or old.startswith("## ") else ""
    with open(path, "w") as f:
        f.write(text.rstrip("\n") + "\n\n" + rest if rest else text.rstrip("\n") + "\n")


def run_idle(ctx, args, contenders, dev_port):
    """The idle-connections mode: its own contenders, runs and section."""
    contenders = [c for c in contenders if c.key in IDLE_CONTENDERS]
    samples = {c.key: {} for c in contenders}
    failures = []
    for run in range(ctx.cfg.runs):
        for c in contenders:
            if c.key == "ssh-gcm" and run > 0:
                continue
            log(f"idle run {run + 1}/{ctx.cfg.runs}: {c.label}")
            t0 = time.monotonic()
            try:
                c.start(dev_port)
                measure_idle(ctx, c, lambda k, v, c=c, t0=t0: record(samples[c.key], k, v, t0, args.verbose))
            except (RuntimeError, subprocess.TimeoutExpired, OSError, KeyError) as e:
                failures.append(f"{c.label}, run {run + 1}: {e}")
                log(f"{c.label}: {e}")
            finally:
                c.stop()
            log(f"  {time.monotonic() - t0:.1f} s")
    med = {k: {f: statistics.median(v) for f, v in figs.items()} for k, figs in samples.items() if figs}
    counts = ctx.cfg.idle_counts
    out = [IDLE_SECTION, ""] + machine_facts(ctx) + [
        f"- One stream of {ctx.cfg.idle_stream // MIB} MiB each way while `corlan-loadgen hold` keeps n connections "
        f"open through the same path (each live end to end: one echo round trip); n = {', '.join(map(str, counts))} "
        f"in turn on one device-side process; median of {ctx.cfg.runs} run(s) (ssh -R: the first run only, up to "
        f"{IDLE_SSH_MAX} idle connections: it opens a channel per connection); RLIMIT_NOFILE "
        f"{resource.getrlimit(resource.RLIMIT_NOFILE)[0]} for every process. Cells: `MiB/s (÷ none idle), "
        "device-side CPU s/GiB`.", "", idle_table(contenders, med, counts), "", idle_goal(med, counts), ""]
    if failures:
        out += ["Failures:", ""] + [f"- {f}" for f in failures] + [""]
    text = "\n".join(out)
    print(text)
    write_idle_section(args.output, text)
    shutil.rmtree(ctx.tmp, ignore_errors=True)
    return 1 if failures else 0


# ---------------------------------------------------------------- table

# key, label, unit, format, better ("hi"/"lo"), ratio to direct
FIGURES = [
    ("thr_down1", "Throughput 1 stream, device → public", "MiB/s", "{:.0f}", "hi", True),
    ("thr_up1", "Throughput 1 stream, public → device", "MiB/s", "{:.0f}", "hi", True),
    ("thr_down8", "Throughput 8 streams, device → public", "MiB/s", "{:.0f}", "hi", True),
    ("thr_up8", "Throughput 8 streams, public → device", "MiB/s", "{:.0f}", "hi", True),
    ("cpu_dev_down", "CPU device side per GiB, device → public", "s/GiB", "{:.2f}", "lo", False),
    ("cpu_dev_up", "CPU device side per GiB, public → device", "s/GiB", "{:.2f}", "lo", False),
    ("cpu_cloud_down", "CPU cloud side per GiB, device → public", "s/GiB", "{:.2f}", "lo", False),
    ("cpu_cloud_up", "CPU cloud side per GiB, public → device", "s/GiB", "{:.2f}", "lo", False),
    ("share_dev_down1", "CPU device side, share of a core, 1 stream device → public", "cores", "{:.2f}", "lo", False),
    ("share_dev_up1", "CPU device side, share of a core, 1 stream public → device", "cores", "{:.2f}", "lo", False),
    ("share_cloud_down1", "CPU cloud side, share of a core, 1 stream device → public", "cores", "{:.2f}", "lo", False),
    ("share_cloud_up1", "CPU cloud side, share of a core, 1 stream public → device", "cores", "{:.2f}", "lo", False),
    ("share_cloud_thread_down1", "CPU cloud side, busiest thread's share of a core, 1 stream device → public", "cores",
     "{:.2f}", "lo", False),
    ("share_cloud_thread_up1", "CPU cloud side, busiest thread's share of a core, 1 stream public → device", "cores",
     "{:.2f}", "lo", False),
    ("rss_idle", "RSS device side, idle", "MiB", "{:.1f}", "lo", False),
    ("pss_idle", "PSS device side, idle", "MiB", "{:.1f}", "lo", False),
    ("rss_1", "RSS device side, 1 connection", "MiB", "{:.1f}", "lo", False),
    ("pss_1", "PSS device side, 1 connection", "MiB", "{:.1f}", "lo", False),
    ("rss_100", "RSS device side, 100 connections", "MiB", "{:.1f}", "lo", False),
    ("pss_100", "PSS device side, 100 connections", "MiB", "{:.1f}", "lo", False),
    ("rss_1000", "RSS device side, 1000 connections", "MiB", "{:.1f}", "lo", False),
    ("pss_1000", "PSS device side, 1000 connections", "MiB", "{:.1f}", "lo", False),
    ("rtt_idle_p50", "RTT 64 B realtime, idle, p50", "µs", "{:.0f}", "lo", True),
    ("rtt_idle_p99", "RTT 64 B realtime, idle, p99", "µs", "{:.0f}", "lo", True),
    ("rtt_load_p50", "RTT 64 B realtime, bulk saturating, p50", "µs", "{:.0f}", "lo", True),
    ("rtt_load_p99", "RTT 64 B realtime, bulk saturating, p99", "µs", "{:.0f}", "lo", True),
    ("connect_ms", "Start to connected", "ms", "{:.0f}", "lo", False),
    ("mem_slow_reader", "RSS peak device side, slow public reader", "MiB", "{:.1f}", "lo", False),
    ("mem_slow_service", "RSS peak device side, slow local service", "MiB", "{:.1f}", "lo", False),
]

# The agent's memory under a slow peer is bounded by its queues, not by the amount offered. Slow
# public reader: the transmit queue pauses local reads at 16 MiB. Slow local service: the tunnel stops
# being read once 7800 DATA messages wait for local sockets; the devcloud sends messages of up to 16 KiB, each
# held in one buffer with its headroom. Each bound is the idle size plus that queue plus 8 MiB of slack
# (library buffers, allocator rounding).
SLOW_SLACK_MIB = 8
SLOW_READER_QUEUE_MIB = 16
SLOW_SERVICE_QUEUE_MIB = 7800 * (16 * 1024 + 64) / MIB


def goals(med, key):
    """The agent's goals for figure key, as text with a verdict per agent build."""
    def get(c, k):
        return med.get(c, {}).get(k)

    def ratio(a, b):
        return a / b if a is not None and b else None

    def slow_bound_ratio(c, queue_mib):
        idle = get(c, "rss_idle")
        return ratio(get(c, key), idle + queue_mib + SLOW_SLACK_MIB) if idle is not None else None

    rules = {
        "thr_down1": ("TLS ≥ 2× ssh gcm", lambda t: t.endswith("tls"), lambda c: ratio(get(c, key), get("ssh-gcm", key)), 2.0, "hi"),
        "thr_up1": ("TLS ≥ 2× ssh gcm", lambda t: t.endswith("tls"), lambda c: ratio(get(c, key), get("ssh-gcm", key)), 2.0, "hi"),
        "cpu_dev_down": ("≤ 0.5× ssh gcm client", lambda t: True, lambda c: ratio(get(c, key), get("ssh-gcm", key)), 0.5, "lo"),
        "cpu_dev_up": ("≤ 0.5× ssh gcm client", lambda t: True, lambda c: ratio(get(c, key), get("ssh-gcm", key)), 0.5, "lo"),
        "rss_idle": ("≤ 0.5× ssh client and ≤ 4 MiB", lambda t: True,
                     lambda c: None if get(c, key) is None else
                     max(ratio(get(c, key), get("ssh-gcm", key)) / 0.5 if get("ssh-gcm", key) else 0, get(c, key) / 4.0), 1.0, "lo"),
        "rtt_load_p50": ("p50 ≤ 2× idle", lambda t: True, lambda c: ratio(get(c, key), get(c, "rtt_idle_p50")), 2.0, "lo"),
        "rtt_load_p99": ("p99 ≤ 4× idle", lambda t: True, lambda c: ratio(get(c, key), get(c, "rtt_idle_p99")), 4.0, "lo"),
        "mem_slow_reader": (f"≤ idle + {SLOW_READER_QUEUE_MIB} MiB queue + {SLOW_SLACK_MIB} MiB", lambda t: True,
                            lambda c: slow_bound_ratio(c, SLOW_READER_QUEUE_MIB), 1.0, "lo"),
        "mem_slow_service": (f"≤ idle + 7800 × 16 KiB messages ({SLOW_SERVICE_QUEUE_MIB:.0f} MiB) + {SLOW_SLACK_MIB} MiB",
                             lambda t: True, lambda c: slow_bound_ratio(c, SLOW_SERVICE_QUEUE_MIB), 1.0, "lo"),
    }
    http_rule = ("--http ≥ 0.8× socat", lambda t: t.endswith("http"), lambda c: ratio(get(c, key), get("socat", key)), 0.8, "hi")
    text = []
    for rule in ([rules[key]] if key in rules else []) + ([http_rule] if key in ("thr_down1", "thr_up1") else []):
        what, applies, value_of, limit, better = rule
        verdicts = []
        for c in med:
            if not (c.startswith("agent") or c.startswith("baseline")) or not applies(c):
                continue
            v = value_of(c)
            if v is None:
                continue
            ok = v >= limit if better == "hi" else v <= limit
            verdicts.append(f"{c}: {'met' if ok else 'missed'}")
        text.append(f"{what} ({', '.join(verdicts)})" if verdicts else what)
    return "; ".join(text)


def table(contenders, med):
    cols = [c for c in contenders if c.key in med]
    head = "| Figure | " + " | ".join(c.label for c in cols) + " | Goal |"
    lines = [head, "|" + "---|" * (len(cols) + 2)]
    for key, label, unit, fmt, _, to_direct in FIGURES:
        cells = []
        for c in cols:
            v = med[c.key].get(key)
            if v is None:
                cells.append("–")
                continue
            ratios = []
            d = med.get("direct", {}).get(key)
            s = med.get("ssh-gcm", {}).get(key)
            ratios.append(f"{v / d:.2f}" if to_direct and d else "–")
            ratios.append(f"{v / s:.2f}" if s else "–")
            cells.append(fmt.format(v) + f" ({ratios[0]} / {ratios[1]})")
        lines.append(f"| {label} ({unit}) | " + " | ".join(cells) + f" | {goals(med, key)} |")
    return "\n".join(lines)


def machine_facts(ctx):
    cpu = next((l.split(":", 1)[1].strip() for l in read_text("/proc/cpuinfo").splitlines()
                if l.startswith("model name")), platform.processor())
    pkgs = []
    for p in ("openssh-server", "openssh-client", "dropbear-bin", "socat", "libwebsockets-dev", "libssl3", "libcjson1"):
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}\\n", p], capture_output=True, text=True)
        pkgs.append(f"{p} {(r.stdout.split() or ['absent'])[0]}")

    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()[:12]
    bins = [f"{ctx.labels['agent']} `{os.path.relpath(ctx.agent, ROOT)}` (sha256 {digest(ctx.agent)})"]
    if ctx.baseline:
        bins.append(f"{ctx.labels['baseline']} `{os.path.relpath(ctx.baseline, ROOT)}` (sha256 {digest(ctx.baseline)})")
    devcloud = getattr(ctx, "devcloud", None)
    if devcloud and os.path.exists(devcloud):
        bins.append(f"devcloud `{os.path.relpath(os.path.abspath(devcloud), ROOT)}` (sha256 {digest(devcloud)})")
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    load = ctx.load_at_start
    return [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}; tree at {commit}",
        f"- Machine: {cpu}, {os.cpu_count()} cores, kernel {platform.release()}, load average at start {' '.join(load)}",
        f"- Packages: {', '.join(pkgs)}",
        f"- Binaries: {'; '.join(bins)}",
    ]


# ---------------------------------------------------------------- slow link

# The uplink of a camera (DSL, LTE): a network namespace whose loopback has
# MTU 1500 (and no segmentation offload, so that every packet is one MTU) and
# an HTB root with one class of RATE feeding a byte FIFO that holds QUEUE of
# traffic; a u32 filter puts only the packets to the cloud side's port (the
# device's uplink) into it, everything else is not shaped.
LINK_CONTENDERS = ("agent-tls", "baseline-tls", "ssh-gcm", "dropbear")


def parse_link(spec):
    """RATE,QUEUE (an uplink shaped to RATE with QUEUE of byte FIFO), or
    "loopback": the namespace's loopback as the system has it, unshaped."""
    if spec.strip().lower() == "loopback":
        return argparse.Namespace(spec="loopback", rate_bits=None, queue_ms=None, queue_bytes=None)
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(k|m|g)bit,(\d+(?:\.\d+)?)ms", spec.strip().lower())
    if not m:
        raise SystemExit(f"bench: --link wants RATE,QUEUE such as 20mbit,50ms (or loopback), not {spec!r}")
    rate = float(m.group(1)) * {"k": 1e3, "m": 1e6, "g": 1e9}[m.group(2)]
    queue_ms = float(m.group(3))
    return argparse.Namespace(spec=spec, rate_bits=rate, queue_ms=queue_ms,
                              queue_bytes=max(1514, int(rate / 8 * queue_ms / 1000)))


def parse_links(specs):
    """The --link options in order: each RATE,QUEUE or loopback; a list of
    rates with one queue (2mbit,5mbit,20mbit,50ms) is several links."""
    links = []
    for spec in specs:
        parts = [p.strip() for p in spec.split(",")]
        if len(parts) > 2 and parts[-1].endswith("ms"):
            links += [parse_link(f"{rate},{parts[-1]}") for rate in parts[:-1]]
        else:
            links.append(parse_link(spec))
    return links


def run_in_link_namespace(links, load_at_start):
    """Builds the namespace, runs this script again inside it (which shapes
    its loopback for each link in turn), and removes the namespace whatever
    happens."""
    if os.geteuid() != 0:
        raise SystemExit("bench: --link needs root (ip netns, tc)")
    ns = f"corlan-bench-{os.getpid()}"
    try:
        subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "dev", "lo", "up"], check=True)
        log(f"namespace {ns}: " + ", ".join(link.spec for link in links))
        argv = [sys.executable, os.path.abspath(__file__)] + sys.argv[1:] + ["--in-link-namespace",
                                                                      "--load-at-start", " ".join(load_at_start)]
        return subprocess.run(["ip", "netns", "exec", ns] + argv).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def configure_link(link):
    """Inside the namespace: its loopback for one link. A shaped link has MTU
    1500 without segmentation offload (one MTU per packet) and an HTB class of
    the rate with a byte FIFO of the queue (filled in by shape_uplink); the
    loopback link is the system's loopback (MTU 65536, offload on)."""
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
    if link.rate_bits is None:
        subprocess.run(["ip", "link", "set", "dev", "lo", "mtu", "65536", "gso_max_segs", "65535", "up"], check=True)
        return
    rate = f"{int(link.rate_bits)}bit"
    for cmd in (["ip", "link", "set", "dev", "lo", "mtu", "1500", "gso_max_segs", "1", "up"],
                ["tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb"],
                ["tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", rate,
                 "ceil", rate, "quantum", "1514"],
                ["tc", "qdisc", "add", "dev", "lo", "parent", "1:10", "handle", "10:", "bfifo", "limit",
                 str(link.queue_bytes)]):
        subprocess.run(cmd, check=True)


def shape_uplink(port, link=None):
    """Inside the namespace: only packets to port go through the slow class
    (nothing is shaped on the loopback link)."""
    if link is not None and link.rate_bits is None:
        return
    subprocess.run(["tc", "filter", "del", "dev", "lo", "parent", "1:", "prio", "1"], stderr=subprocess.DEVNULL)
    if port:
        subprocess.run(["tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                        "match", "ip", "dport", str(port), "0xffff", "flowid", "1:10"], check=True)


FIRST_ECHO_FROM = 1.0      # s into the upload: the first fresh realtime connection
FIRST_ECHO_EVERY = 0.5     # s between fresh connections
FIRST_ECHO_UNTIL = 25.0    # s into the upload: the last one
ECHO_REQUEST = b"E" + bytes(12)  # corlan-loadgen's echo request


def first_echo_seconds(port, timeout=30.0):
    """A fresh connection to the echo service, as a new viewer's first
    request: seconds from connect to the echo of its first 64 bytes."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(ECHO_REQUEST + b"f" * 64)
        got = 0
        while got < 64:
            chunk = s.recv(64 - got)
            if not chunk:
                raise RuntimeError("the echo service closed a fresh connection")
            got += len(chunk)
    return time.monotonic() - t0


class FreshConnections:
    """Fresh realtime connections opened every FIRST_ECHO_EVERY seconds from
    FIRST_ECHO_FROM into an upload on: each one's first echo, each in a thread
    of its own so that a slow one delays none of the next."""

    def __init__(self, port, seconds):
        self.port = port
        self.seconds = seconds
        self.times = []
        self.failures = []
        self.lock = threading.Lock()
        self.threads = []
        self.start = time.monotonic()
        self.scheduler = threading.Thread(target=self.run, daemon=True)
        self.scheduler.start()

    def one(self):
        try:
            t = first_echo_seconds(self.port)
            with self.lock:
                self.times.append(t)
        except (OSError, RuntimeError) as e:
            with self.lock:
                self.failures.append(str(e))

    def run(self):
        at = FIRST_ECHO_FROM
        while at <= min(FIRST_ECHO_UNTIL, self.seconds - 1.0):
            time.sleep(max(0.0, self.start + at - time.monotonic()))
            t = threading.Thread(target=self.one, daemon=True)
            t.start()
            self.threads.append(t)
            at += FIRST_ECHO_EVERY

    def finish(self):
        self.scheduler.join(self.seconds + 60)
        for t in self.threads:
            t.join(60)
        if self.failures:
            raise RuntimeError(f"{len(self.failures)} fresh connection(s) failed: {self.failures[0]}")
        return self.times


def measure_link(ctx, c, link, seconds, record):
    """Realtime round trips idle and under one saturating bulk stream over the
    uplink, the first echo of fresh realtime connections opened from the
    upload's first second on, the stream's goodput as a share of the link rate
    (MiB/s on loopback), device RSS."""
    shape_uplink(c.cloud_port, link)
    time.sleep(0.5)
    p50, p99 = ctx.load.rtt(c.public["rt"], 200, 5.0)
    record("link_rtt_idle_p50", p50 / 1000)
    record("link_rtt_idle_p99", p99 / 1000)
    warm = min(5.0, seconds / 4)
    bulk = ctx.procs.start([ctx.load.binary, "blast", str(c.public["bulk"]), "down", "1", str(seconds)],
                           stdout=subprocess.PIPE, text=True)
    fresh = FreshConnections(c.public["rt"], seconds)
    time.sleep(warm)
    p50, p99 = ctx.load.rtt(c.public["rt"], 100000, seconds - warm - 1.0)
    rss = rss_mib(c.device.pid) if c.device else None
    out, _ = bulk.communicate(timeout=seconds + 120)
    ctx.procs.stop(bulk)
    firsts = fresh.finish()
    moved = float(out.split()[1]) if out.startswith("bytes") else 0.0
    record("link_rtt_load_p50", p50 / 1000)
    record("link_rtt_load_p99", p99 / 1000)
    if firsts:
        record("link_first_echo_p50", statistics.median(firsts) * 1000)
        record("link_first_echo_max", max(firsts) * 1000)
    if link.rate_bits:
        record("link_goodput", moved * 8 / seconds / link.rate_bits * 100)
    else:
        record("link_mibps", moved / seconds / MIB)
    record("link_rss", rss)


class WebServer:
    """nginx serving a 2 KiB page and a large file from a directory of its own:
    the camera's web interface and a recording to download."""
    PAGE = 2048
    DOWNLOAD = 100 * MIB

    def __init__(self, ctx):
        self.ctx = ctx
        self.proc = None
        self.port = None

    def start(self):
        d = tempfile.mkdtemp(dir=self.ctx.tmp, prefix="nginx.")
        os.chmod(d, 0o755)
        with open(f"{d}/page.html", "w") as f:
            f.write("x" * self.PAGE)
        block = os.urandom(MIB)  # not compressible: dbclient compresses what it forwards
        with open(f"{d}/recording.bin", "wb") as f:
            for _ in range(self.DOWNLOAD // MIB):
                f.write(block)
        for name in ("page.html", "recording.bin"):
            os.chmod(f"{d}/{name}", 0o644)
        self.port = free_port()
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(f"daemon off; worker_processes 1; user root; pid {d}/nginx.pid; error_log {d}/error.log;\n"
                    "events { worker_connections 1024; }\n"
                    f"http {{ access_log off; client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;\n"
                    f"  fastcgi_temp_path {d}/fastcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;\n"
                    f"  server {{ listen 127.0.0.1:{self.port}; root {d}; }} }}\n")
        self.proc = self.ctx.procs.start([shutil.which("nginx") or "/usr/sbin/nginx", "-c", f"{d}/nginx.conf",
                                          "-p", d], stderr=subprocess.DEVNULL)
        wait_until(lambda: port_accepts(self.port), 10, "nginx")

    def stop(self):
        self.ctx.procs.stop(self.proc, signal.SIGQUIT)
        self.proc = None


def page_seconds(port, timeout=120.0):
    """One page on a fresh connection, as a browser's first request: seconds
    from connect to the last byte."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /page.html HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    if b" 200 " not in got.split(b"\r\n", 1)[0] or len(got) < WebServer.PAGE:
        raise RuntimeError("the page did not arrive whole")
    return time.monotonic() - t0


class Download:
    """The recording, read as fast as it comes, until cancelled (closed)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.sock.sendall(b"GET /recording.bin HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n")
        self.received = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while True:
                chunk = self.sock.recv(262144)
                if not chunk:
                    return
                self.received += len(chunk)
        except OSError:
            return

    def cancel(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)


def measure_web(ctx, c, record, pages=3):
    """A page from nginx on the device, idle, while a download runs (on the
    realtime forward beside it, and on the same forward), and the first page
    after the download was cancelled."""
    shape_uplink(c.cloud_port)
    median = lambda xs: statistics.median(xs) * 1000  # noqa: E731
    record("web_idle", median([page_seconds(c.public["bulk"]) for _ in range(pages)]))
    download = Download(c.public["bulk"])
    try:
        time.sleep(3.0)
        record("web_rt_beside", median([page_seconds(c.public["rt"]) for _ in range(pages)]))
        record("web_same", median([page_seconds(c.public["bulk"]) for _ in range(pages)]))
    finally:
        download.cancel()
    record("web_after_cancel", page_seconds(c.public["bulk"]) * 1000)


LINK_FIGURES = [
    ("link_rtt_idle_p50", "RTT 64 B realtime, idle, p50", "ms", "{:.1f}"),
    ("link_rtt_idle_p99", "RTT 64 B realtime, idle, p99", "ms", "{:.1f}"),
    ("link_rtt_load_p50", "RTT 64 B realtime, one bulk stream saturating the uplink, p50", "ms", "{:.1f}"),
    ("link_rtt_load_p99", "RTT 64 B realtime, one bulk stream saturating the uplink, p99", "ms", "{:.1f}"),
    ("link_first_echo_p50", "First echo of a fresh realtime connection during the upload, median", "ms",
     "{:.0f}"),
    ("link_first_echo_max", "First echo of a fresh realtime connection during the upload, worst", "ms", "{:.0f}"),
    ("link_goodput", "Bulk goodput, share of the link rate", "%", "{:.0f}"),
    ("link_mibps", "Bulk stream (loopback)", "MiB/s", "{:.0f}"),
    ("link_rss", "RSS device side under bulk", "MiB", "{:.1f}"),
    ("web_idle", "2 KiB page from nginx, no download", "ms", "{:.0f}"),
    ("web_rt_beside", "2 KiB page on the realtime forward while a download runs on the bulk one", "ms", "{:.0f}"),
    ("web_same", "2 KiB page on the same forward as a running download", "ms", "{:.0f}"),
    ("web_after_cancel", "First 2 KiB page right after the download was cancelled", "ms", "{:.0f}"),
]


def link_table(contenders, med):
    cols = [c for c in contenders if c.key in med]
    lines = ["| Figure | " + " | ".join(c.label for c in cols) + " |", "|" + "---|" * (len(cols) + 1)]
    for key, label, unit, fmt in LINK_FIGURES:
        cells = [fmt.format(med[c.key][key]) if med[c.key].get(key) is not None else "–" for c in cols]
        lines.append(f"| {label} ({unit}) | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def replace_section(path, marker, text):
    """Puts text between <!-- marker --> and <!-- end marker --> in the file,
    replacing what was there, or appends it."""
    begin, end = f"<!-- {marker} -->", f"<!-- end {marker} -->"
    old = read_text(path)
    block = f"{begin}\n{text}\n{end}"
    if begin in old and end in old:
        new = old[:old.index(begin)] + block + old[old.index(end) + len(end):]
    else:
        new = old.rstrip("\n") + ("\n\n" if old else "") + block + "\n"
    with open(path, "w") as f:
        f.write(new)


def link_section(ctx, args, link, contenders, med, failures):
    if link.rate_bits is None:
        how = ("Network namespace, its loopback as the system has it (MTU 65536, segmentation offload on), "
               "nothing shaped")
    else:
        how = (f"Network namespace, loopback MTU 1500 without segmentation offload; HTB class of "
               f"{link.spec.split(',')[0]} with a byte FIFO of {link.queue_bytes} bytes ({link.queue_ms:g} ms) for the "
               "packets to the cloud side's port only")
    out = [f"### {'Loopback' if link.rate_bits is None else 'Slow uplink ' + link.spec}"
           f"{' (quick)' if args.quick else ''}", ""] + machine_facts(ctx) + [
        f"- {how}; one bulk stream device → public for {args.link_seconds:g} s, round trips on the realtime "
        f"forward from {min(5.0, args.link_seconds / 4):g} s on, and a fresh realtime connection every "
        f"{FIRST_ECHO_EVERY:g} s from {FIRST_ECHO_FROM:g} s to {min(FIRST_ECHO_UNTIL, args.link_seconds - 1):g} s "
        f"(its first echo of 64 bytes from connect); median of {ctx.cfg.runs} run(s)",
        "", link_table(contenders, med), ""]
    if failures:
        out += ["Failures:", ""] + [f"- {f}" for f in failures] + [""]
    return "\n".join(out)


def link_summary(links, contenders, meds):
    """One row per link: realtime under bulk p50 / p99, the worst first echo
    of a fresh realtime connection, and the bulk stream's goodput."""
    cols = [c for c in contenders if any(c.key in med for med in meds)]
    lines = ["| link | " + " | ".join(c.label for c in cols) + " |", "|" + "---|" * (len(cols) + 1)]
    for link, med in zip(links, meds):
        cells = []
        for c in cols:
            m = med.get(c.key)
            if not m or m.get("link_rtt_load_p50") is None:
                cells.append("–")
                continue
            cell = f"{m['link_rtt_load_p50']:.1f} / {m['link_rtt_load_p99']:.1f}"
            if m.get("link_first_echo_max") is not None:
                cell += f"; first {m['link_first_echo_max']:.0f}"
            if m.get("link_goodput") is not None:
                cell += f"; {m['link_goodput']:.0f} %"
            elif m.get("link_mibps") is not None:
                cell += f"; {m['link_mibps']:.0f} MiB/s"
            cells.append(cell)
        lines.append(f"| {link.spec} | " + " | ".join(cells) + " |")
    return "\n".join(["Realtime 64 B round trip under one bulk upload, p50 / p99 ms; first: worst first echo of a "
                      "fresh realtime connection during the upload, ms; the upload's goodput (share of the link, or "
                      "MiB/s on loopback).", ""] + lines)


def link_main(ctx, args, links, contenders):
    if not args.only:  # --only may name other contenders, corlan --http for one
        contenders = [c for c in contenders if c.key in LINK_CONTENDERS]
    server = ctx.procs.start([args.loadgen, "serve"], stdout=subprocess.PIPE, text=True)
    web = WebServer(ctx) if args.web and shutil.which("nginx") else None
    if args.web and not web:
        log("the web page figures are left out: nginx is missing")
    all_failures, meds = [], []
    try:
        dev_port = int(server.stdout.readline().split()[1])
        if web:
            web.start()
        for link in links:
            configure_link(link)
            samples = {c.key: {} for c in contenders}
            failures = []
            for run in range(ctx.cfg.runs):
                for c in contenders:
                    log(f"link {link.spec}, run {run + 1}/{ctx.cfg.runs}: {c.label}")
                    t0 = time.monotonic()
                    rec = lambda k, v, c=c, t0=t0: record(samples[c.key], k, v, t0, args.verbose)  # noqa: E731
                    phases = [(dev_port, lambda c=c: measure_link(ctx, c, link, args.link_seconds, rec))]
                    if web and link.rate_bits:
                        phases.append((web.port, lambda c=c: measure_web(ctx, c, rec)))
                    for port, phase in phases:
                        try:
                            c.start(port)
                            phase()
                        except (RuntimeError, subprocess.TimeoutExpired, OSError, ValueError) as e:
                            failures.append(f"{c.label}, run {run + 1}: {e}")
                            log(f"{c.label}: {e}")
                        finally:
                            c.stop()
                            shape_uplink(None, link)
            med = {k: {f: statistics.median(v) for f, v in figs.items()} for k, figs in samples.items() if figs}
            meds.append(med)
            text = link_section(ctx, args, link, contenders, med, failures)
            print(text)
            replace_section(args.output, f"link {link.spec}", text)
            all_failures += failures
    finally:
        ctx.procs.stop_all()
    if len(meds) == len(links) and len(links) > 1:
        text = link_summary(links, contenders, meds)
        print(text)
        replace_section(args.output, "link summary " + " ".join(link.spec for link in links), text)
    shutil.rmtree(ctx.tmp, ignore_errors=True)
    return 1 if all_failures else 0


# ---------------------------------------------------------------- main

def record(figures, key, value, t0, verbose):
    if value is not None:
        figures.setdefault(key, []).append(value)
    if verbose:
        log(f"  {time.monotonic() - t0:6.2f} s  {key} = {value}")


# Every contender's key, for --only.
CONTENDER_KEYS = ("direct", "socat", "ssh", "ssh-gcm", "dropbear", "agent-tls", "agent-http", "agent-tls-proxy",
                  "baseline-tls", "baseline-http")


class Config:
    def __init__(self, quick, runs):
        self.runs = runs or (1 if quick else 3)
        self.single = (64 if quick else 1024) * MIB
        self.multi = (8 if quick else 128) * MIB
        self.holds = [1, 100] if quick else [1, 100, 1000]
        self.rtt_count = 300 if quick else 5000
        self.rtt_seconds = 1.0 if quick else 4.0
        self.slow_seconds = 1.5 if quick else 4.0
        self.idle_counts = [0, 100, 300] if quick else [0, 1000, 3000, 10000]
        self.idle_stream = (64 if quick else 256) * MIB


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/src/corlan-client"))
    ap.add_argument("--baseline-agent", help="a second corlan-client to measure side by side")
    ap.add_argument("--agent-label", default="corlan", help="the agent's name in the table's head")
    ap.add_argument("--baseline-label", default="baseline", help="the baseline agent's name in the table's head")
    ap.add_argument("--devcloud", default=os.path.join(ROOT, "build/tools/devcloud/corlan-devcloud"))
    ap.add_argument("--loadgen", default=os.path.join(ROOT, "build/bench/corlan-loadgen"))
    ap.add_argument("--quick", action="store_true", help="small sizes, one run (smoke test)")
    ap.add_argument("--runs", type=int, help="runs per contender (default 3, --quick 1)")
    ap.add_argument("--only", help="comma-separated contender keys")
    ap.add_argument("--verbose", action="store_true", help="log every sample as it is taken")
    ap.add_argument("--output", default=os.path.join(ROOT, "bench/results.md"))
    ap.add_argument("--link", action="append",
                    help="slow-link mode: uplink RATE,QUEUE (e.g. 20mbit,50ms; 2mbit,5mbit,50ms for several rates) "
                         "or loopback, in a network namespace; may be given several times")
    ap.add_argument("--link-seconds", type=float, default=26.0, help="slow-link mode: length of the bulk stream")
    ap.add_argument("--web", action="store_true", help="slow-link mode: also pages from nginx beside a download")
    ap.add_argument("--in-link-namespace", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--load-at-start", help="the load average to report as at the start (bench/run.sh reads it "
                                            "before it installs and builds)")
    ap.add_argument("--check", action="store_true", help="only check the options (exit status 2 when refused)")
    ap.add_argument("--idle", action="store_true",
                    help="only one stream alongside idle connections (agent TLS, baseline TLS, ssh -R aes128-gcm)")
    args = ap.parse_args()
    # Read before anything of the benchmark runs (in the link namespace: as the outer run read it).
    load_at_start = (args.load_at_start or read_text("/proc/loadavg")).split()[:3]
    only = args.only.split(",") if args.only else None
    unknown = [k for k in only or [] if k not in CONTENDER_KEYS]
    if unknown:
        print(f"bench: unknown --only key(s): {', '.join(unknown)} (known: {', '.join(CONTENDER_KEYS)})",
              file=sys.stderr)
        return 2
    if args.check:
        return 0
    if args.link and not args.in_link_namespace:
        return run_in_link_namespace(parse_links(args.link), load_at_start)

    # Every process started inherits the limit: 10,000 idle connections take
    # a descriptor each in the load tool, the service, the cloud side and the
    # device side, two in a relay.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    ctx = argparse.Namespace(procs=Processes(), cfg=Config(args.quick, args.runs), devcloud=args.devcloud,
                             agent=os.path.abspath(args.agent),
                             baseline=os.path.abspath(args.baseline_agent) if args.baseline_agent else None,
                             labels={"agent": args.agent_label, "baseline": args.baseline_label},
                             tmp=tempfile.mkdtemp(prefix="corlan-bench."), load_at_start=load_at_start)
    ctx.load = Load(args.loadgen, ctx.procs)
    contenders = [Direct(ctx), Socat(ctx), OpenSsh(ctx, None), OpenSsh(ctx, "aes128-gcm@openssh.com")]
    if Dropbear.available():
        contenders.append(Dropbear(ctx))
    else:
        log(f"dbclient -R left out: dropbear or the user {DROPBEAR_USER} is missing")
    contenders += [Corlan(ctx, ctx.agent, False, "agent"), Corlan(ctx, ctx.agent, True, "agent")]
    if CorlanThroughProxy.available():
        contenders.append(CorlanThroughProxy(ctx, ctx.agent))
    else:
        log("corlan through tinyproxy left out: tinyproxy is missing (scripts/bootstrap.sh installs tinyproxy-bin)")
    if ctx.baseline:
        contenders += [Corlan(ctx, ctx.baseline, False, "baseline"), Corlan(ctx, ctx.baseline, True, "baseline")]
    if only:
        missing = [k for k in only if k not in {c.key for c in contenders}]
        if missing:
            log(f"left out, not available on this machine or without a baseline agent: {', '.join(missing)}")
        contenders = [c for c in contenders if c.key in only]

    if args.link:
        return link_main(ctx, args, parse_links(args.link), contenders)

    samples = {c.key: {} for c in contenders}
    server = ctx.procs.start([args.loadgen, "serve"], stdout=subprocess.PIPE, text=True)
    failures = []
    try:
        dev_port = int(server.stdout.readline().split()[1])
        if args.idle:
            return run_idle(ctx, args, contenders, dev_port)
        for run in range(ctx.cfg.runs):
            for c in contenders:  # interleaved, so drift in the machine's load spreads over all
                log(f"run {run + 1}/{ctx.cfg.runs}: {c.label}")
                t0 = time.monotonic()
                rec = lambda k, v, c=c, t0=t0: record(samples[c.key], k, v, t0, args.verbose)  # noqa: E731
                phases = [lambda c=c: measure(ctx, c, rec)]
                if c.device_side:  # each memory scenario on a fresh process: RSS does not shrink back
                    phases += [lambda c=c, k=k, d=d: measure_slow(ctx, c, k, d, rec) for k, d in SLOW_SCENARIOS]
                for phase in phases:
                    try:
                        c.start(dev_port)
                        phase()
                    except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
                        failures.append(f"{c.label}, run {run + 1}: {e}")
                        log(f"{c.label}: {e}")
                    finally:
                        c.stop()
                log(f"  {time.monotonic() - t0:.1f} s")
    finally:
        ctx.procs.stop_all()
    med = {k: {f: statistics.median(v) for f, v in figs.items()} for k, figs in samples.items() if figs}
    cfg = ctx.cfg
    out = [f"# Benchmark results{' (quick)' if args.quick else ''}", ""] + machine_facts(ctx) + [
        f"- Per run: 1 stream × {cfg.single // MIB} MiB and 8 streams × {cfg.multi // MIB} MiB each way; "
        f"median of {cfg.runs} run(s); cells are `value (÷ direct / ÷ ssh -R aes128-gcm)`",
        "", table(contenders, med), ""]
    if failures:
        out += ["Failures:", ""] + [f"- {f}" for f in failures] + [""]
    text = "\n".join(out)
    print(text)
    write_main_table(args.output, text)
    shutil.rmtree(ctx.tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
