"""Graph pipelines side by side with Kuzu (embedded, from PyPI) and Python's
sqlite3 in one run, on the people graph (people_graph.py: --nodes Person
nodes, --edges KNOWS edges between heavy-tailed ends, in segments), every
answer checked equal across the three.

    python3 bench/python/graph_pipelines_bench.py [--nodes 1000000]
        [--edges 10000000] [--starts 1000] [--whole-runs 5]
        [--fixture-dir DIR] [--queries whole_group,two_hop_group,union]

Median latency of one query from Python to its finished answer:
  whole_group    MATCH (n:Person) RETURN n.city, count(*), avg(n.age) over
                 every node, --whole-runs times
  two_hop_group  (a {key})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.city,
                 count(*), from --starts random start people
  union          (a {key})-[:KNOWS]->(b) RETURN b UNION
                 (a {key})<-[:KNOWS]-(b) RETURN b, from the same starts
velstrand's caps are raised to fit every start. Ratios are peer time /
velstrand time: above 1 velstrand is faster. Goals: the anchored medians at
least 5x against Kuzu and 2x against sqlite3; the whole-graph aggregation at
least on par with Kuzu (sqlite3's figure beside it).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import people_graph  # noqa: E402
from velstrand import Velstrand  # noqa: E402

HUGE = 1 << 40
BIG = {"allow_full_scan": True, "max_rows": HUGE, "max_pipeline_rows": HUGE, "max_groups": HUGE,
       "max_collect_items": HUGE, "max_intermediate_bindings": HUGE, "max_frontier": HUGE,
       "max_paths_per_start": HUGE, "max_order_materialization": HUGE}


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def edge(f, t):
    return {"kind": "edge", "from": f, "to": t, "labels": ["KNOWS"]}


def anchor(i):
    return {"alias": "a", "label_filter": {"labels": ["Person"]}, "keys": [f"p{i}"]}


def request(*stages):
    return {"stages": list(stages), "limit": 10_000_000, "options": BIG, "output": {"compact_rows": True}}


def item(expr, alias):
    return {"expr": expr, "as": alias}


WHOLE = request({"kind": "match", "nodes": [{"alias": "n", "label_filter": {"labels": ["Person"]}}], "pieces": []},
                {"kind": "return", "items": [item(prop("n", "city"), "city"),
                                             item({"aggregate": {"function": "count"}}, "c"),
                                             item({"aggregate": {"function": "avg", "arg": prop("n", "age")}}, "a")]})


def v_two_hop_group(i):
    return request({"kind": "match", "nodes": [anchor(i), {"alias": "b"}, {"alias": "c"}],
                    "pieces": [edge("a", "b"), edge("b", "c")]},
                   {"kind": "return", "items": [item(prop("c", "city"), "city"),
                                                item({"aggregate": {"function": "count"}}, "n")]})


def v_union(i):
    def branch(f, t):
        return {"stages": [{"kind": "match", "nodes": [anchor(i), {"alias": "b"}], "pieces": [edge(f, t)]},
                           {"kind": "return", "items": [item({"binding": "b"}, "b")]}]}
    return request({"kind": "union", "branches": [branch("a", "b"), branch("b", "a")]})


SQL_START = "(SELECT id FROM person WHERE key = ?)"
QUERIES = {
    "whole_group": dict(
        velstrand=lambda db, i: people_graph.all_rows(db.query_graph_pipeline, WHOLE),
        kuzu="MATCH (n:Person) RETURN n.city, count(*), avg(n.age)",
        sqlite="SELECT city, count(*), avg(age) FROM person GROUP BY city", params=0, shape="groups"),
    "two_hop_group": dict(
        velstrand=lambda db, i: people_graph.all_rows(db.query_graph_pipeline, v_two_hop_group(i)),
        kuzu="MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN c.city, count(*)",
        sqlite="SELECT p.city, count(*) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst AND k2.label = 'KNOWS'"
               " JOIN person p ON p.id = k2.dst"
               f" WHERE k1.src = {SQL_START} AND k1.label = 'KNOWS' GROUP BY p.city", params=1, shape="groups"),
    "union": dict(
        velstrand=lambda db, i: people_graph.all_rows(db.query_graph_pipeline, v_union(i)),
        kuzu="MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person) RETURN b.id AS x"
             " UNION MATCH (a:Person {id: $i})<-[:KNOWS]-(b:Person) RETURN b.id AS x",
        sqlite=f"SELECT dst FROM knows WHERE src = {SQL_START} AND label = 'KNOWS'"
               f" UNION SELECT src FROM knows WHERE dst = {SQL_START} AND label = 'KNOWS'", params=2, shape="ids"),
}


def groups(rows):
    # The average compared to 9 places: the systems sum in different orders.
    return sorted(tuple(round(x, 9) if isinstance(x, float) else x for x in r) for r in rows)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--starts", type=int, default=1000)
    p.add_argument("--whole-runs", type=int, default=5)
    p.add_argument("--fixture-dir")
    p.add_argument("--queries", default=",".join(QUERIES))
    args = p.parse_args()
    index_of, db, kcon, scon, starts = people_graph.open_systems(args, Velstrand, 62,
                                                                 f", {args.whole_runs} whole-graph runs")
    for name in args.queries.split(","):
        q = QUERIES[name]
        kprep = kcon.prepare(q["kuzu"])

        def same(i, v, k, s, q=q):
            if q["shape"] == "groups":
                got, want_k, want_s = groups(v), groups(k), groups(s)
            else:
                got = sorted(index_of[r[0]] for r in v)
                want_k, want_s = sorted(r[0] for r in k), sorted(r[0] for r in s)
            if got == want_k == want_s:
                return None
            return f"velstrand {str(got)[:200]} kuzu {str(want_k)[:200]} sqlite3 {str(want_s)[:200]}"

        people_graph.interleaved_medians(
            name, starts if q["params"] else range(args.whole_runs), lambda i, q=q: q["velstrand"](db, i),
            lambda i, q=q, kprep=kprep: kcon.execute(kprep, {"i": i} if q["params"] else {}).get_all(),
            lambda i, q=q: scon.execute(q["sqlite"], (f"p{i}",) * q["params"]).fetchall(), same)
    db.close()


if __name__ == "__main__":
    main()
