"""The whole-label group-by before and after writes, against Kuzu:

  MATCH (n:Person) RETURN n.city AS c, count(*) AS n, avg(n.age) AS a

over --nodes Person nodes (key "k{i}", age 18..89, city one of 50 names,
written through the Python API and then flushed and compacted), timed in
three states: fresh; after `MATCH (n:Person {elementKey: 'k5'}) SET n.age
= $x` with x = 33 (a GQL parameter, which the write stores as an unsigned
integer); after a flush and a compaction. Kuzu 0.11.3 (on an interpreter of
its own, bench_deps.peer_python, at --kuzu-threads threads) answers the same
query over the same rows, written by COPY FROM, before and after the same
write and after a checkpoint. Each figure is the median of --repeats runs;
the answers are checked equal across the systems in every state.

    python3 bench/python/gql_grouped_writes_bench.py [--nodes N] [--repeats R] [--kuzu-threads T] [--no-kuzu]
                                                   [--fixture-dir DIR] [--prepare]

Both databases are built once into the fixture directory (--prepare builds
them and stops, so that the build need not run where the timing does) and
every run writes to copies of them.
"""
import argparse
import csv
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import peer_python  # noqa: E402
from people_graph import timed  # noqa: E402
from velstrand import Velstrand  # noqa: E402

QUERY = "MATCH (n:Person) RETURN n.city AS c, count(*) AS n, avg(n.age) AS a"
WRITE = "MATCH (n:Person {elementKey: 'k5'}) SET n.age = $x"
CITIES = [f"city{c:02d}" for c in range(50)]
CAPS = {"max_intermediate_bindings": 1 << 40, "max_pipeline_rows": 1 << 40, "max_groups": 1 << 40}

# Kuzu's side, run in the peer's interpreter. "build CSV DB" loads the
# rows; "run DB THREADS REPEATS" prints one JSON object of the states'
# medians (seconds) and answers.
KUZU_SIDE = r"""
import json, statistics, sys, time
import kuzu
if sys.argv[1] == "build":
    con = kuzu.Connection(kuzu.Database(sys.argv[3]))
    con.execute("CREATE NODE TABLE Person(id STRING, age INT64, city STRING, PRIMARY KEY (id))")
    con.execute(f"COPY Person FROM '{sys.argv[2]}' (HEADER=false)")
    sys.exit(0)
db_path, threads, repeats = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
con = kuzu.Connection(kuzu.Database(db_path), num_threads=threads)
query = "MATCH (n:Person) RETURN n.city, count(*), avg(n.age)"

def state():
    rows = sorted((c, k, round(a, 9)) for c, k, a in con.execute(query).get_all())
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        con.execute(query).get_all()
        times.append(time.perf_counter() - t)
    return {"median": statistics.median(times), "rows": rows}

out = {"fresh": state()}
con.execute("MATCH (n:Person {id: 'k5'}) SET n.age = $x", {"x": 33})
out["after_write"] = state()
con.execute("CHECKPOINT")
out["after_checkpoint"] = state()
print(json.dumps(out))
"""
STATES = (("fresh", "fresh"), ("after_write", "after_write"), ("after_flush_compact", "after_checkpoint"))


def velstrand_rows(db):
    r = db.execute_gql(QUERY, allow_full_scan=True, compact_rows=True, max_rows=1 << 20, **CAPS)
    return sorted((c, k, round(a, 9)) for c, k, a in r["rows"])


def fixture(path, nodes, kuzu_too):
    """The velstrand database and (with `kuzu_too`) the Kuzu one under
    `path`, built when missing."""
    done = os.path.join(path, "done-kuzu" if kuzu_too else "done")
    if os.path.exists(done):
        return
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    rng = random.Random(7)
    people = [(f"k{i}", rng.randrange(18, 90), CITIES[rng.randrange(len(CITIES))]) for i in range(nodes)]
    db = Velstrand.open(os.path.join(path, "db"), compact_after_n_flushes=0)
    for s in range(0, len(people), 50_000):
        db.batch_upsert_nodes([{"labels": ["Person"], "key": k, "props": {"age": a, "city": c}}
                               for k, a, c in people[s:s + 50_000]])
    db.flush()
    db.compact()
    db.close()
    if kuzu_too:
        csv_path = os.path.join(path, "person.csv")
        with open(csv_path, "w", newline="") as f:
            csv.writer(f).writerows(people)
        subprocess.run([peer_python("kuzu"), "-c", KUZU_SIDE, "build", csv_path, os.path.join(path, "kuzu")],
                       check=True)
        os.remove(csv_path)
    open(done, "w").close()


def copy_entries(src, name, dst):
    """Copies the files and directories of `src` whose names start with
    `name` (a database and the files beside it) into `dst`."""
    for entry in os.listdir(src):
        if entry.startswith(name):
            (shutil.copytree if os.path.isdir(os.path.join(src, entry)) else shutil.copy)(
                os.path.join(src, entry), os.path.join(dst, entry))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--repeats", type=int, default=10)
    p.add_argument("--kuzu-threads", type=int, default=4)
    p.add_argument("--no-kuzu", action="store_true", help="time velstrand alone")
    p.add_argument("--fixture-dir", help="where the databases are built once (default: one per size under the "
                                         "temp dir); each run writes to copies")
    p.add_argument("--prepare", action="store_true", help="build the fixture and stop")
    args = p.parse_args()
    path = args.fixture_dir or os.path.join(tempfile.gettempdir(), f"velstrand-grouped-writes-{args.nodes}")
    fixture(path, args.nodes, not args.no_kuzu)
    if args.prepare:
        return
    root = tempfile.mkdtemp(prefix="velstrand-grouped-writes-run-")
    try:
        copy_entries(path, "db", root)
        db = Velstrand.open(os.path.join(root, "db"), compact_after_n_flushes=0)
        figures = {}
        answers = {}

        def state(name):
            answers[name] = velstrand_rows(db)
            figures[name] = statistics.median(timed(lambda: velstrand_rows(db))[0] for _ in range(args.repeats))

        state("fresh")
        db.execute_gql(WRITE, {"x": 33})
        state("after_write")
        db.flush()
        db.compact()
        state("after_flush_compact")
        db.close()

        kz = None
        if not args.no_kuzu:
            copy_entries(path, "kuzu", root)
            out = subprocess.run([peer_python("kuzu"), "-c", KUZU_SIDE, "run", os.path.join(root, "kuzu"),
                                  str(args.kuzu_threads), str(args.repeats)],
                                 check=True, capture_output=True, text=True).stdout
            kz = json.loads(out)
            for ours, theirs in STATES:
                if [tuple(r) for r in kz[theirs]["rows"]] != answers[ours]:
                    sys.exit(f"{ours}: answers differ from Kuzu's")
        print(f"load {os.getloadavg()[0]:.2f}; {args.nodes} nodes; median of {args.repeats}")
        for ours, theirs in STATES:
            line = f"{ours:<20} velstrand {figures[ours] * 1000:7.2f} ms"
            if kz is not None:
                k = kz[theirs]["median"]
                line += f"  kuzu ({args.kuzu_threads} threads) {k * 1000:7.2f} ms  kuzu/velstrand {k / figures[ours]:.2f}x"
            print(line)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
