"""The user guide (docs/*.md) and the README's use example run: each page's
```python blocks, in order, in one namespace, in a fresh temporary
directory. A block may be left out only when a line `<!-- not run: reason
-->` stands right above it."""
import os
import re
import sys

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DOCS = os.path.join(ROOT, "docs")
PAGES = sorted(f for f in os.listdir(DOCS) if f.endswith(".md"))
BLOCK = re.compile(r"^(<!-- not run: (?P<reason>[^>]+?) -->\n)?```python\n(?P<code>.*?)^```$",
                   re.M | re.S)


def page_blocks(page, folder=DOCS):
    """(line number, code) of every block to run; a block marked as not run
    must give a reason."""
    text = open(os.path.join(folder, page), encoding="utf-8").read()
    out = []
    for m in BLOCK.finditer(text):
        if m.group("reason") is None:
            out.append((text.count("\n", 0, m.start("code")) + 1, m.group("code")))
        else:
            assert m.group("reason").strip(), f"{page}: a block not run needs a reason"
    return out


def page_source(page, folder=DOCS):
    """The page's blocks as one script whose line numbers are the page's."""
    lines = []
    for line_no, code in page_blocks(page, folder):
        lines += [""] * (line_no - 1 - len(lines))
        lines += code.split("\n")
    return "\n".join(lines)


def test_every_page_has_examples():
    assert "README.md" in PAGES
    for page in PAGES:
        if page != "README.md":
            assert page_blocks(page), page


@pytest.mark.parametrize("page", [p for p in PAGES if p != "README.md"])
def test_page_runs(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code = compile(page_source(page), os.path.join("docs", page), "exec")
    exec(code, {"__name__": "__docs__"})


def test_readme_use_example_runs(tmp_path, monkeypatch):
    assert page_blocks("README.md", ROOT)
    monkeypatch.chdir(tmp_path)
    exec(compile(page_source("README.md", ROOT), "README.md", "exec"), {"__name__": "__docs__"})


# How a text says that a feature is not there.
MISSING = re.compile(r"\bnot (?:\w+ )?(?:executed|implemented|supported|available|built)(?: yet)?\b"
                     r"|\bnot yet (?:executed|implemented|supported|available|built)\b|\bunsupported\b[^.]*\byet\b",
                     re.I)


def doc_texts():
    """(owner, text) of every doc text the module shows in help(): its
    functions, classes, methods and attributes."""
    import velstrand
    for name in velstrand.__all__:
        obj = getattr(velstrand, name)
        yield name, obj.__doc__ or ""
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not (attr.startswith("__") and attr.endswith("__")) or attr in ("__enter__", "__exit__"):
                    yield f"{name}.{attr}", getattr(member, "__doc__", None) or ""


def test_no_docstring_says_a_working_feature_is_missing(tmp_path):
    """A docstring may say a feature is missing only for a method that
    always raises."""
    import velstrand
    saying = sorted(owner for owner, text in doc_texts() if MISSING.search(" ".join(text.split())))
    assert saying == ["Velstrand.explain_pattern_query", "Velstrand.query_pattern"]
    with velstrand.Velstrand.open(str(tmp_path / "db")) as db:
        for owner in saying:
            with pytest.raises(velstrand.VelstrandError):
                getattr(db, owner.split(".")[1])({})


def returns_keys(doc):
    """The quoted key names of a docstring's Returns section."""
    section = doc.split("Returns:", 1)[1].split("Raises:", 1)[0]
    return re.findall(r'"(\w+)"', section)


def test_gql_docstrings_and_guide_name_what_runs(tmp_path):
    """The guide's statement kinds and result keys of execute_gql are what
    the method returns, and its docstring names the same."""
    import velstrand
    guide = " ".join(open(os.path.join(DOCS, "gql.md"), encoding="utf-8").read().split())
    kinds = re.findall(r'`"(\w+)"`', re.search(r'`"kind"` \(([^)]*)\)', guide).group(1))
    doc = velstrand.Velstrand.execute_gql.__doc__
    summary = doc.splitlines()[0]
    statements = {"query": "MATCH (n:P) RETURN n.v AS v", "mutation": "CREATE (n:P {elementKey: 'k', v: 1})",
                  "schema": "SHOW NODE SCHEMAS", "index": "SHOW PROPERTY INDEXES"}
    words = {"query": "read query", "mutation": "mutation", "schema": "schema", "index": "property-index"}
    assert sorted(kinds) == sorted(statements)
    with velstrand.Velstrand.open(str(tmp_path / "db")) as db:
        for kind in kinds:
            r = db.execute_gql(statements[kind], allow_full_scan=True)
            assert r["kind"] == kind and words[kind] in summary, (kind, summary)
            assert returns_keys(doc) == list(r)
            assert all(f'`"{key}"`' in guide for key in r), [k for k in r if f'`"{k}"`' not in guide]
