"""query_nodes latency against Python's sqlite3 on the same data.

    python3 bench/python/node_query_bench.py [--nodes 1000000] [--rounds 7] [--dir DIR]

One database holds --nodes nodes of one label with the properties "cat"
(1000 distinct integers), "score" (an integer in [0, 1e6)) and "flag"
(0 or 1), flushed into segments, with ready equality indexes on cat and
flag and a range index on score. The same rows go into an in-memory sqlite3
table with expression indexes on json_extract of each property. Three
queries, each answering a few hundred nodes: a selective equality
(cat = 7), a range (score in [5000, 5500)) and a two-predicate conjunction
(cat = 7 and flag = 1). Reported per query: the median latency in µs of
--rounds runs (each run fetches the full records), sqlite3's, and the
ratio (goal: velstrand at least 2x faster). With --dir the database is
kept in DIR and a later run with the same --nodes reads it instead of
writing it again (sqlite3's table is always built anew).
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

from velstrand import Velstrand


def median_us(fn, rounds):
    fn()
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e6


def wait_ready(db):
    while any(i.state != "ready" for i in db.list_node_property_indexes()):
        time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--dir", help="keep the database here and reuse it in later runs")
    args = p.parse_args()
    rng = random.Random(5)
    rows = [(i, rng.randrange(1000), rng.randrange(1_000_000), rng.randrange(2)) for i in range(args.nodes)]
    d = args.dir or tempfile.mkdtemp(prefix="vs-node-query-bench-")
    path = f"{d}/db-{args.nodes}"
    reuse = args.dir is not None and os.path.exists(path)
    try:
        db = Velstrand.open(path, wal_sync_mode="group_commit", memtable_flush_threshold=0,
                            memtable_hard_cap_bytes=0)
        for spec in ([] if reuse else ({"kind": "equality", "fields": [{"source": "property", "key": "cat"}]},
                     {"kind": "equality", "fields": [{"source": "property", "key": "flag"}]},
                     {"kind": "range", "fields": [{"source": "property", "key": "score"}]})):
            db.ensure_node_property_index("P", spec)
        for s in range(0, 0 if reuse else len(rows), 20_000):
            db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}",
                                    "props": {"cat": c, "score": sc, "flag": f}}
                                   for i, c, sc, f in rows[s:s + 20_000]])
        db.flush()
        wait_ready(db)

        sq = sqlite3.connect(":memory:")
        sq.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT, key TEXT, props TEXT)")
        sq.executemany("INSERT INTO nodes VALUES (?, 'P', ?, ?)",
                       ((i, f"k{i}", json.dumps({"cat": c, "score": sc, "flag": f})) for i, c, sc, f in rows))
        for prop in ("cat", "score", "flag"):
            sq.execute(f"CREATE INDEX nodes_{prop} ON nodes (json_extract(props, '$.{prop}'))")
        sq.execute("ANALYZE")

        label = {"labels": ["P"]}
        queries = {
            "equality cat = 7": (
                {"label_filter": label, "filter": {"property": "cat", "eq": 7}},
                "SELECT id, key, props FROM nodes WHERE json_extract(props, '$.cat') = 7 ORDER BY id"),
            "range score in [5000, 5500)": (
                {"label_filter": label, "filter": {"property": "score", "gte": 5000, "lt": 5500}},
                "SELECT id, key, props FROM nodes WHERE json_extract(props, '$.score') >= 5000 "
                "AND json_extract(props, '$.score') < 5500 ORDER BY id"),
            "cat = 7 and flag = 1": (
                {"label_filter": label, "filter": {"and": [{"property": "cat", "eq": 7},
                                                           {"property": "flag", "eq": 1}]}},
                "SELECT id, key, props FROM nodes WHERE json_extract(props, '$.cat') = 7 "
                "AND json_extract(props, '$.flag') = 1 ORDER BY id"),
        }
        print(f"{args.nodes} nodes, median of {args.rounds} runs")
        print(f"{'query':32} {'hits':>6} {'velstrand µs':>14} {'sqlite3 µs':>12} {'ratio':>7}")
        for name, (request, sql) in queries.items():
            hits = len(db.query_nodes(request).items)
            assert hits == len(sq.execute(sql).fetchall()), name
            ours = median_us(lambda: [(v.id, v.key, v.props) for v in db.query_nodes(request).items], args.rounds)
            theirs = median_us(lambda: [(i, k, json.loads(pr)) for i, k, pr in sq.execute(sql)], args.rounds)
            print(f"{name:32} {hits:>6} {ours:>14.0f} {theirs:>12.0f} {theirs / ours:>6.2f}x")
            print("   plan:", db.explain_node_query(request)["root"])
        db.close()
    finally:
        if args.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
