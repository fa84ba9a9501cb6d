"""GQL schema and property-index statements against the Python methods they
stand for, on the same data in the same run.

    python3 bench/python/gql_schema_bench.py [--nodes 1000000] [--segments 4]
        [--repeats 3]

For each repeat two fresh databases get the graph of index_build_bench.py:
--nodes nodes (label Person, an int property age with 90 values, a float
property score) flushed into --segments segments. Then on one, and on the other with the direct method:

- ALTER CURRENT GRAPH TYPE ADD { NODE Person = {...} } against
  alter_graph_schema with the same schema: seconds until the publication
  returns (the check of every existing Person node runs inside);
- CREATE PROPERTY INDEX FOR (n:Person) ON (n.age) KIND EQUALITY against
  ensure_node_property_index: seconds until the index lists as "ready".

Medians over the repeats, and the GQL/direct ratio of each (goal: within
1.3x). The order of the two systems alternates between repeats.
"""
import argparse
import os
import shutil
import statistics
import tempfile
import time

from index_build_bench import build_velstrand

SCHEMA = {"properties": {"age": {"required": True, "types": ["int"], "numeric_min": {"value": -1}},
                         "score": {"types": ["float"], "numeric_max": {"value": 1e9}}}}
GQL_ALTER = ("ALTER CURRENT GRAPH TYPE ADD { NODE Person = {properties: {age: {required: true, types: ['int'], "
             "numeric_min: {value: -1}}, score: {types: ['float'], numeric_max: {value: 1e9}}}} }")
GQL_INDEX = "CREATE PROPERTY INDEX FOR (n:Person) ON (n.age) KIND EQUALITY"


def fill(path, args):
    # The graph of the index build benchmark: Person nodes with an int age
    # (90 values) and a float score, flushed into --segments segments.
    db, _ = build_velstrand(args, path)
    return db


def wait_ready(db):
    while not all(i.state == "ready" for i in db.list_node_property_indexes()):
        time.sleep(0.002)


def run(db, gql):
    t = time.perf_counter()
    if gql:
        r = db.execute_gql(GQL_ALTER)
        assert r["schema_stats"]["checked_records"] > 0
    else:
        r = db.alter_graph_schema([{"kind": "set_node", "label": "Person", "schema": SCHEMA}])
        assert r.validation.checked_records > 0
    alter = time.perf_counter() - t
    t = time.perf_counter()
    if gql:
        db.execute_gql(GQL_INDEX)
    else:
        db.ensure_node_property_index("Person", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
    wait_ready(db)
    return alter, time.perf_counter() - t


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--segments", type=int, default=4)
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args()
    times = {True: [], False: []}
    for rep in range(args.repeats):
        for gql in ((True, False) if rep % 2 == 0 else (False, True)):
            root = tempfile.mkdtemp(prefix="gql_schema_bench_")
            try:
                db = fill(os.path.join(root, "db"), args)
                times[gql].append(run(db, gql))
                db.close()
            finally:
                shutil.rmtree(root, ignore_errors=True)
    print(f"nodes {args.nodes}, segments {args.segments}, repeats {args.repeats}, load {os.getloadavg()[0]:.1f}")
    for i, name in enumerate(("ALTER ADD (validate)", "CREATE PROPERTY INDEX (until ready)")):
        g = statistics.median(t[i] for t in times[True])
        d = statistics.median(t[i] for t in times[False])
        print(f"{name:36s} gql {g:8.3f} s  direct {d:8.3f} s  ratio {g / d:5.2f}")


if __name__ == "__main__":
    main()
