"""query_edges latency against Python's sqlite3 on the same data.

    python3 bench/python/edge_query_bench.py [--edges 4000000] [--hub 1000000] [--rounds 7]

One database holds --edges edges between 100000 nodes: labels "R0".."R3"
(one in four edges each), a property "cat" (10000 distinct integers) with a
ready equality index on every label, and one hub node with --hub outgoing
edges of its own label "HUB" next to a small node with 10; everything is
flushed into segments. The same edges go into an in-memory sqlite3 table
with indexes on (label, id), (src, dst, label), (src, id) and on
json_extract of cat.

Queries (each run fetches the full records):
- label query: label "R1", limit 100 (one page of a million-edge label);
- triple lookup: the edges from one node to another under a label;
- equality: label "R2" and cat = 77 (about a hundred edges);
- adjacency of the hub, limit 1, and of the small node, limit 1: the cost
  must not grow with the hub's degree.

Reported per query: the median latency in µs of --rounds runs, sqlite3's,
and the ratio sqlite3 / velstrand.
"""
import argparse
import json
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
    while any(i.state != "ready" for i in db.list_edge_property_indexes()):
        time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--edges", type=int, default=4_000_000)
    p.add_argument("--hub", type=int, default=1_000_000)
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--rounds", type=int, default=7)
    args = p.parse_args()
    rng = random.Random(11)
    d = tempfile.mkdtemp(prefix="vs-edge-query-bench-")
    try:
        db = Velstrand.open(d + "/db", wal_sync_mode="group_commit", memtable_flush_threshold=0,
                            memtable_hard_cap_bytes=0)
        for label in ("R0", "R1", "R2", "R3"):
            db.ensure_edge_property_index(label, {"kind": "equality",
                                                  "fields": [{"source": "property", "key": "cat"}]})
        nodes = db.batch_upsert_nodes([{"labels": ["N"], "key": f"n{i}"} for i in range(args.nodes)])
        hub = db.upsert_node("N", "hub")
        small = db.upsert_node("N", "small")
        sq = sqlite3.connect(":memory:")
        sq.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, label TEXT, "
                   "weight REAL, props TEXT)")
        seen = set()
        batch = []

        def put(src, dst, label, props):
            batch.append({"from_id": src, "to_id": dst, "label": label, "props": props})

        def flush_batch():
            ids = db.batch_upsert_edges(batch)
            sq.executemany("INSERT OR REPLACE INTO edges VALUES (?, ?, ?, ?, 1.0, ?)",
                           ((i, e["from_id"], e["to_id"], e["label"], json.dumps(e["props"]))
                            for i, e in zip(ids, batch)))
            batch.clear()

        made = 0
        while made < args.edges:
            src, dst = rng.choice(nodes), rng.choice(nodes)
            label = f"R{made % 4}"
            if (src, dst, label) in seen:
                continue
            seen.add((src, dst, label))
            put(src, dst, label, {"cat": rng.randrange(10_000)})
            made += 1
            if len(batch) == 20_000:
                flush_batch()
        for i in range(args.hub):
            put(hub, nodes[i % len(nodes)], "HUB" if i < len(nodes) else f"HUB{i // len(nodes)}", {})
            if len(batch) == 20_000:
                flush_batch()
        for i in range(10):
            put(small, nodes[i], "HUB", {})
        flush_batch()
        db.flush()
        wait_ready(db)
        for sql in ("CREATE INDEX e_label ON edges (label, id)", "CREATE INDEX e_triple ON edges (src, dst, label)",
                    "CREATE INDEX e_src ON edges (src, id)", "CREATE INDEX e_cat ON edges (json_extract(props, '$.cat'))",
                    "ANALYZE"):
            sq.execute(sql)

        src, dst, label = next(iter(seen))
        cols = "SELECT id, src, dst, label, weight, props FROM edges"
        queries = {
            "label R1, limit 100": (
                {"label": "R1", "limit": 100}, f"{cols} WHERE label = 'R1' ORDER BY id LIMIT 100"),
            "triple lookup": (
                {"label": label, "from_ids": [src], "to_ids": [dst]},
                f"{cols} WHERE src = {src} AND dst = {dst} AND label = '{label}' ORDER BY id"),
            "label R2 and cat = 77": (
                {"label": "R2", "filter": {"property": "cat", "eq": 77}},
                f"{cols} WHERE label = 'R2' AND json_extract(props, '$.cat') = 77 ORDER BY id"),
            f"hub ({args.hub} edges), limit 1": (
                {"from_ids": [hub], "limit": 1}, f"{cols} WHERE src = {hub} ORDER BY id LIMIT 1"),
            "small node (10 edges), limit 1": (
                {"from_ids": [small], "limit": 1}, f"{cols} WHERE src = {small} ORDER BY id LIMIT 1"),
        }
        print(f"{args.edges} edges + a hub of {args.hub}, median of {args.rounds} runs")
        print(f"{'query':34} {'hits':>6} {'velstrand µs':>14} {'sqlite3 µs':>12} {'ratio':>7}")
        for name, (request, sql) in queries.items():
            got = [v.id for v in db.query_edges(request).items]
            want = [r[0] for r in sq.execute(sql)]
            assert got == want, name
            ours = median_us(lambda: [(v.id, v.from_id, v.to_id, v.label, v.weight, v.props)
                                      for v in db.query_edges(request).items], args.rounds)
            theirs = median_us(lambda: [(i, s, t, lb, w, json.loads(pr)) for i, s, t, lb, w, pr in sq.execute(sql)],
                               args.rounds)
            print(f"{name:34} {len(got):>6} {ours:>14.0f} {theirs:>12.0f} {theirs / ours:>6.2f}x")
            print("   plan:", db.explain_edge_query(request)["root"])
        db.close()
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
