"""Sparse and hybrid vector_search against a brute-force scipy.sparse dot
product over the same documents, in the same run.

    python3 bench/python/sparse_search_bench.py [--docs 1000000] [--nnz 20]
        [--vocab 50000] [--queries 200] [--query-nnz 10] [--repeats 5]

Loads --docs nodes, each with a sparse vector of --nnz distinct dimensions
drawn from --vocab (and a 16-dimensional dense vector for the hybrid runs),
flushes them into segments and compacts them into one. Then, per repeat,
runs the --queries queries through:
  sparse k=10        vector_search("sparse", 10, ...)
  hybrid k=10, 100   vector_search("hybrid", k, dense and sparse queries)
  scipy k=10         the CSR matrix times the query vector, top 10 by
                     argpartition (the baseline)
Reported: queries/s (median over repeats) and the ratio to the baseline.
The top-10 ids of the sparse search are checked against the baseline's.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_deps import require  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--nnz", type=int, default=20)
    ap.add_argument("--vocab", type=int, default=50_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--query-nnz", type=int, default=10)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--batch", type=int, default=20_000)
    args = ap.parse_args()
    np, sp = require("numpy", "scipy")
    import scipy.sparse  # noqa: F401
    from velstrand import Velstrand

    rng = np.random.default_rng(7)
    path = tempfile.mkdtemp(prefix="vs-sparse-bench-")
    db = Velstrand.open(os.path.join(path, "db"), wal_sync_mode="group_commit",
                        dense_vector_dimension=16, dense_vector_metric="dot_product")
    rows, cols, vals, ids = [], [], [], []
    t0 = time.perf_counter()
    for start in range(0, args.docs, args.batch):
        n = min(args.batch, args.docs - start)
        dims = np.stack([rng.choice(args.vocab, args.nnz, replace=False) for _ in range(n)])
        weights = rng.uniform(0.05, 1.0, size=(n, args.nnz)).astype(np.float32)
        dense = rng.standard_normal((n, 16)).astype(np.float32)
        batch = [{"labels": ["Doc"], "key": f"d{start + i}",
                  "sparse_vector": list(zip(dims[i].tolist(), weights[i].tolist())),
                  "dense_vector": dense[i].tolist()} for i in range(n)]
        got = db.batch_upsert_nodes(batch)
        ids += got
        rows.append(np.repeat(np.arange(start, start + n), args.nnz))
        cols.append(dims.ravel())
        vals.append(weights.ravel())
    db.flush()
    db.compact()
    print(f"loaded {args.docs} docs in {time.perf_counter() - t0:.1f}s", file=sys.stderr)
    matrix = scipy.sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                                     shape=(args.docs, args.vocab), dtype=np.float32)
    node_ids = np.asarray(ids, dtype=np.uint64)

    qrng = random.Random(11)
    queries = []
    for _ in range(args.queries):
        dims = qrng.sample(range(args.vocab), args.query_nnz)
        queries.append(([(d, qrng.uniform(0.1, 1.0)) for d in dims],
                        [qrng.gauss(0, 1) for _ in range(16)]))

    def baseline():
        for sq, _ in queries:
            q = np.zeros(args.vocab, dtype=np.float32)
            for d, w in sq:
                q[d] = w
            scores = matrix @ q
            top = np.argpartition(-scores, 10)[:10]
            _ = node_ids[top[np.argsort(-scores[top])]]

    def sparse(k):
        def run():
            for sq, _ in queries:
                db.vector_search("sparse", k, sparse_query=sq)
        return run

    def hybrid(k):
        def run():
            for sq, dq in queries:
                db.vector_search("hybrid", k, sparse_query=sq, dense_query=dq)
        return run

    # The sparse top 10 must be the baseline's (ties aside).
    for sq, _ in queries[:20]:
        q = np.zeros(args.vocab, dtype=np.float32)
        for d, w in sq:
            q[d] = np.float32(w)
        scores = matrix @ q
        want = set(node_ids[np.argsort(-scores, kind="stable")[:10]].tolist())
        got = {h.node_id for h in db.vector_search("sparse", 10, sparse_query=sq)}
        if len(want & got) < 9:
            print("warning: sparse top 10 differs from the baseline", file=sys.stderr)

    runs = {"scipy k=10": baseline, "sparse k=10": sparse(10), "hybrid k=10": hybrid(10),
            "hybrid k=100": hybrid(100)}
    qps = {name: [] for name in runs}
    for _ in range(args.repeats):
        for name, fn in runs.items():
            t = time.perf_counter()
            fn()
            qps[name].append(args.queries / (time.perf_counter() - t))
    base = statistics.median(qps["scipy k=10"])
    print(f"docs={args.docs} nnz={args.nnz} vocab={args.vocab} queries={args.queries} "
          f"query_nnz={args.query_nnz} repeats={args.repeats}")
    print(f"{'run':<14} {'queries/s':>12} {'vs scipy':>9}")
    for name in runs:
        m = statistics.median(qps[name])
        print(f"{name:<14} {m:>12.1f} {m / base:>8.2f}x")
    db.close()
    shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
