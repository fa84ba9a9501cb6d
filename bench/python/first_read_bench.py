"""The first reads of a process against the second, after an open of the
people graph (people_graph.py: --nodes Person nodes, --edges KNOWS edges,
flushed and compacted into one segment), beside Kuzu opened the same way:

  key       get_node_by_key of one person (Kuzu: MATCH (a:Person {id: $i})
            RETURN a.name)
  one_hop   MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person)
            RETURN count(*) AS n, max(b.age) AS m
  write     MATCH (n:Person) WHERE elementKey(n) IN $keys SET n.seen = 1
            over --write-keys people picked by key (velstrand only: the
            Kuzu copy is opened read-only), on a copy of the database made
            once per invocation, so that the fixture stays as it was built

Each run of a read is a fresh process (a child of this one for velstrand,
a fresh Kuzu child for Kuzu) that opens the database and makes the read
twice, from two different people; the row shows the median over --runs
runs of the open, the first call and the second call, in ms, and of the
first call of another fresh process that waits --pause seconds after its
open. The first call of a process meets what the open left for later:
the payload digests of the components it reads, which the open does not
hash but hands to the CPU pool, and pages mapped but not yet touched;
after the pause the pool has settled them.
Whether the fixture's files were in the page cache is for the caller to
say (the benchmark cannot drop it). Every answer is checked against the
fixture's own arrays.

    python3 bench/python/first_read_bench.py [--nodes N] [--edges M] [--runs R]
        [--write-keys K] [--pause S] [--fixture-dir DIR] [--no-kuzu]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import require  # noqa: E402
import people_graph  # noqa: E402

ONE_HOP = "MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) RETURN count(*) AS n, max(b.age) AS m"
KUZU_KEY = "MATCH (a:Person {id: $i}) RETURN a.name"
KUZU_ONE_HOP = "MATCH (a:Person {id: $i})-[:KNOWS]->(b:Person) RETURN count(*), max(b.age)"
WRITE = "MATCH (n:Person) WHERE elementKey(n) IN $keys SET n.seen = 1"
KINDS = ("key", "one_hop", "write")


def child(path, kind, picks, pause):
    """One fresh process: open, `pause` seconds of sleep, then the read
    `kind` twice (the picks' first two people, or two sets of people for
    a write); prints JSON."""
    from velstrand import Velstrand
    t = time.perf_counter()
    db = Velstrand.open(path)
    out = {"open": time.perf_counter() - t, "answers": []}
    time.sleep(pause)
    for n, pick in enumerate(picks):
        t = time.perf_counter()
        if kind == "key":
            node = db.get_node_by_key("Person", f"p{pick}")
            answer = node.props["name"]
        elif kind == "one_hop":
            answer = db.execute_gql(ONE_HOP, {"k": f"p{pick}"}, compact_rows=True)["rows"][0]
        else:
            keys = [f"p{i}" for i in pick]
            answer = db.execute_gql(WRITE, {"keys": keys}, max_mutation_rows=len(keys),
                                    max_mutation_ops=4 * len(keys), max_literal_items=len(keys))["rows"]
        out[f"call{n}"] = time.perf_counter() - t
        out["answers"].append(answer)
    db.close()
    print(json.dumps(out))


def picks_of(kind, run, nodes, write_keys):
    rng = random.Random(1000 + run)
    if kind == "write":
        return [rng.sample(range(nodes), write_keys) for _ in range(2)]
    return [rng.randrange(nodes) for _ in range(2)]


def velstrand_run(path, kind, picks, pause=0.0):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", path, kind, json.dumps(picks), str(pause)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{kind}: the child failed: {r.stderr}")
    return json.loads(r.stdout.splitlines()[-1])


def kuzu_run(kuzu_path, kind, picks, pause=0.0):
    from kuzu_peer import KuzuPeer
    peer = KuzuPeer(threads=4)
    try:
        t = time.perf_counter()
        peer.open(kuzu_path, read_only=True)
        out = {"open": time.perf_counter() - t, "answers": []}
        time.sleep(pause)
        for n, pick in enumerate(picks):
            seconds, rows = peer.execute(KUZU_KEY if kind == "key" else KUZU_ONE_HOP, {"i": pick})
            out[f"call{n}"] = seconds
            out["answers"].append(rows[0][0] if kind == "key" else rows[0])
        return out
    finally:
        peer.close()


def expected(kind, pick, adjacency, age):
    if kind == "key":
        return f"name{pick}"
    ends = adjacency.get(pick, [])
    return [len(ends), max((int(age[e]) for e in ends), default=None)]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), float(sys.argv[5]))
    p = argparse.ArgumentParser()
    for flag, kind, default in (("--nodes", int, 1_000_000), ("--edges", int, 10_000_000), ("--runs", int, 5),
                                ("--write-keys", int, 1057), ("--pause", float, 5.0)):
        p.add_argument(flag, type=kind, default=default)
    p.add_argument("--fixture-dir", help="the people-graph fixture directory (default: one per size under the temp dir)")
    p.add_argument("--no-kuzu", action="store_true")
    args = p.parse_args()
    np = require("numpy")
    from kuzu_peer import KuzuPeer
    from velstrand import Velstrand
    path = args.fixture_dir or os.path.join(tempfile.gettempdir(), f"velstrand-people-{args.nodes}-{args.edges}")
    builder = KuzuPeer(threads=4)
    try:
        _ids, src, dst, age, _city = people_graph.fixture(np, builder, Velstrand, path, args.nodes, args.edges)
    finally:
        builder.close()
    picked = {run: {kind: picks_of(kind, run, args.nodes, args.write_keys) for kind in KINDS}
              for run in range(args.runs)}
    wanted = {i for run in picked.values() for kind in ("key", "one_hop") for i in run[kind]}
    adjacency = {}
    hit = np.isin(src, np.fromiter(wanted, dtype=np.int64))
    for s, d in zip(src[hit].tolist(), dst[hit].tolist()):
        adjacency.setdefault(s, []).append(d)

    print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.nodes} nodes, {args.edges} edges, "
          f"{args.runs} runs, each a fresh process")
    after = f"after {args.pause:g} s"
    print(f"{'read':<9} {'system':<10} {'open ms':>8} {'first ms':>9} {'second ms':>10} {'first/second':>13} "
          f"{after:>12}")
    for kind in KINDS:
        db = os.path.join(path, "db")
        if kind == "write":
            shutil.rmtree(os.path.join(path, "db-write"), ignore_errors=True)
            db = shutil.copytree(db, os.path.join(path, "db-write"))
        systems = [("velstrand", lambda run, pause: velstrand_run(db, kind, picked[run][kind], pause))]
        if not args.no_kuzu and kind != "write":
            systems.append(("kuzu", lambda run, pause: kuzu_run(os.path.join(path, "kuzu"), kind, picked[run][kind],
                                                                pause)))
        for name, fn in systems:
            opens, firsts, seconds, paused = [], [], [], []
            for run in range(args.runs):
                for pause in (0.0, args.pause):
                    out = fn(run, pause)
                    if kind != "write":
                        for pick, answer in zip(picked[run][kind], out["answers"]):
                            want = expected(kind, pick, adjacency, age)
                            if answer != want:
                                sys.exit(f"{kind} from p{pick} ({name}): {answer} != {want}")
                    if pause:
                        paused.append(out["call0"])
                    else:
                        opens.append(out["open"])
                        firsts.append(out["call0"])
                        seconds.append(out["call1"])
            o, f, s, a = (statistics.median(x) * 1e3 for x in (opens, firsts, seconds, paused))
            print(f"{kind:<9} {name:<10} {o:>8.1f} {f:>9.3f} {s:>10.3f} {f / s:>13.1f} {a:>12.3f}", flush=True)
    print(f"load {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    sys.exit(main())
