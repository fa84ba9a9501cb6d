"""Background build of an equality and a range index over existing segments,
against SQLite building the same two indexes on the same rows.

    python3 bench/python/index_build_bench.py [--nodes 1000000] [--segments 4]
        [--repeats 3]

For each repeat a fresh database gets --nodes nodes (label Person, an int
property age with 90 values and a float property score) flushed into
--segments segments; then the equality index on age and the range index on
score are declared and the time until both list as "ready" is measured.
While the build runs, a writer thread upserts single nodes (group-commit
mode) and records each call's latency; the same writes on the ready
database give the latency without a build. The baseline is SQLite
(standard library, in memory) creating an index on each column of a table
holding the same rows. Sidecar size per indexed node: the bytes of the
sidecar files over the node count, against SQLite's index pages per row.
Medians over the repeats.
"""
import argparse
import glob
import os
import shutil
import sqlite3
import statistics
import tempfile
import threading
import time


def build_velstrand(args, path):
    from velstrand import Velstrand

    db = Velstrand.open(path, wal_sync_mode="group_commit", compact_after_n_flushes=0,
                        memtable_flush_threshold=0, memtable_hard_cap_bytes=0)
    per = args.nodes // args.segments
    n = 0
    for _ in range(args.segments):
        for start in range(0, per, 20000):
            db.batch_upsert_nodes([{"labels": ["Person"], "key": f"u{n + i:08d}",
                                    "props": {"age": (n + i) % 90, "score": ((n + i) * 7919 % 100000) / 7.0}}
                                   for i in range(min(20000, per - start))])
            n += min(20000, per - start)
        db.flush()
    return db, n


def write_latencies(db, stop, out, tag):
    i = 0
    while not stop.is_set():
        t = time.perf_counter()
        db.upsert_node(["Writer"], f"{tag}{i}", props={"x": i})
        out.append(time.perf_counter() - t)
        i += 1


def p99(xs):
    xs = sorted(xs)
    return xs[int(0.99 * (len(xs) - 1))] if xs else float("nan")


def one_repeat(args):
    path = tempfile.mkdtemp(prefix="vs_idx_bench_")
    try:
        db, n = build_velstrand(args, path)
        lat_build, stop = [], threading.Event()
        writer = threading.Thread(target=write_latencies, args=(db, stop, lat_build, "b"))
        writer.start()
        t = time.perf_counter()
        db.ensure_node_property_index("Person", {"kind": "equality", "fields": [{"source": "property", "key": "age"}]})
        db.ensure_node_property_index("Person", {"kind": "range", "fields": [{"source": "property", "key": "score"}]})
        while [i.state for i in db.list_node_property_indexes()] != ["ready", "ready"]:
            time.sleep(0.005)
        build_s = time.perf_counter() - t
        stop.set()
        writer.join()
        lat_idle, stop = [], threading.Event()
        writer = threading.Thread(target=write_latencies, args=(db, stop, lat_idle, "i"))
        writer.start()
        time.sleep(max(build_s, 0.5))
        stop.set()
        writer.join()
        files = glob.glob(os.path.join(path, "segments", "seg_*", "secondary_indexes", "*"))
        eq_bytes = sum(os.path.getsize(f) for f in files if "node_prop_eq_" in f)
        range_bytes = sum(os.path.getsize(f) for f in files if "node_prop_range_" in f)
        db.close()
        return {"build_s": build_s, "p99_build_ms": p99(lat_build) * 1e3, "p99_idle_ms": p99(lat_idle) * 1e3,
                "writes_during_build": len(lat_build), "eq_bytes_per_node": eq_bytes / n,
                "range_bytes_per_node": range_bytes / n}
    finally:
        shutil.rmtree(path, ignore_errors=True)


def sqlite_repeat(args):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, age INTEGER, score REAL)")
    con.executemany("INSERT INTO person VALUES (?, ?, ?)",
                    ((i, i % 90, (i * 7919 % 100000) / 7.0) for i in range(args.nodes)))
    con.commit()
    pages_before = con.execute("PRAGMA page_count").fetchone()[0]
    t = time.perf_counter()
    con.execute("CREATE INDEX by_age ON person(age)")
    con.execute("CREATE INDEX by_score ON person(score)")
    con.commit()
    build_s = time.perf_counter() - t
    page_size = con.execute("PRAGMA page_size").fetchone()[0]
    pages_after = con.execute("PRAGMA page_count").fetchone()[0]
    con.close()
    return {"build_s": build_s, "bytes_per_row": (pages_after - pages_before) * page_size / args.nodes}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--segments", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    ours, theirs = [], []
    for _ in range(args.repeats):
        ours.append(one_repeat(args))
        theirs.append(sqlite_repeat(args))
    med = lambda rows, k: statistics.median(r[k] for r in rows)  # noqa: E731
    b, s = med(ours, "build_s"), med(theirs, "build_s")
    print(f"nodes {args.nodes} in {args.segments} segments, median of {args.repeats}")
    print(f"build of both indexes: velstrand {b:.3f} s ({args.nodes / b:,.0f} nodes/s), "
          f"sqlite CREATE INDEX x2 {s:.3f} s ({args.nodes / s:,.0f} rows/s), ratio {b / s:.2f}")
    print(f"write latency p99: during the build {med(ours, 'p99_build_ms'):.3f} ms "
          f"({med(ours, 'writes_during_build'):.0f} writes), without {med(ours, 'p99_idle_ms'):.3f} ms")
    eq, rg = med(ours, "eq_bytes_per_node"), med(ours, "range_bytes_per_node")
    print(f"sidecar bytes per indexed node: equality {eq:.1f}, range {rg:.1f}, together {eq + rg:.1f}; "
          f"sqlite two indexes {med(theirs, 'bytes_per_row'):.1f} per row")


if __name__ == "__main__":
    main()
