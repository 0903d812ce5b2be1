#!/usr/bin/env python3
"""Runs the ExecStart of a systemd service unit the way systemd would, for
tests on machines without a running systemd: a clean environment plus the
unit's Environment= and EnvironmentFile= settings, $VAR and ${VAR} expanded
in the command line, NOTIFY_SOCKET pointing at a datagram socket of its own,
RuntimeDirectory= created before the start and removed after the stop, and
KillSignal= sent when this helper gets SIGTERM or SIGINT.

usage: run-unit.py --root DIR --unit FILE --notify-log FILE [--agent-log FILE]

Absolute paths in the unit (the binary, the environment file) are taken
under --root. Every datagram received is appended to the notify log, its
newlines written as '|'; when the service ends, "EXIT <status>" is appended
(128+signal when killed) and the helper exits with that status.
"""
import argparse
import os
import re
import select
import shlex
import signal
import socket
import subprocess
import sys


def read_unit(path):
    """The [Service] section's settings: name -> list of values."""
    settings, section = {}, None
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                name, value = line.split("=", 1)
                settings.setdefault(name.strip(), []).append(value.strip())
    return settings


def read_environment_file(path):
    """KEY=VALUE lines; '#' and ';' comments; surrounding quotes removed."""
    variables = {}
    with open(path) as env:
        for line in env:
            line = line.strip()
            if not line or line[0] in "#;" or "=" not in line:
                continue
            name, value = line.split("=", 1)
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            variables[name.strip()] = value
    return variables


def expand_command(command, variables):
    """systemd's rules: ${VAR} is one word, a word that is exactly $VAR is
    split at white space, an unset variable is empty."""
    words = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            words.extend(variables.get(whole.group(1), "").split())
            continue
        words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: variables.get(m.group(1), ""), word))
    return words


def under_root(root, path):
    return os.path.join(root, path.lstrip("/"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--unit", required=True)
    parser.add_argument("--notify-log", required=True)
    parser.add_argument("--agent-log", default=os.devnull)
    args = parser.parse_args()

    unit = read_unit(args.unit)
    variables = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    for assignment in unit.get("Environment", []):
        for item in shlex.split(assignment):
            name, value = item.split("=", 1)
            variables[name] = value
    for path in unit.get("EnvironmentFile", []):
        optional = path.startswith("-")
        path = under_root(args.root, path.lstrip("-"))
        if optional and not os.path.exists(path):
            continue
        variables.update(read_environment_file(path))

    (exec_start,) = unit["ExecStart"]
    argv = expand_command(exec_start, variables)
    argv[0] = under_root(args.root, argv[0])

    runtime_dirs = [under_root(args.root, "/run/" + name) for value in unit.get("RuntimeDirectory", [])
                    for name in value.split()]
    for directory in runtime_dirs:
        os.makedirs(directory, exist_ok=True)

    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify_name = "@corlan-run-unit-%d" % os.getpid()
    manager.bind("\0" + notify_name[1:])
    variables["NOTIFY_SOCKET"] = notify_name

    kill_signal = getattr(signal, unit.get("KillSignal", ["SIGTERM"])[0])
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))

    with open(args.agent_log, "ab") as agent_log, open(args.notify_log, "a") as notify_log:
        child = subprocess.Popen(argv, env=variables, stdout=agent_log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        signalled = False
        while child.poll() is None:
            if stop and not signalled:
                child.send_signal(kill_signal)
                signalled = True
            try:
                readable, _, _ = select.select([manager], [], [], 0.1)
            except InterruptedError:
                continue
            if readable:
                notify_log.write(manager.recv(4096).decode(errors="replace").replace("\n", "|") + "\n")
                notify_log.flush()
        while select.select([manager], [], [], 0)[0]:
            notify_log.write(manager.recv(4096).decode(errors="replace").replace("\n", "|") + "\n")
        status = child.returncode if child.returncode >= 0 else 128 - child.returncode
        notify_log.write("EXIT %d\n" % status)

    for directory in runtime_dirs:
        subprocess.run(["rm", "-rf", directory], check=False)
    return status


if __name__ == "__main__":
    sys.exit(main())
