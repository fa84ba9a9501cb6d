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
    path = tree / "src" / planted
    path.write_text(f'#include "{include}"\n')
    try:
        r = check(tree)
    finally:
        path.unlink()
    assert r.returncode == 1
    assert f"src/{planted}:1: {message}" in r.stderr
