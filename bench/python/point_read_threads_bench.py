"""Point reads from 1, 2, 4 and 8 Python threads, and label counts, at 1M nodes.

    python3 bench/python/point_read_threads_bench.py [--nodes 1000000] [--lookups 20000]
        [--threads 1,2,4,8] [--runs 3] [--state memtable,segments,ingest]

The database of point_read_bench.py (one label Person, a key and two
properties per node, written as binary buffers) in each state:
  memtable  automatic freezing and the memtable hard cap off: every node in
            the active memtable
  segments  flushed and compacted into one segment
  ingest    default options, as the ingest left it (memtables and segments)

For each state, call and thread count every thread reads the same `lookups`
random keys (or ids) in its own order; the threads start together at a
barrier and the wall time runs from the barrier to the last thread's end.
Reported: single-thread ns per call, calls/s over all threads and the
speedup over one thread, the medians over `runs`. Then the time of one
count_nodes_by_labels of Person and of Tenth, in µs, the median of `runs`
calls. Before the reads, every 10th of the first 20k nodes gains a label
Tenth and as many others are deleted, after the flush: the counts stand on
the segment's labels and the memtable's changes; in the segments state they
are timed again once a flush has put those changes into a second segment.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

from point_read_bench import LABEL, node_key, open_db, pack_nodes
from reader_threads_bench import run_threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=20_000)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--state", default="memtable,segments,ingest")
    args = ap.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]

    for state in args.state.split(","):
        tmp = tempfile.mkdtemp(prefix="vs_point_threads_")
        db = open_db(os.path.join(tmp, "db"), state)
        ids = []
        for start in range(0, args.nodes, 10000):
            ids += db.batch_upsert_nodes_binary(pack_nodes(start, min(args.nodes, start + 10000)))
        if state == "segments":
            db.flush()
            db.compact()
        # Label changes and deletes after the flush, so that a count stands
        # on the segment's label and the memtable's corrections.
        for nid in ids[:20000:10]:
            db.add_node_label(nid, "Tenth")
        for nid in ids[5:20000:10]:
            db.delete_node(nid)
        s = db.stats()
        print(f"state={state} nodes={args.nodes} segments={s.segment_count} "
              f"frozen_memtables={s.immutable_memtable_count} load={os.getloadavg()[0]:.1f}",
              flush=True)
        get_node, get_by_key = db.get_node, db.get_node_by_key

        def picks(t):
            rng = random.Random(11 + t)
            return [rng.randrange(args.nodes) for _ in range(args.lookups)]

        per_thread = [picks(t) for t in range(max(thread_counts))]
        keys = [[node_key(i) for i in p] for p in per_thread]
        node_ids = [[ids[i] for i in p] for p in per_thread]
        assert get_by_key(LABEL, node_key(args.nodes - 1)).id == ids[-1]
        assert get_node(ids[-1]).key == node_key(args.nodes - 1)

        def by_key(t):
            ks = keys[t]
            return lambda: [get_by_key(LABEL, k) for k in ks] and None

        def by_id(t):
            ns = node_ids[t]
            return lambda: [get_node(i) for i in ns] and None

        for name, make in (("get_node_by_key", by_key), ("get_node", by_id)):
            make(0)()  # warm-up: builds what a first read of a segment builds
            base = None
            for n in thread_counts:
                rates = []
                for _ in range(args.runs):
                    wall = run_threads(make, n, 1)
                    rates.append(n * args.lookups / wall)
                rate = statistics.median(rates)
                if base is None:
                    base = rate
                extra = f"  {1e9 / rate:6.0f} ns/call" if n == 1 else ""
                print(f"  {name:16s} threads={n}  {rate / 1e6:6.2f} M calls/s  "
                      f"x{rate / base:4.2f}{extra}", flush=True)

        def time_counts(note):
            for labels in (["Person"], ["Tenth"]):
                db.count_nodes_by_labels(labels)
                us = []
                for _ in range(args.runs):
                    t0 = time.perf_counter()
                    got = db.count_nodes_by_labels(labels)
                    us.append((time.perf_counter() - t0) * 1e6)
                print(f"  count_nodes_by_labels({labels}) = {got}  {statistics.median(us):9.1f} us"
                      f"{note}", flush=True)

        time_counts("")
        if state == "segments":
            # The changes in a second segment, whose id span meets the first's.
            db.flush()
            time_counts("  (changes flushed)")
        db.close()
        shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
