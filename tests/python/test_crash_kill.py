"""Writers killed with SIGKILL at random points, the database reopened after
each kill.

One database lives through up to 200 cycles (longer runs then start a new
one, so that the growing log does not slow them down). In each cycle a
child process opens it (immediate or group-commit mode, chosen at random),
runs a planned list of single upserts, deletes, batches, write transactions
and syncs, and reports each call that returned on a pipe; the parent kills it at a random
point (also while it opens and replays the log), reopens the database and
checks that what it holds is the state after some prefix of the plan: no
write lost, none half-applied, none out of order, none invented. The prefix
must reach every acknowledged write (group commit: every write before a
returned sync).

VELSTRAND_CRASH_CYCLES sets the number of cycles (default 50),
VELSTRAND_CRASH_SEED the seed (default: random, printed).
"""
import json
import os
import random
import subprocess
import sys
import textwrap
import time

import velstrand
from velstrand import Velstrand

CYCLES = int(os.environ.get("VELSTRAND_CRASH_CYCLES", "50"))
CYCLES_PER_DATABASE = 200
N_KEYS = 60  # single, batch and delete targets (label N)
T_KEYS = 12  # transaction targets (label T), joined by edges (label E)

CHILD = textwrap.dedent("""
    import json, os, sys
    from velstrand import Velstrand
    path, plan_file = sys.argv[1:3]
    with open(plan_file) as f:
        plan = json.load(f)

    def say(text):
        os.write(1, (text + "\\n").encode())  # unbuffered: in the pipe once this returns

    say("opening")
    options = {"wal_sync_mode": plan["mode"], "edge_uniqueness": True}
    if plan["mode"] == "group_commit":
        options["group_commit_interval_ms"] = plan["interval_ms"]
    db = Velstrand.open(path, **options)
    say("opened")
    for i, op in enumerate(plan["ops"]):
        kind = op["kind"]
        if kind == "node":
            db.upsert_node("N", op["key"], props=op["props"])
        elif kind == "batch":
            db.batch_upsert_nodes([{"labels": ["N"], "key": k, "props": p} for k, p in op["nodes"]])
        elif kind == "delete":
            node = db.get_node_by_key("N", op["key"])
            if node is not None:
                db.delete_node(node.id)
        elif kind == "txn":
            txn = db.begin_write_txn()
            for alias, (k, p) in enumerate(op["nodes"]):
                txn.upsert_node_as(str(alias), "T", k, props=p)
            for a, b, p in op["edges"]:
                txn.upsert_edge({"local": str(a)}, {"local": str(b)}, "E", props=p)
            for k, p in op["singles"]:
                txn.upsert_node("N", k, props=p)
            txn.commit()
        elif kind == "sync":
            db.sync()
        say(str(i))
    if plan["close"]:
        db.close()
    say("done")
    os._exit(0)  # unclosed when plan["close"] is false: no destructor runs
""")


def make_plan(rng, cycle, mode):
    ops = []
    for i in range(rng.randint(20, 120)):
        props = lambda j=0: {"c": cycle, "i": i, "j": j}  # noqa: E731 - one per write
        r = rng.random()
        if r < 0.35:
            ops.append({"kind": "node", "key": f"n{rng.randrange(N_KEYS)}", "props": props()})
        elif r < 0.55:
            keys = [f"n{rng.randrange(N_KEYS)}" for _ in range(rng.randint(2, 12))]
            ops.append({"kind": "batch", "nodes": [[k, props(j)] for j, k in enumerate(keys)]})
        elif r < 0.65:
            ops.append({"kind": "delete", "key": f"n{rng.randrange(N_KEYS)}"})
        elif r < 0.9:
            keys = rng.sample(range(T_KEYS), rng.randint(2, 5))
            nodes = [[f"t{k}", props(j)] for j, k in enumerate(keys)]
            pairs = [(a, b) for a in range(len(keys)) for b in range(len(keys)) if a != b]
            edges = [[a, b, props(100 + e)] for e, (a, b) in enumerate(rng.sample(pairs, 2))]
            singles = [[f"n{rng.randrange(N_KEYS)}", props(200)]]
            ops.append({"kind": "txn", "nodes": nodes, "edges": edges, "singles": singles})
        else:
            ops.append({"kind": "sync"})
    plan = {"mode": mode, "ops": ops, "close": rng.random() < 0.5}
    if mode == "group_commit":
        plan["interval_ms"] = rng.choice([1, 5, 50, 10**9])
    return plan


def apply(state, op):
    """The model: what `op` does to the state, as the child's call does it."""
    nodes, tnodes, edges = state["N"], state["T"], state["E"]
    kind = op["kind"]
    if kind == "node":
        nodes[op["key"]] = op["props"]
    elif kind == "batch":
        for k, p in op["nodes"]:
            nodes[k] = p
    elif kind == "delete":
        nodes.pop(op["key"], None)
    elif kind == "txn":
        for k, p in op["nodes"]:
            tnodes[k] = p
        for a, b, p in op["edges"]:
            edges[(op["nodes"][a][0], op["nodes"][b][0])] = p
        for k, p in op["singles"]:
            nodes[k] = p


def read_state(path):
    db = Velstrand.open(path, wal_sync_mode="immediate", edge_uniqueness=True)
    try:
        nodes = {v.key: v.props for v in db.get_nodes_by_labels(["N"])}
        tviews = db.get_nodes_by_labels(["T"])
        tkey = {v.id: v.key for v in tviews}
        edges = {(tkey[e.from_id], tkey[e.to_id]): e.props for e in db.get_edges_by_label("E")}
        return {"N": nodes, "T": {v.key: v.props for v in tviews}, "E": edges}
    finally:
        db.close()


def copy_state(state):
    return {name: dict(part) for name, part in state.items()}


def run_child(path, plan_file, rng, timing):
    """Runs one child and kills it at a random point. Returns the lines it
    reported, its exit code and its error output. `timing["open"]` is the
    length of the last open seen, updated here."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.dirname(velstrand.__file__), env.get("PYTHONPATH")) if p)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, path, plan_file], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        during_open = rng.random() < 0.3
        # During open: a delay after "opening" within the length of the last
        # open; else right after the n-th acknowledged call, or a little later.
        target = "opening" if during_open else str(rng.randint(0, 130))
        if during_open:
            delay = rng.uniform(0, timing["open"] * 1.2)
        else:
            delay = rng.choice([0, 0, rng.uniform(0, 0.003)])
        lines = []
        opening = None
        for raw in proc.stdout:
            lines.append(raw.decode().strip())
            if lines[-1] == "opening":
                opening = time.monotonic()
            elif lines[-1] == "opened" and opening is not None:
                timing["open"] = time.monotonic() - opening
            if lines[-1] == target:
                if delay:
                    time.sleep(delay)
                proc.kill()
                break
        lines += [raw.decode().strip() for raw in proc.stdout]
        stderr = proc.stderr.read().decode()
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return lines, proc.returncode, stderr


def test_acknowledged_writes_survive_kill_9(tmp_path):
    seed = int(os.environ.get("VELSTRAND_CRASH_SEED", random.randrange(2**32)))
    print(f"crash test seed {seed}, {CYCLES} cycles")
    rng = random.Random(seed)
    plan_file = str(tmp_path / "plan.json")
    seen = {"open": 0, "writes": 0, "done": 0}
    timing = {"open": 0.005}
    for cycle in range(CYCLES):
        if cycle % CYCLES_PER_DATABASE == 0:
            path = str(tmp_path / f"db{cycle // CYCLES_PER_DATABASE}")
            state = {"N": {}, "T": {}, "E": {}}
        mode = rng.choice(["immediate", "group_commit"])
        plan = make_plan(rng, cycle, mode)
        with open(plan_file, "w") as f:
            json.dump(plan, f)
        lines, code, stderr = run_child(path, plan_file, rng, timing)
        where = f"seed {seed}, cycle {cycle}, mode {mode}"
        assert code in (0, -9), f"{where}: child failed ({code}):\n{stderr}"
        assert lines[:1] == ["opening"], f"{where}: {lines[:3]}\n{stderr}"
        acked = [int(x) for x in lines if x.isdigit()]
        assert acked == list(range(len(acked))), f"{where}: acknowledgements out of order"
        seen["done" if "done" in lines else "writes" if "opened" in lines else "open"] += 1

        ops = plan["ops"]
        if mode == "immediate":
            durable = len(acked)
        else:
            # Everything before the last sync that returned.
            syncs = [i for i in acked if ops[i]["kind"] == "sync"]
            durable = syncs[-1] if syncs else 0
        # The call in flight at the kill may have landed.
        started = min(len(ops), len(acked) + 1) if "opened" in lines else 0

        found = read_state(path)
        candidate = copy_state(state)
        for op in ops[:durable]:
            apply(candidate, op)
        prefix = None
        for p in range(durable, started + 1):
            if candidate == found:
                prefix = p
                break
            if p < started:
                apply(candidate, ops[p])
        if prefix is None:
            expected = copy_state(state)
            for op in ops[:durable]:
                apply(expected, op)
            diff = {}
            for part in found:
                keys = sorted((k for k in found[part].keys() | expected[part].keys()
                               if found[part].get(k) != expected[part].get(k)), key=str)
                diff[part] = {k: (found[part].get(k), expected[part].get(k)) for k in keys[:5]}
            raise AssertionError(
                f"{where}: the reopened database is not the state after any prefix of "
                f"{durable}..{started} of {len(ops)} planned calls ({len(acked)} acknowledged); "
                f"found and expected after the acknowledged prefix: {diff}")
        state = candidate
    print(f"kills during open: {seen['open']}, during writes: {seen['writes']}, "
          f"children that finished: {seen['done']}")
