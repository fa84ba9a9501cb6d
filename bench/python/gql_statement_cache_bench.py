"""The cost of a statement before and beside its rows, over the people graph
(people_graph.py, velstrand alone: --nodes Person nodes, --edges KNOWS
edges, flushed and compacted):

  explain new       explain_gql of a text not sent before (the anchored
                    read below with a new age bound each call): parse,
                    analysis, lowering and planning
  explain repeated  explain_gql of one text again and again: a statement
                    cache hit, then planning on the view
  execute_gql       the anchored read, one random anchor per call
                    (--anchors), against
  query_graph_rows  its graph-row request with the same anchor

    MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)
    WHERE elementKey(a) = $k AND c.age > 40
    RETURN id(c) AS c ORDER BY c.age DESC, c LIMIT 10

Medians per call in microseconds. Goals: explain of a repeated text under
5 us, of a new one under 20 us; execute_gql within 1.3x of
query_graph_rows. The answers of the two read forms are checked equal.

    python3 bench/python/gql_statement_cache_bench.py [--nodes N] [--edges M] [--anchors A]
                                                    [--calls C] [--repeats R] [--fixture-dir DIR]
"""
import argparse
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import require  # noqa: E402
from gql_reads_bench import BIG, rows_request  # noqa: E402
import people_graph  # noqa: E402
from velstrand import Velstrand  # noqa: E402

ANCHORED = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
            "WHERE elementKey(a) = $k AND c.age > {age} RETURN id(c) AS c ORDER BY c.age DESC, c LIMIT 10")
def fixture(np, path, nodes, edges):
    done = os.path.join(path, "done")
    if not os.path.exists(done):
        os.makedirs(path, exist_ok=True)
        age, city = people_graph.ages(np, nodes), people_graph.city_index(np, nodes)
        src, dst = people_graph.power_law_edges(np, nodes, edges)
        keep = src != dst
        people_graph.build_velstrand(np, Velstrand, path, age, city, src[keep].astype(np.int64),
                                     dst[keep].astype(np.int64))
        open(done, "w").close()
    return os.path.join(path, "db")


def per_call_us(fn, calls):
    t = time.perf_counter()
    for i in range(calls):
        fn(i)
    return (time.perf_counter() - t) / calls * 1e6


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--anchors", type=int, default=1000)
    p.add_argument("--calls", type=int, default=2000)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--fixture-dir")
    args = p.parse_args()
    np = require("numpy")
    path = args.fixture_dir or os.path.join(tempfile.gettempdir(), f"velstrand-people-only-{args.nodes}-{args.edges}")
    db = Velstrand.open(fixture(np, path, args.nodes, args.edges))
    rng = random.Random(5)
    anchors = [rng.randrange(args.nodes) for _ in range(args.anchors)]
    repeated = ANCHORED.format(age=40)
    fresh = iter(range(10**9))

    def gql(i):
        return [row[0] for row in db.execute_gql(repeated, {"k": f"p{i}"}, compact_rows=True, **BIG)["rows"]]

    def graph_rows(i):
        return [row[0] for row in db.query_graph_rows(rows_request(i))["rows"]]

    for i in anchors:
        if gql(i) != graph_rows(i):
            sys.exit(f"anchored from p{i}: answers differ")
    new_us, rep_us, t_gql, t_rows = [], [], [], []
    for _ in range(args.repeats):
        new_us.append(per_call_us(lambda i: db.explain_gql(ANCHORED.format(age=next(fresh) + 100), {"k": "p1"}),
                                  args.calls))
        rep_us.append(per_call_us(lambda i: db.explain_gql(repeated, {"k": "p1"}), args.calls))
        for i in anchors:
            for fn, out in ((gql, t_gql), (graph_rows, t_rows)):
                t = time.perf_counter()
                fn(i)
                out.append((time.perf_counter() - t) * 1e6)
    g, r = statistics.median(t_gql), statistics.median(t_rows)
    print(f"load: {os.getloadavg()[0]:.1f} (1 min)")
    print(f"explain_gql new text       {statistics.median(new_us):8.1f} us")
    print(f"explain_gql repeated text  {statistics.median(rep_us):8.1f} us")
    print(f"execute_gql                {g:8.1f} us")
    print(f"query_graph_rows           {r:8.1f} us   execute_gql/query_graph_rows {g / r:.2f}x")
    db.close()


if __name__ == "__main__":
    main()
