"""GQL mutations against Kuzu doing the same in Cypher, over a copy of the
reads benchmark's people graph (people_graph.py: --nodes Person nodes,
--edges KNOWS edges), in the same run:

  prefix    one statement that creates a Tag node and a TAGGED edge for
            each of --rows people picked by key from a --rows-row read
            prefix:
              MATCH (n:Person) WHERE elementKey(n) IN $keys
              CREATE (n)-[:TAGGED]->(:Tag {elementKey: n.name})
            (Kuzu: the same by id); records/s = 2 x rows / time
  params    --statements parameterised statements, one record each:
              MERGE (n:Item {elementKey: $k}) ON CREATE SET n.v = $v
            once MERGE runs, else CREATE (:Item {elementKey: $k, v: $v})
            (Kuzu: the same statement); records/s = statements / time

Each repetition writes under labels of its own (Tag1, Item1, ...), so
every one creates the same number of new records. The fixture is copied
once into --work (the reads benchmarks keep theirs unchanged); both copies
are written in their systems' default durability. Every answer is checked
(the created records read back) before the figures are printed. Ratios are
velstrand rate / Kuzu rate (goal: at least 3x).

    python3 bench/python/gql_mutations_bench.py [--nodes N] [--edges M] [--rows R] [--statements S] [--repeats K]
"""
import argparse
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
import velstrand  # noqa: E402
from velstrand import Velstrand  # noqa: E402

GQL_PREFIX = ("MATCH (n:Person) WHERE elementKey(n) IN $keys "
              "CREATE (n)-[:TAGGED{r}]->(:Tag{r} {{elementKey: n.name}})")
KUZU_PREFIX = "MATCH (n:Person) WHERE n.id IN $ids CREATE (n)-[:TAGGED{r}]->(:Tag{r} {{id: n.name}})"
GQL_MERGE = "MERGE (n:Item{r} {{elementKey: $k}}) ON CREATE SET n.v = $v"
GQL_CREATE = "CREATE (:Item{r} {{elementKey: $k, v: $v}})"
KUZU_MERGE = "MERGE (n:Item{r} {{id: $k}}) ON CREATE SET n.v = $v"
KUZU_CREATE = "CREATE (:Item{r} {{id: $k, v: $v}})"
SCAN = {"allow_full_scan": True}


def merge_runs(db):
    try:
        db.execute_gql("MERGE (n:BenchProbe {elementKey: 'p'})")
        return True
    except velstrand.VelstrandError as e:
        if "MERGE is not supported" in str(e):
            return False
        raise


def copy_fixture(src, dst):
    if os.path.exists(os.path.join(dst, "done")):
        return
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(dst)
    for name in ("db", "kuzu"):
        s, d = os.path.join(src, name), os.path.join(dst, name)
        if os.path.isdir(s):
            shutil.copytree(s, d)
        else:
            shutil.copy2(s, d)
            for extra in (s + ".wal",):
                if os.path.exists(extra):
                    shutil.copy2(extra, d + ".wal")
    open(os.path.join(dst, "done"), "w").close()


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--rows", type=int, default=10_000)
    p.add_argument("--statements", type=int, default=10_000)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--work", default=None)
    args = p.parse_args()
    np, kuzu = require("numpy", "kuzu")
    fixture = os.path.join(tempfile.gettempdir(), f"velstrand-people-{args.nodes}-{args.edges}")
    people_graph.fixture(np, kuzu, Velstrand, fixture, args.nodes, args.edges)
    work = args.work or os.path.join(tempfile.gettempdir(), f"velstrand-mutations-{args.nodes}-{args.edges}")
    copy_fixture(fixture, work)

    db = Velstrand.open(os.path.join(work, "db"))
    kdb = kuzu.Database(os.path.join(work, "kuzu"))
    kcon = kuzu.Connection(kdb)
    merge = merge_runs(db)
    # Labels of earlier runs of this copy are skipped, so that every
    # repetition writes fresh records.
    base = 1
    while db.get_node_by_key(f"Item{base}", "k0") is not None or db.get_node_by_key(f"Item{base}", "p") is not None:
        base += 1
    rng = random.Random(11)
    picked = rng.sample(range(args.nodes), args.rows)
    keys = [f"p{i}" for i in picked]
    caps = {"max_mutation_rows": args.rows, "max_mutation_ops": 4 * args.rows,
            "max_intermediate_bindings": 1 << 40, "max_literal_items": 1 << 20, "max_param_bytes": 1 << 30}

    t_prefix_v, t_prefix_k, t_params_v, t_params_k = [], [], [], []
    for rep in range(args.repeats):
        r = base + rep
        kcon.execute(f"CREATE NODE TABLE Tag{r}(id STRING, PRIMARY KEY(id))")
        kcon.execute(f"CREATE REL TABLE TAGGED{r}(FROM Person TO Tag{r})")
        kcon.execute(f"CREATE NODE TABLE Item{r}(id STRING, v INT64, PRIMARY KEY(id))")

        def prefix_v():
            out = db.execute_gql(GQL_PREFIX.format(r=r), {"keys": keys}, **SCAN, **caps)
            s = out["mutation_stats"]
            if (s["nodes_created"], s["edges_created"]) != (args.rows, args.rows):
                sys.exit(f"prefix: velstrand created {s['nodes_created']} nodes, {s['edges_created']} edges")

        def prefix_k():
            kcon.execute(KUZU_PREFIX.format(r=r), {"ids": picked})

        t_prefix_v.append(timed(prefix_v))
        t_prefix_k.append(timed(prefix_k))
        got = kcon.execute(f"MATCH (:Person)-[:TAGGED{r}]->(t:Tag{r}) RETURN count(*)").get_all()[0][0]
        if got != args.rows:
            sys.exit(f"prefix: kuzu created {got} edges")

        gql = (GQL_MERGE if merge else GQL_CREATE).format(r=r)
        kz = kcon.prepare((KUZU_MERGE if merge else KUZU_CREATE).format(r=r))

        def params_v():
            for i in range(args.statements):
                db.execute_gql(gql, {"k": f"k{i}", "v": i})

        def params_k():
            for i in range(args.statements):
                kcon.execute(kz, {"k": f"k{i}", "v": i})

        t_params_v.append(timed(params_v))
        t_params_k.append(timed(params_k))
        last = db.get_node_by_key(f"Item{r}", f"k{args.statements - 1}")
        if last is None or db.get_node_by_key(f"Item{r}", "k0") is None:
            sys.exit("params: velstrand lost a record")
        got = kcon.execute(f"MATCH (n:Item{r}) RETURN count(*)").get_all()[0][0]
        if got != args.statements:
            sys.exit(f"params: kuzu holds {got} items")

    med = statistics.median
    rate = lambda records, times: records / med(times)  # noqa: E731
    pv, pk = rate(2 * args.rows, t_prefix_v), rate(2 * args.rows, t_prefix_k)
    sv, sk = rate(args.statements, t_params_v), rate(args.statements, t_params_k)
    print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.nodes} nodes, {args.edges} edges; "
          f"median of {args.repeats}")
    print(f"prefix  {args.rows} rows: velstrand {pv:,.0f} records/s  kuzu {pk:,.0f} records/s  v/kuzu {pv / pk:.2f}x")
    print(f"params  {args.statements} {'MERGE' if merge else 'CREATE'}: velstrand {sv:,.0f} records/s  "
          f"kuzu {sk:,.0f} records/s  v/kuzu {sv / sk:.2f}x")
    db.close()


if __name__ == "__main__":
    main()
