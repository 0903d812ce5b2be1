#!/usr/bin/env python3
"""What the build and test scripts show: scripts/lib/test-output.sh keeps a
failed test's lines and ctest's summary and drops passed tests and the dot
padding; scripts/lib/build-output.sh prints the libwebsockets line of a
configure, and in quiet mode hides a build that works but shows all of one
that fails, with its exit status. cmake is a stand-in function here."""
import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CTEST_RUN = """Test project /tmp/b
    Start   1: Suite.One
    Start   2: Cases/Suite.Two/Named  # GetParam() = Named
  1/3 Test   #1: Suite.One ........................................   Passed    0.01 sec
  2/3 Test   #2: Cases/Suite.Two/Named  # GetParam() = Named .........***Failed    0.02 sec
[ RUN      ] Cases/Suite.Two/Named
x.cpp:5: Failure ... expected
[  FAILED  ] Cases/Suite.Two/Named
  3/3 Test   #3: Suite.Three ......................................   Passed    0.00 sec

67% tests passed, 1 tests failed out of 3

The following tests FAILED:
\t  2 - Cases/Suite.Two/Named  # GetParam() = Named (Failed)
"""


def bash(script, stdin=""):
    return subprocess.run(["bash", "-c", script], cwd=ROOT, input=stdin, capture_output=True, text=True, timeout=60)


class CondensedTestOutput(unittest.TestCase):
    def test_failures_and_summary_stay_passed_tests_and_padding_go(self):
        out = bash(". scripts/lib/test-output.sh; condense_ctest", CTEST_RUN).stdout
        lines = out.splitlines()
        self.assertIn("  2/3 Test   #2: Cases/Suite.Two/Named  # GetParam() = Named ***Failed    0.02 sec", lines)
        for kept in ("x.cpp:5: Failure ... expected", "[  FAILED  ] Cases/Suite.Two/Named",
                     "67% tests passed, 1 tests failed out of 3", "The following tests FAILED:",
                     "\t  2 - Cases/Suite.Two/Named  # GetParam() = Named (Failed)"):
            self.assertIn(kept, lines)
        self.assertNotIn("Suite.One", out)
        self.assertNotIn("Start", out)
        self.assertNotIn("....", out.replace("Failure ... expected", ""))


class BuildOutput(unittest.TestCase):
    FAKE = ('cmake() { if [ "$1" = -S ]; then echo "-- Found X"; echo "-- libwebsockets for the agent: 9.9 from here";'
            ' echo "-- Generating done"; else echo "[ 50%] Building a.o"; echo "a.cpp:1: error: no"; return $FAIL; fi; }; ')

    def run_build(self, fail, quiet):
        return bash(f"FAIL={fail} build_quiet={quiet}; . scripts/lib/build-output.sh; {self.FAKE}"
                    "configure_tree . d -DX=1 && build_tree d -j3")

    def test_configure_shows_only_the_library_line(self):
        r = self.run_build(0, 1)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "libwebsockets for the agent: 9.9 from here\n")
        self.assertEqual(r.stderr, "")

    def test_failed_quiet_build_shows_everything_and_its_status(self):
        r = self.run_build(3, 1)
        self.assertEqual(r.returncode, 3)
        self.assertIn("a.cpp:1: error: no", r.stderr)
        self.assertNotIn("build-exit-status", r.stdout + r.stderr)

    def test_build_without_quiet_shows_the_compiler(self):
        r = self.run_build(0, 0)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[ 50%] Building a.o", r.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
