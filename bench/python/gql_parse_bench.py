"""Lexing and parsing of GQL statements, side by side with the preparation
of the same queries in Cypher as prepared statements in Kuzu 0.11.3
(embedded, installed on demand by bench_deps).

    python3 bench/python/gql_parse_bench.py [--cpp-bench build/bench/bench/gql_parse_bench]
        [--repeats 5] [--calls 2000]

Three statements: a typical three-clause read (MATCH, WHERE, RETURN), a
three-clause MERGE (MATCH, MATCH, MERGE) and a 1 MiB statement (a list
literal of about 190k integers; MB/s); and a three-clause read with two
WHERE parameters taken through everything before execution. velstrand is
timed twice:
- in C++ by gql_parse_bench (Google Benchmark, median of --repeats
  repetitions), when --cpp-bench names it: lexing and parsing as the
  methods run them (one parse, whose tree the parameter scan and the driver
  both read), and for the lowered read the parse, the scan, the semantic
  pass, the parameter budgets and lowering to a graph-row query;
- the whole explain_gql call from Python (argument conversion and those
  steps, and the error that ends every statement until execution lands).
Kuzu's time is Connection.prepare, which also binds and plans. Medians over
--repeats rounds; the two systems take turns within each round. Goals: the
parse and the parameter scan together within 5 us for the typical
statements; the lowered read under 20 us and at least 10x faster than
Kuzu's prepare of it.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_deps import require

import velstrand

READ = ("MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person) WHERE b.age > $min_age "
        "RETURN b.name AS name, b.age AS age ORDER BY age DESC LIMIT 10")
MERGE = "MATCH (a:Person {name: $a}) MATCH (b:Person {name: $b}) MERGE (a)-[r:KNOWS]->(b)"
LOWERED = ("MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person) WHERE b.age > $min_age AND b.city = $city "
           "RETURN b.name AS name, b.age AS age ORDER BY age DESC LIMIT 10")
LOWERED_PARAMS = {"name": "Ada", "min_age": 30, "city": "Oslo"}


def big_statement():
    parts, size, i = ["MATCH (n:Person) WHERE n.age IN [0"], 0, 1
    size = len(parts[0])
    while size < (1 << 20) - 64:
        piece = f", {i}"
        parts.append(piece)
        size += len(piece)
        i += 1
    parts.append("] RETURN n")
    return "".join(parts)


def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def cpp_medians(path, repeats):
    out = subprocess.run([path, f"--benchmark_repetitions={repeats}", "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True)
    result = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"us": 1e-6, "ms": 1e-3, "ns": 1e-9}[b["time_unit"]]
        result[b["run_name"]] = b["real_time"] * scale
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cpp-bench", default=os.path.join("build", "bench", "bench", "gql_parse_bench"))
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--calls", type=int, default=2000)
    args = p.parse_args()
    kuzu = require("kuzu")
    big = big_statement()
    statements = [("three-clause read", READ, args.calls), ("three-clause MERGE", MERGE, args.calls),
                  ("1 MiB statement", big, 1), ("read, lowered", LOWERED, args.calls)]
    with tempfile.TemporaryDirectory() as d:
        kdb = kuzu.Database(os.path.join(d, "kuzu"))
        conn = kuzu.Connection(kdb)
        conn.execute("CREATE NODE TABLE Person(name STRING, age INT64, city STRING, seen BOOLEAN, "
                     "PRIMARY KEY(name))")
        conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
        vdb = velstrand.Velstrand.open(os.path.join(d, "velstrand"))

        def explain(q):
            try:
                vdb.explain_gql(q, LOWERED_PARAMS if q is LOWERED else None, max_literal_items=1 << 20,
                                max_query_bytes=2 << 20)
            except velstrand.VelstrandError:
                pass

        times = {name: {"method": [], "kuzu": []} for name, _, _ in statements}
        for _ in range(args.repeats):
            for name, text, calls in statements:
                times[name]["method"].append(per_call(lambda: explain(text), calls))
                prepared = conn.prepare(text)
                if not prepared.is_success():
                    raise SystemExit(f"kuzu could not prepare the {name}: {prepared.get_error_message()}")
                times[name]["kuzu"].append(per_call(lambda: conn.prepare(text), max(1, calls // 4)))
        vdb.close()
    cpp = cpp_medians(args.cpp_bench, args.repeats) if os.path.exists(args.cpp_bench) else {}
    cpp_names = {"three-clause read": "BM_GqlRead", "three-clause MERGE": "BM_GqlMerge",
                 "1 MiB statement": "BM_Gql1MiB", "read, lowered": "BM_GqlReadLowered"}
    print(f"load: {os.getloadavg()[0]:.1f} (1 min)")
    print(f"{'statement':20} {'C++ (parse+scan':>14} {'explain_gql':>14} {'kuzu prepare':>14} "
          f"{'kuzu/C++':>12}")
    print(f"{'':20} {'[+lowering])':>14}")
    for name, text, _ in statements:
        method = statistics.median(times[name]["method"])
        k = statistics.median(times[name]["kuzu"])
        passes = cpp.get(cpp_names[name])

        def fmt(t):
            if t is None:
                return "-"
            if name.startswith("1 MiB"):
                return f"{len(text) / t / 1e6:.1f} MB/s"
            return f"{t * 1e6:.2f} us"
        ratio = f"{k / passes:.1f}x" if passes else "-"
        print(f"{name:20} {fmt(passes):>14} {fmt(method):>14} {fmt(k):>14} {ratio:>12}")


if __name__ == "__main__":
    sys.exit(main())
