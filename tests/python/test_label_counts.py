"""count_nodes_by_labels against a model of the graph, across memtables,
segments, deletes, label changes, compaction and reopen."""
import os
import random

import pytest

import velstrand
from velstrand import VelstrandError

LABELS = ["A", "B", "C"]


def open_db(path, **options):
    return velstrand.Velstrand.open(str(path), wal_sync_mode="group_commit", **options)


def check(db, model):
    for label in LABELS + ["Nobody"]:
        want = sum(1 for labels in model.values() if label in labels)
        got = db.count_nodes_by_labels(label)
        listed = len(db.nodes_by_labels(label))
        assert (label, got) == (label, want) and listed == want
    for labels in (["A", "B"], ["B", "C"]):
        want = sum(1 for ls in model.values() if set(labels) <= ls)
        assert db.count_nodes_by_labels(labels) == want


def mutate(db, model, rng, keys, ops):
    """Random writes: new nodes, relabelled upserts of known keys, label
    additions and removals, deletes; `model` maps id -> its labels."""
    for _ in range(ops):
        r = rng.random()
        live = list(model)
        if r < 0.35 or not live:
            labels = rng.sample(LABELS, rng.randint(1, 2))
            key = f"k{len(keys)}"
            nid = db.upsert_node(labels, key)
            keys[nid] = (labels[0], key)
            model[nid] = set(labels)
        elif r < 0.55:
            nid = rng.choice(live)
            first, key = keys[nid]
            labels = [first] + rng.sample([label for label in LABELS if label != first], rng.randint(0, 1))
            assert db.upsert_node(labels, key) == nid
            model[nid] = set(labels)
        elif r < 0.7:
            nid = rng.choice(live)
            label = rng.choice(LABELS)
            db.add_node_label(nid, label)
            model[nid].add(label)
        elif r < 0.82:
            nid = rng.choice(live)
            label = rng.choice(sorted(model[nid] - {keys[nid][0]}) or [None])
            if label is not None:
                db.remove_node_label(nid, label)
                model[nid].discard(label)
        else:
            nid = rng.choice(live)
            db.delete_node(nid)
            del model[nid]


def test_counts_equal_the_model_in_every_storage_state(tmp_path):
    rng = random.Random(5)
    path = tmp_path / "db"
    db = open_db(path)
    model, keys = {}, {}
    # Disjoint fresh segments, then segments whose nodes a later one rewrites
    # or deletes, memtables over them, a compacted segment, a reopen.
    steps = ["new", "flush", "new", "flush", "mixed", "check", "flush", "mixed",
             "compact", "mixed", "reopen", "mixed", "flush", "compact"]
    for step in steps:
        if step == "new":
            for i in range(60):
                labels = rng.sample(LABELS, rng.randint(1, 2))
                key = f"n{len(keys)}"
                nid = db.upsert_node(labels, key)
                keys[nid] = (labels[0], key)
                model[nid] = set(labels)
        elif step == "mixed":
            mutate(db, model, rng, keys, 80)
        elif step == "flush":
            db.flush()
        elif step == "compact":
            db.compact()
        elif step == "reopen":
            db.close()
            db = open_db(path)
        check(db, model)
    db.close()


def test_counts_over_a_frozen_memtable_and_with_a_prune_policy(tmp_path):
    rng = random.Random(9)
    path = tmp_path / "db"
    db = open_db(path)
    model, keys = {}, {}
    mutate(db, model, rng, keys, 120)
    db.flush()
    mutate(db, model, rng, keys, 120)
    # A file in the way of the next segment keeps this memtable frozen,
    # unless a later write's retry flushes it under the next id: the counts
    # hold in either state.
    blocker = path / "segments" / f"seg_{len(os.listdir(path / 'segments')) + 1:04}.tmp"
    blocker.write_text("in the way")
    with pytest.raises(VelstrandError):
        db.flush()
    check(db, model)
    mutate(db, model, rng, keys, 60)
    check(db, model)
    blocker.unlink()
    db.flush()
    check(db, model)
    # A policy hides the low-weight nodes of B from every read.
    low = db.upsert_node("B", "low", weight=0.1)
    db.set_prune_policy("light", max_weight=0.5, label="B")
    assert db.get_node(low) is None
    check(db, model)
    db.close()
