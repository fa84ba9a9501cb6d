"""Ingest with background flushes against the same ingest without them.

    python3 bench/python/flush_bench.py [--nodes 2000000] [--edges 4000000]
        [--batch 10000] [--threshold-mib 64] [--flushes 5]

Each configuration runs in a child process of its own (so that its peak RSS
is its own) on a fresh database in group-commit mode:
  flush     memtable_flush_threshold = --threshold-mib; the memtable hard cap
            and the frozen-memtable limit keep their defaults
  no-flush  memtable_flush_threshold = 0 and no hard cap: everything stays in
            the memtable
Reported per configuration: records/s over the whole ingest (the time in the
write calls and the final wait for flushes to settle), records/s per tenth
of the ingest, the segments written and the peak RSS. Then, on the flush
configuration's database, --flushes rounds of 20k nodes each followed by
flush(): its latency against that of the same flush on a fresh database,
where the flush is the worker's build and one publication with nothing else
queued and no other segment open.
"""
import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def child(args):
    from velstrand import Velstrand

    path = args.path
    options = {"wal_sync_mode": "group_commit"}
    if args.mode == "flush":
        options["memtable_flush_threshold"] = args.threshold_mib << 20
    else:
        options.update(memtable_flush_threshold=0, memtable_hard_cap_bytes=0)
    db = Velstrand.open(path, **options)
    rng = random.Random(7)
    total = args.nodes + args.edges
    marks, done, spent = [], 0, 0.0
    ids = []
    for start in range(0, args.nodes, args.batch):
        batch = [{"labels": ["Person"], "key": f"user{i:08d}", "props": {"age": i % 90, "n": i}}
                 for i in range(start, min(start + args.batch, args.nodes))]
        t = time.perf_counter()
        ids += db.batch_upsert_nodes(batch)
        spent += time.perf_counter() - t
        done += len(batch)
        marks.append((done, spent))
    for start in range(0, args.edges, args.batch):
        n = min(args.batch, args.edges - start)
        batch = [{"from_id": ids[rng.randrange(len(ids))], "to_id": ids[rng.randrange(len(ids))],
                  "label": "KNOWS", "props": {"w": j}} for j in range(n)]
        t = time.perf_counter()
        db.batch_upsert_edges(batch)
        spent += time.perf_counter() - t
        done += n
        marks.append((done, spent))
    # Until the background flushes have caught up.
    t = time.perf_counter()
    while db.stats().immutable_memtable_count:
        time.sleep(0.005)
    settle = time.perf_counter() - t
    result = {"mode": args.mode, "seconds": spent + settle, "settle": settle,
              "rate": total / (spent + settle), "segments": db.stats().segment_count}
    tenths = []
    prev_done, prev_t = 0, 0.0
    for k in range(1, 11):
        target = total * k // 10
        d, s = next(m for m in marks if m[0] >= target)
        tenths.append(round((d - prev_done) / max(s - prev_t, 1e-9)))
        prev_done, prev_t = d, s
    result["tenths"] = tenths
    if args.mode == "flush":
        latencies = []
        for r in range(args.flushes):
            db.batch_upsert_nodes([{"labels": ["Extra"], "key": f"x{r}-{i}", "props": {"i": i}}
                                   for i in range(20000)])
            t = time.perf_counter()
            db.flush()
            latencies.append(time.perf_counter() - t)
        result["flush_ms"] = sorted(x * 1000 for x in latencies)
    db.close()
    result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result))


def build_time_ms(path, nodes):
    """flush() of `nodes` small nodes on a fresh database."""
    from velstrand import Velstrand

    db = Velstrand.open(path, wal_sync_mode="group_commit", memtable_flush_threshold=0,
                        memtable_hard_cap_bytes=0)
    db.batch_upsert_nodes([{"labels": ["Extra"], "key": f"b{i}", "props": {"i": i}}
                           for i in range(nodes)])
    t = time.perf_counter()
    db.flush()
    full = time.perf_counter() - t
    db.close()
    return full * 1000


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=2_000_000)
    p.add_argument("--edges", type=int, default=4_000_000)
    p.add_argument("--batch", type=int, default=10_000)
    p.add_argument("--threshold-mib", type=int, default=64)
    p.add_argument("--flushes", type=int, default=5)
    p.add_argument("--mode")
    p.add_argument("--path")
    args = p.parse_args()
    if args.mode:
        child(args)
        return
    results = {}
    for mode in ("flush", "no-flush"):
        d = tempfile.mkdtemp(prefix="vs-flush-bench-")
        try:
            out = subprocess.run(
                [sys.executable, __file__, "--mode", mode, "--path", os.path.join(d, "db"),
                 "--nodes", str(args.nodes), "--edges", str(args.edges), "--batch",
                 str(args.batch), "--threshold-mib", str(args.threshold_mib), "--flushes",
                 str(args.flushes)], check=True, capture_output=True, text=True).stdout
            results[mode] = json.loads(out.strip().splitlines()[-1])
        finally:
            shutil.rmtree(d, ignore_errors=True)
    for mode, r in results.items():
        print(f"{mode:9s} {r['rate']:>10,.0f} records/s  {r['seconds']:.1f} s "
              f"(settle {r['settle']:.2f} s)  segments {r['segments']}  "
              f"peak RSS {r['peak_rss_mib']:.0f} MiB")
        print(f"          per tenth: {', '.join(f'{x:,}' for x in r['tenths'])}")
    ratio = results["no-flush"]["rate"] / results["flush"]["rate"]
    print(f"no-flush / flush rate: {ratio:.2f}x (goal: at most 1.5x)")
    lat = results["flush"]["flush_ms"]
    d = tempfile.mkdtemp(prefix="vs-flush-bench-")
    try:
        build = sorted(build_time_ms(os.path.join(d, f"db{i}"), 20000) for i in range(3))[1]
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print(f"flush() of 20k nodes: median {lat[len(lat) // 2]:.1f} ms "
          f"(min {lat[0]:.1f}, max {lat[-1]:.1f}); the same flush on a fresh database "
          f"with nothing else queued: {build:.1f} ms")


if __name__ == "__main__":
    main()
