"""The statement corpus of tests/gql (see its README) through execute_gql and
explain_gql: parse errors and refusals reach Python with their line and
column; a statement that parses ends, until its stages exist, with the
refusal that names its kind."""
import glob
import json
import os

import pytest

import velstrand

CORPUS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gql")


def decode_quoted(line):
    # The corpus escapes are a subset of JSON's.
    return json.loads(line)


def load_cases(path):
    cases, text, options = [], None, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if not line or line.startswith("#") or line.startswith("tree: "):
                continue
            if line.startswith("@ "):
                options.update((k, int(v)) for k, v in (w.split("=") for w in line[2:].split()))
            elif line.startswith("=> "):
                cases.append((number, text or "", dict(options), line[3:]))
                text, options = None, {}
            else:
                piece = decode_quoted(line) if line.startswith('"') else line
                text = piece if text is None else text + "\n" + piece
    return cases


def expected_text(expect, method):
    kind, rest = expect.split(" ", 1)
    if kind == "ok":
        stage = "execution" if method == "execute_gql" else "explain"
        return f"unsupported GQL feature 'GQL {rest} {stage}'"
    position, rest = rest.split(" ", 1)
    if rest.startswith("["):
        rest = rest.split("] ", 1)[1]
    line, column = position.split(":")
    if kind == "parse":
        return f"GQL parse error at line {line}, column {column}: {rest}"
    feature, message = rest.split(" | ", 1)
    return f"unsupported GQL feature '{feature}' at line {line}, column {column}: {message}"


@pytest.fixture(scope="module")
def corpus_db(tmp_path_factory):
    handle = velstrand.Velstrand.open(str(tmp_path_factory.mktemp("gql") / "db"))
    yield handle
    handle.close()


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(CORPUS, "*.txt"))),
                         ids=os.path.basename)
def test_corpus_through_both_methods(corpus_db, path):
    failures = []
    for number, text, options, expect in load_cases(path):
        for method in ("execute_gql", "explain_gql"):
            want = expected_text(expect, method)
            with pytest.raises(velstrand.VelstrandError) as err:
                getattr(corpus_db, method)(text, **options)
            got = str(err.value)
            matches = got.startswith(want) if expect.startswith("ok") else got == want
            if not matches:
                failures.append(f"{os.path.basename(path)}:{number} {method}: {got!r} != {want!r}")
    assert not failures, "\n".join(failures)
