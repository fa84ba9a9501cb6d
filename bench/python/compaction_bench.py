"""Compaction of 8 flushed segments through the Python API.

    python3 bench/python/compaction_bench.py [--nodes 1000000] [--edges 4000000]
        [--segments 8] [--writes 20000] [--commits 2000] [--repeat 3] [--dir DIR]
        [--fixture DIR] [--only merge|latency|commit]

Three figures, each against a baseline measured in the same run on the same
disk:

- merge throughput: `compact()` of the segments (disjoint id ranges) with
  the fast merge, then of a copy with a prune policy that removes nothing
  (which selects the standard merge): input MB/s (bytes of every file of the
  input segment directories over the compaction's duration_ms) against a
  sequential read of those files plus a write and fsync of as many bytes
  (goal: 0.5x or more);
- write latency: p99 of single `upsert_node` calls while a background
  compaction of a copy of the segments runs, against the same calls with no
  compaction (goal: within 2x).

Medians over --repeat runs. Ingest is not timed.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

import velstrand
from binary_batches import pack_edge_pairs, pack_nodes


def pack_edges(ids, count, seed):
    n = len(ids)
    x = seed * 2654435761 % (2**32) or 1
    pairs = []
    for _ in range(count):
        x = (x * 1103515245 + 12345) % (2**31)
        a = ids[x % n]
        x = (x * 1103515245 + 12345) % (2**31)
        pairs.append((a, ids[x % n]))
    return pack_edge_pairs(pairs)


def open_db(path, **options):
    options.setdefault("memtable_flush_threshold", 0)
    options.setdefault("memtable_hard_cap_bytes", 0)
    options.setdefault("compact_after_n_flushes", 0)
    return velstrand.Velstrand.open(path, **options)


def build(path, args):
    """One segment per chunk; each chunk's edges join its own nodes."""
    per_nodes = args.nodes // args.segments
    per_edges = args.edges // args.segments
    with open_db(path) as db:
        for s in range(args.segments):
            ids = list(db.batch_upsert_nodes_binary(pack_nodes(s * per_nodes, (s + 1) * per_nodes)))
            step = 100_000
            for start in range(0, per_edges, step):
                db.batch_upsert_edges_binary(pack_edges(ids, min(step, per_edges - start), s * 7 + start))
            db.flush()
        assert db.stats().segment_count == args.segments


def dir_bytes(path):
    total = 0
    for root, _, files in os.walk(os.path.join(path, "segments")):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def sequential_copy_seconds(src, scratch):
    """Reads every segment file in 1 MiB chunks, writes as many bytes, fsyncs."""
    chunk = 1 << 20
    start = time.perf_counter()
    written = 0
    with open(scratch, "wb") as out:
        for root, _, files in os.walk(os.path.join(src, "segments")):
            for f in sorted(files):
                with open(os.path.join(root, f), "rb") as inp:
                    while True:
                        data = inp.read(chunk)
                        if not data:
                            break
                        out.write(data)
                        written += len(data)
        out.flush()
        os.fsync(out.fileno())
    seconds = time.perf_counter() - start
    os.remove(scratch)
    return seconds


def merge_run(base, work, policy):
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(base, work)
    os.sync()  # the copy's writeback is not the compaction's
    size = dir_bytes(work)
    with open_db(work) as db:
        if policy:
            db.set_prune_policy("none", max_age_ms=10**12)
        stats = db.compact()
    assert stats is not None and stats.nodes_auto_pruned == 0
    return size, max(stats.duration_ms, 1) / 1000.0


def quantile(samples, q):
    samples = sorted(samples)
    return samples[min(len(samples) - 1, int(len(samples) * q))]


def p99(samples):
    return quantile(samples, 0.99)


def write_latencies(db, count, prefix, still_running=None):
    lat = []
    for i in range(count):
        if still_running is not None and i % 256 == 0 and not still_running():
            break
        t = time.perf_counter()
        db.upsert_node("W", f"{prefix}{i}")
        lat.append(time.perf_counter() - t)
    return lat


def latency_run(base, work, args, rep):
    """One database: writes with no compaction, then writes while one runs."""
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(base, work)
    os.sync()  # the copy's writeback is not the compaction's
    with open_db(work, compact_after_n_flushes=1) as db:
        quiet = write_latencies(db, args.writes, f"q{rep}-")
        db.flush()  # the applied flush starts a background compaction of all segments
        running = lambda: db.stats().segment_count > 1
        busy = []
        while running() and len(busy) < args.writes * 50:
            busy += write_latencies(db, args.writes, f"b{rep}-{len(busy)}-", running)
    return p99(quiet), p99(busy), len(busy)


def commit_latencies(db, count, prefix, still_running=None):
    lat = []
    for i in range(count):
        if still_running is not None and not still_running():
            break
        t = time.perf_counter()
        db.upsert_node("W", f"{prefix}{i}")
        db.sync()
        lat.append(time.perf_counter() - t)
    return lat


def commit_run(base, work, args, rep):
    """One database: durable writes with no compaction, then while a
    background standard merge runs. Returns the two sample lists and the
    merge's seconds (from the flush that starts it to its install)."""
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(base, work)
    os.sync()
    with open_db(work, compact_after_n_flushes=1) as db:
        db.set_prune_policy("none", max_age_ms=10**12)
        quiet = commit_latencies(db, args.commits, f"q{rep}-")
        start = time.perf_counter()
        db.flush()
        running = lambda: db.stats().segment_count > 1
        busy = commit_latencies(db, 10**9, f"b{rep}-", running)
        while running():
            time.sleep(0.005)
        seconds = time.perf_counter() - start
    return quiet, busy, seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=4_000_000)
    ap.add_argument("--segments", type=int, default=8)
    ap.add_argument("--writes", type=int, default=20_000)
    ap.add_argument("--commits", type=int, default=2_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--fixture", default=None)
    ap.add_argument("--only", choices=("merge", "latency", "commit"), default=None)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="vs-compaction-bench-", dir=args.dir)
    try:
        base = args.fixture or os.path.join(root, "base")
        if not os.path.exists(os.path.join(base, "segments")):
            t = time.perf_counter()
            build(base, args)
            print(f"built {args.segments} segments of {args.nodes} nodes and {args.edges} edges "
                  f"({dir_bytes(base) / 1e6:.1f} MB) in {time.perf_counter() - t:.1f} s")
        work = os.path.join(root, "work")
        for name, policy in (("fast", False), ("standard", True)):
            if args.only not in (None, "merge"):
                break
            ratios, merge_rates, seq_rates = [], [], []
            for _ in range(args.repeat):
                size, seconds = merge_run(base, work, policy)
                seq = sequential_copy_seconds(base, os.path.join(root, "seq.bin"))
                merge_rates.append(size / seconds / 1e6)
                seq_rates.append(size / seq / 1e6)
                ratios.append(merge_rates[-1] / seq_rates[-1])
            print(f"{name:8s} merge: input {statistics.median(merge_rates):8.1f} MB/s, "
                  f"sequential read+write {statistics.median(seq_rates):8.1f} MB/s, "
                  f"ratio {statistics.median(ratios):.2f} (goal >= 0.5)")
        if args.only in (None, "commit"):
            p50s, p99s, busy50s, busy99s, merges, counts = [], [], [], [], [], []
            for rep in range(args.repeat):
                q, b, seconds = commit_run(base, work, args, rep)
                p50s.append(quantile(q, 0.5) * 1e3)
                p99s.append(quantile(q, 0.99) * 1e3)
                busy50s.append(quantile(b, 0.5) * 1e3)
                busy99s.append(quantile(b, 0.99) * 1e3)
                merges.append(seconds)
                counts.append(len(b))
            med = statistics.median
            print(f"commit (write + sync): p50 {med(p50s):.2f} ms, p99 {med(p99s):.2f} ms without "
                  f"compaction; p50 {med(busy50s):.2f} ms, p99 {med(busy99s):.2f} ms during a "
                  f"standard merge ({med(counts)} commits, merge {med(merges):.2f} s)")
        if args.only not in (None, "latency"):
            return
        quiet, busy, ratios, counts = [], [], [], []
        for rep in range(args.repeat):
            q, b, n = latency_run(base, work, args, rep)
            quiet.append(q * 1e6)
            busy.append(b * 1e6)
            ratios.append(b / q)
            counts.append(n)
        print(f"write p99: {statistics.median(quiet):.1f} us without compaction, "
              f"{statistics.median(busy):.1f} us during a background compaction "
              f"({statistics.median(counts)} writes), ratio {statistics.median(ratios):.2f} "
              f"(goal <= 2)")
    finally:
        shutil.rmtree(root, ignore_errors=True)  # never the --fixture


if __name__ == "__main__":
    sys.exit(main())
