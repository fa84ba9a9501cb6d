"""Point reads one by one from Python: get_node and get_node_by_key at 1M nodes.

    python3 bench/python/point_read_bench.py [--nodes 1000000] [--lookups 100000]
        [--runs 5] [--state memtable|segments|ingest] [--edges 0] [--path DIR] [--reuse]
        [--profile]

States of the database the reads run on:
  memtable  automatic freezing and the memtable hard cap off: every node in the
            active memtable
  segments  default options; after the ingest everything is flushed and
            compacted into one segment
  ingest    default options, as the ingest left it (memtables and segments),
            optionally after `--edges` random edges as ingest_bench.py writes
            them

Nodes carry one label, a key and two properties (written as binary buffers).
Each run reads `lookups` random nodes by key and by id; the figures are the
median, min and max over the runs in ns per call, after a first pass (timed
on its own: it also builds what a first read of a segment builds).

With --path the database is kept in DIR, and --reuse opens it there as a
previous run left it instead of writing it again (for profiling under a tool
that makes the ingest slow). --profile makes one pass of each read after a
warm-up pass and, between them, asks callgrind (when the process runs under
it) to zero and then to dump its counters, so each dump holds the cost of
exactly `lookups` calls.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import velstrand

LABEL = "Person"


def node_key(i):
    return f"user{i:08d}"


def pack_nodes(start, end):
    parts = [struct.pack("<4sHI", b"VLNB", 2, end - start)]
    label = struct.pack("<BH", 1, len(LABEL)) + LABEL.encode()
    for i in range(start, end):
        key = node_key(i).encode()
        props = json.dumps({"name": f"user {i}", "age": i % 100}).encode()
        parts.append(label)
        parts.append(struct.pack(f"<fH{len(key)}sI", 1.0, len(key), key, len(props)))
        parts.append(props)
    return b"".join(parts)


def pack_edges(pairs, ids):
    label = b"KNOWS"
    fixed = struct.Struct(f"<QQH{len(label)}sfqqI")
    parts = [struct.pack("<I", len(pairs))]
    for i, (a, b) in enumerate(pairs):
        props = json.dumps({"since": 2000 + i % 25}).encode()
        parts.append(fixed.pack(ids[a], ids[b], len(label), label, 1.0, 0, 0, len(props)))
        parts.append(props)
    return b"".join(parts)


def open_db(path, state):
    if state == "memtable":
        return velstrand.Velstrand.open(path, wal_sync_mode="group_commit",
                                        memtable_flush_threshold=0, memtable_hard_cap_bytes=0)
    return velstrand.Velstrand.open(path, wal_sync_mode="group_commit")


def build(db, args):
    ids = []
    for start in range(0, args.nodes, 10000):
        ids += db.batch_upsert_nodes_binary(pack_nodes(start, min(args.nodes, start + 10000)))
    rng = random.Random(7)
    for start in range(0, args.edges, 10000):
        n = min(args.edges, start + 10000) - start
        pairs = [(rng.randrange(args.nodes), rng.randrange(args.nodes)) for _ in range(n)]
        db.batch_upsert_edges_binary(pack_edges(pairs, ids))
    if args.state == "segments":
        db.flush()
        db.compact()
    return ids


def callgrind(command):
    """Asks callgrind, if it runs this process, to zero (-z) or dump (-d)."""
    if not os.environ.get("VS_UNDER_CALLGRIND"):
        return
    subprocess.run(["callgrind_control", command, str(os.getpid())], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=0)
    ap.add_argument("--lookups", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--state", choices=["memtable", "segments", "ingest"], default="ingest")
    ap.add_argument("--path")
    ap.add_argument("--reuse", action="store_true")
    ap.add_argument("--profile", action="store_true")
    args = ap.parse_args()

    tmp = None
    path = args.path
    if path is None:
        tmp = tempfile.mkdtemp(prefix="vs_point_read_")
        path = os.path.join(tmp, "db")
    if not args.reuse and os.path.exists(path):
        shutil.rmtree(path)
    db = open_db(path, args.state)
    if args.reuse:
        first = db.get_node_by_key(LABEL, node_key(0))
        ids = None if first is None else list(range(first.id, first.id + args.nodes))
    else:
        ids = build(db, args)
    s = db.stats()
    print(f"state={args.state} nodes={args.nodes} edges={args.edges} segments={s.segment_count} "
          f"frozen_memtables={s.immutable_memtable_count}", flush=True)

    rng = random.Random(11)
    picks = [rng.randrange(args.nodes) for _ in range(args.lookups)]
    keys = [node_key(i) for i in picks]
    node_ids = [ids[i] for i in picks]
    get_node, get_by_key = db.get_node, db.get_node_by_key

    def by_key():
        for k in keys:
            get_by_key(LABEL, k)

    def by_id():
        for i in node_ids:
            get_node(i)

    assert get_by_key(LABEL, keys[-1]).id == node_ids[-1]
    assert get_node(node_ids[-1]).key == keys[-1]
    if args.profile:
        for name, fn in (("get_node_by_key", by_key), ("get_node", by_id)):
            fn()
            callgrind("-z")
            fn()
            callgrind("-d")
            print(f"profiled {name}: {args.lookups} calls", flush=True)
    else:
        for name, fn in (("get_node_by_key", by_key), ("get_node", by_id)):
            t = time.perf_counter()
            fn()  # the first pass: warms the caches and builds what a first read builds
            first = (time.perf_counter() - t) * 1e9 / args.lookups
            ns = []
            for _ in range(args.runs):
                t = time.perf_counter()
                fn()
                ns.append((time.perf_counter() - t) * 1e9 / args.lookups)
            print(f"{name:16s} median {statistics.median(ns):7.0f} ns  min {min(ns):7.0f}  "
                  f"max {max(ns):7.0f}  ({args.runs} runs)  first pass {first:7.0f}", flush=True)
    db.close()
    if tmp is not None:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
