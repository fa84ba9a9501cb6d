"""The type stubs (velstrand-stubs/__init__.pyi, beside the module) state what
the module registers: the names of __all__ in order, every class with its
methods (parameter names, kinds and defaults), its constructor and its
attributes; mypy picks them up, accepts correct use and rejects a wrong call."""
import ast
import inspect
import os
import subprocess
import sys
import textwrap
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


def test_the_generated_doc_header_is_current():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "gen_doc_texts.py")
    out = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


TYPED_EXAMPLE = """
import velstrand

def load(path: str) -> list[str]:
    with velstrand.Velstrand.open(path, wal_sync_mode="immediate") as db:
        alice = db.upsert_node(["Person"], "alice", props={"age": 31}, weight=0.5)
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

# Each of these is a wrong call that mypy must report on the line marked.
WRONG_CALLS = [
    'db.upsert_node(["Person"], 42)  # mark',                 # key must be a str
    'db.get_node("1")  # mark',                               # ids are ints
    'db.upsert_edge(1, 2, "KNOWS", 1.0)  # mark',             # weight is keyword-only
    'velstrand.Velstrand.open("p", wal_sync="x")  # mark',    # no such option
    'n: str = db.count_edges_by_label("KNOWS")  # mark',      # returns int
    'db.compact_everything()  # mark',                        # no such method
]


def run_mypy(tmp_path, source):
    path = tmp_path / "example.py"
    path.write_text(source)
    env = dict(os.environ)
    # The stub package is found like the module: on the interpreter's path.
    stub_root = os.path.dirname(os.path.dirname(STUB))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (stub_root, env.get("PYTHONPATH")) if p)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--python-version", "3.10", "--show-error-codes", "--no-error-summary", str(path)],
        env=env, capture_output=True, text=True, timeout=300, cwd=tmp_path)
    return out.returncode, out.stdout + out.stderr


@pytest.fixture(scope="module")
def mypy_available():
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (requirements-test.txt)")


def test_mypy_accepts_the_typed_example(tmp_path, mypy_available):
    code, out = run_mypy(tmp_path, TYPED_EXAMPLE)
    assert code == 0, out


def test_mypy_rejects_wrong_calls(tmp_path, mypy_available):
    body = "\n".join(f"    {call}" for call in WRONG_CALLS)
    source = f"import velstrand\n\ndef wrong(db: velstrand.Velstrand) -> None:\n{body}\n"
    code, out = run_mypy(tmp_path, source)
    assert code == 1, out
    lines = source.splitlines()
    marked = {i + 1 for i, line in enumerate(lines) if line.endswith("# mark")}
    reported = {int(line.split(":")[1]) for line in out.splitlines()
                if ": error:" in line}
    assert reported == marked, out


def test_stubtest_finds_no_mismatch(tmp_path, mypy_available):
    # stubtest imports the built module and compares every name, signature
    # and kind with the stub; no allowlist: everything it checks must agree.
    env = dict(os.environ)
    stub_root = os.path.dirname(os.path.dirname(STUB))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (stub_root, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velstrand", "--mypy-config-file",
                          os.devnull], env=env, capture_output=True, text=True, timeout=300,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
