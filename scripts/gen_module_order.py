#!/usr/bin/env python3
"""Writes python/module_order.txt: the text sections of the functions that
the graph-row and pipeline queries of the benchmarks run, which the module's
link places side by side (python/CMakeLists.txt). A short anchored query
runs a few hundred functions spread over the whole module; packed together
they take a third of the code pages, which is most of a call's time when
the call finds its code out of the caches. Run it again (and commit the
output) when the query path has moved a lot:

    python3 scripts/gen_module_order.py --module-dir build/test-plain/python \\
        --module-dir build/<wheel tag>/python --fixture-dir DIR > python/module_order.txt

Each --module-dir is a build of the module (the test build's and pip's,
whose optimisation differs and with it the names of some function copies);
the functions of the first come in its call order, then those only a later
one has.

DIR is a people graph fixture (bench/python/people_graph.py, as the
benchmarks leave it). The calls run under valgrind's callgrind; the
functions they touch are read from its per-instruction counts and named by
the module's symbol table (nm).
"""
import argparse
import bisect
import collections
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STARTS = 20


def drive(fixture_dir):
    """The calls whose functions are gathered: the benchmarks' short
    anchored queries from a few starts, in and out of the prepared-form
    cache."""
    sys.path.insert(0, os.path.join(HERE, "..", "bench", "python"))
    import random
    from velstrand import Velstrand
    import graph_pipelines_bench as pipelines
    import graph_rows_bench as rows
    db = Velstrand.open(os.path.join(fixture_dir, "db"))
    for i in random.Random(7).sample(range(1000), STARTS):
        db.query_graph_rows(rows.v_one_hop(i))
        db.query_graph_rows(rows.v_top10(i))
        db.query_graph_pipeline(pipelines.v_union(i))
    db.close()


def text_symbols(module):
    out = subprocess.run(["nm", "-S", "--defined-only", module], capture_output=True, text=True,
                         check=True).stdout
    syms = []
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4 and p[2] in "tTwW":
            syms.append((int(p[0], 16), int(p[1], 16), p[3]))
    syms.sort()
    return syms


def read_profile(profile, object_name):
    """From a callgrind file written with --dump-instr=yes
    --compress-pos=no --compress-strings=no (cost lines: address, line,
    counts): the addresses of `object_name` that ran, by function name, and
    each function's callees in the order of their call sites."""
    ran = collections.defaultdict(list)
    callees = collections.defaultdict(list)
    obj = fn = cfn = None
    after_calls = False
    for line in open(profile, errors="replace"):
        if line.startswith("ob="):
            obj = os.path.basename(line[3:].strip())
        elif line.startswith("fn="):
            fn = line[3:].strip()
        elif line.startswith("cfn="):
            cfn = line[4:].strip()
        elif line.startswith("calls="):
            after_calls = True  # the next cost line is a call's inclusive cost
        elif line.startswith("0x") and obj == object_name:
            p = line.split()
            if after_calls:
                callees[fn].append((int(p[0], 16), cfn))
            elif len(p) >= 3 and int(p[2]) > 0:
                ran[fn].append(int(p[0], 16))
        if line.startswith("0x"):
            after_calls = False
    return ran, callees


def call_order(ran, callees):
    """The functions that ran, callers before their callees, depth first
    from the method entries: roughly the order a call meets them in."""
    order, seen = [], set()
    roots = sorted((f for f in ran if "guarded_call<" in f), key=lambda f: min(ran[f]))
    for root in roots + sorted(ran, key=lambda f: min(ran[f])):
        stack = [root]
        while stack:
            f = stack.pop()
            if f in seen:
                continue
            seen.add(f)
            if f in ran:
                order.append(f)
            stack.extend(c for _, c in sorted(callees.get(f, []), reverse=True))
    return order


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--module-dir", required=True, action="append",
                   help="the directory of a built velstrand.abi3.so (repeatable)")
    p.add_argument("--fixture-dir", required=True)
    p.add_argument("--drive", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.drive:
        drive(args.fixture_dir)
        return
    print("# The functions the benchmarks' short graph-row and pipeline queries run,")
    print("# in call order, placed together by the module's link;")
    print("# scripts/gen_module_order.py writes it.")
    written = set()
    for module_dir in args.module_dir:
        for name in module_order(module_dir, args.fixture_dir):
            if name not in written:
                written.add(name)
                print(f".text.{name}")


def module_order(module_dir, fixture_dir):
    """The names of the functions the driven calls run in the module of
    `module_dir`, in call order."""
    module = os.path.join(module_dir, "velstrand.abi3.so")
    with tempfile.TemporaryDirectory() as tmp:
        profile = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONPATH=module_dir)
        subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no",
                        "--compress-strings=no", "--toggle-collect=*guarded_call<*query_graph_*_body*",
                        f"--callgrind-out-file={profile}", sys.executable, os.path.abspath(__file__),
                        "--drive", "--module-dir", module_dir, "--fixture-dir", fixture_dir],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ran, callees = read_profile(profile, os.path.basename(module))
    syms = text_symbols(module)
    starts = [s[0] for s in syms]
    names = []
    for f in call_order(ran, callees):
        for at in ran[f]:
            i = bisect.bisect_right(starts, at) - 1
            # A local name may stand for a function of several objects: one
            # line places them all. A function's split-off rare part stays
            # with the other rare code.
            if 0 <= i and at < syms[i][0] + syms[i][1] and not syms[i][2].endswith(".cold"):
                names.append(syms[i][2])
    return names


if __name__ == "__main__":
    main()
