"""The user guide (docs/*.md) runs: each page's ```python blocks, in order,
in one namespace, in a fresh temporary directory. A block may be left out
only when a line `<!-- not run: reason -->` stands right above it."""
import os
import re
import sys

import pytest

DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs")
PAGES = sorted(f for f in os.listdir(DOCS) if f.endswith(".md"))
BLOCK = re.compile(r"^(<!-- not run: (?P<reason>[^>]+?) -->\n)?```python\n(?P<code>.*?)^```$",
                   re.M | re.S)


def page_blocks(page):
    """(line number, code) of every block to run; a block marked as not run
    must give a reason."""
    text = open(os.path.join(DOCS, page), encoding="utf-8").read()
    out = []
    for m in BLOCK.finditer(text):
        if m.group("reason") is None:
            out.append((text.count("\n", 0, m.start("code")) + 1, m.group("code")))
        else:
            assert m.group("reason").strip(), f"{page}: a block not run needs a reason"
    return out


def page_source(page):
    """The page's blocks as one script whose line numbers are the page's."""
    lines = []
    for line_no, code in page_blocks(page):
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
