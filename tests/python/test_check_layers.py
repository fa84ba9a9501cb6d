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


def test_storage_reader_named_in_a_comment_passes(tree):
    r = check_planted(tree, "query/plan/planted.cc",
                      "int n = 0;  // counted over segment_readers(s), not here\n// SegmentReadSource\n")
    assert r.returncode == 0, r.stderr
