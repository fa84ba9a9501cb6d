"""The cost of one anchored read through a declared key index: `--nodes`
Person nodes (default 100k) flushed into `--segments` segments (default 5),
with `CREATE PROPERTY INDEX FOR (a:Person) ON (elementKey(a)) KIND EQUALITY`
declared before the load, so that every segment carries its key sidecar,
and the database opened again before the reads.

    PYTHONPATH=build/<dir>/python python3 bench/python/key_anchor_bench.py
        [--nodes 100000] [--segments 5] [--reads 1000] [--repeats 3]
        [--fixture DIR [--build-only]]

With --fixture the database is built there once (--build-only stops
after that, so the build can run outside a measuring lock) and each run
reads a copy of it.

Two statements, the anchor in the WHERE form and in the map form:

    MATCH (a:Person) WHERE elementKey(a) = $k RETURN id(a) AS i
    MATCH (a:Person {elementKey: $k}) RETURN id(a) AS i

each for `--reads` random keys that name a node (hit) and as many that name
none (miss). A figure is the median time of one `execute_gql` call over the
reads, then the median over the repeats, in µs. Every answer is checked:
a hit returns its node's id, a miss nothing.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import struct
import sys
import tempfile
import time

from velstrand import Velstrand

LABEL = "Person"
INDEX = "CREATE PROPERTY INDEX FOR (a:Person) ON (elementKey(a)) KIND EQUALITY"
FORMS = {
    "where": "MATCH (a:Person) WHERE elementKey(a) = $k RETURN id(a) AS i",
    "map": "MATCH (a:Person {elementKey: $k}) RETURN id(a) AS i",
}


def node_buffer(first, count):
    parts = [b"VLNB", struct.pack("<HI", 2, count)]
    label = LABEL.encode()
    for i in range(first, first + count):
        key = f"p{i}".encode()
        props = json.dumps({"age": 18 + i % 70, "name": f"name{i}"}).encode()
        parts.append(struct.pack("<BH", 1, len(label)) + label)
        parts.append(struct.pack(f"<fH{len(key)}sI", 1.0, len(key), key, len(props)))
        parts.append(props)
    return b"".join(parts)


def build(path, nodes, segments):
    db = Velstrand.open(path, compact_after_n_flushes=0)
    db.execute_gql(INDEX)
    ids = []
    step = -(-nodes // segments)
    for first in range(0, nodes, step):
        ids += db.batch_upsert_nodes_binary(node_buffer(first, min(step, nodes - first)))
        db.flush()
    db.close()
    return ids


def median_call(db, statement, keys, want):
    times = []
    for k in keys:
        t = time.perf_counter()
        rows = db.execute_gql(statement, {"k": k})["rows"]
        times.append(time.perf_counter() - t)
        if rows != want[k]:
            sys.exit(f"{statement!r} answered {rows} for {k}, expected {want[k]}")
    return statistics.median(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--segments", type=int, default=5)
    p.add_argument("--reads", type=int, default=1000)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--fixture")
    p.add_argument("--build-only", action="store_true")
    args = p.parse_args()
    fixture = args.fixture or tempfile.mkdtemp(prefix="key_anchor_fixture_")
    ids_file = os.path.join(fixture, "ids.json")
    if not os.path.exists(ids_file):
        shutil.rmtree(os.path.join(fixture, "db"), ignore_errors=True)
        os.makedirs(fixture, exist_ok=True)
        with open(ids_file + ".tmp", "w") as f:
            json.dump(build(os.path.join(fixture, "db"), args.nodes, args.segments), f)
        os.rename(ids_file + ".tmp", ids_file)
    if args.build_only:
        return
    with open(ids_file) as f:
        ids = json.load(f)
    if len(ids) != args.nodes:
        sys.exit(f"the fixture holds {len(ids)} nodes, not {args.nodes}")
    work = tempfile.mkdtemp(prefix="key_anchor_bench_")
    try:
        path = os.path.join(work, "db")
        shutil.copytree(os.path.join(fixture, "db"), path)
        db = Velstrand.open(path, compact_after_n_flushes=0)
        states = {i.state for i in db.list_node_property_indexes()}
        if states != {"ready"}:
            sys.exit(f"the key index is {states}, not ready")
        rng = random.Random(5)
        hits = [f"p{rng.randrange(args.nodes)}" for _ in range(args.reads)]
        misses = [f"q{rng.randrange(args.nodes)}" for _ in range(args.reads)]
        want = {k: [{"i": ids[int(k[1:])]}] for k in hits}
        want.update({k: [] for k in misses})
        for statement in FORMS.values():
            median_call(db, statement, hits[:50] + misses[:50], want)
        print(f"{args.nodes} nodes in {args.segments} segments, {args.reads} reads, "
              f"median of {args.repeats} repeats (µs per call)")
        print(f"{'form':<6} {'hit':>8} {'miss':>8}")
        for name, statement in FORMS.items():
            hit = statistics.median(median_call(db, statement, hits, want) for _ in range(args.repeats))
            miss = statistics.median(median_call(db, statement, misses, want) for _ in range(args.repeats))
            print(f"{name:<6} {hit * 1e6:>8.1f} {miss * 1e6:>8.1f}", flush=True)
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not args.fixture:
            shutil.rmtree(fixture, ignore_errors=True)


if __name__ == "__main__":
    main()
