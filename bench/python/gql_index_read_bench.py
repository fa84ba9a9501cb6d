"""An equality read through GQL before and after CREATE PROPERTY INDEX,
side by side with the same query in Kuzu, on the people graph of the reads
benchmark (people_graph.py).

    python3 bench/python/gql_index_read_bench.py [--nodes 1000000]
        [--edges 10000000] [--reads 200] [--repeats 3]

The velstrand database of the fixture is copied first (the index is written
into the copy, the fixture stays as it is). The read looks a person up by
name, a property that is unique per person and that neither system has an
index on at first:

    MATCH (p:Person) WHERE p.name = $name RETURN p.age AS age

Before the index velstrand scans the Person label (allow_full_scan), as Kuzu
does; then CREATE PROPERTY INDEX FOR (p:Person) ON (p.name) KIND EQUALITY
runs until the index is ready, its plan is checked to name the index, and
the same reads run again. Each repeat times --reads reads of random names;
the figure is the median over the repeats of the mean time per read. Every
answer is checked against the fixture's ages.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import people_graph
from bench_deps import require
from velstrand import Velstrand

GQL = "MATCH (p:Person) WHERE p.name = $name RETURN p.age AS age"
KUZU = "MATCH (p:Person) WHERE p.name = $name RETURN p.age"
INDEX = "CREATE PROPERTY INDEX FOR (p:Person) ON (p.name) KIND EQUALITY"


def per_read(fn, names, repeats):
    means = []
    for _ in range(repeats):
        t = time.perf_counter()
        for n in names:
            fn(n)
        means.append((time.perf_counter() - t) / len(names))
    return statistics.median(means)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--reads", type=int, default=200)
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args()
    np, kuzu = require("numpy", "kuzu")
    fixture = os.path.join(tempfile.gettempdir(), f"velstrand-people-{args.nodes}-{args.edges}")
    _ids, _src, _dst, age, _city = people_graph.fixture(np, kuzu, Velstrand, fixture, args.nodes, args.edges)
    work = tempfile.mkdtemp(prefix="gql_index_read_bench_")
    try:
        shutil.copytree(os.path.join(fixture, "db"), os.path.join(work, "db"))
        db = Velstrand.open(os.path.join(work, "db"))
        kdb = kuzu.Database(os.path.join(fixture, "kuzu"), read_only=True)
        kcon = kuzu.Connection(kdb)
        kprep = kcon.prepare(KUZU)
        rng = random.Random(11)
        people = [rng.randrange(args.nodes) for _ in range(args.reads)]
        names = [f"name{i}" for i in people]
        want = {f"name{i}": int(age[i]) for i in people}

        def velstrand_read(name):
            rows = db.execute_gql(GQL, {"name": name}, compact_rows=True, allow_full_scan=True)["rows"]
            if rows != [[want[name]]]:
                sys.exit(f"velstrand answered {rows} for {name}, the fixture says {want[name]}")

        def kuzu_read(name):
            rows = kcon.execute(kprep, {"name": name}).get_all()
            if rows != [[want[name]]]:
                sys.exit(f"Kuzu answered {rows} for {name}, the fixture says {want[name]}")

        # The scans are slow: time fewer of them.
        scan_names = names[: max(1, args.reads // 10)]
        before = per_read(velstrand_read, scan_names, args.repeats)
        k = per_read(kuzu_read, scan_names, args.repeats)
        t = time.perf_counter()
        db.execute_gql(INDEX)
        while not all(i.state == "ready" for i in db.list_node_property_indexes()):
            time.sleep(0.002)
        build = time.perf_counter() - t
        lines = [x for x in db.explain_gql(GQL, {"name": names[0]})["read"]["projection"]
                 if x.startswith("graph row plan: ")]
        if "index" not in " ".join(lines).lower():
            print(f"warning: the plan after the index does not name it: {lines}")
        after = per_read(velstrand_read, names, args.repeats)
        k_after = per_read(kuzu_read, names, args.repeats)
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ms = 1000.0
    print(f"nodes {args.nodes}, reads {args.reads}, repeats {args.repeats}, load {os.getloadavg()[0]:.1f}")
    print(f"equality read, no index    velstrand {before * ms:9.3f} ms  kuzu {k * ms:9.3f} ms  "
          f"kuzu/velstrand {k / before:6.2f}x")
    print(f"CREATE PROPERTY INDEX until ready {build:.2f} s")
    print(f"equality read, with index  velstrand {after * ms:9.3f} ms  kuzu {k_after * ms:9.3f} ms  "
          f"kuzu/velstrand {k_after / after:6.1f}x  index speed-up {before / after:7.1f}x")


if __name__ == "__main__":
    main()
