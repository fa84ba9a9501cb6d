"""Equality and range finds returning 100 ids out of 1M nodes, against
Python's sqlite3 with an index on the property in the same run.

    python3 bench/python/finds_bench.py [--nodes 1000000] [--queries 200]

One database holds --nodes nodes of one label with a property "bucket"
(value i // 100, so each value matches 100 nodes) and "score" (i, so a range
of 100 consecutive values matches 100 nodes), flushed into one segment. Each
find runs twice: by scan (no index declared), then through ready equality
and range indexes. The same rows go into an sqlite3 table (id, props as
JSON text) with expression indexes on json_extract(props, '$.bucket') and
'$.score'; its queries select the 100 ids. Reported: the median latency per
query (µs) of 5 rounds, and sqlite3 / velstrand with a ready index (goal:
at least 3x). Scans are timed over fewer queries, as they read every node.
"""
import argparse
import json
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

from velstrand import PropertyRangeBound, Velstrand


def per_query_us(fn, args, rounds=5):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        for a in args:
            fn(a)
        times.append((time.perf_counter() - t) / len(args) * 1e6)
    return statistics.median(times)


def wait_ready(db, n, limit_s=1800):
    deadline = time.monotonic() + limit_s
    while [i.state for i in db.list_node_property_indexes()] != ["ready"] * n:
        assert time.monotonic() < deadline, "indexes never became ready"
        time.sleep(0.2)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--scan-queries", type=int, default=2)
    args = p.parse_args()
    rng = random.Random(7)
    buckets = args.nodes // 100
    eq_args = [rng.randrange(buckets) for _ in range(args.queries)]
    rg_args = [rng.randrange(args.nodes - 100) for _ in range(args.queries)]
    d = tempfile.mkdtemp(prefix="vs-finds-bench-")
    try:
        db = Velstrand.open(d + "/db", wal_sync_mode="group_commit", memtable_flush_threshold=0,
                            memtable_hard_cap_bytes=0, compact_after_n_flushes=0)
        for s in range(0, args.nodes, 20_000):
            db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}", "props": {"bucket": i // 100, "score": i}}
                                   for i in range(s, min(s + 20_000, args.nodes))])
        db.flush()

        def eq(v):
            ids = db.find_nodes("P", "bucket", v)
            assert len(ids) == 100

        def rg(lo):
            ids = db.find_nodes_range("P", "score", PropertyRangeBound(lo, domain="int"),
                                      PropertyRangeBound(lo + 100, inclusive=False, domain="int"))
            assert len(ids) == 100

        scan_eq = per_query_us(eq, eq_args[:args.scan_queries], rounds=3)
        scan_rg = per_query_us(rg, rg_args[:args.scan_queries], rounds=3)
        db.ensure_node_property_index("P", {"kind": "equality", "fields": [{"source": "property", "key": "bucket"}]})
        db.ensure_node_property_index("P", {"kind": "range", "fields": [{"source": "property", "key": "score"}]})
        wait_ready(db, 2)
        eq(eq_args[0])  # first use maps and checks each sidecar
        rg(rg_args[0])
        idx_eq = per_query_us(eq, eq_args)
        idx_rg = per_query_us(rg, rg_args)
        db.close()

        con = sqlite3.connect(d + "/bench.sqlite")
        con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT, props TEXT)")
        con.executemany("INSERT INTO nodes VALUES (?, 'P', ?)",
                        ((i + 1, json.dumps({"bucket": i // 100, "score": i})) for i in range(args.nodes)))
        con.execute("CREATE INDEX nodes_bucket ON nodes (json_extract(props, '$.bucket'))")
        con.execute("CREATE INDEX nodes_score ON nodes (json_extract(props, '$.score'))")
        con.commit()

        def sq_eq(v):
            rows = con.execute("SELECT id FROM nodes WHERE label = 'P' AND json_extract(props, '$.bucket') = ? "
                               "ORDER BY id", (v,)).fetchall()
            assert len(rows) == 100

        def sq_rg(lo):
            rows = con.execute("SELECT id FROM nodes WHERE label = 'P' AND json_extract(props, '$.score') >= ? "
                               "AND json_extract(props, '$.score') < ? ORDER BY json_extract(props, '$.score'), id",
                               (lo, lo + 100)).fetchall()
            assert len(rows) == 100

        sq_e = per_query_us(sq_eq, eq_args)
        sq_r = per_query_us(sq_rg, rg_args)
        con.close()

        print(f"{args.nodes} nodes, 100 ids per query, median of 5 rounds (scans: 3 rounds of "
              f"{args.scan_queries} queries)")
        print(f"{'query':<10} {'scan µs':>12} {'index µs':>10} {'sqlite3 µs':>11} {'sqlite3/index':>14}  goal >= 3x")
        for name, scan, idx, sq in (("equality", scan_eq, idx_eq, sq_e), ("range", scan_rg, idx_rg, sq_r)):
            print(f"{name:<10} {scan:>12.0f} {idx:>10.1f} {sq:>11.1f} {sq / idx:>13.2f}x")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
