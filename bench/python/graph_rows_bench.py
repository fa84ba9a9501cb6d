"""Graph-row queries side by side with Kuzu (embedded, from PyPI) and
Python's sqlite3 in one run, on the people graph (people_graph.py:
--nodes Person nodes, --edges KNOWS edges between heavy-tailed ends, in
segments), every answer checked equal across the three.

    python3 bench/python/graph_rows_bench.py [--nodes 1000000]
        [--edges 10000000] [--starts 1000] [--fixture-dir DIR]
        [--queries one_hop,two_hop,paths,paths_count,top10]
        [--paths-max-trails N]

From --starts random start people (the same for every system), median
latency of one query from Python to its finished answer:
  one_hop  (a {key})-[:KNOWS]->(b) WHERE b.age > 40: the b of every row
  two_hop  (a {key})-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.age > 40: the c
           of every row
  paths    (a {key})-[:KNOWS*1..3]->(b): the number of paths, edges
           distinct within a path in every system (velstrand's trails,
           Kuzu's TRAIL, sqlite3's recursive CTE carrying the edge rowids)
  paths_count  the same count as a pipeline MATCH ... RETURN count(*),
           timed on the same starts as paths
  top10    (a {key})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c ORDER BY c.age
           DESC, c LIMIT 10
velstrand's caps are raised to fit every start. Ratios are peer time /
velstrand time: above 1 velstrand is faster. Goals: at least 5x against
Kuzu and 2x against sqlite3.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import people_graph  # noqa: E402
from velstrand import Velstrand, VelstrandError  # noqa: E402

BIG = {"max_intermediate_bindings": 1 << 40, "max_frontier": 1 << 40, "max_paths_per_start": 1 << 40,
       "max_page_limit": 1 << 40, "max_order_materialization": 1 << 40}


def age_gt(alias, value):
    return {"op": ">", "left": {"property": {"alias": alias, "key": "age"}}, "right": value}


def edge(f, t):
    return {"kind": "edge", "from": f, "to": t, "labels": ["KNOWS"]}


def anchor(i):
    return {"alias": "a", "label_filter": {"labels": ["Person"]}, "keys": [f"p{i}"]}


def v_one_hop(i):
    return {"nodes": [anchor(i), {"alias": "b"}], "pieces": [edge("a", "b")], "where": age_gt("b", 40),
            "return": [{"expr": {"binding": "b"}}], "limit": 10_000_000, "options": BIG,
            "output": {"compact_rows": True}}


def v_two_hop(i):
    return {"nodes": [anchor(i), {"alias": "b"}, {"alias": "c"}], "pieces": [edge("a", "b"), edge("b", "c")],
            "where": age_gt("c", 40), "return": [{"expr": {"binding": "c"}}], "limit": 10_000_000,
            "options": BIG, "output": {"compact_rows": True}}


def v_paths(i):
    return {"nodes": [anchor(i), {"alias": "b"}],
            "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "labels": ["KNOWS"],
                        "min_hops": 1, "max_hops": 3}],
            "return": [{"expr": {"binding": "b"}}], "limit": 10_000_000, "options": BIG,
            "output": {"compact_rows": True}}


PIPELINE_BIG = dict(BIG, max_pipeline_rows=1 << 40, max_groups=1 << 40)


def v_paths_count(i):
    q = v_paths(i)
    return {"stages": [{"kind": "match", "nodes": q["nodes"], "pieces": q["pieces"]},
                       {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": "n"}]}],
            "limit": 10, "options": PIPELINE_BIG, "output": {"compact_rows": True}}


def v_top10(i):
    return {"nodes": [anchor(i), {"alias": "b"}, {"alias": "c"}], "pieces": [edge("a", "b"), edge("b", "c")],
            "return": [{"expr": {"binding": "c"}}],
            "order_by": [{"expr": {"property": {"alias": "c", "key": "age"}}, "direction": "desc"},
                         {"expr": {"binding": "c"}, "direction": "asc"}],
            "limit": 10, "options": BIG, "output": {"compact_rows": True}}


QUERIES = {
    "one_hop": dict(
        velstrand=lambda db, i: sorted(r[0] for r in people_graph.all_rows(db.query_graph_rows, v_one_hop(i))),
        kuzu="MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person) WHERE b.age > 40 RETURN b.id",
        sqlite="SELECT k.dst FROM knows k JOIN person p ON p.id = k.dst"
               " WHERE k.src = (SELECT id FROM person WHERE key = ?) AND k.label = 'KNOWS' AND p.age > 40",
        shape="ids"),
    "two_hop": dict(
        velstrand=lambda db, i: sorted(r[0] for r in people_graph.all_rows(db.query_graph_rows, v_two_hop(i))),
        kuzu="MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > 40 RETURN c.id",
        sqlite="SELECT k2.dst FROM knows k1 JOIN knows k2 ON k2.src = k1.dst AND k2.label = 'KNOWS'"
               " JOIN person p ON p.id = k2.dst"
               " WHERE k1.src = (SELECT id FROM person WHERE key = ?) AND k1.label = 'KNOWS' AND p.age > 40",
        shape="ids"),
    "paths": dict(
        velstrand=lambda db, i: len(people_graph.all_rows(db.query_graph_rows, v_paths(i))),
        kuzu="MATCH (a:Person {id: $i})-[:KNOWS* TRAIL 1..3]->(b:Person) RETURN count(*)",
        sqlite="WITH RECURSIVE p(node, depth, path) AS ("
               " SELECT dst, 1, ',' || rowid || ',' FROM knows"
               "  WHERE src = (SELECT id FROM person WHERE key = ?) AND label = 'KNOWS'"
               " UNION ALL SELECT k.dst, p.depth + 1, p.path || k.rowid || ',' FROM p"
               "  JOIN knows k ON k.src = p.node AND k.label = 'KNOWS'"
               "  WHERE p.depth < 3 AND instr(p.path, ',' || k.rowid || ',') = 0)"
               " SELECT count(*) FROM p",
        shape="count"),
    "paths_count": dict(
        velstrand=lambda db, i: db.query_graph_pipeline(v_paths_count(i))["rows"][0][0],
        shape="count", like="paths"),
    "top10": dict(
        velstrand=lambda db, i: [r[0] for r in db.query_graph_rows(v_top10(i))["rows"]],
        kuzu="MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)"
             " RETURN c.id ORDER BY c.age DESC, c.id LIMIT 10",
        sqlite="SELECT k2.dst FROM knows k1 JOIN knows k2 ON k2.src = k1.dst AND k2.label = 'KNOWS'"
               " JOIN person p ON p.id = k2.dst"
               " WHERE k1.src = (SELECT id FROM person WHERE key = ?) AND k1.label = 'KNOWS'"
               " ORDER BY p.age DESC, k2.dst LIMIT 10",
        shape="ordered"),
}


def within_trails(db, i, most):
    """Whether the trails from start `i` number at most `most`: velstrand's
    own per-start caps stop the search at the first trail, or the first
    frontier entry, over."""
    request = v_paths(i)
    request["options"] = dict(BIG, max_paths_per_start=most, max_frontier=most)
    try:
        people_graph.all_rows(db.query_graph_rows, request)
    except VelstrandError as e:
        if "max_paths_per_start exceeded" in str(e) or "max_frontier exceeded" in str(e):
            return False
        raise
    return True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--starts", type=int, default=1000)
    p.add_argument("--fixture-dir")
    p.add_argument("--queries", default=",".join(QUERIES))
    p.add_argument("--paths-max-trails", type=int, default=0,
                   help="time paths only from the starts with at most this many trails (0: every start)")
    args = p.parse_args()
    index_of, db, kcon, scon, starts = people_graph.open_systems(args, Velstrand, 60)
    trail_starts = None
    for name in args.queries.split(","):
        q = QUERIES[name]
        if "like" in q:
            q = dict(QUERIES[q["like"]], velstrand=q["velstrand"])
        kprep = kcon.prepare(q["kuzu"])

        def same(i, v, k, s, q=q):
            if q["shape"] == "count":
                got, want_k, want_s = v, k[0][0], s[0][0]
            elif q["shape"] == "ids":
                got = sorted(index_of[x] for x in v)
                want_k, want_s = sorted(r[0] for r in k), sorted(r[0] for r in s)
            else:
                got, want_k, want_s = [index_of[x] for x in v], [r[0] for r in k], [r[0] for r in s]
            if got == want_k == want_s:
                return None
            return f"velstrand {str(got)[:200]} kuzu {str(want_k)[:200]} sqlite3 {str(want_s)[:200]}"

        runs = starts
        if name in ("paths", "paths_count") and args.paths_max_trails:
            if trail_starts is None:
                trail_starts = [i for i in starts if within_trails(db, i, args.paths_max_trails)]
                print(f"paths: {len(trail_starts)} of {len(starts)} starts have at most {args.paths_max_trails}"
                      " trails", flush=True)
            runs = trail_starts
        people_graph.interleaved_medians(
            name, runs, lambda i, q=q: q["velstrand"](db, i),
            lambda i, kprep=kprep: kcon.execute(kprep, {"i": i}).get_all(),
            lambda i, q=q: scon.execute(q["sqlite"], (f"p{i}",)).fetchall(), same)
    db.close()


if __name__ == "__main__":
    main()
