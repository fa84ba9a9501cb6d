"""query_nodes latency against Python's sqlite3 on the same data.

    python3 bench/python/node_query_bench.py [--nodes 1000000] [--rounds 7] [--dir DIR]

One database holds --nodes nodes of one label with the properties "cat"
(1000 distinct integers), "grp" (100,000 distinct integers), "score" (an
integer in [0, 1e6)) and "flag" (0 or 1), flushed into segments, with ready
equality indexes on cat, grp and flag and a range index on score. The same
rows go into an in-memory sqlite3 table with expression indexes on
json_extract of each property. The queries: a selective equality (grp = 7,
about 10 rows at 1M nodes), a wider one (cat = 7, about 1,000), a range
(score in [5000, 6000), about 1,000) and a two-predicate conjunction
(cat = 7 and flag = 1). Reported per query: the median latency in µs of
--rounds runs (each run fetches the full records), sqlite3's, and the
ratio (goal: velstrand at least 3x faster). Then query_node_ids over the
range against find_nodes_range on the same index (goal: within 1.5x). With
--dir the database is kept in DIR and a later run with the same --nodes
reads it instead of writing it again (sqlite3's table is always built
anew).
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

from velstrand import PropertyRangeBound, Velstrand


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
    rows = [(i, rng.randrange(1000), rng.randrange(1_000_000), rng.randrange(2), rng.randrange(100_000))
            for i in range(args.nodes)]
    d = args.dir or tempfile.mkdtemp(prefix="vs-node-query-bench-")
    path = f"{d}/db-{args.nodes}"
    reuse = args.dir is not None and os.path.exists(path)
    try:
        db = Velstrand.open(path, wal_sync_mode="group_commit", memtable_flush_threshold=0,
                            memtable_hard_cap_bytes=0)
        for spec in ([] if reuse else ({"kind": "equality", "fields": [{"source": "property", "key": "cat"}]},
                     {"kind": "equality", "fields": [{"source": "property", "key": "flag"}]},
                     {"kind": "equality", "fields": [{"source": "property", "key": "grp"}]},
                     {"kind": "range", "fields": [{"source": "property", "key": "score"}]})):
            db.ensure_node_property_index("P", spec)
        for s in range(0, 0 if reuse else len(rows), 20_000):
            db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}",
                                    "props": {"cat": c, "score": sc, "flag": f, "grp": g}}
                                   for i, c, sc, f, g in rows[s:s + 20_000]])
        db.flush()
        wait_ready(db)

        sq = sqlite3.connect(":memory:")
        sq.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT, key TEXT, props TEXT)")
        sq.executemany("INSERT INTO nodes VALUES (?, 'P', ?, ?)",
                       ((i, f"k{i}", json.dumps({"cat": c, "score": sc, "flag": f, "grp": g}))
                        for i, c, sc, f, g in rows))
        for prop in ("cat", "score", "flag", "grp"):
            sq.execute(f"CREATE INDEX nodes_{prop} ON nodes (json_extract(props, '$.{prop}'))")
        sq.execute("ANALYZE")

        label = {"labels": ["P"]}
        score_range = {"property": "score", "gte": 5000, "lt": 6000}
        queries = {
            "equality grp = 7": (
                {"label_filter": label, "filter": {"property": "grp", "eq": 7}},
                "SELECT id, key, props FROM nodes WHERE json_extract(props, '$.grp') = 7 ORDER BY id"),
            "equality cat = 7": (
                {"label_filter": label, "filter": {"property": "cat", "eq": 7}},
                "SELECT id, key, props FROM nodes WHERE json_extract(props, '$.cat') = 7 ORDER BY id"),
            "range score in [5000, 6000)": (
                {"label_filter": label, "filter": score_range},
                "SELECT id, key, props FROM nodes WHERE json_extract(props, '$.score') >= 5000 "
                "AND json_extract(props, '$.score') < 6000 ORDER BY id"),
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
        request = {"label_filter": label, "filter": score_range}
        lo = PropertyRangeBound(5000, domain="int")
        hi = PropertyRangeBound(6000, inclusive=False, domain="int")
        ids = list(db.query_node_ids(request).items)
        assert sorted(ids) == sorted(db.find_nodes_range("P", "score", lo, hi)), "ids"
        query_ids = median_us(lambda: list(db.query_node_ids(request).items), args.rounds)
        find_ids = median_us(lambda: list(db.find_nodes_range("P", "score", lo, hi)), args.rounds)
        print(f"query_node_ids range {len(ids)} ids: {query_ids:.0f} µs, find_nodes_range {find_ids:.0f} µs, "
              f"{query_ids / find_ids:.2f}x")
        db.close()
    finally:
        if args.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
