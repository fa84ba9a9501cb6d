"""Segments that short sessions leave, against one session with as many flushes.

    python3 bench/python/short_sessions_bench.py [--sessions 300] [--runs 3] [--lookups 20000]

"short": --sessions opens of a fresh database, each writing one node (its
own key) and closing, default options. "long": one open of another fresh
database writing the same nodes with a flush() after each, then closing.
Each layout is then opened with compact_after_n_flushes=0, so that the
measuring open merges nothing, and read: the segments it holds and the
median ns of get_node_by_key over --lookups keys of written nodes (every
answer checked); then once more after compact() (one segment). Reported per
layout: medians over --runs fresh runs of the segments, the key read before
and after compact() with their ratio, and the seconds the writing took (the
closes of the short sessions wait for a merge their open started).
"""
import argparse
import random
import shutil
import statistics
import tempfile
import time

from velstrand import Velstrand


def key_read_ns(db, keys):
    t = time.perf_counter_ns()
    for k in keys:
        node = db.get_node_by_key("N", k)
        assert node is not None and node.key == k, k
    return (time.perf_counter_ns() - t) / len(keys)


def write_short(path, n):
    for i in range(n):
        with Velstrand.open(path) as db:
            db.upsert_node("N", f"k{i}")


def write_long(path, n):
    with Velstrand.open(path) as db:
        for i in range(n):
            db.upsert_node("N", f"k{i}")
            db.flush()


def one_run(write, n, lookups, seed):
    d = tempfile.mkdtemp(prefix="vs-short-sessions-bench-")
    try:
        path = d + "/db"
        t = time.perf_counter()
        write(path, n)
        write_s = time.perf_counter() - t
        rng = random.Random(seed)
        keys = [f"k{rng.randrange(n)}" for _ in range(lookups)]
        with Velstrand.open(path, compact_after_n_flushes=0) as db:
            segments = db.stats().segment_count
            key_read_ns(db, keys[:1000])  # the first reads of each segment
            before = key_read_ns(db, keys)
            db.compact()
            key_read_ns(db, keys[:1000])
            after = key_read_ns(db, keys)
            assert db.count_nodes_by_labels("N") == n
        return segments, before, after, write_s
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sessions", type=int, default=300)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--lookups", type=int, default=20_000)
    args = p.parse_args()
    print(f"{args.sessions} nodes, one per session or one per flush; medians of {args.runs} runs")
    print(f"{'layout':8s} {'segments':>8s} {'key read ns':>12s} {'after compact':>14s} "
          f"{'ratio':>6s} {'write s':>8s}")
    for name, write in (("short", write_short), ("long", write_long)):
        runs = [one_run(write, args.sessions, args.lookups, seed) for seed in range(args.runs)]
        segments, before, after, write_s = (statistics.median(col) for col in zip(*runs))
        print(f"{name:8s} {segments:8.0f} {before:12.0f} {after:14.0f} {before / after:6.1f}x "
              f"{write_s:8.1f}")


if __name__ == "__main__":
    main()
