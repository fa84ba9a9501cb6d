"""The cost of handing dense vectors to the binding as numpy arrays against
Python lists.

    python3 bench/python/vector_input_bench.py [--vectors 1000000] [--dim 128]
        [--batch 10000] [--repeats 3] [--search] [--write]

The same seeded float32 vectors are given to the binding one call each,
once as a row of a numpy array (a view, as `data[i]` gives) and once as a
Python list of floats (`data[i].tolist()`). The rows and the lists are
made, --batch at a time, before the timer starts; only the calls are timed.
  convert  vector_search with the vector as dense_query and an unknown
           mode: the binding converts every argument before it checks any,
           so the call is the conversion plus a constant (the refusal).
  search   (--search) vector_search("dense", 1) against a database of 16
           vectors: the search costs the same for both kinds.
  write    (--write) batch_upsert_nodes in batches of --batch node dicts,
           each kind into a fresh database (group commit, no flush); the
           write itself dominates that figure.
Reported: seconds per run, medians over --repeats, and numpy/list.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import require  # noqa: E402

np = require("numpy")

from velstrand import Velstrand  # noqa: E402


def write_run(data, batch, as_list):
    root = tempfile.mkdtemp(prefix="vs-vector-input-")
    try:
        db = Velstrand.open(os.path.join(root, "db"), wal_sync_mode="group_commit", memtable_flush_threshold=0,
                            memtable_hard_cap_bytes=0, compact_after_n_flushes=0,
                            dense_vector_dimension=data.shape[1])
        spent = 0.0
        for first in range(0, len(data), batch):
            rows = data[first:first + batch]
            vectors = rows.tolist() if as_list else list(rows)
            dicts = [{"labels": ["V"], "key": f"v{first + i}", "dense_vector": v} for i, v in enumerate(vectors)]
            t = time.perf_counter()
            db.batch_upsert_nodes(dicts)
            spent += time.perf_counter() - t
        db.close()
        return spent
    finally:
        shutil.rmtree(root, ignore_errors=True)


def convert_run(db, data, batch, as_list):
    spent = 0.0
    for first in range(0, len(data), batch):
        rows = data[first:first + batch]
        queries = rows.tolist() if as_list else list(rows)
        t = time.perf_counter()
        for q in queries:
            try:
                db.vector_search("none", 1, dense_query=q)
            except ValueError:
                pass
        spent += time.perf_counter() - t
    return spent


def search_run(db, data, batch, as_list):
    spent = 0.0
    for first in range(0, len(data), batch):
        rows = data[first:first + batch]
        queries = rows.tolist() if as_list else list(rows)
        t = time.perf_counter()
        for q in queries:
            db.vector_search("dense", 1, dense_query=q)
        spent += time.perf_counter() - t
    return spent


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vectors", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--search", action="store_true")
    ap.add_argument("--write", action="store_true")
    args = ap.parse_args()

    data = np.random.default_rng(7).standard_normal((args.vectors, args.dim), dtype=np.float32)
    print(f"{args.vectors} vectors of {args.dim} float32, batches of {args.batch}, "
          f"load {os.getloadavg()[0]:.1f}", flush=True)

    results = {}
    if args.write:
        for kind in ("list", "numpy"):
            runs = [write_run(data, args.batch, kind == "list") for _ in range(args.repeats)]
            results[("write", kind)] = statistics.median(runs)
            print(f"write  {kind:5}  median {statistics.median(runs):7.3f} s  runs "
                  + " ".join(f"{r:.3f}" for r in runs), flush=True)

    root = tempfile.mkdtemp(prefix="vs-vector-input-")
    try:
        db = Velstrand.open(os.path.join(root, "db"), wal_sync_mode="group_commit",
                            dense_vector_dimension=args.dim)
        db.batch_upsert_nodes([{"labels": ["V"], "key": f"s{i}", "dense_vector": v}
                               for i, v in enumerate(data[:16].tolist())])
        phases = [("convert", convert_run)] + ([("search", search_run)] if args.search else [])
        for what, run in phases:
            for kind in ("list", "numpy"):
                runs = [run(db, data, args.batch, kind == "list") for _ in range(args.repeats)]
                results[(what, kind)] = statistics.median(runs)
                print(f"{what:7} {kind:5}  median {statistics.median(runs):7.3f} s  runs "
                      + " ".join(f"{r:.3f}" for r in runs), flush=True)
        db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    for what in ("convert", "search", "write"):
        if (what, "list") in results:
            ratio = results[(what, "numpy")] / results[(what, "list")]
            print(f"{what}: numpy/list {ratio:.2f}")
    print(f"load after {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
