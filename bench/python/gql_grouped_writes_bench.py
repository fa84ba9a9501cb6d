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

# Kuzu's side, run in the peer's interpreter: argv is the CSV, the database
# directory, the threads and the repeats; prints one JSON object of the
# states' medians (seconds) and answers.
KUZU_SIDE = r"""
import json, statistics, sys, time
import kuzu
csv_path, db_path, threads, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
db = kuzu.Database(db_path)
con = kuzu.Connection(db, num_threads=threads)
con.execute("CREATE NODE TABLE Person(id STRING, age INT64, city STRING, PRIMARY KEY (id))")
con.execute(f"COPY Person FROM '{csv_path}' (HEADER=false)")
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


def velstrand_rows(db):
    r = db.execute_gql(QUERY, allow_full_scan=True, compact_rows=True, max_rows=1 << 20, **CAPS)
    return sorted((c, k, round(a, 9)) for c, k, a in r["rows"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--repeats", type=int, default=10)
    p.add_argument("--kuzu-threads", type=int, default=4)
    p.add_argument("--no-kuzu", action="store_true", help="time velstrand alone")
    args = p.parse_args()
    rng = random.Random(7)
    people = [(f"k{i}", rng.randrange(18, 90), CITIES[rng.randrange(len(CITIES))]) for i in range(args.nodes)]
    root = tempfile.mkdtemp(prefix="velstrand-grouped-writes-")
    try:
        db = Velstrand.open(os.path.join(root, "db"), compact_after_n_flushes=0)
        for s in range(0, len(people), 50_000):
            db.batch_upsert_nodes([{"labels": ["Person"], "key": k, "props": {"age": a, "city": c}}
                                   for k, a, c in people[s:s + 50_000]])
        db.flush()
        db.compact()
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
            csv_path = os.path.join(root, "person.csv")
            with open(csv_path, "w", newline="") as f:
                csv.writer(f).writerows(people)
            out = subprocess.run([peer_python("kuzu"), "-c", KUZU_SIDE, csv_path, os.path.join(root, "kuzu"),
                                  str(args.kuzu_threads), str(args.repeats)],
                                 check=True, capture_output=True, text=True).stdout
            kz = json.loads(out)
            for ours, theirs in (("fresh", "fresh"), ("after_write", "after_write"),
                                 ("after_flush_compact", "after_checkpoint")):
                if [tuple(r) for r in kz[theirs]["rows"]] != answers[ours]:
                    sys.exit(f"{ours}: answers differ from Kuzu's")
        print(f"load {os.getloadavg()[0]:.2f}; {args.nodes} nodes; median of {args.repeats}")
        for ours, theirs in (("fresh", "fresh"), ("after_write", "after_write"),
                             ("after_flush_compact", "after_checkpoint")):
            line = f"{ours:<20} velstrand {figures[ours] * 1000:7.2f} ms"
            if kz is not None:
                k = kz[theirs]["median"]
                line += f"  kuzu ({args.kuzu_threads} threads) {k * 1000:7.2f} ms  kuzu/velstrand {k / figures[ours]:.2f}x"
            print(line)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
