"""Connected components, personalized PageRank (exact and approximate) from
one seed and a full adjacency export on the power-law graph of
neighbors_bench.py, side by side with igraph and networkx in the same run.

    python3 bench/python/analytics_bench.py [--nodes 1000000] [--edges 10000000]
        [--nx-nodes 100000] [--nx-edges 1000000] [--repeats 5] [--fixture-dir DIR]

Two fixtures (built once with neighbors_bench.build_fixture: binary batches,
flushed and compacted into one segment): the full size, where velstrand runs
against igraph, and a tenth of it, where networkx runs too (networkx needs
more than 10 GB for 1M nodes and 10M edges), with velstrand and igraph again
so that every ratio compares one graph.

Measured, as medians over --repeats rounds, each call from Python to a
finished result:
- components: `connected_components()` (a dict of every node) against
  igraph's `connected_components(mode="weak")` and networkx's
  `weakly_connected_components` (consumed into a dict of the same shape);
- exact PPR: `personalized_pagerank([seed])` (power iteration, 20 rounds at
  most, epsilon 1e-6) against igraph's `personalized_pagerank` and networkx's
  `pagerank` with the seed as personalization (damping 0.85 everywhere);
- approx PPR: `personalized_pagerank([seed], algorithm="approx")` (forward
  push, residual tolerance 1e-5) against the same igraph call;
- export: `export_adjacency()` (native tables; the ExportEdge objects are
  made when `.edges` is read, timed apart as "export + edges") against
  igraph's `get_edgelist()` and networkx's `list(edges(data="weight"))`.
The seed is a node with out-edges, the same in every system.
Ratios: velstrand time / baseline time (below 1 is faster). Goals:
components within 2x of igraph; approximate PPR faster than igraph's
personalized PageRank.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import shutil
import statistics
import tempfile
import time

from bench_deps import require
from neighbors_bench import build_fixture
from velstrand import Velstrand


def rounds(fn, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def load(np, base, nodes, edges):
    path = os.path.join(base, f"velstrand-powerlaw-{nodes}-{edges}")
    if not os.path.exists(os.path.join(path, "ids.npy")):
        shutil.rmtree(path, ignore_errors=True)
        build_fixture(np, path, nodes, edges)
    src, dst, ids = (np.load(os.path.join(path, f)) for f in ("src.npy", "dst.npy", "ids.npy"))
    sorter = np.argsort(ids)
    s_idx = sorter[np.searchsorted(ids, src, sorter=sorter)]
    d_idx = sorter[np.searchsorted(ids, dst, sorter=sorter)]
    return path, ids, s_idx, d_idx


def run_size(np, ig, nx, args, nodes, edges, with_networkx):
    path, ids, s_idx, d_idx = load(np, args.fixture_dir, nodes, edges)
    db = Velstrand.open(os.path.join(path, "db"), compact_after_n_flushes=0)
    g = ig.Graph(n=nodes, edges=np.column_stack([s_idx, d_idx]), directed=True)
    out_degree = np.bincount(s_idx, minlength=nodes)
    seed = int(np.flatnonzero(out_degree > 0)[nodes // 7 % max(1, int((out_degree > 0).sum()))])
    vs_seed = int(ids[seed])
    r = {}
    r["components"] = {
        "velstrand": rounds(lambda: db.connected_components(), args.repeats),
        "igraph": rounds(lambda: g.connected_components(mode="weak"), args.repeats),
    }
    r["exact PPR"] = {
        "velstrand": rounds(lambda: db.personalized_pagerank([vs_seed]), args.repeats),
        "igraph": rounds(lambda: g.personalized_pagerank(reset_vertices=[seed], damping=0.85), args.repeats),
    }
    r["approx PPR"] = {
        "velstrand": rounds(lambda: db.personalized_pagerank([vs_seed], algorithm="approx"), args.repeats),
        "igraph": r["exact PPR"]["igraph"],
    }
    r["export"] = {
        "velstrand": rounds(lambda: db.export_adjacency(), args.repeats),
        "igraph": rounds(lambda: g.get_edgelist(), args.repeats),
    }
    r["export + edges"] = {
        "velstrand": rounds(lambda: db.export_adjacency().edges, max(1, args.repeats // 2)),
        "igraph": r["export"]["igraph"],
    }
    approx = db.personalized_pagerank([vs_seed], algorithm="approx")
    note = f"approx PPR: {approx.approx.pushes} pushes, {len(approx.node_ids)} nodes scored"
    if with_networkx:
        h = nx.MultiDiGraph()
        h.add_nodes_from(range(nodes))
        h.add_edges_from(zip(s_idx.tolist(), d_idx.tolist()), weight=1.0)

        def nx_components():
            out = {}
            for comp in nx.weakly_connected_components(h):
                low = min(comp)
                for n in comp:
                    out[n] = low
            return out

        rep = max(1, args.repeats // 2)
        r["components"]["networkx"] = rounds(nx_components, rep)
        nx_ppr = rounds(lambda: nx.pagerank(h, alpha=0.85, personalization={seed: 1.0}), rep)
        r["exact PPR"]["networkx"] = nx_ppr
        r["approx PPR"]["networkx"] = nx_ppr
        r["export"]["networkx"] = rounds(lambda: list(h.edges(data="weight")), rep)
        r["export + edges"]["networkx"] = r["export"]["networkx"]
        del h
    db.close()
    return r, note


def report(title, results, note):
    print(title)
    print(f"  {'read':16s} {'velstrand':>11s} {'igraph':>11s} {'networkx':>11s} {'vs/igraph':>10s} {'vs/networkx':>12s}")
    for name, r in results.items():
        v, i, n = r["velstrand"], r["igraph"], r.get("networkx")
        print(f"  {name:16s} {v * 1000:>9.1f}ms {i * 1000:>9.1f}ms "
              f"{(f'{n * 1000:>9.1f}ms') if n else '         - '} {v / i:>9.2f}x "
              f"{(f'{v / n:>11.3f}x') if n else '           -'}")
    print(f"  {note}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--nx-nodes", type=int, default=100_000)
    p.add_argument("--nx-edges", type=int, default=1_000_000)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--fixture-dir", default=tempfile.gettempdir())
    args = p.parse_args()
    np, ig, nx = require("numpy", "igraph", "networkx")
    small, small_note = run_size(np, ig, nx, args, args.nx_nodes, args.nx_edges, True)
    big, big_note = run_size(np, ig, nx, args, args.nodes, args.edges, False)
    print(f"medians of {args.repeats} rounds (networkx and 'export + edges': {max(1, args.repeats // 2)})")
    report(f"{args.nodes:,} nodes, {args.edges:,} edges (power law, one segment)", big, big_note)
    report(f"{args.nx_nodes:,} nodes, {args.nx_edges:,} edges (the same, with networkx)", small, small_note)


if __name__ == "__main__":
    main()
