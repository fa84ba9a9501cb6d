"""Point reads from a segment against the same data in the memtable.

    python3 bench/python/segment_read_bench.py [--nodes 200000] [--lookups 50000]

One database is filled with --nodes nodes (one label, a key, two
properties) and --nodes edges between random nodes, with automatic freezing
off. The reads run twice in the same process: first with everything in the
active memtable, then after flush() has written it all into one segment.
Reported per read, medians of 5 rounds: get_node by id, get_node_by_key,
get_nodes_by_keys of 10k keys, get_edge_by_triple; with the segment/memtable
ratio (goal: within 2x). The Python call overhead is part of both sides.
"""
import argparse
import random
import shutil
import statistics
import tempfile
import time

from velstrand import Velstrand


def rounds(fn, n=5):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=200_000)
    p.add_argument("--lookups", type=int, default=50_000)
    args = p.parse_args()
    d = tempfile.mkdtemp(prefix="vs-seg-read-bench-")
    try:
        db = Velstrand.open(d + "/db", wal_sync_mode="group_commit", memtable_flush_threshold=0,
                            memtable_hard_cap_bytes=0)
        rng = random.Random(3)
        ids = []
        for s in range(0, args.nodes, 10_000):
            ids += db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i:08d}",
                                           "props": {"a": i, "b": "x" * 8}}
                                          for i in range(s, min(s + 10_000, args.nodes))])
        pairs = [(ids[rng.randrange(len(ids))], ids[rng.randrange(len(ids))])
                 for _ in range(args.nodes)]
        for s in range(0, len(pairs), 10_000):
            db.batch_upsert_edges([{"from_id": a, "to_id": b, "label": "E"}
                                   for a, b in pairs[s:s + 10_000]])
        by_id = [ids[rng.randrange(len(ids))] for _ in range(args.lookups)]
        keys = [f"k{rng.randrange(args.nodes):08d}" for _ in range(args.lookups)]
        batch = [{"labels": "P", "key": f"k{rng.randrange(args.nodes):08d}"} for _ in range(10_000)]
        triples = [pairs[rng.randrange(len(pairs))] for _ in range(args.lookups)]

        reads = {
            "get_node by id": lambda: [db.get_node(i) for i in by_id],
            "get_node_by_key": lambda: [db.get_node_by_key("P", k) for k in keys],
            "get_nodes_by_keys 10k": lambda: db.get_nodes_by_keys(batch),
            "get_edge_by_triple": lambda: [db.get_edge_by_triple(a, b, "E") for a, b in triples],
        }
        memtable = {name: rounds(fn) for name, fn in reads.items()}
        t = time.perf_counter()
        info = db.flush()
        flush_s = time.perf_counter() - t
        segment = {name: rounds(fn) for name, fn in reads.items()}
        print(f"{args.nodes} nodes, {args.nodes} edges; flush() {flush_s * 1000:.0f} ms "
              f"(segment {info.id})")
        for name in reads:
            count = 10_000 if "10k" in name else args.lookups
            m, s = memtable[name], segment[name]
            print(f"{name:22s} memtable {count / m:>11,.0f}/s  segment {count / s:>11,.0f}/s  "
                  f"segment/memtable time {s / m:.2f}x")
        db.close()
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
