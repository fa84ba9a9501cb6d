"""Reads over a film graph side by side with Kuzu 0.11.3 (4 threads, in a
child process of its own: kuzu_peer.py), in one run, every answer checked
equal before anything is timed. The graph: --people Person nodes (key
"p{i}", name "name{i}"), --movies Movie nodes (key "m{j}", title
"title{j}") and about --edges ACTED_IN edges from people to films, the
number of films per person heavy-tailed (most people in one or two, a few
in hundreds), casts of a lognormal size, no pair twice; in
velstrand flushed and compacted into one segment, in Kuzu loaded with COPY
FROM, both keyed by the same strings.

  aggregate  MATCH (p:Person)-[:ACTED_IN]->(m) RETURN p.name AS name,
             count(*) AS films ORDER BY films DESC, name LIMIT 5
             (the whole label, with the row caps raised); --repeats runs
  costars    the co-stars of co-stars of one person, from --anchors random
             people: MATCH (a:Person {elementKey: $k})-[:ACTED_IN]->(m1)
             <-[:ACTED_IN]-(p2)-[:ACTED_IN]->(m2)<-[:ACTED_IN]-(p3)
             RETURN DISTINCT p3.name AS name; Kuzu's text adds
             WHERE p2 <> a AND m2 <> m1 AND p3 <> p2, the edge-distinct
             reading velstrand gives a pattern of one MATCH, which with no
             pair twice is the same set

    python3 bench/python/film_graph_bench.py [--people 60000] [--movies 17000] [--edges 148000]
        [--repeats 15] [--anchors 200] [--fixture-dir DIR] [--only aggregate,costars]

The systems take turns, each run starting with the next, so a swing of the
machine's load falls on both alike. Ratios are Kuzu time / velstrand time
(above 1 velstrand is faster); the goal is at least Kuzu's speed.
--fixture-dir keeps the fixture (db/, kuzu/, done) between runs.
"""
import argparse
import csv
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_deps import require  # noqa: E402
import people_graph  # noqa: E402
from kuzu_peer import KuzuPeer  # noqa: E402
from people_graph import SelfTimed  # noqa: E402
from velstrand import Velstrand  # noqa: E402

CAPS = {"max_frontier": 1 << 40, "max_intermediate_bindings": 1 << 40, "max_pipeline_rows": 1 << 40,
        "max_groups": 1 << 40, "max_paths_per_start": 1 << 40, "max_order_materialization": 1 << 40,
        "max_rows": 1 << 20, "compact_rows": True}
AGGREGATE = ("MATCH (p:Person)-[:ACTED_IN]->(m) RETURN p.name AS name, count(*) AS films "
             "ORDER BY films DESC, name LIMIT 5")
COSTARS_PATTERN = "-[:ACTED_IN]->(m1)<-[:ACTED_IN]-(p2)-[:ACTED_IN]->(m2)<-[:ACTED_IN]-(p3)"
COSTARS_GQL = f"MATCH (a:Person {{elementKey: $k}}){COSTARS_PATTERN} RETURN DISTINCT p3.name AS name"
COSTARS_KUZU = (f"MATCH (a:Person {{id: $k}}){COSTARS_PATTERN} WHERE p2 <> a AND m2 <> m1 AND p3 <> p2 "
                "RETURN DISTINCT p3.name AS name")


def film_edges(np, people, movies, edges):
    """(person, movie) index pairs, no pair twice: the films of a person
    Pareto-shaped (shape 1.5, at most 500), a film's share of the cast
    lognormal, so that most people are in one or two films and a few in
    hundreds, and most casts are small and a few large."""
    rng = np.random.default_rng(23)
    raw = rng.pareto(1.5, people) + 1.0
    # The pairs drawn twice are dropped: about 1.7% more are drawn.
    raw *= edges * 1.017 / raw.sum()
    films = raw.round().clip(1, 500).astype(np.int64)
    weight = rng.lognormal(0.0, 1.0, movies)
    weight /= weight.sum()
    src = np.repeat(np.arange(people, dtype=np.int64), films)
    dst = rng.choice(movies, size=len(src), p=weight).astype(np.int64)
    pairs = np.unique(src * movies + dst)
    return pairs // movies, pairs % movies


def build_velstrand(np, path, people, movies, src, dst):
    db = Velstrand.open(os.path.join(path, "db"), wal_sync_mode="group_commit",
                        memtable_flush_threshold=256 << 20, compact_after_n_flushes=0)
    ids = {}
    for label, prefix, field, n in (("Person", "p", "name", people), ("Movie", "m", "title", movies)):
        got = []
        for s in range(0, n, 100_000):
            count = min(100_000, n - s)
            got += db.batch_upsert_nodes_binary(people_graph.labelled_node_buffer(
                label, count, ((f"{prefix}{i}", {field: f"{field}{i}"}) for i in range(s, s + count))))
        ids[label] = np.asarray(got, dtype=np.uint64)
    for s in range(0, len(src), 200_000):
        db.batch_upsert_edges_binary(people_graph.edge_buffer(np, ids["Person"][src[s:s + 200_000]],
                                                              ids["Movie"][dst[s:s + 200_000]], "ACTED_IN"))
    db.flush()
    db.compact()
    db.close()


def build_kuzu(peer, path, people, movies, src, dst):
    tmp = os.path.join(path, "csv")
    os.makedirs(tmp, exist_ok=True)
    files = {n: os.path.join(tmp, f"{n}.csv") for n in ("person", "movie", "acted_in")}
    with open(files["person"], "w", newline="") as f:
        csv.writer(f).writerows((f"p{i}", f"name{i}") for i in range(people))
    with open(files["movie"], "w", newline="") as f:
        csv.writer(f).writerows((f"m{j}", f"title{j}") for j in range(movies))
    with open(files["acted_in"], "w", newline="") as f:
        csv.writer(f).writerows((f"p{s}", f"m{d}") for s, d in zip(src.tolist(), dst.tolist()))
    peer.load(os.path.join(path, "kuzu"), [
        "CREATE NODE TABLE Person(id STRING, name STRING, PRIMARY KEY (id))",
        "CREATE NODE TABLE Movie(id STRING, title STRING, PRIMARY KEY (id))",
        "CREATE REL TABLE ACTED_IN(FROM Person TO Movie)",
        f"COPY Person FROM '{files['person']}' (HEADER=false)",
        f"COPY Movie FROM '{files['movie']}' (HEADER=false)",
        f"COPY ACTED_IN FROM '{files['acted_in']}' (HEADER=false)"])
    shutil.rmtree(tmp)


def fixture(np, peer, path, people, movies, edges):
    """The fixture directory, built first when missing; returns the number
    of ACTED_IN edges."""
    done = os.path.join(path, "done")
    if not os.path.exists(done):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        t = time.perf_counter()
        src, dst = film_edges(np, people, movies, edges)
        build_velstrand(np, path, people, movies, src, dst)
        build_kuzu(peer, path, people, movies, src, dst)
        with open(done, "w") as f:
            f.write(str(len(src)))
        print(f"fixture written in {time.perf_counter() - t:.0f} s: {path}")
    with open(done) as f:
        return int(f.read())


def compare(name, run, v, k):
    if v != k:
        sys.exit(f"{name} {run}: answers differ: velstrand {str(v)[:300]} kuzu {str(k)[:300]}")


def timed_pair(name, runs, velstrand, kuzu, normal):
    def same(i, v, k):
        return None if normal(v) == normal(k) else f"velstrand {str(v)[:300]} kuzu {str(k)[:300]}"
    for i in runs:
        v, k = velstrand(i), kuzu(i)[1]
        compare(name, i, normal(v), normal(k))
    return people_graph.interleaved_times(name, runs, [velstrand, kuzu], same)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sizes = {"people": 60_000, "movies": 17_000, "edges": 148_000, "repeats": 15, "anchors": 200}
    for name, default in sizes.items():
        p.add_argument(f"--{name}", type=int, default=default)
    p.add_argument("--fixture-dir", help="the fixture directory (default: one per size under the temp dir)")
    p.add_argument("--only", default="aggregate,costars")
    args = p.parse_args()
    np = require("numpy")
    peer = KuzuPeer(threads=4)
    path = args.fixture_dir or os.path.join(tempfile.gettempdir(),
                                            f"velstrand-films-{args.people}-{args.movies}-{args.edges}")
    edges = fixture(np, peer, path, args.people, args.movies, args.edges)
    db = Velstrand.open(os.path.join(path, "db"))
    peer.open(os.path.join(path, "kuzu"), read_only=True)
    print(f"{time.strftime('%Y-%m-%d %H:%M:%S')}; load {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"{args.people} people, {args.movies} films, {edges} ACTED_IN edges; fixture {path}", flush=True)
    ms = lambda xs: statistics.median(xs) * 1e3  # noqa: E731
    table = []
    only = args.only.split(",")
    if "aggregate" in only:
        peer.prepare("aggregate", AGGREGATE)
        times = timed_pair("aggregate", range(args.repeats),
                           lambda _: db.execute_gql(AGGREGATE, **CAPS)["rows"],
                           lambda _: SelfTimed(*peer.run("aggregate")),
                           lambda rows: [list(r) for r in rows])
        table.append(("whole-label aggregate, top 5 by films", *times))
    if "costars" in only:
        peer.prepare("costars", COSTARS_KUZU)
        anchors = random.Random(41).sample(range(args.people), args.anchors)
        times = timed_pair("costars", anchors,
                           lambda i: db.execute_gql(COSTARS_GQL, {"k": f"p{i}"}, **CAPS)["rows"],
                           lambda i: SelfTimed(*peer.run("costars", {"k": f"p{i}"})),
                           lambda rows: sorted(r[0] for r in rows))
        table.append((f"co-stars of co-stars, {args.anchors} anchors", *times))
    print()
    print("| query | velstrand ms | Kuzu ms | Kuzu / velstrand | goal | met |")
    print("|---|---|---|---|---|---|")
    for title, v, k in table:
        ratio = ms(k) / ms(v)
        print(f"| {title} | {ms(v):.3f} | {ms(k):.3f} | {ratio:.2f}x | at least Kuzu's speed | "
              f"{'yes' if ratio >= 1 else '**no**'} |")
    print(f"\nload at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    db.close()
    peer.close()


if __name__ == "__main__":
    main()
