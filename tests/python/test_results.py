"""Result classes: attributes, conversions on read, reprs and text forms."""
import pytest

import velstrand


@pytest.mark.parametrize("kind,value,text", [
    ("plain", 2.0, "2"), ("plain", 0.5, "0.5"), ("plain", 1e-5, "0.00001"),
    ("plain", 1e21, "1" + "0" * 21), ("plain", -0.0, "-0"), ("plain", float("nan"), "NaN"),
    ("plain", float("-inf"), "-inf"),
    ("debug", 1e-5, "1e-5"), ("debug", 2.0, "2.0"), ("debug", 0.5, "0.5"),
    ("debug", 123.25, "123.25"), ("debug", 2.5e-7, "2.5e-7"), ("debug", 1e16, "1e16"),
    ("debug", 1.5e20, "1.5e20"), ("debug", 0.0, "0.0"), ("debug", float("inf"), "inf"),
    ("fixed4", 1e-5, "0.0000"), ("fixed4", 2.0, "2.0000"), ("fixed4", 1 / 3, "0.3333"),
    ("fixed4", 0.5, "0.5000"), ("fixed4", 0.00005, "0.0001"), ("fixed4", 0.00015, "0.0001"),
    ("optional", 0.1, "Some(0.1)"), ("optional", 2.0, "Some(2.0)"),
    ("quoted", 'a"b\\c', '"a\\"b\\\\c"'), ("quoted", "t\tr\rn\n\0", '"t\\tr\\rn\\n\\0"'),
    ("quoted", "o'k é", "\"o'k é\""), ("quoted", "\x07\u00a0\u200b", '"\\u{7}\\u{a0}\\u{200b}"'),
])
def test_text_forms(probe, kind, value, text):
    assert probe.text_form(kind, value) == text


def test_node_view(probe):
    n = probe.node_view(id=7, labels=["Person"], key="o'brien", weight=0.1,
                        props={"b": 1, "a": [1]}, sparse_vector=[(3, 0.5)])
    assert repr(n) == "NodeView(id=7, labels=[\"Person\"], key='o'brien')"
    assert str(n) == repr(n)
    assert n.weight == 0.10000000149011612
    assert n.props == {"a": [1], "b": 1} and list(n.props) == ["a", "b"]
    assert n.props is not n.props
    labels = n.labels
    labels.append("X")
    assert n.labels == ["Person"]
    assert n.dense_vector is None and n.sparse_vector == [(3, 0.5)]
    assert (n.created_at, n.updated_at) == (10, 20)
    with pytest.raises(AttributeError):
        n.id = 8
    with pytest.raises(AttributeError):
        del n.key
    assert n != probe.node_view(id=7, labels=["Person"], key="o'brien")
    assert hash(n) == hash(n)


def test_node_view_label_list_escapes(probe):
    n = probe.node_view(id=1, labels=['a"b', "c\\d"], key="k")
    assert repr(n) == 'NodeView(id=1, labels=["a\\"b", "c\\\\d"], key=\'k\')'


def test_edge_view(probe):
    e = probe.edge_view(id=3, from_id=1, to_id=2, label="KNOWS")
    assert repr(e) == "EdgeView(id=3, 1->2, label='KNOWS')"
    assert e.valid_to == 9223372036854775807
    assert e.props == {}


def test_getter_of_another_class_raises_type_error(probe):
    n = probe.node_view(id=1, labels=["A"], key="k")
    e = probe.edge_view(id=3, from_id=1, to_id=2, label="KNOWS")
    with pytest.raises(TypeError):
        type(n).__dict__["key"].__get__(e)
    with pytest.raises(TypeError):
        type(n).__repr__(e)


def test_admin_results(probe):
    stats = probe.db_stats("immediate")
    assert repr(stats) == ("DbStats(segments=2, wal_bytes=0, tombstones=(0, 0), sync='immediate', "
                           "immutables=0, pending_flushes=0, wal_gen=7)")
    assert stats.last_compaction_ms is None
    assert stats.oldest_retained_wal_generation_id == stats.active_wal_generation_id
    assert "sync='group-commit'" in repr(probe.db_stats("group-commit"))
    cs = probe.compaction_stats()
    assert repr(cs) == "CompactionStats(merged=2, kept=10/4, removed=1/0, 35ms)"
    assert (cs.output_segment_id, cs.nodes_auto_pruned) == (9, 0)
    assert repr(probe.compaction_progress()) == "CompactionProgress(phase='merging_nodes', 120/400)"
    commit = probe.commit_result()
    assert repr(commit) == "TxnCommitResult(nodes=3, edges=0)"
    ids = commit.node_ids
    assert ids == [1, 2, 3] and ids is not commit.node_ids
    assert commit.node_aliases == {"a": 1} and commit.edge_aliases == {}


@pytest.mark.parametrize("args,text", [
    (("old", 500, None, None), "PrunePolicy(name='old', max_age_ms=Some(500), max_weight=None, label=None)"),
    (("w", None, 0.5, None), "PrunePolicy(name='w', max_age_ms=None, max_weight=Some(0.5), label=None)"),
    (("w", None, 2.0, None), "PrunePolicy(name='w', max_age_ms=None, max_weight=Some(2.0), label=None)"),
    (("l", None, None, "Person"), 'PrunePolicy(name=\'l\', max_age_ms=None, max_weight=None, label=Some("Person"))'),
])
def test_prune_policy_repr(probe, args, text):
    p = probe.prune_policy(*args)
    assert repr(p) == text
    assert p.name == args[0] and p.max_age_ms == args[1] and p.max_weight == args[2]


def test_small_results(probe):
    prune, seg, patch, nli, eli, nidx, eidx = probe.small_results()
    assert repr(prune) == "PruneResult(nodes=3, edges=4)"
    assert repr(seg) == "SegmentInfo(id=5, nodes=6, edges=7)"
    assert repr(patch) == "PatchResult(nodes=0, edges=0)" and patch.node_ids == []
    assert repr(nli) == "NodeLabelInfo(label='o'neil', label_id=3)"
    assert repr(eli) == "EdgeLabelInfo(label='KNOWS', label_id=1)"
    fields = '[{"key": "age", "source": "property"}]'
    assert repr(nidx) == (f"NodePropertyIndexInfo(index_id=4, label='Person', fields={fields}, "
                          "kind='equality', state='ready', compound=false)")
    assert repr(eidx).startswith("EdgePropertyIndexInfo(index_id=4")
    assert nidx.fields == [{"key": "age", "source": "property"}]
    assert list(nidx.fields[0]) == ["key", "source"]
    assert nidx.compound is False and nidx.last_error is None


def test_pages(probe):
    page = probe.id_page([], None)
    assert len(page) == 0 and not page and repr(page) == "IdPageResult(count=0, has_next=false)"
    page = probe.id_page([1, 2, 3], 42)
    assert repr(page) == "IdPageResult(count=3, has_next=true)" and page.next_cursor == 42
    assert page.items is not page.items and page.items == page.items
    assert bool(probe.id_page([], 5)) is False
    nodes = probe.node_page(2, None)
    a, b, c = nodes.items, nodes.items, nodes.items
    assert a is not b and a[0] is not b[0] and b[1] is not c[1] and a[0].id == b[0].id == c[0].id == 0
    del nodes
    assert [v.id for v in a] == [v.id for v in b] == [v.id for v in c]
    nodes = probe.node_page(2, None)
    assert repr(nodes) == "NodePageResult(count=2, has_next=false)"
    tp = probe.traversal_page(1)
    hits = tp.items
    assert repr(hits[0]) == "TraversalHit(node_id=5, depth=1, via_edge_id=None)"
    assert repr(hits[1]) == "TraversalHit(node_id=6, depth=2, via_edge_id=Some(12))"
    assert hits[1].score == 0.5 and hits[0].score is None
    c1, c2 = tp.next_cursor, tp.next_cursor
    assert c1 is not c2 and (c1.depth, c1.last_node_id) == (c2.depth, c2.last_node_id) == (3, 6)
    assert c1 != c2
    rp = probe.range_page(2.5)
    assert rp.next_cursor.value == 2.5 and rp.next_cursor.domain == "float"
    assert repr(rp) == "PropertyRangePageResult(count=2, has_next=true)"
    assert probe.range_page(None).next_cursor is None


def test_engine_cursor_with_a_bad_value_reports_on_read(probe):
    page = probe.range_page("not a number")
    cursor = page.next_cursor
    with pytest.raises(ValueError, match="property range cursor must use Int, UInt, or finite Float values"):
        cursor.domain
    with pytest.raises(ValueError):
        repr(cursor)
