"""Label lookups (name to id, id to name) and label listings."""
import pytest

import velstrand
from velstrand import VelstrandError


def test_lookups_translate_both_ways_in_separate_spaces(db):
    node = db.upsert_node("Shared", "k")
    db.upsert_edge(node, node, "LINK")
    node_id = db.get_node_label_id("Shared")
    assert isinstance(node_id, int) and node_id > 0
    assert db.get_node_label(node_id) == "Shared"
    assert db.get_edge_label_id("Shared") is None
    edge_id = db.get_edge_label_id("LINK")
    assert db.get_edge_label(edge_id) == "LINK"
    assert db.get_node_label_id("LINK") is None
    assert db.get_node_label_id("shared") is None  # exact bytes, no case folding
    assert db.get_node_label(0) is None and db.get_edge_label(0) is None
    assert db.get_node_label(2**32 - 1) is None
    assert db.get_node_label(label_id=node_id) == "Shared"
    # A token taken by ensure_node_label is seen at once.
    assert db.get_node_label_id("Fresh") is None
    fresh = db.ensure_node_label("Fresh")
    assert db.get_node_label_id(label="Fresh") == fresh


def test_listings_are_in_allocation_order(db):
    assert db.list_node_labels() == [] and db.list_edge_labels() == []
    zebra = db.upsert_node("Zebra", "z")
    db.upsert_node(["Ant", "Zebra"], "a")
    db.upsert_edge(zebra, zebra, "Y")
    db.upsert_edge(zebra, zebra, "X")
    nodes = db.list_node_labels()
    assert [(i.label, i.label_id) for i in nodes] == [
        ("Zebra", db.get_node_label_id("Zebra")), ("Ant", db.get_node_label_id("Ant"))]
    assert nodes[0].label_id < nodes[1].label_id
    assert isinstance(nodes[0], velstrand.NodeLabelInfo)
    assert repr(nodes[0]) == f"NodeLabelInfo(label='Zebra', label_id={nodes[0].label_id})"
    edges = db.list_edge_labels()
    assert [i.label for i in edges] == ["Y", "X"]
    assert isinstance(edges[0], velstrand.EdgeLabelInfo)
    assert repr(edges[1]) == f"EdgeLabelInfo(label='X', label_id={edges[1].label_id})"


@pytest.mark.parametrize("label,message", [
    ("", "label token name must not be empty"),
    ("x" * 256, "label token name must be at most 255 UTF-8 bytes, got 256"),
    ("\u00e9" * 128, "label token name must be at most 255 UTF-8 bytes, got 256"),
    ("Label\u00a0", "label token name must not contain leading or trailing whitespace"),
    ("\tLabel", "label token name must not contain leading or trailing whitespace"),
    ("\u3000Label", "label token name must not contain leading or trailing whitespace"),
    ("La\tbel", "label token name must not contain ASCII control characters or NUL"),
    ("La\x7fbel", "label token name must not contain ASCII control characters or NUL"),
])
def test_bad_names_fail_both_name_lookups(db, label, message):
    for lookup in (db.get_node_label_id, db.get_edge_label_id):
        with pytest.raises(VelstrandError, match=f"^invalid operation: {message}$"):
            lookup(label)
    assert db.get_node_label_id("x" * 255) is None and db.get_node_label_id("\u00e9" * 127) is None


RANGE = "^argument 'label_id': out of range integral type conversion attempted$"
ARGUMENT_ERRORS = [
    (lambda db: db.get_node_label(-1), OverflowError, RANGE),
    (lambda db: db.get_node_label(2**32), OverflowError, RANGE),
    (lambda db: db.get_edge_label(2**70), OverflowError, None),
    (lambda db: db.get_edge_label("1"), TypeError, "^argument 'label_id': "),
    (lambda db: db.get_node_label(1.5), TypeError, "^argument 'label_id': "),
    (lambda db: db.get_node_label_id(1), TypeError, "^argument 'label': "),
    (lambda db: db.get_edge_label_id(None), TypeError, "^argument 'label': "),
    (lambda db: db.get_node_label_id(), TypeError, None),
    (lambda db: db.get_node_label_id("A", "B"), TypeError, None),
    (lambda db: db.get_node_label(name=1), TypeError, None),
    (lambda db: db.list_node_labels(1), TypeError, None),
    (lambda db: db.list_edge_labels(x=1), TypeError, None),
]


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize("call,exc,message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_the_closed_check(db, closed, call, exc, message):
    if closed:
        db.close()
    with pytest.raises(exc, match=message):
        call(db)


def test_lookups_on_a_closed_database(db):
    db.upsert_node("A", "k")
    db.close()
    for call in (lambda: db.get_node_label_id("A"), lambda: db.get_edge_label_id("A"),
                 lambda: db.get_node_label(1), lambda: db.get_edge_label(1),
                 db.list_node_labels, db.list_edge_labels):
        with pytest.raises(VelstrandError, match="^Database is closed$"):
            call()
