"""Dense vector search against hnswlib and an exhaustive numpy search.

    python3 bench/python/vector_bench.py [--sizes 100000,1000000] [--dim 128]
        [--queries 200] [--k 10] [--metric euclidean] [--repeats 3]
        [--threads N] [--cache DIR] [--data gaussian,clustered]
        [--recall 0.95] [--segments 1]

For each kind of data (--data, one or more of gaussian: i.i.d. normal
components, embedded: 16 latent normal directions plus a little noise, the
shape of real embeddings, clustered: --clusters centres at four standard
deviations plus unit noise, each reported in turn) and each size, on the
same random vectors and queries (seeded):
  velstrand  every vector in the memtable, then flush(): the flush writes one
             segment and builds its HNSW graph (m 16, ef_construction 200);
             build time is the flush. Search: vector_search("dense", k), one
             query per call; the results are checked against the exhaustive
             ones (they must be the exact top k).
  hnswlib    the same m and ef_construction, add_items on --threads threads;
             search one query per call with the smallest ef (from a fixed
             ladder) whose recall@k is at least --recall.
  numpy      exhaustive search, one query per call (argpartition over all
             scores); also the ground truth. Its rounds alternate with
             velstrand's search rounds.
With --segments N the vectors are written and flushed in N equal parts
(N segments, compaction after flushes off) and searched again after
compact() on a copy of the database: the ratio of the two rates is
reported. With --cache, the vectors, queries and exhaustive top k are kept there as
.npy files and read back by later runs of the same shape and seed. With
--keep, velstrand's database is kept there too (one per shape and metric)
and reopened by later runs instead of being built again (a 1M build takes
most of an hour); its build time is the one recorded when it was built.
--skip-hnswlib leaves hnswlib out (its figures then come from another run).
Reported: build seconds and queries/s per system (medians over --repeats
search rounds) and the ratios the goals name; velstrand's first search
after open (which also builds the compact codes of each segment, once per
open) is timed on its own and is not part of the rounds. Results go to
stdout as text and, with --json, as one JSON object per size.
"""
import argparse
import gc
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import require  # noqa: E402

np, hnswlib = require("numpy", "hnswlib")

EF_LADDER = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096]
SPACES = {"euclidean": "l2", "dot_product": "ip", "cosine": "cosine"}


def scores_of(metric, data, norms, q):
    """Higher-is-better scores of every row against q, as velstrand scores
    (`norms` holds squared norms under euclidean)."""
    dots = data @ q
    if metric == "dot_product":
        return dots
    if metric == "euclidean":
        return 2.0 * dots - norms - float(q @ q)
    qn = float(np.sqrt(q @ q))
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(norms * qn == 0, 0.0, dots / (norms * qn))


def top_k(scores, k):
    part = np.argpartition(-scores, k - 1)[:k]
    return part[np.lexsort((part, -scores[part]))]


def blas_threads():
    """The threads numpy's bundled OpenBLAS runs a product on, when it can
    be asked; None otherwise."""
    import ctypes
    import glob
    libs = glob.glob(os.path.join(os.path.dirname(os.path.dirname(np.__file__)), "numpy.libs", "*openblas*"))
    for path in libs:
        lib = ctypes.CDLL(path)
        for name in ("scipy_openblas_get_num_threads64_", "openblas_get_num_threads64_", "openblas_get_num_threads"):
            if hasattr(lib, name):
                return int(getattr(lib, name)())
    return None


def timed_rounds(fn, queries, repeats):
    rates = []
    for _ in range(repeats):
        t = time.perf_counter()
        for q in queries:
            fn(q)
        rates.append(len(queries) / (time.perf_counter() - t))
    return statistics.median(rates)


def recall(found, truth):
    hit = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hit / sum(len(t) for t in truth)


def cached(directory, stem, names, make):
    """The arrays `names` from `directory` (stem-name.npy), made by make()
    and stored there when missing; always made when `directory` is None."""
    paths = [os.path.join(directory, f"{stem}-{name}.npy") for name in names] if directory else []
    if paths and all(os.path.exists(p) for p in paths):
        return tuple(np.load(p) for p in paths)
    arrays = make()
    if paths:
        os.makedirs(directory, exist_ok=True)
        for p, a in zip(paths, arrays):
            np.save(p + ".tmp.npy", a)
            os.replace(p + ".tmp.npy", p)
    return arrays


def run_size(args, n):
    from velstrand import Velstrand

    def generate():
        rng = np.random.default_rng(7)
        if args.data == "clustered":
            centres = 4.0 * rng.standard_normal((args.clusters, args.dim), dtype=np.float32)
            def draw(count):
                at = rng.integers(0, args.clusters, count)
                return (centres[at] + rng.standard_normal((count, args.dim), dtype=np.float32)).astype(np.float32)
        elif args.data == "embedded":
            basis = rng.standard_normal((16, args.dim), dtype=np.float32)
            def draw(count):
                return (rng.standard_normal((count, 16), dtype=np.float32) @ basis
                        + 0.05 * rng.standard_normal((count, args.dim), dtype=np.float32)).astype(np.float32)
        else:
            def draw(count):
                return rng.standard_normal((count, args.dim), dtype=np.float32)
        return draw(n), draw(args.queries)

    shape = f"{args.data}-{n}x{args.dim}-q{args.queries}"
    data, queries = cached(args.cache, shape, ("data", "queries"), generate)
    norms = np.einsum("ij,ij->i", data, data)
    if args.metric != "euclidean":
        norms = np.sqrt(norms)
    out = {"size": n, "data": args.data, "dim": args.dim, "k": args.k, "metric": args.metric, "queries": args.queries,
           # velstrand's shared CPU pool has one worker per processor.
           "velstrand_threads": os.cpu_count(), "numpy_blas_threads": blas_threads(),
           "load_before": os.getloadavg()[0]}

    # numpy: ground truth (its rate is measured beside velstrand's below).
    truth, = cached(args.cache, f"{shape}-{args.metric}-k{args.k}", ("truth",), lambda: (
        np.asarray([top_k(scores_of(args.metric, data, norms, q), args.k) for q in queries]),))
    numpy_search = lambda q: top_k(scores_of(args.metric, data, norms, q), args.k)  # noqa: E731

    # hnswlib.
    if not args.skip_hnswlib:
        index = hnswlib.Index(space=SPACES[args.metric], dim=args.dim)
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
        index.set_num_threads(args.threads)
        t = time.perf_counter()
        index.add_items(data, np.arange(n))
        out["hnswlib_build_s"] = time.perf_counter() - t
        index.set_num_threads(1)
        chosen = EF_LADDER[-1]
        for ef in EF_LADDER:
            if ef < args.k:
                continue
            index.set_ef(ef)
            labels, _ = index.knn_query(queries, k=args.k)
            if recall(labels, truth) >= args.recall:
                chosen = ef
                break
        index.set_ef(chosen)
        labels, _ = index.knn_query(queries, k=args.k)
        out["hnswlib_ef"] = chosen
        out["hnswlib_recall"] = recall(labels, truth)
        out["hnswlib_qps"] = timed_rounds(lambda q: index.knn_query(q, k=args.k), queries, args.repeats)
        del index
        gc.collect()

    # velstrand.
    options = dict(wal_sync_mode="group_commit", memtable_flush_threshold=0, memtable_hard_cap_bytes=0,
                   compact_after_n_flushes=0, dense_vector_dimension=args.dim, dense_vector_metric=args.metric)
    root = None
    if args.keep:
        path = os.path.join(args.keep, f"velstrand-{shape}-{args.metric}-s{args.segments}")
        record = path + "-build.json"
    else:
        root = tempfile.mkdtemp(prefix="vs-vector-bench-")
        path, record = os.path.join(root, "db"), None
    try:
        if record and os.path.exists(path):
            db = Velstrand.open(path, **options)
            built = json.load(open(record)) if os.path.exists(record) else {}
            out["velstrand_ingest_s"] = built.get("ingest_s")
            out["velstrand_build_s"] = built.get("build_s")
            out["velstrand_reused"] = True
        else:
            db = Velstrand.open(path, **options)
            # --segments: a flush after each equal share of the vectors.
            ends = [n * (s + 1) // args.segments for s in range(args.segments)]
            ingest = build = 0.0
            start = 0
            for end in ends:
                t = time.perf_counter()
                for first in range(start, end, 10000):
                    rows = data[first:min(end, first + 10000)].tolist()
                    db.batch_upsert_nodes([{"labels": ["V"], "key": f"v{first + i}", "dense_vector": v}
                                           for i, v in enumerate(rows)])
                ingest += time.perf_counter() - t
                t = time.perf_counter()
                db.flush()
                build += time.perf_counter() - t
                start = end
            out["velstrand_ingest_s"], out["velstrand_build_s"] = ingest, build
            if record:
                with open(record, "w") as f:
                    json.dump({"ingest_s": out["velstrand_ingest_s"], "build_s": out["velstrand_build_s"]}, f)
        qlists = [q.tolist() for q in queries]
        want = [[db.get_node_by_key("V", f"v{int(i)}").id for i in t_] for t_ in truth]

        def measure(suffix):
            t = time.perf_counter()
            db.vector_search("dense", args.k, dense_query=qlists[0])
            out[f"velstrand_first_search_s{suffix}"] = time.perf_counter() - t
            found = [[h.node_id for h in db.vector_search("dense", args.k, dense_query=q)] for q in qlists]
            # Exact: the same ids; ties between equal f32 scores may order by
            # id where numpy's float64 scores differ, so compare as sets.
            out[f"velstrand_exact{suffix}"] = all(set(f) == set(w) for f, w in zip(found, want))
            out[f"velstrand_recall{suffix}"] = recall(found, want)
            # numpy's rounds alternate with velstrand's, so that both see the
            # same load on a shared machine.
            vs_rates, np_rates = [], []
            for _ in range(args.repeats):
                vs_rates.append(timed_rounds(lambda q: db.vector_search("dense", args.k, dense_query=q), qlists, 1))
                np_rates.append(timed_rounds(numpy_search, queries, 1))
            out[f"velstrand_qps{suffix}"] = statistics.median(vs_rates)
            out[f"numpy_qps{suffix}"] = statistics.median(np_rates)
            out[f"velstrand_qps_rounds{suffix}"], out[f"numpy_qps_rounds{suffix}"] = vs_rates, np_rates

        out["velstrand_segments"] = len(os.listdir(os.path.join(path, "segments")))
        measure("")
        db.close()
        if args.segments > 1:
            # The same vectors after compaction into one segment, on a copy
            # (a kept database stays as its flushes left it).
            copy = tempfile.mkdtemp(prefix="vs-vector-bench-compacted-")
            try:
                shutil.copytree(path, os.path.join(copy, "db"))
                db = Velstrand.open(os.path.join(copy, "db"), **options)
                db.compact()
                measure("_compacted")
                db.close()
            finally:
                shutil.rmtree(copy, ignore_errors=True)
            out["segments_vs_compacted"] = out["velstrand_qps_compacted"] / out["velstrand_qps"]
        out["load_after"] = os.getloadavg()[0]
    finally:
        if root:
            shutil.rmtree(root, ignore_errors=True)

    if "hnswlib_qps" in out:
        if out["velstrand_build_s"] is not None:
            out["build_ratio"] = out["velstrand_build_s"] / out["hnswlib_build_s"]
        out["qps_vs_hnswlib"] = out["velstrand_qps"] / out["hnswlib_qps"]
    out["qps_vs_numpy"] = out["velstrand_qps"] / out["numpy_qps"]
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="100000,1000000")
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--metric", default="euclidean", choices=sorted(SPACES))
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--data", default="gaussian",
                   help="comma-separated kinds of data, each run in turn: gaussian, embedded, clustered")
    p.add_argument("--clusters", type=int, default=100, help="clusters of --data clustered")
    p.add_argument("--recall", type=float, default=0.95, help="the recall@k hnswlib's ef is chosen for")
    p.add_argument("--segments", type=int, default=1,
                   help="flush after each share of the vectors; with more than one, measured again after compact()")
    p.add_argument("--json", action="store_true")
    p.add_argument("--cache", help="directory that keeps generated vectors and ground truth")
    p.add_argument("--keep", help="directory that keeps velstrand's databases between runs")
    p.add_argument("--skip-hnswlib", action="store_true", help="leave hnswlib out")
    args = p.parse_args()
    kinds = args.data.split(",")
    for kind in kinds:
        if kind not in ("gaussian", "embedded", "clustered"):
            p.error(f"unknown --data kind {kind!r}")
    for kind, n in [(kind, int(s)) for kind in kinds for s in args.sizes.split(",")]:
        args.data = kind
        r = run_size(args, n)
        if args.json:
            print(json.dumps(r), flush=True)
            continue
        print(f"n={n} data={args.data} dim={args.dim} k={args.k} metric={args.metric}")
        build = r["velstrand_build_s"]
        line = f"  build     velstrand {build:.2f} s" if build is not None else "  build     velstrand (not recorded)"
        if r.get("velstrand_reused"):
            line += " (reused database)"
        if "hnswlib_build_s" in r:
            line += f"   hnswlib {r['hnswlib_build_s']:.2f} s"
            if "build_ratio" in r:
                line += f"   ratio {r['build_ratio']:.2f} (goal <= 1.5)"
        print(line)
        line = f"  search    velstrand {r['velstrand_qps']:.1f} q/s (exact: {r['velstrand_exact']})"
        if "hnswlib_qps" in r:
            line += (f"   hnswlib {r['hnswlib_qps']:.1f} q/s (ef {r['hnswlib_ef']}, recall "
                     f"{r['hnswlib_recall']:.3f})")
        print(line + f"   numpy {r['numpy_qps']:.1f} q/s")
        line = "  ratios   "
        if "qps_vs_hnswlib" in r:
            line += f" vs hnswlib {r['qps_vs_hnswlib']:.2f} (goal >= 0.5)  "
        print(line + f" vs numpy {r['qps_vs_numpy']:.1f} (goal >= 10)")
        if "velstrand_qps_compacted" in r:
            print(f"  segments  {args.segments} segments {r['velstrand_qps']:.1f} q/s, after compact() "
                  f"{r['velstrand_qps_compacted']:.1f} q/s (exact: {r['velstrand_exact_compacted']}; numpy "
                  f"{r['numpy_qps_compacted']:.1f} q/s): one segment / {args.segments} = "
                  f"{r['segments_vs_compacted']:.2f} (goal <= 1.3)")
        print(f"  threads   velstrand {r['velstrand_threads']}   numpy BLAS {r['numpy_blas_threads']}"
              f"   load {r['load_before']:.1f} -> {r['load_after']:.1f}")
        print(f"  first     velstrand {r['velstrand_first_search_s']:.2f} s (first search after open, codes built;"
              " not in the rounds)")
        if r["velstrand_ingest_s"] is not None:
            print(f"  ingest    velstrand {r['velstrand_ingest_s']:.1f} s (not part of the build)", flush=True)


if __name__ == "__main__":
    main()
