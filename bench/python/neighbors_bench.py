"""Neighbour, degree and traversal reads on a power-law graph, side by side
with igraph (C core, in memory) and networkx on the same graph.

    python3 bench/python/neighbors_bench.py [--nodes 1000000] [--edges 10000000]
        [--fixture DIR] [--queries 10000] [--seeds 100] [--repeats 5]
        [--skip-networkx] [--skip-traverse]

The fixture is generated once and kept in --fixture (default
$TMPDIR/velstrand-powerlaw-<nodes>-<edges>): the edge list (numpy .npy) and a
database whose nodes and edges were written through the binary batch
methods, flushed into segments and compacted into one, as after a bulk
load. Later runs open it as it is.

Endpoints are drawn with a heavy tail (node i is chosen with probability
roughly proportional to i^-0.7 over a shuffled order), so a few nodes hold
many edges and most hold few. Measured, as medians over --repeats rounds:
`neighbors` of --queries random nodes (one call each), `neighbors_batch`
of the same nodes (one call), `degrees` of them (one call, outgoing, from
the degree cache) and a depth-3 outgoing traversal from each of --seeds
nodes. The baselines do the same: igraph's `neighbors`/`incident`,
`degree` and `bfs`-limited `neighborhood`; networkx's `successors`, its
`out_degree` and `single_source_shortest_path_length` with cutoff 3.
Ratios: velstrand time / baseline time (below 1 is faster). Goals:
neighbours and degrees within 2x of igraph and ahead of networkx by 10x.

networkx holds the default graph in many GB of Python objects: on a shared
machine pass --skip-networkx there and take its ratios from a smaller run
(--nodes 100000 --edges 1000000), which also measures igraph again.
"""
import argparse
import os

# numpy's BLAS threads spin while idle and would take cores from the reads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import random
import shutil
import statistics
import struct
import tempfile
import time

from bench_deps import require
from velstrand import Velstrand


def rounds(fn, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def power_law_edges(np, nodes, edges, seed=11):
    rng = np.random.default_rng(seed)
    order = rng.permutation(nodes)
    # Inverse-transform sampling of a density ~ x^-0.7 on [1, nodes].
    def draw(k):
        u = rng.random(k)
        x = (u * (nodes ** 0.3 - 1) + 1) ** (1 / 0.3)
        return order[np.minimum(x.astype(np.int64) - 1, nodes - 1)]
    src = draw(edges)
    dst = draw(edges)
    return src.astype(np.uint64), dst.astype(np.uint64)


def node_buffer(first, count):
    parts = [b"VLNB", struct.pack("<HI", 2, count)]
    for i in range(first, first + count):
        key = f"n{i}".encode()
        parts.append(struct.pack("<BH", 1, 1) + b"P" + struct.pack("<fH", 1.0, len(key)) + key
                     + struct.pack("<I", 0))
    return b"".join(parts)


def edge_buffer(np, src, dst):
    n = len(src)
    rec = np.zeros(n, dtype=np.dtype([("f", "<u8"), ("t", "<u8"), ("ll", "<u2"), ("l", "S1"),
                                      ("w", "<f4"), ("vf", "<i8"), ("vt", "<i8"), ("pl", "<u4")]))
    rec["f"], rec["t"], rec["ll"], rec["l"], rec["w"] = src, dst, 1, b"E", 1.0
    return struct.pack("<I", n) + rec.tobytes()


def build_fixture(np, path, nodes, edges):
    os.makedirs(path, exist_ok=True)
    src, dst = power_law_edges(np, nodes, edges)
    db = Velstrand.open(os.path.join(path, "db"), wal_sync_mode="group_commit",
                        memtable_flush_threshold=256 << 20, compact_after_n_flushes=0)
    t = time.perf_counter()
    ids = []
    for s in range(0, nodes, 100_000):
        ids += db.batch_upsert_nodes_binary(node_buffer(s, min(100_000, nodes - s)))
    ids = np.asarray(ids, dtype=np.uint64)
    src, dst = ids[src], ids[dst]
    for s in range(0, edges, 200_000):
        db.batch_upsert_edges_binary(edge_buffer(np, src[s:s + 200_000], dst[s:s + 200_000]))
    db.flush()
    # The state after a bulk load: every flushed segment merged into one.
    db.compact()
    db.close()
    np.save(os.path.join(path, "src.npy"), src)
    np.save(os.path.join(path, "dst.npy"), dst)
    np.save(os.path.join(path, "ids.npy"), ids)
    print(f"fixture written in {time.perf_counter() - t:.0f} s: {path}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--fixture")
    p.add_argument("--queries", type=int, default=10_000)
    p.add_argument("--seeds", type=int, default=100)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--skip-networkx", action="store_true")
    p.add_argument("--skip-traverse", action="store_true")
    args = p.parse_args()
    np, ig, nx = require("numpy", "igraph", "networkx")
    path = args.fixture or os.path.join(tempfile.gettempdir(),
                                        f"velstrand-powerlaw-{args.nodes}-{args.edges}")
    if not os.path.exists(os.path.join(path, "ids.npy")):
        shutil.rmtree(path, ignore_errors=True)
        build_fixture(np, path, args.nodes, args.edges)
    src, dst, ids = (np.load(os.path.join(path, f)) for f in ("src.npy", "dst.npy", "ids.npy"))
    db = Velstrand.open(os.path.join(path, "db"), compact_after_n_flushes=0)
    segments = len(os.listdir(os.path.join(path, "db", "segments")))

    rng = random.Random(5)
    picks = [rng.randrange(args.nodes) for _ in range(args.queries)]
    seeds = picks[:args.seeds]
    vs_picks = [int(ids[i]) for i in picks]
    vs_seeds = [int(ids[i]) for i in seeds]

    # igraph and networkx index nodes 0..n-1 in fixture order.
    sorter = np.argsort(ids)
    s_idx = sorter[np.searchsorted(ids, src, sorter=sorter)]
    d_idx = sorter[np.searchsorted(ids, dst, sorter=sorter)]
    t = time.perf_counter()
    g = ig.Graph(n=args.nodes, edges=np.column_stack([s_idx, d_idx]), directed=True)
    ig_build = time.perf_counter() - t

    results = {}
    results["neighbors 10k"] = {
        "velstrand": rounds(lambda: [db.neighbors(v) for v in vs_picks], args.repeats),
        "igraph": rounds(lambda: [(g.incident(i, mode="out"), g.neighbors(i, mode="out")) for i in picks],
                         args.repeats),
    }
    results["neighbors_batch 10k"] = {
        "velstrand": rounds(lambda: db.neighbors_batch(vs_picks), args.repeats),
        "igraph": rounds(lambda: [(g.incident(i, mode="out"), g.neighbors(i, mode="out")) for i in picks],
                         args.repeats),
    }
    results["degrees 10k"] = {
        "velstrand": rounds(lambda: db.degrees(vs_picks), args.repeats),
        "igraph": rounds(lambda: g.degree(picks, mode="out", loops=True), args.repeats),
    }
    if not args.skip_traverse:
        results["traverse depth 3 x100"] = {
            "velstrand": rounds(lambda: [db.traverse(v, 3) for v in vs_seeds], args.repeats),
            "igraph": rounds(lambda: g.neighborhood(seeds, order=3, mode="out"), args.repeats),
        }
    nx_build = None
    if not args.skip_networkx:
        t = time.perf_counter()
        h = nx.MultiDiGraph()
        h.add_nodes_from(range(args.nodes))
        h.add_edges_from(zip(s_idx.tolist(), d_idx.tolist()))
        nx_build = time.perf_counter() - t
        results["neighbors 10k"]["networkx"] = rounds(
            lambda: [list(h.out_edges(i, keys=True)) for i in picks], args.repeats)
        results["neighbors_batch 10k"]["networkx"] = rounds(
            lambda: {i: list(h.out_edges(i, keys=True)) for i in set(picks)}, args.repeats)
        results["degrees 10k"]["networkx"] = rounds(lambda: dict(h.out_degree(picks)), args.repeats)
        if not args.skip_traverse:
            results["traverse depth 3 x100"]["networkx"] = rounds(
                lambda: [nx.single_source_shortest_path_length(h, i, cutoff=3) for i in seeds], args.repeats)
        del h

    print(f"{args.nodes:,} nodes, {args.edges:,} edges (power law), velstrand segments: {segments}; "
          f"igraph build {ig_build:.1f} s" + (f", networkx build {nx_build:.1f} s" if nx_build else ""))
    print(f"{'read':24s} {'velstrand':>12s} {'igraph':>12s} {'networkx':>12s} {'vs/igraph':>10s} {'vs/networkx':>12s}")
    for name, r in results.items():
        v, i, n = r["velstrand"], r["igraph"], r.get("networkx")
        print(f"{name:24s} {v * 1000:>10.1f}ms {i * 1000:>10.1f}ms "
              f"{(f'{n * 1000:>10.1f}ms') if n else '         -  '} {v / i:>9.2f}x "
              f"{(f'{v / n:>11.3f}x') if n else '           -'}")
    db.close()


if __name__ == "__main__":
    main()
