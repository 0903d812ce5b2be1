#!/usr/bin/env python3
"""The per-mapping sums of scripts/measure-idle-memory.py: which mapping a
figure belongs to, what is summed, and what is left out."""
import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "measure-idle-memory.py")
spec = importlib.util.spec_from_file_location("measure_idle_memory", SCRIPT)
measure = importlib.util.module_from_spec(spec)
spec.loader.exec_module(measure)


def mapping(header, rss, pss, dirty, anon, clean=0):
    return (f"{header}\nSize:                 64 kB\nRss:            {rss:6} kB\nPss:            {pss:6} kB\n"
            f"Shared_Clean:   {clean:6} kB\nPrivate_Dirty:  {dirty:6} kB\nAnonymous:      {anon:6} kB\n"
            "VmFlags: rd ex mr mw me\n")


SMAPS = "".join([
    mapping("7f0000000000-7f0000100000 r-xp 00026000 fe:00 14884964   /usr/lib/x86_64-linux-gnu/libc.so.6",
            1188, 42, 0, 0, clean=1188),
    mapping("7f0000100000-7f0000150000 r--p 00000000 fe:00 14884964   /usr/lib/x86_64-linux-gnu/libc.so.6",
            348, 22, 16, 16, clean=332),
    mapping("7f0000200000-7f0000210000 r--p 00000000 fe:00 1 /opt/my lib/libx.so.1 (deleted)", 8, 8, 0, 0),
    mapping("560000000000-560000100000 rw-p 00000000 00:00 0                          [heap]", 1004, 1004, 1004,
            1004),
    mapping("7f0000300000-7f0000368000 rw-p 00000000 00:00 0 ", 52, 52, 52, 52),
    mapping("7f0000400000-7f0000401000 rw-p 00000000 00:00 0 ", 12, 12, 12, 12),
    mapping("7f0000500000-7f0000600000 rw-p 00000000 00:00 0 ", 0, 0, 0, 0),
    mapping("7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]", 20, 20, 20, 20),
])


class Sums(unittest.TestCase):
    def test_each_object_sums_its_mappings_and_shared_pages_are_not_private(self):
        rows, total = measure.group(measure.parse_smaps(SMAPS))
        got = {name: (v["Rss"], v["Pss"], v["Private_Dirty"], v["Anonymous"]) for name, v in rows}
        self.assertEqual(got, {
            "libc.so.6": (1536, 64, 16, 16),
            "[heap]": (1004, 1004, 1004, 1004),
            "[anon]": (64, 64, 64, 64),
            "[stack]": (20, 20, 20, 20),
            "libx.so.1": (8, 8, 0, 0),
        })
        self.assertEqual([name for name, _ in rows], ["libc.so.6", "[heap]", "[anon]", "[stack]", "libx.so.1"],
                         "largest resident first")
        self.assertEqual(total, {"Rss": 2632, "Pss": 1160, "Private_Dirty": 1104, "Anonymous": 1104})

    def test_by_segment_keeps_text_and_relocated_pages_apart(self):
        rows = dict(measure.group(measure.parse_smaps(SMAPS), by_segment=True)[0])
        self.assertEqual(rows["libc.so.6 r-xp"]["Rss"], 1188)
        self.assertEqual(rows["libc.so.6 r--p"]["Private_Dirty"], 16)
        self.assertEqual(rows["[anon] rw-p"]["Rss"], 64)
        self.assertNotIn("libc.so.6", rows)

    def test_no_mappings_sum_to_nothing(self):
        for text in ("", "\n\n"):
            with self.subTest(text=repr(text)):
                self.assertEqual(measure.group(measure.parse_smaps(text)), ([], dict.fromkeys(measure.FIELDS, 0)))

    def test_a_live_process_reads_back_as_its_own_status_says(self):
        with open("/proc/self/smaps") as f:
            rows, total = measure.group(measure.parse_smaps(f.read()))
        self.assertGreater(total["Rss"], 0)
        self.assertLessEqual(total["Pss"], total["Rss"])
        self.assertTrue(any(name.startswith("libc") or name.startswith("python") for name, _ in rows))


if __name__ == "__main__":
    unittest.main()
