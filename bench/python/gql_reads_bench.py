"""GQL reads against Kuzu and against the same request through
query_graph_rows, over the people graph (people_graph.py: --nodes Person
nodes, --edges KNOWS edges), in the same run:

  anchored  MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)
            WHERE elementKey(a) = $k AND c.age > 40
            RETURN id(c) AS c ORDER BY c.age DESC, c LIMIT 10
            (Kuzu: the same by id, RETURN c.id); median latency over
            --anchors random anchors; goal at least 5x lower than Kuzu
  grouped   MATCH (n:Person) RETURN n.city, count(*), avg(n.age); median of
            --repeats runs; goal on par with Kuzu or better
  overhead  the anchored query through execute_gql against its graph-row
            request through query_graph_rows; goal within 1.3x

Every answer is checked equal across the systems before it is timed.
Ratios are peer time / velstrand time (above 1 velstrand is faster), and
GQL time / graph-row time for the overhead.

    python3 bench/python/gql_reads_bench.py [--nodes N] [--edges M] [--anchors A] [--repeats R]
                                          [--fixture-dir DIR] [--overhead-only]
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
import people_graph  # noqa: E402
from velstrand import Velstrand  # noqa: E402

GQL_ANCHORED = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
                "WHERE elementKey(a) = $k AND c.age > 40 RETURN id(c) AS c ORDER BY c.age DESC, c LIMIT 10")
KUZU_ANCHORED = ("MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE c.age > 40 "
                 "RETURN c.id ORDER BY c.age DESC, c.id LIMIT 10")
GQL_GROUPED = "MATCH (n:Person) RETURN n.city AS city, count(*) AS k, avg(n.age) AS a"
KUZU_GROUPED = "MATCH (n:Person) RETURN n.city, count(*), avg(n.age)"
BIG = {"max_intermediate_bindings": 1 << 40, "max_frontier": 1 << 40, "max_paths_per_start": 1 << 40,
       "max_order_materialization": 1 << 40}
GQL_CAPS = dict(BIG, max_pipeline_rows=1 << 40, max_groups=1 << 40)


def rows_request(i):
    edge = lambda f, t: {"kind": "edge", "from": f, "to": t, "labels": ["KNOWS"]}  # noqa: E731
    person = {"label_filter": {"labels": ["Person"]}}
    return {"nodes": [dict(person, alias="a", keys=[f"p{i}"]), dict(person, alias="b"), dict(person, alias="c")],
            "pieces": [edge("a", "b"), edge("b", "c")],
            "where": {"op": ">", "left": {"property": {"alias": "c", "key": "age"}}, "right": 40},
            "return": [{"expr": {"binding": "c"}}],
            "order_by": [{"expr": {"property": {"alias": "c", "key": "age"}}, "direction": "desc"},
                         {"expr": {"binding": "c"}, "direction": "asc"}],
            "limit": 10, "options": dict(BIG, max_page_limit=1 << 40), "output": {"compact_rows": True}}


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--anchors", type=int, default=1000)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--fixture-dir", help="the people-graph fixture directory (default: one per size under the temp dir)")
    p.add_argument("--overhead-only", action="store_true",
                   help="time the overhead figure alone (GQL against graph rows; Kuzu neither queried nor timed)")
    args = p.parse_args()
    np, kuzu = require("numpy", "kuzu")
    path = args.fixture_dir or os.path.join(tempfile.gettempdir(), f"velstrand-people-{args.nodes}-{args.edges}")
    ids, _src, _dst, _age, _city = people_graph.fixture(np, kuzu, Velstrand, path, args.nodes, args.edges)
    person_of = {int(v): i for i, v in enumerate(ids.tolist())}
    db = Velstrand.open(os.path.join(path, "db"))
    kdb = kuzu.Database(os.path.join(path, "kuzu"), read_only=True)
    kcon = kuzu.Connection(kdb)
    kprep = kcon.prepare(KUZU_ANCHORED)
    rng = random.Random(5)
    anchors = [rng.randrange(args.nodes) for _ in range(args.anchors)]

    def gql(i):
        r = db.execute_gql(GQL_ANCHORED, {"k": f"p{i}"}, compact_rows=True, **BIG)
        return [person_of[int(row[0])] for row in r["rows"]]

    def graph_rows(i):
        return [person_of[int(row[0])] for row in db.query_graph_rows(rows_request(i))["rows"]]

    def kz(i):
        return [row[0] for row in kcon.execute(kprep, {"i": i}).get_all()]

    t_gql, t_rows, t_kuzu = [], [], []
    ms = lambda xs: statistics.median(xs) * 1000  # noqa: E731
    if args.overhead_only:
        for i in anchors:
            a, b = gql(i), graph_rows(i)
            if a != b:
                sys.exit(f"anchored from p{i}: answers differ: gql {a} graph rows {b}")
            for fn, out in ((gql, t_gql), (graph_rows, t_rows)):
                out.append(timed(lambda: fn(i))[0])
        print(f"load: {os.getloadavg()[0]:.1f}")
        print(f"overhead  gql {ms(t_gql):.3f} ms  graph rows {ms(t_rows):.3f} ms  gql/graph rows {ms(t_gql) / ms(t_rows):.2f}x")
        db.close()
        return
    for i in anchors:
        a, b, c = gql(i), graph_rows(i), kz(i)
        if not (a == b == c):
            sys.exit(f"anchored from p{i}: answers differ: gql {a} graph rows {b} kuzu {c}")
        for fn, out in ((gql, t_gql), (graph_rows, t_rows), (kz, t_kuzu)):
            out.append(timed(lambda: fn(i))[0])

    def grouped_v():
        r = db.execute_gql(GQL_GROUPED, allow_full_scan=True, compact_rows=True, max_rows=1 << 20, **GQL_CAPS)
        return sorted((c, k, round(a, 9)) for c, k, a in r["rows"])

    def grouped_k():
        return sorted((c, k, round(a, 9)) for c, k, a in kcon.execute(KUZU_GROUPED).get_all())

    if grouped_v() != grouped_k():
        sys.exit("grouped: answers differ")
    g_v = [timed(grouped_v)[0] for _ in range(args.repeats)]
    g_k = [timed(grouped_k)[0] for _ in range(args.repeats)]

    print(f"load: {os.getloadavg()[0]:.1f}")
    print(f"anchored  gql {ms(t_gql):.3f} ms  graph rows {ms(t_rows):.3f} ms  kuzu {ms(t_kuzu):.3f} ms  "
          f"kuzu/gql {ms(t_kuzu) / ms(t_gql):.1f}x  gql/graph rows {ms(t_gql) / ms(t_rows):.2f}x")
    print(f"grouped   gql {ms(g_v):.1f} ms  kuzu {ms(g_k):.1f} ms  kuzu/gql {ms(g_k) / ms(g_v):.2f}x")
    db.close()


if __name__ == "__main__":
    main()
