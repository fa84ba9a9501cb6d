"""The statement corpus of tests/gql (see its README) through execute_gql and
explain_gql: parse errors and refusals reach Python with their line and
column; a schema or index statement that parses runs (or meets a refusal
of its compilation); another statement that parses ends, until its stages
exist, with the refusal that names its kind (a read query may first meet its semantic or
lowering refusal, a mutation its lowering refusal; a mutation that lowers runs and
explains). The semantic corpus of tests/gql/semantic and the
mutation corpus of tests/gql/mutation: each refusal reaches Python through
both methods with its code, line and column."""
import ast
import glob
import json
import os

import pytest

import velstrand
from segment_files import directory_state

CORPUS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gql")


def decode_quoted(line):
    # The corpus escapes are a subset of JSON's.
    return json.loads(line)


def load_cases(path, detail_lines=("tree: ",)):
    """(line, text, options, outcome) per case. An `@ ` line sets options:
    parser limits as integers, or `params=a,b` (each given the value 1)."""
    cases, text, options = [], None, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if not line or line.startswith("#") or (text is None and line.startswith(detail_lines)):
                continue
            if line.startswith("@ params="):
                options["params"] = {name: 1 for name in line[len("@ params="):].split(",")}
            elif line.startswith("@ "):
                options.update((k, int(v)) for k, v in (w.split("=") for w in line[2:].split()))
            elif line.startswith("=> "):
                cases.append((number, text or "", dict(options), line[3:]))
                text, options = None, {}
            else:
                piece = decode_quoted(line) if line.startswith('"') else line
                text = piece if text is None else text + "\n" + piece
    return cases

# The refusals of the stages after lowering (the RETURN tail, repeated
# column names, the graph-row request's own checks and the scan policy),
# which an accepted read may meet on the way to its rows.
LATER_STAGE_REFUSALS = ("invalid operation: ", "GQL semantic error InvalidReturnExpression ",
                        "GQL semantic error FullScanNotAllowed ")


def call_outcome(handle, method, text, *args, **options):
    """None when the call returns, else the exception."""
    try:
        getattr(handle, method)(text, *args, **options)
    except (velstrand.VelstrandError, ValueError) as e:
        return e
    return None


def expected_text(expect, method):
    """The text of the error an outcome line names (both corpora)."""
    if expect == "ok":
        expect = "ok query"
    kind, rest = expect.split(" ", 1)
    if kind == "ok":
        stage = "execution" if method == "execute_gql" else "explain"
        return f"unsupported GQL feature 'GQL {rest} {stage}'"
    if kind == "invalid":
        return f"invalid operation: {rest}"
    position, rest = rest.split(" ", 1)
    if rest.startswith("["):
        rest = rest.split("] ", 1)[1]
    line, column = position.split(":")
    at = f"at line {line}, column {column}"
    if kind == "parse":
        return f"GQL parse error {at}: {rest}"
    if kind == "semantic":
        code, message = rest.split(" ", 1)
        return f"GQL semantic error {code} {at}: {message}"
    if kind == "parameter":
        name, rest = rest.split(" ", 1)
        expected, message = rest[1:].split(") ", 1)
        return f"GQL parameter error for ${name} {at} (expected {expected}): {message}"
    feature, message = rest.split(" | ", 1)
    return f"unsupported GQL feature '{feature}' {at}: {message}"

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
            if expect.startswith(("ok schema", "ok index")):
                # These run: an accepted statement answers or meets a refusal
                # of its compilation (tests/gql/schema holds those).
                try:
                    getattr(corpus_db, method)(text, **options)
                except velstrand.VelstrandError as e:
                    if not str(e).startswith(("GQL semantic error ", "GQL parameter error ")):
                        failures.append(f"{os.path.basename(path)}:{number} {method}: {str(e)!r}")
                continue
            want = expected_text(expect, method)
            err = call_outcome(corpus_db, method, text, **options)
            runs = expect.startswith(("ok query", "ok mutation"))
            if err is None:
                if not runs:
                    failures.append(f"{os.path.basename(path)}:{number} {method}: returned, want {want!r}")
                continue
            got = str(err)
            if expect.startswith(("ok query", "ok mutation")):
                # A parsed read goes on to the semantic pass and lowering, a
                # mutation to its lowering, whose refusals tests/gql/semantic,
                # tests/gql/lowering and tests/gql/mutation hold; the parse
                # itself succeeded.
                matches = got.startswith((want, "GQL semantic error ", "GQL parameter error ",
                                          "unsupported GQL feature ", "invalid operation: "))
            else:
                matches = got.startswith(want) if expect.startswith("ok") else got == want
            if not matches:
                failures.append(f"{os.path.basename(path)}:{number} {method}: {got!r} != {want!r}")
    assert not failures, "\n".join(failures)


SEMANTIC = os.path.join(CORPUS, "semantic")
MUTATION = os.path.join(CORPUS, "mutation")
DETAIL_LINES = ("columns: ", "aliases: ", "params: ", "imports: ", "lowered: ", "bindings:", "ops:",
                "slots:", "graph:", "hidden:", "read:", "warnings:", "return:", "params:", "aliases:")


def lowered_outcomes(path):
    """The `lowered: ` detail of each case that has one, by the line number
    of its outcome: an accepted query that lowering refuses."""
    found, outcome_line = {}, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if line.startswith("=> "):
                outcome_line = number
            elif line.startswith("lowered: ") and outcome_line is not None:
                found[outcome_line] = line[len("lowered: "):]
    return found


def run_through_both_methods(tmp_path, path, cases):
    """Each (line, text, params, options, outcome) through both methods on a
    database holding one flushed node: the outcome's error text (an accepted
    query, "ok", runs or meets a refusal of a later stage; an accepted
    mutation, "ok mutation", runs on a second database or meets a refusal of
    a later stage, and its explain returns or meets one on the first), and
    nothing is written to the first. The binding holds parameter values to the same
    budgets while it converts them, so a budget case may end there, in a
    ValueError."""
    db_path = str(tmp_path / "db")
    handle = velstrand.Velstrand.open(db_path)
    scratch = velstrand.Velstrand.open(str(tmp_path / "scratch"))
    try:
        handle.upsert_node("Seed", "k", props={"x": 1})
        handle.flush()
        before = directory_state(db_path)
        failures = []
        for number, text, params, options, expect in cases:
            for method in ("execute_gql", "explain_gql"):
                want = expected_text(expect, method)
                writes = expect == "ok mutation" and method == "execute_gql"
                read = expect in ("ok", "ok query", "ok mutation")
                err = call_outcome(scratch if writes else handle, method, text, params, **options)
                if err is None:
                    if not read:
                        failures.append(f"{os.path.basename(path)}:{number} {method}: returned, want {want!r}")
                    continue
                got = str(err)
                if read:
                    matches = got.startswith(LATER_STAGE_REFUSALS) or (writes and got.startswith(
                        ("unsupported GQL feature ", "GQL parameter error ", "transaction conflict")))
                elif isinstance(err, ValueError):
                    matches = expect.startswith("parameter ") and "max_" in got
                else:
                    matches = got.startswith(want) if expect.startswith("ok") else got == want
                if not matches:
                    failures.append(f"{os.path.basename(path)}:{number} {method}: {got!r} != {want!r}")
        assert not failures, "\n".join(failures)
        # Neither reads nor their refusals write: WAL, manifest and label
        # catalogue stay byte for byte as they were.
        assert directory_state(db_path) == before
    finally:
        scratch.close()
        handle.close()


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(SEMANTIC, "*.txt"))),
                         ids=os.path.basename)
def test_semantic_corpus_through_both_methods(tmp_path, path):
    lowered = lowered_outcomes(path)
    cases = [(number, text, options.get("params", {}), {}, lowered.get(number, expect))
             for number, text, options, expect in load_cases(path, DETAIL_LINES)]
    run_through_both_methods(tmp_path, path, cases)


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(MUTATION, "*.txt"))),
                         ids=os.path.basename)
def test_mutation_corpus_through_both_methods(tmp_path, path):
    """Every refusal of mutation lowering reaches Python through both methods
    with its code, message, line and column; a mutation that lowers runs
    (on a second database) and explains without writing."""
    cases = [(number, text, options.get("params", {}), {}, "ok mutation" if expect == "ok" else expect)
             for number, text, options, expect in load_cases(path, DETAIL_LINES)]
    run_through_both_methods(tmp_path, path, cases)


LOWERING = os.path.join(CORPUS, "lowering")


def lowering_value(text):
    # The corpus values are GQL literals: numbers, texts and lists of them.
    return ast.literal_eval(text.replace("true", "True").replace("false", "False").replace("null", "None"))


def load_lowering_cases(path):
    """(line, text, params, options, outcome) per case; the debug text that
    follows `=> lowered` is the C++ driver's to compare."""
    cases, text, params, options, in_block = [], None, {}, {}, False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if in_block:
                in_block = line != ""
                continue
            if not line or line.startswith("#"):
                continue
            if line.startswith("@ param "):
                name, value = line[len("@ param "):].split("=", 1)
                params[name] = lowering_value(value)
            elif line.startswith("@ options="):
                for word in line[len("@ options="):].split():
                    name, value = word.split("=")
                    options[name] = value == "true" if value in ("true", "false") else int(value)
            elif line.startswith("=> "):
                cases.append((number, text, params, options, line[3:]))
                in_block = line == "=> lowered"
                text, params, options = None, {}, {}
            else:
                text = line if text is None else text + "\n" + line
    return cases


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(LOWERING, "*.txt"))),
                         ids=os.path.basename)
def test_lowering_corpus_through_both_methods(tmp_path, path):
    """Every lowering refusal reaches Python through both methods with its
    code, message, line and column, and a statement that lowers keeps the
    interim refusal; nothing is written either way."""
    cases = [(number, text, params, options, "ok" if expect == "lowered" else expect)
             for number, text, params, options, expect in load_lowering_cases(path)]
    run_through_both_methods(tmp_path, path, cases)
