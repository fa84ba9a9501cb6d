"""What the engine's parallel work costs in CPU and rate, one build beside another.

    python3 bench/python/worker_cost_bench.py \\
        --build head=build/test-plain/python --build base=../base/build/test-plain/python \\
        [--cpus 0-3] [--runs 5] [--rows edge_batches,exact_vector,ingest,standard_merge,clustered_compacted]
        [--nodes 1000000] [--edges 4000000] [--dir /dev/shm]

Each row runs in a fresh child process per build and run (PYTHONPATH set to
the build's module directory, pinned with taskset to the same processors),
the builds alternated and their order swapped every run so that load drift
falls on both. A child reports its wall time, its CPU time (user + system,
from getrusage) and its involuntary context switches over the measured part
only; the parent prints the medians per build and the ratio of every other
build to the first one named (rate ratios above 1 and CPU ratios below 1
favour it). Rows:

  edge_batches         a 1,000-edge binary batch every 10 ms (300 batches)
                       on 100k nodes: cores used (CPU / wall) and the median
                       batch latency
  exact_vector         20,000 128-dimensional vectors in the memtable
                       (scored exactly), 300 searches at 50 per second: CPU
                       per query and the median latency
  ingest               --nodes binary nodes then --edges binary edges,
                       batches of 10,000, packed ahead: nodes/s and edges/s
  standard_merge       8 flushed segments of --nodes / 4 nodes and --edges / 4
                       edges compacted with a prune policy that removes
                       nothing (the standard merge): seconds of compact()
  clustered_compacted  20,000 clustered 128-dimensional vectors in 4 flushed
                       segments, compact(), then 500 searches: queries/s

Run `--child ROW` to run one row here and print its figures as JSON.
"""
import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from binary_batches import pack_edge_pairs, pack_nodes

ROWS = ("edge_batches", "exact_vector", "ingest", "standard_merge", "clustered_compacted")

# ---------------------------------------------------------------- packing


def pack_edges(ids, count, rng):
    n = len(ids)
    return pack_edge_pairs([(ids[rng.randrange(n)], ids[rng.randrange(n)]) for _ in range(count)])


def add_nodes(db, count, first=0, step=10_000):
    ids = []
    for start in range(first, first + count, step):
        ids += db.batch_upsert_nodes_binary(pack_nodes(start, min(first + count, start + step)))
    return ids


# ---------------------------------------------------------------- measuring

class Measured:
    """Wall, CPU and involuntary switches of this process over a `with`."""

    def __enter__(self):
        self._wall = time.perf_counter()
        self._usage = resource.getrusage(resource.RUSAGE_SELF)
        return self

    def __exit__(self, *exc):
        usage = resource.getrusage(resource.RUSAGE_SELF)
        self.wall = time.perf_counter() - self._wall
        self.cpu = (usage.ru_utime - self._usage.ru_utime) + (usage.ru_stime - self._usage.ru_stime)
        self.nivcsw = usage.ru_nivcsw - self._usage.ru_nivcsw


def open_db(velstrand, path, **options):
    return velstrand.Velstrand.open(path, wal_sync_mode="group_commit", **options)


def vectors(count, dim, rng, clusters=0):
    if clusters:
        centres = [[4.0 * rng.gauss(0, 1) for _ in range(dim)] for _ in range(clusters)]
        return [[c + rng.gauss(0, 1) for c in centres[rng.randrange(clusters)]] for _ in range(count)]
    return [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(count)]


def paced(calls, per_second, fn):
    """fn() `calls` times on a fixed schedule; the latency of each call."""
    latencies = []
    tick = time.perf_counter()
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        latencies.append(time.perf_counter() - start)
        tick += 1.0 / per_second
        time.sleep(max(0.0, tick - time.perf_counter()))
    return latencies


# ---------------------------------------------------------------- rows

def row_edge_batches(velstrand, root, args):
    rng = random.Random(7)
    with open_db(velstrand, os.path.join(root, "db")) as db:
        ids = add_nodes(db, 100_000)
        batches = [pack_edges(ids, 1000, rng) for _ in range(300)]
        it = iter(batches)
        time.sleep(0.5)  # the nodes' own work ends first
        with Measured() as m:
            latencies = paced(len(batches), 100, lambda: db.batch_upsert_edges_binary(next(it)))
    return {"cores": m.cpu / m.wall, "latency_ms": 1e3 * statistics.median(latencies), "nivcsw": m.nivcsw,
            "cpu_s": m.cpu}


def row_exact_vector(velstrand, root, args):
    rng = random.Random(7)
    data = vectors(20_000, 128, rng)
    queries = vectors(300, 128, rng)
    with open_db(velstrand, os.path.join(root, "db"), memtable_flush_threshold=0, memtable_hard_cap_bytes=0,
                 dense_vector_dimension=128) as db:
        for first in range(0, len(data), 5000):
            db.batch_upsert_nodes([{"labels": ["V"], "key": f"v{first + i}", "dense_vector": v}
                                   for i, v in enumerate(data[first:first + 5000])])
        db.vector_search("dense", 10, dense_query=queries[0])
        it = iter(queries)
        with Measured() as m:
            latencies = paced(len(queries), 50, lambda: db.vector_search("dense", 10, dense_query=next(it)))
        db.close(force=True)
    return {"cpu_ms_per_query": 1e3 * m.cpu / len(queries), "latency_ms": 1e3 * statistics.median(latencies),
            "nivcsw": m.nivcsw}


def row_ingest(velstrand, root, args):
    rng = random.Random(7)
    step = 10_000
    node_bufs = [pack_nodes(s, min(args.nodes, s + step)) for s in range(0, args.nodes, step)]
    out = {}
    with open_db(velstrand, os.path.join(root, "db")) as db:
        ids = []
        with Measured() as m:
            for buf in node_bufs:
                ids += db.batch_upsert_nodes_binary(buf)
        out.update(nodes_per_s=args.nodes / m.wall, nodes_cpu_s=m.cpu)
        del node_bufs
        edge_bufs = [pack_edges(ids, min(step, args.edges - s), rng) for s in range(0, args.edges, step)]
        with Measured() as m:
            for buf in edge_bufs:
                db.batch_upsert_edges_binary(buf)
        out.update(edges_per_s=args.edges / m.wall, edges_cpu_s=m.cpu)
        db.close(force=True)
    return out


def row_standard_merge(velstrand, root, args):
    rng = random.Random(7)
    segments = 8
    per_nodes, per_edges = args.nodes // 4 // segments, args.edges // 4 // segments
    options = dict(memtable_flush_threshold=0, memtable_hard_cap_bytes=0, compact_after_n_flushes=0)
    with open_db(velstrand, os.path.join(root, "db"), **options) as db:
        for s in range(segments):
            ids = add_nodes(db, per_nodes, first=s * per_nodes)
            for start in range(0, per_edges, 10_000):
                db.batch_upsert_edges_binary(pack_edges(ids, min(10_000, per_edges - start), rng))
            db.flush()
        db.set_prune_policy("none", max_age_ms=10**12)
        os.sync()
        with Measured() as m:
            stats = db.compact()
    assert stats is not None and stats.nodes_auto_pruned == 0
    return {"merge_s": m.wall, "cpu_s": m.cpu}


def row_clustered_compacted(velstrand, root, args):
    rng = random.Random(7)
    data = vectors(20_000, 128, rng, clusters=64)
    queries = vectors(500, 128, rng, clusters=64)
    options = dict(memtable_flush_threshold=0, memtable_hard_cap_bytes=0, compact_after_n_flushes=0,
                   dense_vector_dimension=128)
    with open_db(velstrand, os.path.join(root, "db"), **options) as db:
        for first in range(0, len(data), 5000):
            db.batch_upsert_nodes([{"labels": ["V"], "key": f"v{first + i}", "dense_vector": v}
                                   for i, v in enumerate(data[first:first + 5000])])
            db.flush()
        db.compact()
        db.vector_search("dense", 10, dense_query=queries[0])
        with Measured() as m:
            for q in queries:
                db.vector_search("dense", 10, dense_query=q)
    return {"qps": len(queries) / m.wall, "cpu_ms_per_query": 1e3 * m.cpu / len(queries)}


# What each row reports, and which way is better: +1 higher, -1 lower, 0
# shown only.
FIGURES = {
    "edge_batches": [("cores", -1), ("latency_ms", -1), ("nivcsw", 0)],
    "exact_vector": [("cpu_ms_per_query", -1), ("latency_ms", -1), ("nivcsw", 0)],
    "ingest": [("nodes_per_s", 1), ("edges_per_s", 1), ("nodes_cpu_s", -1), ("edges_cpu_s", -1)],
    "standard_merge": [("merge_s", -1), ("cpu_s", -1)],
    "clustered_compacted": [("qps", 1), ("cpu_ms_per_query", -1)],
}


def run_child(row, args):
    import velstrand
    root = tempfile.mkdtemp(prefix="vs-worker-cost-", dir=args.dir)
    try:
        out = globals()[f"row_{row}"](velstrand, root, args)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(out))


# ---------------------------------------------------------------- parent

def spawn(build_dir, row, args):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build_dir))
    cmd = ["taskset", "-c", args.cpus, sys.executable, os.path.abspath(__file__), "--child", row,
           "--nodes", str(args.nodes), "--edges", str(args.edges)] + (["--dir", args.dir] if args.dir else [])
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise SystemExit(f"{row} on {build_dir} failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", action="append", default=[],
                        help="NAME=DIR, a directory holding a built velstrand module; the first is the reference")
    parser.add_argument("--cpus", default="0-3", help="the processors every child is pinned to (taskset -c)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=4_000_000)
    parser.add_argument("--dir", help="where the children's databases go (default: the temporary directory)")
    parser.add_argument("--child", choices=ROWS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args.child, args)
        return
    builds = [b.split("=", 1) for b in args.build]
    if len(builds) < 2:
        parser.error("name at least two builds")
    print(f"{time.strftime('%Y-%m-%d %H:%M:%S')}  load {os.getloadavg()}  cpus {args.cpus}  runs {args.runs}")
    for row in args.rows.split(","):
        results = {name: [] for name, _ in builds}
        for run in range(args.runs):
            order = builds if run % 2 == 0 else builds[::-1]
            for name, build_dir in order:
                results[name].append(spawn(build_dir, row, args))
        print(f"{row}  (load now {os.getloadavg()[0]:.1f})")
        ref = builds[0][0]
        for figure, better in FIGURES[row]:
            medians = {name: statistics.median(r[figure] for r in runs) for name, runs in results.items()}
            cells = "  ".join(f"{name} {medians[name]:.4g}" for name in medians)
            ratios = "  ".join(f"{name}/{ref} {medians[name] / medians[ref]:.3f}"
                               for name in medians if name != ref and medians[ref])
            each = "; ".join(f"{name} " + " ".join(f"{r[figure]:.3g}" for r in runs) for name, runs in results.items())
            print(f"  {figure:18s} {cells}  {ratios}   [{each}]")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
