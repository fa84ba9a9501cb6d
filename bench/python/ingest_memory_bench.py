"""Resident memory of a large binary ingest with default options.

    python3 bench/python/ingest_memory_bench.py [--nodes 1000000] [--edges 10000000]
        [--batch 10000] [--dir DIR]

Writes `nodes` nodes, then `edges` edges between random nodes, with
batch_upsert_nodes_binary and batch_upsert_edges_binary (the packing of
bench/python/ingest_bench.py), into a fresh database opened in group-commit
mode with every other option at its default, so memtables freeze, flush and
compact in the background as the graph grows. Each batch's packed buffer is
built just before its call and the endpoints are drawn per batch, so the
script itself holds little beside the node ids.

After every batch it samples the process's resident memory (RSS and its
anonymous part, from /proc/self/status) and stats(): the active and the
frozen memtable bytes. It reports the peaks, the peak RSS the kernel kept
(ru_maxrss), the memtable hard cap, and the edges/s of the edge writes
(time inside the write calls only). Run it under /usr/bin/time -v or a heap
profiler for the whole process's view.
"""
import argparse
import os
import random
import resource
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ingest_bench  # noqa: E402  (the packing)
import velstrand  # noqa: E402

DEFAULT_HARD_CAP = 512 * 1024 * 1024


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--dir", help="where the database goes (default: a temporary directory)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        db = velstrand.Velstrand.open(os.path.join(tmp, "db"), wal_sync_mode="group_commit")
        peak = {"rss": 0, "anon": 0, "memtables": 0, "frozen": 0, "active": 0}

        def sample():
            s = db.stats()
            peak["rss"] = max(peak["rss"], status_kib("VmRSS") * 1024)
            peak["anon"] = max(peak["anon"], status_kib("RssAnon") * 1024)
            peak["active"] = max(peak["active"], s.active_memtable_bytes)
            peak["frozen"] = max(peak["frozen"], s.immutable_memtable_bytes)
            peak["memtables"] = max(peak["memtables"],
                                    s.active_memtable_bytes + s.immutable_memtable_bytes)

        ids = []
        for start, end in ingest_bench.batches(args.nodes, args.batch):
            ids += db.batch_upsert_nodes_binary(ingest_bench.pack_nodes(start, end))
            sample()
        rng = random.Random(args.seed)
        written = 0.0
        for start, end in ingest_bench.batches(args.edges, args.batch):
            pairs = {i: (rng.randrange(args.nodes), rng.randrange(args.nodes))
                     for i in range(start, end)}
            buf = ingest_bench.pack_edges(pairs, start, end, ids)
            t = time.perf_counter()
            db.batch_upsert_edges_binary(buf)
            written += time.perf_counter() - t
            sample()
        segments = db.stats().segment_count
        db.close()

    gib = 1024 ** 3
    print(f"nodes {args.nodes}, edges {args.edges}: {args.edges / written / 1e6:.2f}M edges/s "
          f"({written:.1f} s in the edge writes), {segments} segments at the end")
    print(f"memtable hard cap (default) {DEFAULT_HARD_CAP / gib:.2f} GiB; peaks sampled per batch: "
          f"active {peak['active'] / gib:.2f} GiB, frozen {peak['frozen'] / gib:.2f} GiB, "
          f"active + frozen {peak['memtables'] / gib:.2f} GiB")
    print(f"peak RSS sampled {peak['rss'] / gib:.2f} GiB (anonymous {peak['anon'] / gib:.2f} GiB); "
          f"ru_maxrss {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1024 * 1024):.2f} GiB")


if __name__ == "__main__":
    main()
