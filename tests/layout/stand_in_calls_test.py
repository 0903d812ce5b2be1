#!/usr/bin/env python3
"""No library call on a connection handle bypasses the stand-in.

The unit tests that drive the handlers on stand-in handles link
tests/common/library_stand_in.cpp, and the linker sends each call of
CORLAN_STAND_IN_CALLS (tests/CMakeLists.txt) to its wrapper there. A call
the list misses would reach the library with a stand-in, which it would read
as a connection. So every libwebsockets call of the agent's sources (every
layer: the tests of the entry layer link the stand-in too) whose first
parameter is a connection handle ("struct lws *", read from the library's
headers) must be on that list, with its wrapper, or on SAFE_ON_A_STAND_IN
below with the reason it is.

  stand_in_calls_test.py INCLUDE_DIR    (the folder holding libwebsockets.h)

The cases below run the check on the small tree stand_in_fixture/ (headers,
sources, the list and the wrappers) with planted calls; the last runs it on
the project itself.
"""
import os
import re
import shutil
import sys
import tempfile
import unittest

import planting

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURE = os.path.join(HERE, "stand_in_fixture")

# Calls on a connection handle that the stand-in need not answer: call ->
# why it is safe when the handle is a stand-in. None so far: a stand-in is no
# connection, and each call the agent makes on one has a wrapper.
SAFE_ON_A_STAND_IN = {}

HANDLE_CALL = re.compile(r"\b(lws_\w+)\s*\(\s*(?:const\s+)?struct\s+lws\s*\*\s*\w*\s*[,)]")
CALL = re.compile(r"\b(lws_\w+)\s*\(")
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def code_of(text):
    """The text with comments and literals blanked out, line breaks kept."""
    return COMMENT_OR_TEXT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def handle_calls(include_dir):
    """The library's functions whose first parameter is a connection handle."""
    headers = [os.path.join(include_dir, "libwebsockets.h")]
    folder = os.path.join(include_dir, "libwebsockets")
    if os.path.isdir(folder):
        headers += [os.path.join(folder, name) for name in sorted(os.listdir(folder)) if name.endswith(".h")]
    calls = set()
    for header in headers:
        if os.path.isfile(header):
            with open(header, encoding="utf-8", errors="replace") as f:
                calls.update(HANDLE_CALL.findall(code_of(f.read())))
    return calls


def listed_calls(root):
    """The calls of CORLAN_STAND_IN_CALLS in tests/CMakeLists.txt."""
    with open(os.path.join(root, "tests", "CMakeLists.txt"), encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    match = re.search(r"\bset\s*\(\s*CORLAN_STAND_IN_CALLS\b([^)]*)\)", text)
    return match.group(1).split() if match else []


def check(root, include_dir):
    """One line per call on a handle that the stand-in misses; empty when none."""
    calls = handle_calls(include_dir)
    if not calls:
        return [f"no library header with calls on a connection handle in {include_dir}"]
    listed = listed_calls(root)
    with open(os.path.join(root, "tests", "common", "library_stand_in.cpp"), encoding="utf-8") as f:
        wrappers = set(re.findall(r"\b__wrap_(\w+)\s*\(", code_of(f.read())))
    problems = [f"tests/CMakeLists.txt: {call} is in CORLAN_STAND_IN_CALLS without a wrapper __wrap_{call} in "
                "tests/common/library_stand_in.cpp" for call in listed if call not in wrappers]
    answered = set(listed) | set(SAFE_ON_A_STAND_IN)
    src = os.path.join(root, "src")
    for folder, subfolders, names in os.walk(src):
        subfolders.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                code = code_of(f.read())
            for number, line in enumerate(code.split("\n"), 1):
                for call in CALL.findall(line):
                    if call in calls and call not in answered:
                        problems.append(f"{os.path.relpath(path, root)}:{number}: {call} takes a connection handle "
                                        "and the stand-in does not answer it: add it to CORLAN_STAND_IN_CALLS "
                                        "(tests/CMakeLists.txt) with a wrapper in tests/common/library_stand_in.cpp")
    return problems


class StandInCallsTest(unittest.TestCase):
    include_dir = None

    def setUp(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.root = os.path.join(temp.name, "project")
        shutil.copytree(FIXTURE, self.root)
        self.headers = os.path.join(self.root, "include")

    def append(self, relative, text):
        """Appends text to a file of the copy; returns the number of the
        first appended line."""
        return planting.append(self.root, relative, text)

    def test_the_fixture_passes(self):
        self.assertEqual(check(self.root, self.headers), [])

    def test_handle_calls_are_read_from_the_headers(self):
        self.assertEqual(sorted(handle_calls(self.headers)),
                         ["lws_get_context", "lws_is_final_fragment", "lws_set_timeout", "lws_write"])

    def test_an_unlisted_call_on_a_handle_fails_with_its_place(self):
        cases = [
            ("src/tunnel/link.cpp", "int final_of(struct lws *wsi) { return lws_is_final_fragment(wsi); }\n",
             "lws_is_final_fragment"),
            ("src/app/run.cpp", "    struct lws_context *c = lws_get_context (wsi);\n", "lws_get_context"),
        ]
        for relative, planted, call in cases:
            with self.subTest(file=relative):
                self.setUp()
                line = self.append(relative, planted)
                self.assertEqual(check(self.root, self.headers),
                                 [f"{relative}:{line}: {call} takes a connection handle and the stand-in does not "
                                  "answer it: add it to CORLAN_STAND_IN_CALLS (tests/CMakeLists.txt) with a wrapper "
                                  "in tests/common/library_stand_in.cpp"])

    def test_calls_that_pass(self):
        cases = [
            # not on a handle
            ("src/tunnel/link.cpp", "struct lws_ring *r = lws_ring_create(8, 16, nullptr);\n"),
            # named in a comment or a text only
            ("src/tunnel/link.cpp", "/* lws_get_context(wsi) */ const char *n = \"lws_is_final_fragment(wsi)\";\n"),
            # a name that merely contains a call's
            ("src/tunnel/link.cpp", "int my_lws_get_context(int x);\n"),
        ]
        for relative, planted in cases:
            with self.subTest(planted=planted.strip()):
                self.setUp()
                self.append(relative, planted)
                self.assertEqual(check(self.root, self.headers), [])

    def test_a_listed_call_passes_once_it_has_its_wrapper(self):
        self.append("src/tunnel/link.cpp", "int final_of(struct lws *wsi) { return lws_is_final_fragment(wsi); }\n")
        path = os.path.join(self.root, "tests", "CMakeLists.txt")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("lws_write lws_set_timeout", "lws_write lws_set_timeout lws_is_final_fragment"))
        self.assertEqual(check(self.root, self.headers),
                         ["tests/CMakeLists.txt: lws_is_final_fragment is in CORLAN_STAND_IN_CALLS without a wrapper "
                          "__wrap_lws_is_final_fragment in tests/common/library_stand_in.cpp"])
        self.append("tests/common/library_stand_in.cpp", "int __wrap_lws_is_final_fragment(struct lws *wsi)\n{\n}\n")
        self.assertEqual(check(self.root, self.headers), [])

    def test_no_headers_fail(self):
        self.assertEqual(check(self.root, os.path.join(self.root, "none")),
                         [f"no library header with calls on a connection handle in {os.path.join(self.root, 'none')}"])

    def test_the_project_misses_no_call(self):
        if not self.include_dir:
            self.skipTest("no include folder given")
        self.assertEqual(check(ROOT, self.include_dir), [])


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        StandInCallsTest.include_dir = sys.argv.pop(1)
    sys.dont_write_bytecode = True
    unittest.main()
