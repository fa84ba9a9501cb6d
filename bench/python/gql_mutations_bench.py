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
  create_return  one statement that creates a node for each of
            --return-rows people picked by key and returns every one:
              MATCH (n:Person) WHERE elementKey(n) IN $keys
              CREATE (m:M {elementKey: n.name}) RETURN id(m) AS id
            (Kuzu: the same by id); rows/s = rows / time
  set_return  one statement that sets a property on those nodes and
            returns every one:
              MATCH (m:M) SET m.j = $v RETURN id(m) AS id, m.j AS j
            (Kuzu: the same statement); rows/s = rows / time

The two return rows watch the cost of a mutation's RETURN over many rows,
which the other rows, returning nothing, do not show. (The rows come from a
keyed read, not from UNWIND, which the GQL subset does not have.)

Each repetition writes under labels of its own (Tag1, Item1, ...), so
every one creates the same number of new records. The fixture is copied
once into --work (the reads benchmarks keep theirs unchanged); both copies
are written in their systems' default durability. Every answer is checked
(the created records read back) before the figures are printed. Ratios are
velstrand rate / Kuzu rate (goal: at least 3x).

    python3 bench/python/gql_mutations_bench.py [--nodes N] [--edges M] [--rows R] [--statements S]
        [--return-rows T] [--repeats K]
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
GQL_CREATE_RETURN = ("MATCH (n:Person) WHERE elementKey(n) IN $keys "
                     "CREATE (m:M{r} {{elementKey: n.name}}) RETURN id(m) AS id")
KUZU_CREATE_RETURN = "MATCH (n:Person) WHERE n.id IN $ids CREATE (m:M{r} {{id: n.name}}) RETURN id(m)"
GQL_SET_RETURN = "MATCH (m:M{r}) SET m.j = $v RETURN id(m) AS id, m.j AS j"
KUZU_SET_RETURN = "MATCH (m:M{r}) SET m.j = $v RETURN id(m), m.j"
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
    p.add_argument("--return-rows", type=int, default=10_000)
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
    picked_return = rng.sample(range(args.nodes), args.return_rows)
    keys_return = [f"p{i}" for i in picked_return]
    most = max(args.rows, args.return_rows)
    caps = {"max_mutation_rows": most, "max_mutation_ops": 4 * most,
            "max_intermediate_bindings": 1 << 40, "max_literal_items": 1 << 20, "max_param_bytes": 1 << 30}

    t_prefix_v, t_prefix_k, t_params_v, t_params_k = [], [], [], []
    t_create_v, t_create_k, t_set_v, t_set_k = [], [], [], []
    for rep in range(args.repeats):
        r = base + rep
        kcon.execute(f"CREATE NODE TABLE Tag{r}(id STRING, PRIMARY KEY(id))")
        kcon.execute(f"CREATE REL TABLE TAGGED{r}(FROM Person TO Tag{r})")
        kcon.execute(f"CREATE NODE TABLE Item{r}(id STRING, v INT64, PRIMARY KEY(id))")
        kcon.execute(f"CREATE NODE TABLE M{r}(id STRING, j INT64, PRIMARY KEY(id))")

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

        returned = {}

        def create_v():
            returned["create_v"] = db.execute_gql(GQL_CREATE_RETURN.format(r=r), {"keys": keys_return},
                                                  **SCAN, **caps)

        def create_k():
            returned["create_k"] = kcon.execute(KUZU_CREATE_RETURN.format(r=r), {"ids": picked_return}).get_all()

        def set_v():
            returned["set_v"] = db.execute_gql(GQL_SET_RETURN.format(r=r), {"v": r}, **SCAN, **caps)

        def set_k():
            returned["set_k"] = kcon.execute(KUZU_SET_RETURN.format(r=r), {"v": r}).get_all()

        t_create_v.append(timed(create_v))
        t_create_k.append(timed(create_k))
        t_set_v.append(timed(set_v))
        t_set_k.append(timed(set_k))
        check_returns(returned, args.return_rows, r)

    med = statistics.median
    rate = lambda records, times: records / med(times)  # noqa: E731
    pv, pk = rate(2 * args.rows, t_prefix_v), rate(2 * args.rows, t_prefix_k)
    sv, sk = rate(args.statements, t_params_v), rate(args.statements, t_params_k)
    cv, ck = rate(args.return_rows, t_create_v), rate(args.return_rows, t_create_k)
    uv, uk = rate(args.return_rows, t_set_v), rate(args.return_rows, t_set_k)
    print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.nodes} nodes, {args.edges} edges; "
          f"median of {args.repeats}")
    print(f"prefix  {args.rows} rows: velstrand {pv:,.0f} records/s  kuzu {pk:,.0f} records/s  v/kuzu {pv / pk:.2f}x")
    print(f"params  {args.statements} {'MERGE' if merge else 'CREATE'}: velstrand {sv:,.0f} records/s  "
          f"kuzu {sk:,.0f} records/s  v/kuzu {sv / sk:.2f}x")
    print(f"create_return  {args.return_rows} rows: velstrand {cv:,.0f} rows/s  kuzu {ck:,.0f} rows/s  "
          f"v/kuzu {cv / ck:.2f}x")
    print(f"set_return  {args.return_rows} rows: velstrand {uv:,.0f} rows/s  kuzu {uk:,.0f} rows/s  "
          f"v/kuzu {uv / uk:.2f}x")
    db.close()


def check_returns(returned, rows, v):
    """Both systems returned one row per created node, and then one per updated
    node with the value set; velstrand's update returns the nodes it created."""
    out = returned["create_v"]
    created = [row["id"] for row in out["rows"]]
    if out["next_cursor"] is not None or out["mutation_stats"]["nodes_created"] != rows or len(set(created)) != rows:
        sys.exit(f"create_return: velstrand created {out['mutation_stats']['nodes_created']} nodes, "
                 f"returned {len(set(created))} distinct ids")
    out = returned["set_v"]
    if out["next_cursor"] is not None or sorted(row["id"] for row in out["rows"]) != sorted(created) \
            or any(row["j"] != v for row in out["rows"]):
        sys.exit(f"set_return: velstrand returned {len(out['rows'])} rows, not the created nodes with j = {v}")
    if len(returned["create_k"]) != rows or len({(i["table"], i["offset"]) for i, in returned["create_k"]}) != rows:
        sys.exit(f"create_return: kuzu returned {len(returned['create_k'])} rows")
    if len(returned["set_k"]) != rows or any(j != v for _, j in returned["set_k"]):
        sys.exit(f"set_return: kuzu returned {len(returned['set_k'])} rows, not all with j = {v}")


if __name__ == "__main__":
    main()
