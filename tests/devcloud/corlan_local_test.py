#!/usr/bin/env python3
"""Tests of scripts/lib/corlan_local.py, the module the scripts and the
benchmark start the local cloud with: a real devcloud and agent (paths in
CORLAN_DEVCLOUD_BIN and CORLAN_CLIENT_BIN), the ready file read whole, the
shell assignments of its command line, the echo server, and an agent that
reaches the devcloud whatever agent settings our own environment holds."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(HERE, "..", "..", "scripts", "lib")
sys.path.insert(0, LIB)
import corlan_local  # noqa: E402

DEVCLOUD = os.environ.get("CORLAN_DEVCLOUD_BIN", "build/tools/devcloud/corlan-devcloud")
AGENT = os.environ.get("CORLAN_CLIENT_BIN", "build/src/corlan-client")


def accepts(address, port):
    try:
        with socket.create_connection((address, port), timeout=5):
            return True
    except OSError:
        return False


def echo_through(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            data = s.recv(65536)
            if not data:
                break
            got += data
    return got


class DevCloudTest(unittest.TestCase):
    def test_ready_file_gives_open_listeners_and_is_removed_on_stop(self):
        for http in (False, True):
            with self.subTest(http=http), tempfile.TemporaryDirectory() as d:
                cloud = corlan_local.DevCloud(DEVCLOUD, ["--http"] if http else [], workdir=d)
                try:
                    info = cloud.info
                    self.assertEqual(cloud.http, http)
                    self.assertTrue(accepts(info["listen"], info["port"]))
                    self.assertEqual(cloud.control("GET", "/health"), {"ok": True})
                    if http:
                        self.assertIsNone(cloud.ca_file)
                        self.assertEqual(cloud.agent_args(), ["--port", str(info["port"]), "--http"])
                    else:
                        self.assertTrue(os.path.isfile(cloud.ca_file))
                        self.assertEqual(cloud.agent_args(), ["--port", str(info["port"]), "--ca-file", cloud.ca_file])
                    with open(cloud.out_path) as f:
                        self.assertEqual(f.read().split(" ")[:2], ["corlan-devcloud", "ready:"])
                finally:
                    self.assertEqual(cloud.stop(), 0)
                self.assertFalse(os.path.exists(cloud.ready_file))

    def test_a_devcloud_that_exits_fails_at_once_with_its_log(self):
        t0 = time.monotonic()
        with self.assertRaisesRegex(RuntimeError, "exited before writing(.|\n)*unknown option: --bogus"):
            corlan_local.DevCloud(DEVCLOUD, ["--bogus"], timeout=60)
        self.assertLess(time.monotonic() - t0, 30, "did not wait for the timeout")

    def test_ready_vars_prints_shell_assignments(self):
        with tempfile.TemporaryDirectory() as d:
            cloud = corlan_local.DevCloud(DEVCLOUD, ["--host", "it's.local"], workdir=d)
            try:
                out = subprocess.run([sys.executable, os.path.join(LIB, "corlan_local.py"), "ready-vars",
                                      cloud.ready_file, "--pid", str(cloud.process.pid)],
                                     capture_output=True, text=True, check=True).stdout
                shell = subprocess.run(["bash", "-c", out + 'printf "%s|" "$service_port" "$control_port" '
                                        '"$ca_file" "$host" "$service_url" "$control_url" "$public_listen"'],
                                       capture_output=True, text=True, check=True).stdout
                info = cloud.info
                self.assertEqual(shell.split("|")[:-1], [
                    str(info["port"]), str(info["control_port"]), info["ca_file"], "it's.local",
                    f"https://it's.local:{info['port']}", info["control_url"], "127.0.0.1"])
            finally:
                cloud.stop()
        dead = subprocess.run([sys.executable, os.path.join(LIB, "corlan_local.py"), "ready-vars",
                               os.path.join(d, "none.json"), "--timeout", "60", "--pid", str(cloud.process.pid)],
                              capture_output=True, text=True)
        self.assertEqual(dead.returncode, 1)
        self.assertEqual(dead.stdout, "")
        self.assertIn("exited before writing", dead.stderr)


class EchoAndAgentTest(unittest.TestCase):
    def test_echo_server_echoes_and_records_each_connection(self):
        echo = corlan_local.EchoServer(record=True)
        try:
            payloads = [os.urandom(300000), b"x"]
            for p in payloads:
                self.assertEqual(echo_through(echo.port, p), p)
            corlan_local.wait_until(lambda: all(echo.has_stream(p) for p in payloads), 10, "both streams")
            self.assertFalse(echo.has_stream(payloads[0] + payloads[1]))
        finally:
            echo.close()

    def test_agent_reaches_the_devcloud_despite_our_environment(self):
        # Agent settings of the caller's environment must not reach the agent.
        saved = dict(os.environ)
        os.environ.update({"PROXY_API_PATH": "/nowhere", "QOR_SERVER_PORT": "1", "CORLAN_PROXY": "http://127.0.0.1:1",
                           "AUTH_TOKEN": "bm90IGEgdG9rZW4="})
        echo = corlan_local.EchoServer()
        with tempfile.TemporaryDirectory() as d:
            cloud = corlan_local.DevCloud(DEVCLOUD, ["--device", "LOCAL-1:secret"], workdir=d)
            agent = None
            try:
                for mode in ({"token": cloud.mint_token()}, {"serial": "LOCAL-1", "password": "secret"}):
                    with self.subTest(mode=sorted(mode)):
                        agent = corlan_local.Agent(AGENT, cloud, [("web", "tcp", echo.port)], priority=["web"],
                                                   status_file=os.path.join(d, "status"), **mode)
                        for secret in ("secret", mode.get("token") or "secret"):
                            self.assertNotIn(secret, agent.argv)
                        agent.wait_connected(30)
                        tunnel = cloud.wait_tunnel(30)
                        address, port = cloud.public_address(tunnel, "web")
                        self.assertEqual(address, "127.0.0.1")
                        self.assertEqual(echo_through(port, b"through the tunnel"), b"through the tunnel")
                        self.assertEqual(agent.stop(), 0)
                        agent = None
            finally:
                os.environ.clear()
                os.environ.update(saved)
                if agent:
                    agent.stop()
                self.assertEqual(cloud.stop(), 0)
                echo.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
