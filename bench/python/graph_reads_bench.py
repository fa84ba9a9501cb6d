"""Graph reads side by side with igraph and networkx in one run, on the
Debian package graph and on the power-law graph of neighbors_bench.py,
each system's answer checked against igraph's.

    python3 bench/python/graph_reads_bench.py [--graphs debian,powerlaw]
        [--nodes 1000000] [--edges 10000000] [--queries 10000] [--seeds 100]
        [--repeats 5] [--fixture-dir DIR] [--skip-networkx]

Graphs (each built once into --fixture-dir and reopened by later runs):
  debian    every package of `apt-cache dumpavail` and /var/lib/dpkg/status
            a node (label "P", key the package name), every Depends,
            Pre-Depends and Recommends entry (each alternative) naming a
            known package an edge (label "D"), duplicates dropped; written
            through the binary batches and flushed into a segment.
  powerlaw  neighbors_bench.build_fixture: --nodes and --edges with heavy
            tailed ends, flushed and compacted into one segment. networkx
            runs on it only when --nodes is at most 200k (it needs more than
            10 GB at 1M nodes and 10M edges).

Measured, as medians over --repeats rounds, each from Python to a finished
result (the peers' rounds alternate with velstrand's, so that all see the
same load):
  components     connected_components() / igraph connected_components
                 (weak, membership read) / networkx weakly_connected_components
  traverse out   depth-3 traverse from --seeds nodes, outgoing / igraph
                 neighborhood(order 3, mindist 1) / networkx
                 single_source_shortest_path_length(cutoff 3)
  traverse both  the same in both directions
  degrees        degrees() of --queries nodes, one call / igraph degree /
                 networkx out_degree
  neighbors      neighbors() of --queries nodes, one call each (edge and
                 node ids) / igraph incident + neighbors / networkx out_edges
Ratios are peer time / velstrand time: above 1 velstrand is faster. Goals:
components, traversal and degrees above 1 against igraph; neighbours at
least 2 against igraph.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import require  # noqa: E402
from neighbors_bench import build_fixture, edge_buffer  # noqa: E402
from velstrand import Velstrand  # noqa: E402

DEP_FIELDS = ("Depends", "Pre-Depends", "Recommends")


def package_records(text):
    rec, last = {}, None
    for line in text.splitlines():
        if not line:
            if rec:
                yield rec
            rec, last = {}, None
        elif line[0] in " \t":
            if last:
                rec[last] += " " + line.strip()
        else:
            key, _, value = line.partition(":")
            last = key
            rec[key] = value.strip()
    if rec:
        yield rec


def debian_graph():
    """(package names, edges as index pairs) of this machine's package lists."""
    text = subprocess.run(["apt-cache", "dumpavail"], check=True, capture_output=True,
                          text=True, errors="replace").stdout
    with open("/var/lib/dpkg/status", encoding="utf-8", errors="replace") as f:
        text += "\n\n" + f.read()
    records = list(package_records(text))
    names = sorted({r["Package"] for r in records if "Package" in r})
    index = {n: i for i, n in enumerate(names)}
    edges = set()
    for r in records:
        if "Package" not in r:
            continue
        s = index[r["Package"]]
        for field in DEP_FIELDS:
            for alternative in r.get(field, "").split(","):
                for dep in alternative.split("|"):
                    dep = dep.strip().split(" ")[0].split(":")[0]
                    if dep in index:
                        edges.add((s, index[dep]))
    return names, sorted(edges)


def named_node_buffer(names):
    parts = [b"VLNB", struct.pack("<HI", 2, len(names))]
    for name in names:
        key = name.encode()
        parts.append(struct.pack("<BH", 1, 1) + b"P" + struct.pack("<fH", 1.0, len(key)) + key
                     + struct.pack("<I", 0))
    return b"".join(parts)


def build_debian(np, path):
    os.makedirs(path, exist_ok=True)
    names, edges = debian_graph()
    db = Velstrand.open(os.path.join(path, "db"), wal_sync_mode="group_commit", compact_after_n_flushes=0)
    ids = []
    for s in range(0, len(names), 50_000):
        ids += db.batch_upsert_nodes_binary(named_node_buffer(names[s:s + 50_000]))
    ids = np.asarray(ids, dtype=np.uint64)
    pairs = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    src, dst = ids[pairs[:, 0]], ids[pairs[:, 1]]
    for s in range(0, len(src), 100_000):
        db.batch_upsert_edges_binary(edge_buffer(np, src[s:s + 100_000], dst[s:s + 100_000]))
    db.flush()
    db.close()
    np.save(os.path.join(path, "src.npy"), src)
    np.save(os.path.join(path, "dst.npy"), dst)
    np.save(os.path.join(path, "ids.npy"), ids)


def load(np, path, build):
    if not os.path.exists(os.path.join(path, "ids.npy")):
        shutil.rmtree(path, ignore_errors=True)
        build(path)
    src, dst, ids = (np.load(os.path.join(path, f)) for f in ("src.npy", "dst.npy", "ids.npy"))
    sorter = np.argsort(ids)
    s_idx = sorter[np.searchsorted(ids, src, sorter=sorter)]
    d_idx = sorter[np.searchsorted(ids, dst, sorter=sorter)]
    return ids, s_idx, d_idx


def alternated(fns, repeats):
    """Median seconds of each of `fns` (name -> callable), their rounds
    interleaved."""
    times = {name: [] for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
    return {name: statistics.median(ts) for name, ts in times.items()}


def partition(labels):
    """A components answer as a set of frozensets of positions."""
    groups = {}
    for node, comp in labels:
        groups.setdefault(comp, []).append(node)
    return {frozenset(g) for g in groups.values()}


def run_graph(np, ig, nx, args, title, path, build, with_networkx):
    ids, s_idx, d_idx = load(np, path, build)
    n = len(ids)
    db = Velstrand.open(os.path.join(path, "db"), compact_after_n_flushes=0)
    segments = len(os.listdir(os.path.join(path, "db", "segments")))
    g = ig.Graph(n=n, edges=np.column_stack([s_idx, d_idx]), directed=True)
    h = None
    if with_networkx:
        h = nx.MultiDiGraph()
        h.add_nodes_from(range(n))
        h.add_edges_from(zip(s_idx.tolist(), d_idx.tolist()))
    pos = {int(v): i for i, v in enumerate(ids.tolist())}
    rng = random.Random(5)
    picks = [rng.randrange(n) for _ in range(args.queries)]
    seeds = picks[:args.seeds]
    vs_picks = [int(ids[i]) for i in picks]
    vs_seeds = [int(ids[i]) for i in seeds]
    checks = {}

    # Each case: velstrand, igraph and networkx callables, and a function
    # that brings each answer to one comparable form.
    def nx_components():
        out = {}
        for comp in nx.weakly_connected_components(h):
            low = min(comp)
            for m in comp:
                out[m] = low
        return out

    def nx_depth3(direction):
        graph = h if direction == "out" else h.to_undirected(as_view=True)
        return [nx.single_source_shortest_path_length(graph, i, cutoff=3) for i in seeds]

    cases = {
        "components": (
            lambda: db.connected_components(),
            lambda: g.connected_components(mode="weak").membership,
            nx_components,
            lambda r, who: partition((pos[a], b) for a, b in r.items()) if who == "velstrand"
            else partition(enumerate(r)) if who == "igraph" else partition(r.items())),
    }
    for direction, mode, ig_mode in (("out", "outgoing", "out"), ("both", "both", "all")):
        cases[f"traverse {direction}"] = (
            lambda mode=mode: [db.traverse(v, 3, direction=mode) for v in vs_seeds],
            lambda ig_mode=ig_mode: g.neighborhood(seeds, order=3, mode=ig_mode, mindist=1),
            lambda direction=direction: nx_depth3(direction),
            lambda r, who: [sorted(pos[x.node_id] for x in page.items) for page in r] if who == "velstrand"
            else [sorted(x) for x in r] if who == "igraph"
            else [sorted(k for k, d in m.items() if d > 0) for m in r])
    cases["degrees"] = (
        lambda: db.degrees(vs_picks),
        lambda: g.degree(picks, mode="out", loops=True),
        lambda: dict(h.out_degree(picks)),
        lambda r, who: [r.get(v, 0) for v in vs_picks] if who == "velstrand"
        else list(r) if who == "igraph" else [r[i] for i in picks])
    cases["neighbors"] = (
        lambda: [db.neighbors(v) for v in vs_picks],
        lambda: [(g.incident(i, mode="out"), g.neighbors(i, mode="out")) for i in picks],
        lambda: [list(h.out_edges(i, keys=True)) for i in picks],
        lambda r, who: [sorted(pos[e.node_id] for e in es) for es in r] if who == "velstrand"
        else [sorted(ns) for _, ns in r] if who == "igraph" else [sorted(d for _, d, _ in es) for es in r])

    results = {}
    for name, (vs, igf, nxf, norm) in cases.items():
        want = norm(igf(), "igraph")
        checks[name] = norm(vs(), "velstrand") == want
        fns = {"velstrand": vs, "igraph": igf}
        if h is not None:
            checks[name] = checks[name] and norm(nxf(), "networkx") == want
            fns["networkx"] = nxf
        results[name] = alternated(fns, args.repeats)
    db.close()
    print(f"{title}: {n:,} nodes, {len(s_idx):,} edges, velstrand segments {segments}, "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"  {'read':16s} {'velstrand':>11s} {'igraph':>11s} {'networkx':>11s} {'ig/vs':>7s} {'nx/vs':>7s} equal")
    for name, r in results.items():
        v, i, x = r["velstrand"], r["igraph"], r.get("networkx")
        print(f"  {name:16s} {v * 1000:>9.2f}ms {i * 1000:>9.2f}ms "
              f"{f'{x * 1000:>9.2f}ms' if x else '          -'} {i / v:>7.2f} "
              f"{f'{x / v:>7.2f}' if x else '      -'} {checks[name]}")
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--graphs", default="debian,powerlaw")
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--queries", type=int, default=10_000)
    p.add_argument("--seeds", type=int, default=100)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--fixture-dir", default=tempfile.gettempdir())
    p.add_argument("--skip-networkx", action="store_true")
    args = p.parse_args()
    np, ig, nx = require("numpy", "igraph", "networkx")
    for graph in args.graphs.split(","):
        if graph == "debian":
            run_graph(np, ig, nx, args, "Debian packages", os.path.join(args.fixture_dir, "velstrand-debian"),
                      lambda path: build_debian(np, path), not args.skip_networkx)
        elif graph == "powerlaw":
            run_graph(np, ig, nx, args, "power law",
                      os.path.join(args.fixture_dir, f"velstrand-powerlaw-{args.nodes}-{args.edges}"),
                      lambda path: build_fixture(np, path, args.nodes, args.edges),
                      not args.skip_networkx and args.nodes <= 200_000)
        else:
            raise SystemExit(f"unknown graph {graph!r}")


if __name__ == "__main__":
    main()
