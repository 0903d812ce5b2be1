#!/usr/bin/env python3
"""The format check with the project's own .clang-format files, in a temporary
tree: a file in each style passes in its own folder and fails in the other's,
a misformatted file is listed and --fix rewrites it into the style; the folders
of the two-space style all share one configuration."""
import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(PROJECT, "scripts", "check-format.sh")
TWO_SPACE_FOLDERS = ["tools", "bench", "tests/devcloud", "tests/e2e", "tests/support"]

AGENT_STYLE = """\
/* A sample in the agent's style. */
#include "sample.h"

#include <sys/socket.h>

#include <cstring>

#include "base/records.h"

namespace {

struct holder {
    char *name;
};

class counter {
  public:
    int value() const { return value_; }

  private:
    int value_ = 0;
};

int count_of(const char *text, char c)
{
    int n = 0;
    for (; *text; ++text)
        if (*text == c)
            ++n;
    return n;
}

} // namespace
"""

# The agent's sample as someone might type it: two-space indents, the brace
# on the signature's line, "char* text", one include block out of order.
AGENT_STYLE_TYPED = """\
/* A sample in the agent's style. */
#include "sample.h"
#include "base/records.h"
#include <cstring>
#include <sys/socket.h>

namespace {

struct holder {
  char* name;
};

class counter {
public:
  int value() const { return value_; }

private:
  int value_ = 0;
};

int count_of(const char* text, char c) {
  int n = 0;
  for (; *text; ++text) if (*text == c) ++n;
  return n;
}

} // namespace
"""

TWO_SPACE_STYLE = """\
// A sample in the two-space style.
#include "sample.h"

#include <cstring>

namespace {

int count_of(const char* text, char c) {
  int n = 0;
  for (; *text; ++text)
    if (*text == c) ++n;
  return n;
}

}  // namespace
"""


class FormatCheckTest(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.root = temp.name
        shutil.copy(os.path.join(PROJECT, ".clang-format"), os.path.join(self.root, ".clang-format"))
        os.makedirs(os.path.join(self.root, "two"))
        shutil.copy(os.path.join(PROJECT, "tools", ".clang-format"), os.path.join(self.root, "two", ".clang-format"))

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, relative):
        with open(os.path.join(self.root, relative)) as f:
            return f.read()

    def check(self, *arguments):
        result = subprocess.run([SCRIPT, *arguments], cwd=self.root, capture_output=True, text=True, timeout=120)
        return result.returncode, result.stdout + result.stderr

    def test_each_style_passes_in_its_own_folder_only(self):
        cases = [
            ("one/sample.cpp", AGENT_STYLE, 0),
            ("two/sample.cpp", TWO_SPACE_STYLE, 0),
            ("two/below/sample.cpp", AGENT_STYLE, 1),
            ("one/below/sample.cpp", TWO_SPACE_STYLE, 1),
        ]
        for relative, text, expected in cases:
            with self.subTest(file=relative):
                self.write(relative, text)
                rc, out = self.check(relative)
                self.assertEqual(rc, expected, out)

    def test_misformatted_files_are_listed_and_fixed(self):
        self.write("one/sample.cpp", AGENT_STYLE)
        self.write("typed/sample.cpp", AGENT_STYLE_TYPED)
        self.write("two/sample.cpp", TWO_SPACE_STYLE)
        files = ["one/sample.cpp", "typed/sample.cpp", "two/sample.cpp"]

        rc, out = self.check(*files)
        self.assertEqual(rc, 1, out)
        self.assertIn("check-format: 1 files differ", out)
        self.assertIn("\n  typed/sample.cpp\n", out)
        self.assertNotIn("one/", out)
        self.assertNotIn("two/", out)

        rc, out = self.check("--fix", *files)
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.read("typed/sample.cpp"), AGENT_STYLE)
        self.assertEqual(self.read("two/sample.cpp"), TWO_SPACE_STYLE)
        rc, out = self.check(*files)
        self.assertEqual(rc, 0, out)
        self.assertIn("check-format: 3 files follow the style", out)

    def test_stat_counts_the_lines_a_fix_would_change(self):
        self.write("typed/sample.cpp", AGENT_STYLE_TYPED)
        self.write("two/sample.cpp", TWO_SPACE_STYLE)
        rc, out = self.check("--stat", "typed/sample.cpp", "two/sample.cpp")
        self.assertEqual(rc, 0, out)
        self.assertIn("     0 two\n", out)
        changed = int(out.splitlines()[1].split()[0])  # "typed" after "two"
        self.assertGreaterEqual(changed, 10, out)
        self.assertIn(f"{changed:6d} lines of", out.splitlines()[-1])

    def test_the_two_space_folders_share_one_configuration(self):
        first = os.path.join(PROJECT, TWO_SPACE_FOLDERS[0], ".clang-format")
        for folder in TWO_SPACE_FOLDERS[1:]:
            with self.subTest(folder=folder):
                self.assertTrue(filecmp.cmp(first, os.path.join(PROJECT, folder, ".clang-format"), shallow=False))


if __name__ == "__main__":
    unittest.main()
