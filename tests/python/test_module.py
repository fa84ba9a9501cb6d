import importlib
import inspect
import sys

import pytest

import velstrand

CLASSES = [
    "Velstrand", "WriteTxn", "DbStats", "NodeView", "EdgeView", "PatchResult", "TxnCommitResult",
    "NeighborEntry", "TraversalHit", "VectorHit", "NodeLabelInfo", "EdgeLabelInfo",
    "NodePropertyIndexInfo", "EdgePropertyIndexInfo", "NodeSchemaInfo", "EdgeSchemaInfo",
    "SchemaValidationReport", "GraphSchemaValidationReportEntry", "GraphSchemaCheckReport",
    "GraphSchemaDropTargetResult", "GraphSchemaPublishResult", "SchemaViolation",
    "PropertyRangeBound", "PropertyRangeCursor", "TraversalCursor", "ShortestPath", "Subgraph",
    "PruneResult", "NamedPrunePolicy", "SegmentInfo", "CompactionStats", "CompactionProgress",
    "IdPageResult", "NodePageResult", "EdgePageResult", "NeighborPageResult",
    "PropertyRangePageResult", "TraversalPageResult", "PprApproxMeta", "PprResult", "ExportEdge",
    "AdjacencyExport", "IdArray", "IdArrayIter", "ScrubReport", "SegmentScrubResult",
    "ComponentScrubFinding", "DatabaseScrubReport", "ManifestScrubSummary",
    "DatabaseScrubFinding", "WalScrubResult", "OrphanSegmentScrubResult",
]
CONSTRUCTIBLE = {"TraversalCursor", "PropertyRangeBound", "PropertyRangeCursor"}


def test_all_lists_members_in_registration_order():
    assert velstrand.__all__ == ["scrub_path", *CLASSES, "VelstrandError"]
    for name in velstrand.__all__:
        assert hasattr(velstrand, name)


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("velstrand")
    try:
        assert importlib.import_module("velstrand") is first
    finally:
        sys.modules["velstrand"] = first


def test_error_type():
    err = velstrand.VelstrandError
    assert err.__mro__ == (err, Exception, BaseException, object)
    assert err.__module__ == "velstrand"
    assert err.__name__ == "VelstrandError"
    assert err.__doc__ is None
    assert str(err("boom")) == "boom"
    assert velstrand.__doc__ == ""


@pytest.mark.parametrize("name", CLASSES)
def test_class_settings(name):
    cls = getattr(velstrand, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name not in CONSTRUCTIBLE:
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls(1, key=2)


def test_scrub_path_function():
    assert velstrand.scrub_path.__text_signature__ == "(path, **kwargs)"
    assert velstrand.scrub_path.__module__ == "velstrand"
    with pytest.raises(TypeError):
        velstrand.scrub_path("a", "b")


def test_instances_have_no_dict_or_weakref():
    cursor = velstrand.TraversalCursor(0, 0)
    with pytest.raises(AttributeError):
        cursor.extra = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(cursor)


def test_sub_interpreter_import_is_refused():
    _testcapi = pytest.importorskip("_testcapi")
    code = "\n".join([
        "try:",
        "    import velstrand",
        "except ImportError:",
        "    pass",
        "else:",
        "    raise SystemExit('imported')",
    ])
    assert _testcapi.run_in_subinterp(code) == 0
