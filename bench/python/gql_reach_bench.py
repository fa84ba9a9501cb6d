"""The distinct people within 1..3 KNOWS hops of an anchor, side by side with
Kuzu (embedded, from PyPI) and Python's sqlite3 in one run, on the people
graph (people_graph.py: --nodes Person nodes, --edges KNOWS edges), every
answer checked equal across the three:

  where  MATCH (a:Person)-[:KNOWS*1..3]->(b:Person) WHERE elementKey(a) = $k
         RETURN count(DISTINCT b) AS n
  map    the same with the anchor as (a:Person {elementKey: $k})

Kuzu runs the same pattern by id; sqlite3 a recursive query over the edge
table (indexed on source), which walks (node, depth) pairs. Median latency
of one query from Python to its answer over --starts random anchors, with
velstrand's caps raised to fit every anchor; then how many anchors the
default caps refuse, with the first refusal's message. Ratios are peer time
/ velstrand time: above 1 velstrand is faster.

    python3 bench/python/gql_reach_bench.py [--nodes 100000] [--edges 1000000]
        [--starts 1000] [--fixture-dir DIR]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import people_graph  # noqa: E402
from velstrand import Velstrand, VelstrandError  # noqa: E402

PATTERN = "-[:KNOWS*1..3]->(b:Person) "
GQL = {"where": "MATCH (a:Person)" + PATTERN + "WHERE elementKey(a) = $k RETURN count(DISTINCT b) AS n",
       "map": "MATCH (a:Person {elementKey: $k})" + PATTERN + "RETURN count(DISTINCT b) AS n"}
KUZU = "MATCH (a:Person {id: $i})" + PATTERN + "RETURN count(DISTINCT b)"
SQLITE = ("WITH RECURSIVE r(n, d) AS (SELECT id, 0 FROM person WHERE key = ?"
          " UNION SELECT k.dst, r.d + 1 FROM r JOIN knows k ON k.src = r.n AND k.label = 'KNOWS' WHERE r.d < 3)"
          " SELECT count(DISTINCT n) FROM r WHERE d >= 1")
HUGE = 1 << 40
BIG = {"max_rows": HUGE, "max_pipeline_rows": HUGE, "max_groups": HUGE, "max_intermediate_bindings": HUGE,
       "max_frontier": HUGE, "max_paths_per_start": HUGE, "max_order_materialization": HUGE}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--starts", type=int, default=1000)
    p.add_argument("--fixture-dir")
    args = p.parse_args()
    _index_of, db, kcon, scon, starts = people_graph.open_systems(args, Velstrand, 87)
    kprep = kcon.prepare(KUZU)

    def same(i, v, k, s):
        if v[0][0] == k[0][0] == s[0][0]:
            return None
        return f"velstrand {v} kuzu {k} sqlite3 {s}"

    for form, text in GQL.items():
        people_graph.interleaved_medians(
            form, starts, lambda i, text=text: db.execute_gql(text, {"k": f"p{i}"}, compact_rows=True, **BIG)["rows"],
            lambda i: kcon.execute(kprep, {"i": i}).get_all(), lambda i: scon.execute(SQLITE, (f"p{i}",)).fetchall(),
            same)
    for form, text in GQL.items():
        refused = []
        for i in starts:
            try:
                db.execute_gql(text, {"k": f"p{i}"})
            except VelstrandError as e:
                refused.append(str(e))
        first = f"; first: {refused[0]}" if refused else ""
        print(f"{form}: {len(refused)} of {len(starts)} anchors refused with the default caps{first}", flush=True)
    db.close()


if __name__ == "__main__":
    main()
