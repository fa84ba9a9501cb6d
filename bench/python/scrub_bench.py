"""Integrity audit speed against a plain sequential read of the same files.

    python3 bench/python/scrub_bench.py [--segments 64] [--nodes 1000000] [--edges 4000000]

One database is filled with --nodes nodes (two labels, a key, two
properties) and --edges edges between random nodes, flushed into
--segments segments with automatic compaction off. Then, in the same
process and with the files in the page cache (one warm-up read first),
rounds alternate between
  - a plain read: every file of every segment directory read front to back
    in 1 MiB chunks, one file after the other, nothing else done; and
  - Velstrand.scrub() on the open database, and scrub_path() on the closed
    directory (which also scans the WAL).
Reported: MB/s over the bytes of the segment files (the same figure for
both sides), medians of --rounds rounds, and scrub/plain ratio (goal: at
least 0.5).

With --fixture-dir DIR the store is built once into DIR (named by its
sizes) and reopened by later runs; it is left there.

With --cold (root only) the page cache is dropped before every timed
side instead (sync; echo 3 > /proc/sys/vm/drop_caches), so both read
from the disk.
"""
import argparse
import os
import random
import shutil
import statistics
import tempfile
import time

import velstrand
from velstrand import Velstrand


def segment_files(db_dir):
    out = []
    for root, _, names in os.walk(os.path.join(db_dir, "segments")):
        for n in sorted(names):
            out.append(os.path.join(root, n))
    return sorted(out)


def plain_read(files):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    total = 0
    for path in files:
        with open(path, "rb", buffering=0) as f:
            while True:
                n = f.readinto(view)
                if not n:
                    break
                total += n
    return total


COLD = False


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def timed(fn):
    if COLD:
        drop_caches()
    t = time.perf_counter()
    r = fn()
    return time.perf_counter() - t, r


def build(db, args):
    rng = random.Random(5)
    ids = []
    nodes_per = -(-args.nodes // args.segments)
    edges_per = -(-args.edges // args.segments)
    for s in range(args.segments):
        lo, hi = s * nodes_per, min(args.nodes, (s + 1) * nodes_per)
        for c in range(lo, hi, 20_000):
            ids += db.batch_upsert_nodes(
                [{"labels": ["P", "U"] if i % 3 == 0 else ["P"], "key": f"k{i:09d}",
                  "props": {"a": i, "b": "x" * 8}} for i in range(c, min(c + 20_000, hi))])
        n_edges = min(edges_per, args.edges - s * edges_per)
        for c in range(0, n_edges, 20_000):
            db.batch_upsert_edges(
                [{"from_id": ids[rng.randrange(len(ids))], "to_id": ids[rng.randrange(len(ids))],
                  "label": "E", "props": {"w": j}} for j in range(c, min(c + 20_000, n_edges))])
        db.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--segments", type=int, default=64)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=4_000_000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cold", action="store_true", help="drop the page cache before each side")
    p.add_argument("--fixture-dir", help="build the store once into this directory and reuse it")
    args = p.parse_args()
    global COLD
    if args.fixture_dir:
        d = None
        path = os.path.join(args.fixture_dir, f"scrub-{args.nodes}-{args.edges}-{args.segments}")
    else:
        d = tempfile.mkdtemp(prefix="vs-scrub-bench-")
        path = os.path.join(d, "db")
    try:
        t0 = time.perf_counter()
        reuse = os.path.exists(os.path.join(path, "segments"))
        db = Velstrand.open(path, wal_sync_mode="group_commit", memtable_flush_threshold=0,
                            memtable_hard_cap_bytes=0, compact_after_n_flushes=0)
        if not reuse:
            build(db, args)
        build_s = time.perf_counter() - t0
        files = segment_files(path)
        size = sum(os.path.getsize(f) for f in files)
        mb = size / 1e6
        plain_read(files)  # warm the page cache
        COLD = args.cold

        plain, live = [], []
        report = None
        for _ in range(args.rounds):
            plain.append(timed(lambda: plain_read(files))[0])
            s, report = timed(db.scrub)
            live.append(s)
        assert report.total_components_failed == 0, report
        segs = len(report.segments)
        db.close()
        files = segment_files(path)  # the close may have flushed nothing more; re-list anyway
        size_closed = sum(os.path.getsize(f) for f in files)
        closed, plain2 = [], []
        full = None
        for _ in range(args.rounds):
            plain2.append(timed(lambda: plain_read(files))[0])
            s, full = timed(lambda: velstrand.scrub_path(path))
            closed.append(s)
        assert full.total_components_failed == 0 and not full.findings, full

        pm, lm = statistics.median(plain), statistics.median(live)
        pm2, cm = statistics.median(plain2), statistics.median(closed)
        print(f"{args.nodes} nodes, {args.edges} edges in {segs} segments "
              f"({mb:,.1f} MB of segment files, built in {build_s:.0f} s); "
              f"digested {report.total_bytes_digested / 1e6:,.1f} MB; "
              f"{os.cpu_count()} processors; page cache {'cold' if args.cold else 'warm'}")
        print(f"plain sequential read   {mb / pm:>9,.0f} MB/s  ({pm * 1000:.0f} ms)")
        print(f"Velstrand.scrub()       {mb / lm:>9,.0f} MB/s  ({lm * 1000:.0f} ms)  "
              f"scrub/plain rate {pm / lm:.2f}")
        mb2 = size_closed / 1e6
        print(f"plain sequential read   {mb2 / pm2:>9,.0f} MB/s  ({pm2 * 1000:.0f} ms)")
        print(f"scrub_path()            {mb2 / cm:>9,.0f} MB/s  ({cm * 1000:.0f} ms)  "
              f"scrub/plain rate {pm2 / cm:.2f}")
    finally:
        if d is not None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
