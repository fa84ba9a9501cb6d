"""Binding overheads, measured with time.perf_counter over many calls.

    python3 bench/python/binding_bench.py [--probe-dir DIR]

Figures:
  - the per-call cost of a method that does no engine work
    (Velstrand.__enter__) and of an attribute read on a result object;
  - Velstrand.get_node of a memtable-resident node with two properties, the
    read the binding is tuned for (goal: under 1 us), and get_edge beside it;
  - a 1000-key property dict both ways: Python to engine through
    upsert_node (conversion plus one group-commit write), engine to Python
    through get_node(...).props (one read plus the conversion of every
    value), and, when the test probe _vs_probe is built, the bare
    conversion round trip without any engine work;
  - WriteTxn.get_node of the same node, which reads through the
    transaction's overlay.
"""
import argparse
import glob
import os
import sys
import tempfile
import time

import velstrand


def per_call(fn, n):
    fn()
    best = float("inf")
    # The best of three runs: the figure is a cost, not an average of noise.
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def find_probe(explicit):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    dirs = [explicit] if explicit else []
    dirs += [os.path.dirname(p) for p in glob.glob(os.path.join(root, "build*", "**", "_vs_probe*.so"),
                                                   recursive=True)
             if "asan" not in p]
    for d in dirs:
        sys.path.insert(0, d)
        try:
            import _vs_probe
            return _vs_probe
        except ImportError:
            sys.path.pop(0)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe-dir")
    args = parser.parse_args()
    probe = find_probe(args.probe_dir)
    props = {f"key{i:04}": (i if i % 3 == 0 else f"value{i}" if i % 3 == 1 else i * 0.5)
             for i in range(1000)}

    with tempfile.TemporaryDirectory() as tmp:
        # Everything stays in the active memtable: no freeze, no flush.
        db = velstrand.Velstrand.open(os.path.join(tmp, "db"), wal_sync_mode="group_commit",
                                      memtable_flush_threshold=0, memtable_hard_cap_bytes=0)
        print(f"trivial method (__enter__):         {per_call(db.__enter__, 1_000_000) * 1e9:8.0f} ns/call")
        cursor = velstrand.TraversalCursor(1, 2)
        print(f"attribute read (cursor.depth):      "
              f"{per_call(lambda: cursor.depth, 1_000_000) * 1e9:8.0f} ns/call")

        node_id = db.upsert_node("Person", "hot", props={"name": "hot", "age": 41})
        edge_id = db.upsert_edge(node_id, node_id, "SELF", props={"since": 2020})
        get_node = db.get_node
        t = per_call(lambda: get_node(node_id), 500_000)
        print(f"Velstrand.get_node (memtable):      {t * 1e9:8.0f} ns/call")
        t = per_call(lambda: db.get_edge(edge_id), 500_000)
        print(f"Velstrand.get_edge (memtable):      {t * 1e9:8.0f} ns/call")

        n = [0]

        def upsert():
            n[0] += 1
            db.upsert_node("Wide", f"k{n[0]}", props=props)

        t = per_call(upsert, 300)
        print(f"1k-key props, Python to engine:     {t * 1e6:8.1f} us/upsert_node (conversion + write)")
        wide = db.upsert_node("Wide", "read", props=props)
        t = per_call(lambda: db.get_node(wide).props, 2000)
        print(f"1k-key props, engine to Python:     {t * 1e6:8.1f} us/get_node(...).props")
        if probe is not None:
            t = per_call(lambda: probe.props_roundtrip(props), 2000)
            print(f"1k-key props, both ways (probe):    {t * 1e6:8.1f} us/round trip, no engine")

        reader = db.begin_write_txn()
        ref = {"id": node_id}
        t = per_call(lambda: reader.get_node(ref), 200_000)
        print(f"WriteTxn.get_node (memtable):       {t * 1e9:8.0f} ns/call")
        reader.rollback()
        db.close()


if __name__ == "__main__":
    main()
