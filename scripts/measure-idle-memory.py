#!/usr/bin/env python3
"""The agent's memory at rest, per mapping: corlan-devcloud and corlan-client
in token mode (TLS with the devcloud's CA file, or --http), the tunnel up and
idle, then /proc/PID/smaps read and summed per object.

  scripts/measure-idle-memory.py [--build DIR] [--devcloud-build DIR] [--http]
      [--seconds N] [--samples K] [--nofile N] [--by-segment]

Each sample starts a fresh devcloud and agent, waits N idle seconds after the
tunnel is up and reads the agent's smaps. Printed: one line per sample (RSS,
PSS, private dirty and anonymous KiB from the summed mappings), the medians,
then the mappings of the sample with the median RSS, one row per object
(the agent, each library, [heap], [stack], anonymous mappings), largest
first; --by-segment splits each object into its text (r-xp), read-only
(r--p, which holds a library's relocated pointers as private dirty pages)
and writable (rw-p) mappings. --nofile sets the agent's soft descriptor
limit (the library's connection table follows it). The agent runs from
DIR/src/corlan-client (default build/), the devcloud from
DIR/tools/devcloud/corlan-devcloud (default build/, Debian's library).
Every process started here is stopped by its PID.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import corlan_local  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIELDS = ("Rss", "Pss", "Private_Dirty", "Anonymous")


def parse_smaps(text):
    """The mappings of an smaps text: a list of (object, perms, {field: KiB})
    with the FIELDS. object is a file's base name, a bracketed kernel name
    ([heap], [stack], [vdso], ...) or "[anon]" for a mapping without a name."""
    mappings = []
    current = None
    for line in text.splitlines():
        parts = line.split()
        if not parts:
            continue
        if not parts[0].endswith(":"):
            # a header: address range, perms, offset, device, inode[, path]
            path = line.split(None, 5)[5].strip() if len(parts) > 5 else ""
            if path.startswith("/"):
                name = os.path.basename(path.replace(" (deleted)", ""))
            else:
                name = path or "[anon]"
            current = (name, parts[1], dict.fromkeys(FIELDS, 0))
            mappings.append(current)
        elif current and parts[0][:-1] in FIELDS:
            current[2][parts[0][:-1]] += int(parts[1])
    return mappings


def group(mappings, by_segment=False):
    """KiB per object (per (object, perms) with by_segment), largest RSS
    first, mappings without resident pages left out; and the total."""
    rows = {}
    total = dict.fromkeys(FIELDS, 0)
    for name, perms, values in mappings:
        key = f"{name} {perms}" if by_segment else name
        row = rows.setdefault(key, dict.fromkeys(FIELDS, 0))
        for field in FIELDS:
            row[field] += values[field]
            total[field] += values[field]
    ordered = sorted(((k, v) for k, v in rows.items() if v["Rss"]), key=lambda kv: (-kv[1]["Rss"], kv[0]))
    return ordered, total


def table(rows, total):
    lines = [f"{'mapping':36} {'Rss':>7} {'Pss':>7} {'Pr.dirty':>8} {'Anon':>7}  (KiB)"]
    for key, v in rows + [("total", total)]:
        lines.append(f"{key:36} {v['Rss']:7} {v['Pss']:7} {v['Private_Dirty']:8} {v['Anonymous']:7}")
    return "\n".join(lines)


def sample(args):
    workdir = tempfile.mkdtemp(prefix="corlan-idle-memory.")
    cloud = corlan_local.DevCloud(os.path.join(ROOT, args.devcloud_build, "tools/devcloud/corlan-devcloud"),
                                  ["--http"] if args.http else [], workdir=workdir)
    agent = None
    try:
        def popen(*a, **kw):
            if args.nofile:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                limit = (args.nofile, hard if hard == resource.RLIM_INFINITY else max(hard, args.nofile))
                kw["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            return subprocess.Popen(*a, **kw)

        agent = corlan_local.Agent(os.path.join(ROOT, args.build, "src/corlan-client"), cloud, [("web", "tcp", 9)],
                                   token=cloud.mint_token(), popen=popen)
        agent.wait_connected(20)
        cloud.wait_tunnel(10)
        time.sleep(args.seconds)
        with open(f"/proc/{agent.pid}/smaps") as f:
            return parse_smaps(f.read())
    finally:
        if agent:
            agent.stop()
        cloud.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--devcloud-build", default="build")
    ap.add_argument("--http", action="store_true")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--samples", type=int, default=3)
    ap.add_argument("--nofile", type=int, default=0)
    ap.add_argument("--by-segment", action="store_true")
    args = ap.parse_args()
    if args.samples < 1 or args.seconds < 0:
        ap.error("--samples must be at least 1 and --seconds not negative")
    samples = []
    for n in range(args.samples):
        mappings = sample(args)
        total = group(mappings)[1]
        samples.append((total["Rss"], mappings))
        print(f"sample {n + 1}: RSS {total['Rss']} KiB ({total['Rss'] / 1024:.2f} MiB), PSS {total['Pss']}, "
              f"private dirty {total['Private_Dirty']}, anonymous {total['Anonymous']}")
    rss = [s[0] for s in samples]
    print(f"median RSS {statistics.median(rss) / 1024:.2f} MiB (min {min(rss) / 1024:.2f}, max {max(rss) / 1024:.2f})")
    median_sample = sorted(samples, key=lambda s: s[0])[(len(samples) - 1) // 2][1]
    print(table(*group(median_sample, args.by_segment)))


if __name__ == "__main__":
    main()
