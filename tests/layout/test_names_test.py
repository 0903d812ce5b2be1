#!/usr/bin/env python3
"""Every test of the build tree reads as words in ctest's list: a
parameterised test shows its case's name (a PrintTo or a name generator),
never its parameter's raw bytes ("GetParam() = 40-byte object <80-3B ...>").

  test_names_test.py BUILD_DIR
"""
import re
import subprocess
import sys

RAW = re.compile(r"-byte object <")


def main():
    listing = subprocess.run(["ctest", "-N"], cwd=sys.argv[1], capture_output=True, text=True, timeout=120)
    if listing.returncode != 0:
        print(listing.stdout + listing.stderr)
        return 1
    tests = [line for line in listing.stdout.splitlines() if re.match(r"^\s*Test\s+#\d+:", line)]
    raw = [line.strip() for line in tests if RAW.search(line)]
    for line in raw:
        print("raw parameter bytes in a test's name:", line)
    print(f"{len(tests)} tests listed, {len(raw)} with raw parameter bytes")
    return 1 if raw or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
