"""The type stubs (velstrand-stubs/__init__.pyi, beside the module) state what
the module registers: the names of __all__ in order, every class with its
methods (parameter names, kinds and defaults), its constructor and its
attributes; mypy picks them up, accepts correct use and rejects a wrong call."""
import ast
import inspect
import os
import subprocess
import sys
import types

import pytest

import velstrand

STUB = os.path.join(os.path.dirname(velstrand.__file__), "velstrand-stubs", "__init__.pyi")

# Protocol slots a class may fill; the stub declares exactly those it fills.
# (__repr__, __hash__ and the ordering comparisons are not part of a class's
# typed surface.)
SLOT_METHODS = {"__len__", "__getitem__", "__contains__", "__bool__", "__iter__", "__next__",
                "__eq__", "__ne__"}

KINDS = {"posonly": inspect.Parameter.POSITIONAL_ONLY,
         "arg": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "vararg": inspect.Parameter.VAR_POSITIONAL,
         "kwonly": inspect.Parameter.KEYWORD_ONLY,
         "kwarg": inspect.Parameter.VAR_KEYWORD}
EMPTY = inspect.Parameter.empty


def stub_params(fn, drop_self):
    """(name, kind, default) of each parameter of a stub function."""
    a = fn.args
    out = []
    positional = [(p, "posonly") for p in a.posonlyargs] + [(p, "arg") for p in a.args]
    defaults = [EMPTY] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d)
                                                                 for d in a.defaults]
    for (p, kind), default in zip(positional, defaults):
        out.append((p.arg, KINDS[kind], default))
    if a.vararg:
        out.append((a.vararg.arg, KINDS["vararg"], EMPTY))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, KINDS["kwonly"], EMPTY if d is None else ast.literal_eval(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, KINDS["kwarg"], EMPTY))
    return out[1:] if drop_self else out


def runtime_params(obj, drop_self):
    params = [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]
    return params[1:] if drop_self else params


def decorators(fn):
    return {d.id for d in fn.decorator_list if isinstance(d, ast.Name)}


def parse_stub():
    tree = ast.parse(open(STUB, encoding="utf-8").read(), STUB)
    all_names = functions = classes = None
    functions, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]:
            all_names = ast.literal_eval(node.value)
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            classes[node.name] = node
    return all_names, functions, classes


STUB_ALL, STUB_FUNCTIONS, STUB_CLASSES = parse_stub()
MODULE_CLASSES = [n for n in velstrand.__all__ if isinstance(getattr(velstrand, n), type)]


def test_stub_names_the_members_of_the_module():
    assert STUB_ALL == velstrand.__all__
    assert list(STUB_FUNCTIONS) == [n for n in velstrand.__all__ if n not in MODULE_CLASSES]
    assert list(STUB_CLASSES) == MODULE_CLASSES
    err = STUB_CLASSES["VelstrandError"]
    assert [b.id for b in err.bases] == ["Exception"]
    for name, node in STUB_CLASSES.items():
        # The module's classes cannot be subclassed: @final says so to mypy.
        assert ({d.id for d in node.decorator_list} == {"final"}) == (name != "VelstrandError")


def test_module_function_signatures():
    for name, fn in STUB_FUNCTIONS.items():
        assert stub_params(fn, drop_self=False) == runtime_params(getattr(velstrand, name), False)


def stub_members(node):
    methods, props = {}, []
    for item in node.body:
        if not isinstance(item, ast.FunctionDef):
            continue
        if "property" in decorators(item):
            props.append(item.name)
        else:
            methods[item.name] = item
    return methods, props


@pytest.mark.parametrize("name", [n for n in MODULE_CLASSES if n != "VelstrandError"])
def test_class_members_and_signatures(name):
    cls = getattr(velstrand, name)
    methods, props = stub_members(STUB_CLASSES[name])
    own = vars(cls)

    # Attributes: the getter table, in its order.
    assert props == [n for n, v in own.items() if isinstance(v, types.GetSetDescriptorType)]

    # Methods of the method table, in table order, with their parameters.
    table = [n for n, v in own.items()
             if isinstance(v, (types.MethodDescriptorType, staticmethod))]
    assert [n for n in methods if n not in SLOT_METHODS and n != "__new__"] == table
    for method in table:
        static = isinstance(own[method], staticmethod)
        assert ("staticmethod" in decorators(methods[method])) == static, method
        assert (stub_params(methods[method], drop_self=not static)
                == runtime_params(getattr(cls, method), drop_self=not static)), method

    # Protocol slots the class fills.
    assert ({n for n in methods if n in SLOT_METHODS}
            == {n for n in SLOT_METHODS if isinstance(own.get(n), types.WrapperDescriptorType)})

    # A constructor exactly when the class can be instantiated: __new__, as
    # the type defines it (there is no __init__ of its own).
    constructible = "__new__" in own
    assert ("__new__" in methods) == constructible
    assert "__init__" not in methods
    if constructible:
        assert stub_params(methods["__new__"], drop_self=True) == runtime_params(cls, False)


def documented_members(node):
    """The stub's methods that carry a doc text of their own: not the
    attributes, the protocol slots (CPython documents those) or __new__ (the
    class docstring serves the constructor)."""
    return {item.name: item for item in node.body
            if isinstance(item, ast.FunctionDef) and "property" not in decorators(item)
            and item.name not in SLOT_METHODS and item.name != "__new__"}


def test_every_function_class_and_method_has_the_stubs_docstring():
    # help() shows what an editor shows from the stub. VelstrandError keeps
    # no doc text of its own (its __doc__ is None, as test_module checks).
    for name, fn in STUB_FUNCTIONS.items():
        doc = ast.get_docstring(fn)
        assert doc and getattr(velstrand, name).__doc__ == doc, name
    checked = 0
    for name, node in STUB_CLASSES.items():
        cls = getattr(velstrand, name)
        if name == "VelstrandError":
            assert ast.get_docstring(node) is None and cls.__doc__ is None
            continue
        doc = ast.get_docstring(node)
        assert doc and cls.__doc__ == doc, name
        assert inspect.getdoc(cls) == doc, name
        for method, fn in documented_members(node).items():
            text = ast.get_docstring(fn)
            assert text, f"{name}.{method} has no docstring in the stub"
            assert getattr(cls, method).__doc__ == text, f"{name}.{method}"
            checked += 1
    # Every method of the two method tables and IdArray.to_list.
    assert checked == 113 + 16 + 1


def test_every_attribute_has_the_stubs_docstring():
    for name, node in STUB_CLASSES.items():
        cls = getattr(velstrand, name)
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and "property" in decorators(item):
                doc = ast.get_docstring(item)
                assert doc and vars(cls)[item.name].__doc__ == doc, f"{name}.{item.name}"


def test_the_generated_doc_header_is_current():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "gen_doc_texts.py")
    out = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


TYPED_EXAMPLE = """
import numpy as np
import velstrand

def load(path: str) -> list[str]:
    with velstrand.Velstrand.open(path, wal_sync_mode="immediate") as db:
        alice = db.upsert_node(["Person"], "alice", props={"age": 31}, weight=0.5)
        db.upsert_node("Person", "dave", dense_vector=np.arange(3, dtype=np.int64))
        db.upsert_node("Person", "erin", dense_vector=np.zeros(3, dtype=np.float32))
        bob = db.upsert_node("Person", "bob")
        db.upsert_edge(alice, bob, "KNOWS", valid_from=0)
        node = db.get_node_by_key("Person", "alice")
        keys = [node.key] if node is not None else []
        ids: velstrand.IdArray = db.nodes_by_labels("Person")
        first: int = ids[0]
        page = db.get_nodes_by_labels_paged("Person", limit=1)
        keys += [n.key for n in page.items]
        txn = db.begin_write_txn()
        ref = txn.upsert_node_as("c", ["Person"], "carol")
        txn.upsert_edge({"local": "c"}, {"id": first}, "KNOWS")
        result: velstrand.TxnCommitResult = txn.commit()
        keys += list(result.node_aliases) + [str(ref)]
        stats = db.stats()
        keys.append(stats.wal_sync_mode)
        segment = db.flush()
        if segment is not None:
            keys.append(str(segment.node_count))
        cursor = velstrand.TraversalCursor(1, last_node_id=first)
        keys.append(str(cursor.depth))
        return keys
"""

# Each of these is a wrong call that mypy must report on its line.
WRONG_CALLS = [
    'db.upsert_node(["Person"], 42)',                 # key must be a str
    'db.get_node("1")',                               # ids are ints
    'db.upsert_edge(1, 2, "KNOWS", 1.0)',             # weight is keyword-only
    'velstrand.Velstrand.open("p", wal_sync="x")',    # no such option
    'n: str = db.count_edges_by_label("KNOWS")',      # returns int
    'db.compact_everything()',                        # no such method
]

# Request dicts with a wrong key or value: each must be refused by mypy on
# its line, as the request readers refuse it at run time (or, for keys they
# ignore, should).
L = '"label_filter": {"labels": ["P"]}'
WRONG_REQUESTS = [
    'db.query_nodes({"label": "P"})',                                       # legacy key
    'db.query_nodes({%s, "filtr": {"property": "a", "eq": 1}})' % L,        # misspelt key
    'db.query_nodes({%s, "filter": {"property": "a", "eqq": 1}})' % L,      # no such operator
    'db.query_nodes({%s, "filter": {"AND": [{"property": "a", "eq": 1}]}})' % L,
    'db.query_nodes({"label_filter": {"labels": ["P"], "mode": "some"}})',  # any or all
    'db.query_nodes({"label_filter": {"labels": "P"}})',                   # a list of labels
    'db.query_node_ids({%s, "filter": {"property": "a", "exists": False}})' % L,
    'db.query_node_ids({%s, "filter": {"not": [{"property": "a", "eq": 1}]}})' % L,
    'db.query_nodes({%s, "limit": "10"})' % L,
    'db.query_edges({"labels": ["K"]})',                                   # edge queries: label
    'db.query_edges({"label": "K", "filter": {"weight": {"gte": "heavy"}}})',
    'db.query_edge_ids({"label": "K", "filter": {"valid_at": {"gte": 1}}})',  # an int
    'db.explain_edge_query({"label": "K", "from_id": [1]})',                # from_ids
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "pieces": [{"kind": "edges", "from": "a", "to": "a"}]})',
    'db.query_graph_rows({"nodes": [{"label_filter": {"labels": ["P"]}}]})',  # alias required
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "return": [{"expression": {"binding": "a"}}]})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "order_by": [{"expr": 1, "direction": "up"}]})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "output": {"mode": "rows"}})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "options": {"allow_fullscan": True}})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "where": {"op": ">", "left": {"prop": "x"}, "right": 1}})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "pieces": [{"kind": "variable_length", "from": "a", "to": "a"}]})',
    'db.explain_graph_rows({"nodes": [{"alias": "a", "filter": {"property": "x", "in": 3}}]})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "where": {"op": "gte", "left": 1, "right": 2}})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "return": [{"expr": {"fn": "len", "args": []}}]})',
    'db.query_graph_rows({"nodes": [{"alias": "a"}], "return": [{"expr": {"node_field": {"alias": "a", "field": "name"}}}]})',
    'db.query_graph_pipeline({"stages": [{"kind": "matches", "nodes": [{"alias": "a"}]}]})',
    'db.query_graph_pipeline({"options": {"allow_full_scan": True}})',              # stages required
    'db.query_graph_pipeline({"stages": [{"kind": "return", "items": [{"expr": {"aggregate": {"function": "median"}}}]}]})',
    'db.query_graph_pipeline({"stages": [{"kind": "shortest_path", "from": "a", "to": "b", "min_hops": 1, "max_hops": 2}]})',
    'db.explain_graph_pipeline({"stages": [{"kind": "union", "branch": []}]})',
    'db.set_node_schema("P", {"additional_properties": "deny"})',
    'db.set_node_schema("P", {"properties": {"age": {"type": ["int"]}}})',
    'db.check_node_schema("P", {"properties": {"age": {"types": ["integer"]}}})',
    'db.set_edge_schema("K", {"self_loops": False})',
    'db.set_graph_schema({"nodes": [{"label": "P", "schema": {}}]})',
    'db.alter_graph_schema([{"kind": "replace_node", "label": "P", "schema": {}}])',
    'db.ensure_node_property_index("P", {"kind": "hash", "fields": [{"source": "property", "key": "a"}]})',
    'db.ensure_edge_property_index("K", {"kind": "range", "fields": [{"source": "prop", "key": "a"}]})',
    'velstrand.Velstrand.open("p", wal_sync_mode="always")',
    'db.execute_gql("MATCH (n) RETURN n", mode="write")',
    'db.traverse(1, 2, emit_node_label_filter={"label": "P"})',
    'db.vector_search("dense", 3, dense_query=[1.0], fusion_mode="sum")',
    'db.batch_upsert_nodes([{"labels": ["P"]}])',                          # key required
    'db.batch_upsert_nodes([{"labels": "P", "key": "a"}])',                 # a list of labels
    'db.batch_upsert_edges([{"from": 1, "to_id": 2, "label": "K"}])',       # from_id
    'db.graph_patch({"delete_nodes": [1]})',                               # delete_node_ids
    'db.get_nodes_by_keys([{"label": "P", "key": "a"}])',                   # labels
    'db.begin_write_txn().delete_node({"key": "a"})',                       # key needs labels
    'db.begin_write_txn().upsert_edge({"local": "a"}, {"alias": "b"}, "K")',
    'db.begin_write_txn().stage([{"op": "upsert", "labels": ["P"], "key": "a"}])',
]


def mypy_config(tmp_path):
    # One strict configuration; the guide is user code of the kind the
    # pages show (short functions without annotations are fine there), but
    # its bodies are checked all the same.
    path = tmp_path / "mypy.ini"
    path.write_text("[mypy]\nstrict = True\npython_version = 3.10\nshow_error_codes = True\n"
                    "[mypy-guide.*]\ndisallow_untyped_defs = False\n"
                    "disallow_incomplete_defs = False\ndisallow_untyped_calls = False\n"
                    "check_untyped_defs = True\n")
    return path


def function_of(lines):
    body = "\n".join(f"    {line}" for line in lines)
    return f"import velstrand\n\ndef wrong(db: velstrand.Velstrand) -> None:\n{body}\n"


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy run over every case: the typed example, the wrong calls, the
    wrong requests and each page of the guide. Returns {file name: set of
    error lines} and the whole output."""
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (requirements-test.txt)")
    import test_docs  # the guide's pages as scripts, one per page

    tmp = tmp_path_factory.mktemp("mypy")
    files = {"typed_example.py": TYPED_EXAMPLE, "wrong_calls.py": function_of(WRONG_CALLS),
             "wrong_requests.py": function_of(WRONG_REQUESTS)}
    (tmp / "guide").mkdir()
    files["guide/__init__.py"] = ""
    for page in test_docs.PAGES:
        if page != "README.md":
            files[f"guide/{page[:-3]}.py"] = test_docs.page_source(page)
    files["guide/readme_use.py"] = test_docs.page_source("README.md", test_docs.ROOT)
    for name, text in files.items():
        (tmp / name).write_text(text)
    env = dict(os.environ)
    # The stub package is found like the module: on the interpreter's path.
    stub_root = os.path.dirname(os.path.dirname(STUB))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (stub_root, env.get("PYTHONPATH")) if p)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(mypy_config(tmp)), "--no-incremental",
         "--cache-dir", os.devnull, "--no-error-summary", *files],
        env=env, capture_output=True, text=True, timeout=300, cwd=tmp)
    errors = {name: set() for name in files}
    for line in out.stdout.splitlines():
        parts = line.split(":")
        if len(parts) > 2 and parts[2].strip() == "error":
            errors.setdefault(parts[0], set()).add(int(parts[1]))
    return errors, out.stdout + out.stderr


def marked_lines(cases):
    # function_of puts case i on line 4 + i.
    return {4 + i for i in range(len(cases))}


def test_mypy_accepts_the_typed_example(mypy_report):
    errors, out = mypy_report
    assert errors["typed_example.py"] == set(), out


def test_mypy_rejects_wrong_calls(mypy_report):
    errors, out = mypy_report
    assert errors["wrong_calls.py"] == marked_lines(WRONG_CALLS), out


def test_mypy_rejects_every_wrong_request(mypy_report):
    errors, out = mypy_report
    missed = [WRONG_REQUESTS[i] for i in range(len(WRONG_REQUESTS))
              if 4 + i not in errors["wrong_requests.py"]]
    assert missed == [], out
    assert errors["wrong_requests.py"] == marked_lines(WRONG_REQUESTS), out


def test_mypy_accepts_the_guide(mypy_report):
    errors, out = mypy_report
    guide = {name: lines for name, lines in errors.items() if name.startswith("guide/")}
    assert guide and all(lines == set() for lines in guide.values()), out


def test_stubtest_finds_no_mismatch(tmp_path):
    # stubtest imports the built module and compares every name, signature
    # and kind with the stub. No allowlist: everything it checks agrees.
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (requirements-test.txt)")
    env = dict(os.environ)
    stub_root = os.path.dirname(os.path.dirname(STUB))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (stub_root, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velstrand", "--mypy-config-file",
                          os.devnull], env=env, capture_output=True, text=True, timeout=300,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
