"""Schema validation costs: per write, and for a schema set that checks the
label's existing records.

    python3 bench/python/schema_bench.py [--writes 200000] [--batch 1000]
        [--existing 1000000] [--repeats 5]

Part 1, per-write cost: the same writes (nodes with ten properties) into a
fresh database per repeat, once with no schema and once with a ten-property
schema on the label (types, a numeric or length rule each, one enum), in
batches of --batch and as single upsert_node calls (a quarter of --writes),
the two configurations alternated. Reported: ns per node
(median over repeats) of each, the difference (the validation cost) and the
ratio.

Part 2, a set over existing data: --existing nodes of the label are written
(most flushed into segments, the rest in the memtable), then
set_node_schema with a schema they all satisfy runs while a second thread
keeps writing single nodes of another label. Reported: the seconds of the
set, the longest write latency while it ran (the stall: a set scans on the
commit coordinator, which holds up the write queue) against the writer's
median latency, and, side by side, the dry-run check_node_schema of the
same schema (scanned on the caller's thread, so writes go on) and a set on
a label without records.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velstrand import Velstrand  # noqa: E402

TYPES = ["int", "float", "string", "bool", "int", "string", "float", "int", "string", "bytes"]

SCHEMA = {"additional_properties": "reject", "properties": {}}
for i, t in enumerate(TYPES):
    rule = {"required": True, "types": [t]}
    if t == "int":
        rule["numeric_min"] = {"value": 0}
    elif t == "float":
        rule["numeric_max"] = {"value": 1e12}
    elif t == "string":
        rule["string_max_bytes"] = 64
    elif t == "bytes":
        rule["bytes_max_len"] = 64
    SCHEMA["properties"][f"p{i}"] = rule
SCHEMA["properties"]["p3"]["enum_values"] = [True, False]


def props(n):
    return {"p0": n, "p1": n * 0.5, "p2": f"name{n}", "p3": n % 2 == 0, "p4": n % 97,
            "p5": "x" * (n % 16), "p6": 1.0 + n, "p7": n % 1000, "p8": "tag", "p9": b"\x00\x01"}


def open_db(path, **extra):
    return Velstrand.open(path, wal_sync_mode="group_commit", memtable_flush_threshold=0,
                          memtable_hard_cap_bytes=0, **extra)


def per_write(root, args, schema, batched):
    path = tempfile.mkdtemp(dir=root)
    db = open_db(os.path.join(path, "db"))
    if schema:
        db.set_node_schema("Item", SCHEMA)
    nodes = [{"labels": ["Item"], "key": f"k{i}", "props": props(i)} for i in range(args.writes)]
    t = time.perf_counter()
    if batched:
        for s in range(0, len(nodes), args.batch):
            db.batch_upsert_nodes(nodes[s:s + args.batch])
    else:
        for n in nodes[: args.writes // 4]:
            db.upsert_node("Item", n["key"], props=n["props"])
    spent = time.perf_counter() - t
    db.close()
    shutil.rmtree(path)
    return spent * 1e9 / (args.writes if batched else args.writes // 4)


class Writer(threading.Thread):
    """Writes single nodes of its own label and records each latency."""

    def __init__(self, db):
        super().__init__(daemon=True)
        self.db, self.stop, self.samples = db, threading.Event(), []

    def run(self):
        i = 0
        while not self.stop.is_set():
            t = time.perf_counter()
            self.db.upsert_node("Other", f"w{i}")
            self.samples.append((t, time.perf_counter() - t))
            i += 1


def timed_with_writer(db, call):
    w = Writer(db)
    w.start()
    time.sleep(0.3)
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    time.sleep(0.1)
    w.stop.set()
    w.join()
    during = [lat for (s, lat) in w.samples if s + lat >= t0 and s <= t1]
    before = [lat for (s, lat) in w.samples if s + lat < t0]
    return t1 - t0, max(during, default=0.0), statistics.median(before) if before else 0.0


def existing(root, args):
    path = os.path.join(tempfile.mkdtemp(dir=root), "db")
    db = open_db(path)
    flushed = args.existing - args.existing // 10
    for s in range(0, args.existing, 10000):
        db.batch_upsert_nodes([{"labels": ["Item"], "key": f"k{i}", "props": props(i)}
                               for i in range(s, min(s + 10000, args.existing))])
        if s + 10000 >= flushed and s < flushed:
            db.flush()
    rows = {}
    for name, call in (
            ("check_node_schema (dry run)", lambda: db.check_node_schema("Item", SCHEMA)),
            ("set_node_schema, 0 records", lambda: db.set_node_schema("Empty", SCHEMA)),
            ("set_node_schema", lambda: db.set_node_schema("Item", SCHEMA))):
        runs = []
        for _ in range(args.repeats):
            runs.append(timed_with_writer(db, call))
            if name == "set_node_schema":
                db.drop_node_schema("Item")
        rows[name] = tuple(statistics.median(r[i] for r in runs) for i in range(3))
    db.close()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--writes", type=int, default=200000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--existing", type=int, default=1000000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="schema_bench_")
    try:
        print(f"per-write cost, {args.writes} nodes with 10 properties, median of {args.repeats}")
        print(f"{'road':<22}{'no schema ns':>14}{'schema ns':>12}{'cost ns':>10}{'ratio':>8}")
        for batched, road in ((True, f"batch of {args.batch}"), (False, "single upsert_node")):
            # Alternated, so that drift of the shared machine hits both alike.
            runs = [(per_write(root, args, False, batched), per_write(root, args, True, batched))
                    for _ in range(args.repeats)]
            base = statistics.median(r[0] for r in runs)
            with_schema = statistics.median(r[1] for r in runs)
            print(f"{road:<22}{base:>14.0f}{with_schema:>12.0f}{with_schema - base:>10.0f}"
                  f"{with_schema / base:>8.2f}")
        print(f"\nschema over {args.existing} existing nodes (10% in the memtable), "
              f"median of {args.repeats}, a writer thread running")
        print(f"{'operation':<30}{'seconds':>9}{'max write ms':>14}{'writer p50 ms':>15}")
        for name, (secs, stall, p50) in existing(root, args).items():
            print(f"{name:<30}{secs:>9.3f}{stall * 1e3:>14.1f}{p50 * 1e3:>15.3f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
