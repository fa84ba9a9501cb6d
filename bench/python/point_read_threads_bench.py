"""Point reads from 1, 2, 4 and 8 Python threads, and label counts, at 1M nodes,
beside sqlite3.

    python3 bench/python/point_read_threads_bench.py [--nodes 1000000] [--lookups 20000]
        [--threads 1,2,4,8] [--runs 3] [--state memtable,segments,ingest] [--batch 1000]
        [--only velstrand,sqlite]

The database of point_read_bench.py (one label Person, a key and two
properties per node, written as binary buffers) in each state:
  memtable  automatic freezing and the memtable hard cap off: every node in
            the active memtable
  segments  flushed and compacted into one segment
  ingest    default options, as the ingest left it (memtables and segments)

For each state, call and thread count every thread reads the same `lookups`
random keys (or ids) in its own order; the threads start together at a
barrier and the wall time runs from the barrier to the last thread's end.
The same keys are also read as get_nodes_by_keys batches of `batch` keys
(reported per key, beside the single calls' ns per call), and every thread
counts count_nodes_by_labels of Tenth and of Person (200 and 20 calls).
Reported: single-thread ns per call (or per key), calls/s over all threads
and the speedup over one thread, the medians over `runs`. Then the time of
one count_nodes_by_labels of Person and of Tenth, in µs, the median of
`runs` calls. Before the reads, every 10th of the first 20k nodes gains a label
Tenth and as many others are deleted, after the flush: the counts stand on
the segment's labels and the memtable's changes; in the segments state they
are timed again once a flush has put those changes into a second segment.

sqlite3 (WAL mode, a nodes table with a unique index on (label, key), one
connection per thread) answers the key reads: SELECT id, label, key, props,
weight ... WHERE label = ? AND key = ?, fetchone, props decoded with
json.loads (a Velstrand view's props are decoded), from the same thread
counts.
"""
import argparse
import os
import random
import json
import shutil
import sqlite3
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
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--only", default="velstrand,sqlite")
    args = ap.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    only = args.only.split(",")
    if "sqlite" in only:
        run_sqlite(args, thread_counts)
    if "velstrand" not in only:
        return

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

        batches = [[[{"labels": [LABEL], "key": k} for k in ks[i:i + args.batch]]
                    for i in range(0, len(ks), args.batch)] for ks in keys]
        get_by_keys = db.get_nodes_by_keys

        def by_keys(t):
            bs = batches[t]
            return lambda: [get_by_keys(b) for b in bs] and None

        def counting(labels, calls):
            return lambda t: lambda: [db.count_nodes_by_labels(labels) for _ in range(calls)] and None

        work = (("get_node_by_key", by_key, args.lookups, "call"),
                ("get_node", by_id, args.lookups, "call"),
                (f"get_nodes_by_keys {args.batch}", by_keys, args.lookups, "key"),
                ("count Tenth", counting(["Tenth"], 200), 200, "call"),
                ("count Person", counting(["Person"], 20), 20, "call"))
        for name, make, per_thread, unit in work:
            make(0)()  # warm-up: builds what a first read of a segment builds
            thread_table(name, make, per_thread, unit, thread_counts, args.runs)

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


def thread_table(name, make, per_thread, unit, thread_counts, runs):
    base = None
    for n in thread_counts:
        rates = []
        for _ in range(runs):
            wall = run_threads(make, n, 1)
            rates.append(n * per_thread / wall)
        rate = statistics.median(rates)
        if base is None:
            base = rate
        extra = f"  {1e9 / rate:9.0f} ns/{unit}" if n == 1 else ""
        print(f"  {name:22s} threads={n}  {rate / 1e6:8.3f} M {unit}s/s  "
              f"x{rate / base:4.2f}{extra}", flush=True)


def run_sqlite(args, thread_counts):
    tmp = tempfile.mkdtemp(prefix="vs_point_threads_sqlite_")
    path = os.path.join(tmp, "db.sqlite")
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT NOT NULL, key TEXT NOT NULL,"
                " props TEXT NOT NULL, weight REAL NOT NULL)")
    con.execute("CREATE UNIQUE INDEX nodes_label_key ON nodes (label, key)")
    for start in range(0, args.nodes, 10000):
        rows = [(LABEL, node_key(i), json.dumps({"name": f"user {i}", "age": i % 100}), 1.0)
                for i in range(start, min(args.nodes, start + 10000))]
        con.execute("BEGIN")
        con.executemany("INSERT INTO nodes (label, key, props, weight) VALUES (?, ?, ?, ?)", rows)
        con.execute("COMMIT")
    con.execute("ANALYZE")
    con.close()
    print(f"sqlite {sqlite3.sqlite_version} nodes={args.nodes} load={os.getloadavg()[0]:.1f}",
          flush=True)
    query = "SELECT id, label, key, props, weight FROM nodes WHERE label = ? AND key = ?"
    conns = [sqlite3.connect(path, isolation_level=None, check_same_thread=False)
             for _ in range(max(thread_counts))]
    keys = []
    for t in range(max(thread_counts)):
        rng = random.Random(11 + t)
        keys.append([node_key(rng.randrange(args.nodes)) for _ in range(args.lookups)])

    def by_key(t):
        ks, c, loads = keys[t], conns[t], json.loads
        return lambda: [loads(c.execute(query, (LABEL, k)).fetchone()[3]) for k in ks] and None

    by_key(0)()
    thread_table("sqlite by key", by_key, args.lookups, "call", thread_counts, args.runs)
    for c in conns:
        c.close()
    shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
