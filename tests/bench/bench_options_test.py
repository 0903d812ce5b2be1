#!/usr/bin/env python3
"""Tests of the benchmark's own checks that need no contender: an unknown
--only key is refused before anything runs, the load average reported is the
one taken at the start, the proportional set size is read per process, and
the main table rewrites only the head of the results file."""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH_DIR = os.path.join(HERE, "..", "..", "bench")
BENCH = os.path.join(BENCH_DIR, "bench.py")
sys.path.insert(0, BENCH_DIR)
import bench  # noqa: E402


def run_bench(*args):
    return subprocess.run([sys.executable, BENCH] + list(args), capture_output=True, text=True, timeout=60)


class OnlyKeys(unittest.TestCase):
    def test_unknown_keys_are_refused_with_status_2(self):
        cases = [("bogus", ["bogus"]), ("ssh-gcm,agent-tsl", ["agent-tsl"]), ("x,agent-tls,y", ["x", "y"])]
        for only, unknown in cases:
            with self.subTest(only=only):
                r = run_bench("--check", "--only", only)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("unknown --only key(s): " + ", ".join(unknown), r.stderr)
                self.assertIn("agent-tls", r.stderr.split("known:")[1], "the known keys are listed")

    def test_known_keys_pass(self):
        r = run_bench("--check", "--only", ",".join(bench.CONTENDER_KEYS))
        self.assertEqual(r.returncode, 0, r.stderr)


class Facts(unittest.TestCase):
    def test_load_average_is_the_one_taken_at_the_start(self):
        ctx = argparse.Namespace(labels={"agent": "corlan"}, agent=sys.executable, baseline=None,
                                 load_at_start=["9.91", "8.82", "7.73"])
        facts = "\n".join(bench.machine_facts(ctx))
        self.assertIn("load average at start 9.91 8.82 7.73", facts)

    def test_pss_is_read_and_at_most_rss(self):
        pss, rss = bench.pss_mib(os.getpid()), bench.rss_mib(os.getpid())
        self.assertIsNotNone(pss)
        self.assertGreater(pss, 0)
        self.assertLessEqual(pss, rss + 0.01)
        self.assertIsNone(bench.pss_mib(2 ** 22 + 1), "no such process")


class ResultsFile(unittest.TestCase):
    def test_the_main_table_replaces_the_head_and_keeps_every_section(self):
        cases = [
            ("", "# new\n\n| t |\n"),
            ("# old\n\n| x |\n", "# new\n\n| t |\n"),
            ("# old\n\n| x |\n\n## Slow uplink\n\n<!-- link 5mbit,50ms -->\nrows\n\n## One stream\n\nmore\n",
             "# new\n\n| t |\n\n## Slow uplink\n\n<!-- link 5mbit,50ms -->\nrows\n\n## One stream\n\nmore\n"),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "results.md")
            for old, want in cases:
                with self.subTest(old=old[:12]):
                    with open(path, "w") as f:
                        f.write(old)
                    bench.write_main_table(path, "# new\n\n| t |")
                    with open(path) as f:
                        self.assertEqual(f.read(), want)


if __name__ == "__main__":
    unittest.main()
