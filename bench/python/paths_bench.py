"""Shortest paths on the power-law fixture of neighbors_bench.py, side by side
with igraph and networkx on the same graph.

    python3 bench/python/paths_bench.py [--nodes 1000000] [--edges 10000000]
        [--fixture DIR] [--pairs 1000] [--repeats 3] [--igraph-pairs N]
        [--only hops|weighted] [--skip-networkx]

1,000 random (source, target) pairs, directed, outgoing: `shortest_path` by
hops against igraph's `get_shortest_path` (BFS) and networkx's
`bidirectional_shortest_path`; by stored weight (every weight 1.0 in the
fixture) against igraph's `get_shortest_path(weights=...)` (Dijkstra) and
networkx's `bidirectional_dijkstra`. Medians over --repeats rounds, the
three libraries taking turns within each round so that a change in the
machine's load falls on all of them; ratios are velstrand time / baseline
time. Goals: hop paths at least 10x faster
than networkx and faster than igraph; weighted within 2x of igraph.

igraph answers one pair by a search from the source over the whole graph,
which takes seconds per weighted pair at full size: --igraph-pairs N times
igraph on the first N pairs only and scales its time to all of them (the
table says so). Path lengths and costs are checked against networkx's.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import random
import statistics
import tempfile
import time

from bench_deps import require
from neighbors_bench import build_fixture, rounds
from velstrand import Velstrand


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--fixture")
    p.add_argument("--pairs", type=int, default=1000)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--igraph-pairs", type=int, help="time igraph on this many pairs and scale")
    p.add_argument("--only", choices=["hops", "weighted"])
    p.add_argument("--skip-networkx", action="store_true")
    args = p.parse_args()
    np, ig, nx = require("numpy", "igraph", "networkx")
    path = args.fixture or os.path.join(tempfile.gettempdir(),
                                        f"velstrand-powerlaw-{args.nodes}-{args.edges}")
    if not os.path.exists(os.path.join(path, "ids.npy")):
        build_fixture(np, path, args.nodes, args.edges)
    src, dst, ids = (np.load(os.path.join(path, f)) for f in ("src.npy", "dst.npy", "ids.npy"))
    sorter = np.argsort(ids)
    s_idx = sorter[np.searchsorted(ids, src, sorter=sorter)]
    d_idx = sorter[np.searchsorted(ids, dst, sorter=sorter)]
    db = Velstrand.open(os.path.join(path, "db"), compact_after_n_flushes=0)
    g = ig.Graph(n=args.nodes, edges=np.column_stack([s_idx, d_idx]), directed=True)
    g.es["weight"] = 1.0
    rng = random.Random(9)
    pairs = [(rng.randrange(args.nodes), rng.randrange(args.nodes)) for _ in range(args.pairs)]
    vs_pairs = [(int(ids[a]), int(ids[b])) for a, b in pairs]

    kinds = [args.only] if args.only else ["hops", "weighted"]
    # Per kind: velstrand's call, igraph's call, networkx's call.
    calls = {
        "hops": (lambda a, b: db.shortest_path(a, b),
                 lambda a, b: g.get_shortest_path(a, b, mode="out"),
                 lambda h, a, b: nx.bidirectional_shortest_path(h, a, b)),
        "weighted": (lambda a, b: db.shortest_path(a, b, weight_field="weight"),
                     lambda a, b: g.get_shortest_path(a, b, weights="weight", mode="out"),
                     lambda h, a, b: nx.bidirectional_dijkstra(h, a, b)),
    }
    found = {k: [calls[k][0](a, b) for a, b in vs_pairs] for k in kinds}
    connected = sum(p is not None for p in next(iter(found.values())))
    ig_n = min(args.igraph_pairs or args.pairs, args.pairs)
    ig_pairs, ig_scale = pairs[:ig_n], args.pairs / ig_n
    h = None
    if not args.skip_networkx:
        h = nx.DiGraph()
        h.add_nodes_from(range(args.nodes))
        h.add_edges_from(zip(s_idx.tolist(), d_idx.tolist()), weight=1.0)
        # Every weight is 1.0: both searches must find the fewest edges.
        for i, (a, b) in enumerate(pairs):
            try:
                want = nx.shortest_path_length(h, a, b)
            except nx.NetworkXNoPath:
                want = None
            for k in kinds:
                p = found[k][i]
                got = None if p is None else (len(p.edges) if k == "hops" else p.total_cost)
                if got != want:
                    raise SystemExit(f"{k} pair {a} -> {b}: velstrand {got}, networkx {want}")

    def run_networkx(nx_call):
        for a, b in pairs:
            try:
                nx_call(h, a, b)
            except nx.NetworkXNoPath:
                pass

    times = {k: {"velstrand": [], "igraph": [], "networkx": []} for k in kinds}
    for _ in range(args.repeats):
        for k in kinds:
            vs_call, ig_call, nx_call = calls[k]
            turns = [("velstrand", lambda: [vs_call(a, b) for a, b in vs_pairs], 1.0),
                     ("igraph", lambda: [ig_call(a, b) for a, b in ig_pairs], ig_scale)]
            if h is not None:
                turns.append(("networkx", lambda: run_networkx(nx_call), 1.0))
            for name, fn, scale in turns:
                times[k][name].append(scale * rounds(fn, 1))
    results = {k: {name: statistics.median(t) for name, t in r.items() if t} for k, r in times.items()}
    del h
    segments = len(os.listdir(os.path.join(path, "db", "segments")))
    print(f"{args.nodes:,} nodes, {args.edges:,} edges, velstrand segments: {segments}; "
          f"{args.pairs} pairs, {connected} connected; medians of {args.repeats} rounds"
          + (f"; igraph timed on {ig_n} pairs, scaled x{ig_scale:g}" if ig_n < args.pairs else ""))
    print(f"{'paths':10s} {'velstrand':>12s} {'igraph':>12s} {'networkx':>12s} {'vs/igraph':>10s} {'vs/networkx':>12s}")
    for name, r in results.items():
        v, i, n = r["velstrand"], r["igraph"], r.get("networkx")
        print(f"{name:10s} {v * 1000:>10.1f}ms {i * 1000:>10.1f}ms "
              f"{(f'{n * 1000:>10.1f}ms') if n else '         -  '} {v / i:>9.2f}x "
              f"{(f'{v / n:>11.3f}x') if n else '           -'}")
    db.close()


if __name__ == "__main__":
    main()
