"""The distinct people within 1..3 KNOWS hops of an anchor, side by side with
Kuzu (embedded, from PyPI) and Python's sqlite3, on the people graph
(people_graph.py: --nodes Person nodes, --edges KNOWS edges):

  where  MATCH (a:Person)-[:KNOWS*1..3]->(b:Person) WHERE elementKey(a) = $k
         RETURN count(DISTINCT b) AS n
  map    the same with the anchor as (a:Person {elementKey: $k})

Kuzu runs the same pattern by id; sqlite3 a recursive query over the edge
table (indexed on source), which walks (node, depth) pairs. On this graph
three hops reach a large part of it from many anchors, so a run can take
longer than one sitting: each run times the anchors of --slice (of the same
--starts random anchors) on the --systems it names and appends one JSON
line per anchor and system to --out, with the answer; velstrand's caps are
raised to fit every anchor. --refusals instead tries each anchor once with
the default caps, untimed (no lock needed), and records which are refused.
--tag names the velstrand build (runs of two builds, each with its own
PYTHONPATH, go to one file).

  python3 bench/python/gql_reach_bench.py --out FILE [--tag NAME]
      [--systems where,map,kuzu,sqlite] [--slice 0:1000] [--nodes 100000]
      [--edges 1000000] [--starts 1000] [--fixture-dir DIR] [--refusals]
  python3 bench/python/gql_reach_bench.py --summarize FILE

The summary checks that every system and build gave every anchor the same
answer, and prints the median latency of each over the anchors all of them
ran, peer / velstrand ratios (above 1 velstrand is faster) and the refusals.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import people_graph  # noqa: E402

PATTERN = "-[:KNOWS*1..3]->(b:Person) "
GQL = {"where": "MATCH (a:Person)" + PATTERN + "WHERE elementKey(a) = $k RETURN count(DISTINCT b) AS n",
       "map": "MATCH (a:Person {elementKey: $k})" + PATTERN + "RETURN count(DISTINCT b) AS n"}
KUZU = "MATCH (a:Person {id: $i})" + PATTERN + "RETURN count(DISTINCT b)"
SQLITE = ("WITH RECURSIVE r(n, d) AS (SELECT id, 0 FROM person WHERE key = ?"
          " UNION SELECT k.dst, r.d + 1 FROM r JOIN knows k ON k.src = r.n AND k.label = 'KNOWS' WHERE r.d < 3)"
          " SELECT count(DISTINCT n) FROM r WHERE d >= 1")
HUGE = 1 << 40
BIG = {"max_rows": HUGE, "max_pipeline_rows": HUGE, "max_groups": HUGE, "max_intermediate_bindings": HUGE,
       "max_frontier": HUGE, "max_paths_per_start": HUGE, "max_order_materialization": HUGE}


def run(args):
    from velstrand import Velstrand, VelstrandError
    systems = args.systems.split(",")
    _index_of, db, kcon, scon, starts = people_graph.open_systems(args, Velstrand, 87, f"; {args.tag}")
    lo, hi = (int(x) for x in args.slice.split(":"))

    def velstrand(text):
        def call(i):
            return db.execute_gql(text, {"k": f"p{i}"}, compact_rows=True, **BIG)["rows"][0][0]
        return call

    calls = {"kuzu": lambda i: kcon.execute(KUZU, {"i": i}).get_all()[0][0],
             "sqlite": lambda i: scon.execute(SQLITE, (f"p{i}",)).fetchone()[0]}
    calls.update({form: velstrand(text) for form, text in GQL.items()})
    with open(args.out, "a") as out:
        if args.refusals:
            # Untimed: which anchors the default caps refuse.
            for i in starts[lo:hi]:
                for name in (n for n in systems if n in GQL):
                    try:
                        db.execute_gql(GQL[name], {"k": f"p{i}"})
                        refused = None
                    except VelstrandError as e:
                        refused = str(e)
                    out.write(json.dumps({"refusal": f"{args.tag} {name}", "anchor": i, "refused": refused}) + "\n")
            db.close()
            return
        for i in starts[lo:hi]:
            for name in systems:
                t = time.perf_counter()
                answer = calls[name](i)
                seconds = time.perf_counter() - t
                line = {"system": name if name in ("kuzu", "sqlite") else f"{args.tag} {name}", "anchor": i,
                        "seconds": seconds, "answer": answer, "load": os.getloadavg()[0]}
                out.write(json.dumps(line) + "\n")
            out.flush()
    db.close()


def summarize(path):
    by, refusals = {}, {}
    for line in open(path):
        r = json.loads(line)
        if "refusal" in r:
            refusals.setdefault(r["refusal"], {})[r["anchor"]] = r["refused"]
        else:
            by.setdefault(r["system"], {})[r["anchor"]] = r
    anchors = set.intersection(*(set(v) for v in by.values()))
    for i in sorted(anchors):
        answers = {s: by[s][i]["answer"] for s in by}
        if len(set(answers.values())) != 1:
            sys.exit(f"anchor p{i}: answers differ: {answers}")
    medians = {s: statistics.median(by[s][i]["seconds"] for i in anchors) * 1e3 for s in by}
    loads = [by[s][i]["load"] for s in by for i in anchors]
    print(f"{len(anchors)} anchors, every answer equal; load {min(loads):.1f}..{max(loads):.1f}")
    peers = [s for s in ("kuzu", "sqlite") if s in medians]
    print(f"{'system':<16} {'median ms':>10}" + "".join(f" {p + '/v':>9}" for p in peers))
    for s in sorted(medians):
        ratios = "".join(f" {medians[p] / medians[s]:>9.2f}" for p in peers)
        print(f"{s:<16} {medians[s]:>10.3f}" + ratios)
    for s, tried in sorted(refusals.items()):
        refused = sorted((m, i) for i, m in tried.items() if m)
        first = f"; e.g. p{refused[0][1]}: {refused[0][0]}" if refused else ""
        print(f"{s}: {len(refused)} of {len(tried)} anchors refused with the default caps{first}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out")
    p.add_argument("--summarize")
    p.add_argument("--tag", default="velstrand")
    p.add_argument("--systems", default="where,map,kuzu,sqlite")
    p.add_argument("--slice", default="0:1000")
    p.add_argument("--refusals", action="store_true", help="only count the anchors the default caps refuse, untimed")
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--starts", type=int, default=1000)
    p.add_argument("--fixture-dir")
    args = p.parse_args()
    if args.summarize:
        summarize(args.summarize)
    elif args.out:
        run(args)
    else:
        p.error("give --out or --summarize")


if __name__ == "__main__":
    main()
