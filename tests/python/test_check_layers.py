"""The layer script fails on an include that breaks the layer rules, planted
in a copy of the source tree; the copy as it is passes."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    copy = tmp_path_factory.mktemp("layers")
    shutil.copytree(ROOT / "src", copy / "src")
    (copy / "python" / "src").mkdir(parents=True)
    return copy


def check(tree):
    return subprocess.run(["bash", str(ROOT / "scripts" / "check_layers.sh"), str(tree)],
                          capture_output=True, text=True)


def check_planted(tree, planted, text):
    """The script's verdict on the copy with `text` planted at src/`planted`."""
    path = tree / "src" / planted
    path.write_text(text)
    try:
        return check(tree)
    finally:
        path.unlink()


def test_clean_copy_passes(tree):
    r = check(tree)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("planted, include, message", [
    # A subfolder of an area is checked as that area.
    ("query/expr/planted.h", "segment/segment_reader.h", "query must not include segment"),
    ("query/plan/planted.cc", "memtable/memtable.h", "query must not include memtable"),
    ("gql/planted.cc", "segment/segment_source.h", "gql must not include segment"),
    ("engine/access/planted.cc", "query/plan/node_plan.h", "engine must not include query"),
    # Stages inside an area go one way; the three lowerings are one stage.
    ("gql/syntax/planted.cc", "gql/bind/gql_semantic.h", "gql/syntax must not include gql/bind"),
    ("gql/lower/ddl/planted.h", "gql/session/gql_row_eval.h", "gql/lower must not include gql/session"),
    ("query/plan/planted.cc", "query/exec/rows/graph_row_run.h",
     "query/plan must not include query/exec"),
    ("query/exec/stages/planted.h", "query/explain/pipeline_explain.h",
     "query/exec must not include query/explain"),
    ("gql/session/planted.cc", "gql/syntax/gql_parser.h",
     "gql/session must not include gql/syntax/gql_parser.h"),
    # The query side reaches only the engine's outer headers.
    ("query/exec/ids/planted.cc", "engine/runtime/memtable_set.h",
     "query must not include engine/runtime/memtable_set.h"),
    ("gql/session/planted.cc", "engine/write/write_path.h", "gql must not include engine/write/write_path.h"),
    ("gql/planted.cc", "gql/syntax/gql_ast.h", "gql/ is not a stage"),
])
def test_planted_include_fails(tree, planted, include, message):
    r = check_planted(tree, planted, f'#include "{include}"\n')
    assert r.returncode == 1
    assert f"src/{planted}:1: {message}" in r.stderr


@pytest.mark.parametrize("planted, code, name", [
    ("query/plan/planted.cc", "for (const SegmentReaderHandle& h : segment_readers(s)) {}", "SegmentReaderHandle"),
    ("query/exec/planted.cc", "auto n = frozen_memtables(s).size();", "frozen_memtables"),
    ("query/planted.h", "const LoadedSegment* seg = nullptr;  // a loaded segment", "LoadedSegment"),
    ("gql/planted.cc", "MemtableReadLock lock(*s.active_memtable);", "MemtableReadLock"),
])
def test_planted_storage_reader_fails(tree, planted, code, name):
    r = check_planted(tree, planted, f"// planted\n{code}\n")
    assert r.returncode == 1
    assert f"src/{planted}:2: {name} reads memtables or segments directly" in r.stderr


@pytest.mark.parametrize("planted, code, name", [
    ("query/plan/planted.cc", "auto n = segment_equality_value_count(*h, 1, 2);", "segment_equality_value_count"),
    ("query/exec/ids/planted.cc", "auto r = memtable_neighbors_for_direction (m, n, true, {}, 0, {});",
     "memtable_neighbors_for_direction"),
    ("gql/session/planted.cc", "uint64_t n = sum_memtables(s, [](const auto& m) { return m.size(); });",
     "sum_memtables"),
])
def test_planted_per_source_call_fails(tree, planted, code, name):
    r = check_planted(tree, planted, f"// planted\n{code}\n")
    assert r.returncode == 1
    assert f"src/{planted}:2: {name} reads one memtable or segment" in r.stderr


def test_per_source_functions_come_from_the_access_headers(tree):
    # A function the access layer adds for one segment is refused at once
    # on the query side; the same name in a comment, or a view-wide
    # function, passes.
    header = tree / "src" / "engine" / "access" / "planted.h"
    header.write_text("Result<uint64_t> planted_count(\n    const SegmentReaderHandle& segment);\n"
                      "uint64_t planted_total(const SourceList& s);\n")
    try:
        refused = check_planted(tree, "query/plan/planted.cc", "auto n = planted_count(h);\n")
        allowed = check_planted(tree, "query/plan/planted.cc",
                                "auto n = planted_total(s);  // not planted_count(h)\n")
    finally:
        header.unlink()
    assert refused.returncode == 1
    assert "src/query/plan/planted.cc:1: planted_count reads one memtable or segment" in refused.stderr
    assert allowed.returncode == 0, allowed.stderr


def test_storage_reader_named_in_a_comment_passes(tree):
    r = check_planted(tree, "query/plan/planted.cc",
                      "int n = 0;  // counted over segment_readers(s), not here\n// SegmentReadSource\n")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("planted, include", [
    ("gql/lower/write/planted.cc", "gql/lower/read/gql_lower_read.h"),
    ("gql/session/planted.cc", "gql/session/gql_mutation_execute.h"),
    ("query/explain/planted.cc", "query/exec/page/graph_row_page.h"),
    ("query/exec/stages/planted.cc", "engine/view/read_view.h"),
    ("gql/bind/planted.cc", "engine/engine.h"),
])
def test_allowed_include_passes(tree, planted, include):
    r = check_planted(tree, planted, f'#include "{include}"\n')
    assert r.returncode == 0, r.stderr


def test_known_exception_passes_until_fixed(tree, tmp_path):
    # A copy of the script with one exception listed lets that crossing
    # pass; once the include is gone, the line itself fails.
    entry = "src/query/exec/planted.cc -> query/explain/graph_row_explain.h"
    script = (ROOT / "scripts" / "check_layers.sh").read_text()
    assert "known_exceptions=(\n" in script
    patched = tmp_path / "check_layers.sh"
    patched.write_text(script.replace("known_exceptions=(\n", f'known_exceptions=(\n  "{entry}"\n', 1))

    def run():
        return subprocess.run(["bash", str(patched), str(tree)], capture_output=True, text=True)

    path = tree / "src" / "query" / "exec" / "planted.cc"
    path.write_text('#include "query/explain/graph_row_explain.h"\n')
    try:
        listed = run()
    finally:
        path.unlink()
    fixed = run()
    assert listed.returncode == 0, listed.stderr
    assert fixed.returncode == 1
    assert f"known exception '{entry}' matches no include any more" in fixed.stderr


def test_an_area_of_the_order_without_its_folder_fails(tree, tmp_path):
    # The order names areas, and an area is a folder of src/: a name left
    # in the order after its folder is gone (or never there) fails.
    script = (ROOT / "scripts" / "check_layers.sh").read_text()
    assert "order=(util core index " in script
    patched = tmp_path / "check_layers.sh"
    patched.write_text(script.replace("order=(util core index ", "order=(util core planted index ", 1))
    r = subprocess.run(["bash", str(patched), str(tree)], capture_output=True, text=True)
    assert r.returncode == 1
    assert "area 'planted' of the layer order has no folder src/planted" in r.stderr
