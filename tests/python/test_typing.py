"""The type stub of _kiv.

mypy must accept typing_usage.py (every name of the module used correctly) and
reject a table of wrong uses, finding the stub the way a user's mypy does. And
the stub must name what the live module registers, in the same order, with the
same overloads, parameter names and defaults, so the two cannot drift apart.
"""

from __future__ import annotations

import ast
import pathlib
import re
import runpy
import site
from dataclasses import dataclass
from typing import Any

import pytest
from mypy import api as mypy_api

import _kiv

HERE = pathlib.Path(__file__).resolve().parent
REPO_STUB = HERE.parents[1] / "stubs" / "_kiv.pyi"
USAGE = HERE / "typing_usage.py"
MODULE_DIR = pathlib.Path(_kiv.__file__).resolve().parent


def _installed() -> bool:
    """True when _kiv comes from site-packages (pip install), not from a build tree."""
    return MODULE_DIR in {pathlib.Path(p).resolve() for p in site.getsitepackages()}


@dataclass(frozen=True)
class StubLocation:
    path: pathlib.Path  # the stub mypy reads
    mypypath: str | None  # None: found in site-packages, as a user's mypy finds it


@pytest.fixture(scope="module")
def stub() -> StubLocation:
    if _installed():
        # pip installs the stub-only package next to the module.
        path = MODULE_DIR / "_kiv-stubs" / "__init__.pyi"
        assert path.is_file(), f"_kiv is installed in {MODULE_DIR} but its stub package _kiv-stubs is not"
        return StubLocation(path, None)
    # A build tree on PYTHONPATH: point mypy at the stub sources.
    return StubLocation(REPO_STUB, str(REPO_STUB.parent))


def run_mypy(args: list[str], mypypath: str | None, cache: pathlib.Path) -> list[tuple[str, int, str, str]]:
    """Runs mypy --strict in-process; returns (file, line, message, code) per error."""
    with pytest.MonkeyPatch.context() as mp:
        if mypypath is None:
            mp.delenv("MYPYPATH", raising=False)
        else:
            mp.setenv("MYPYPATH", mypypath)
        out, err, status = mypy_api.run(
            ["--strict", "--no-error-summary", "--hide-error-context", "--no-pretty", "--show-error-codes",
             "--show-absolute-path", "--cache-dir", str(cache), *args])
    assert status in (0, 1), f"mypy failed to run:\n{out}\n{err}"
    errors = []
    for line in out.splitlines():
        m = re.match(r"(.+?):(\d+): error: (.*?)(?:  \[([a-z-]+)\])?$", line)
        if m:
            errors.append((m[1], int(m[2]), m[3], m[4] or ""))
    return errors


# ---- mypy on correct and on wrong use ----------------------------------------------

# Set-up lines of the file of wrong uses; they themselves must pass.
PREAMBLE = """\
import numpy as np
import _kiv as kiv
eq = kiv.load("any.kivgraph")
x = kiv.var("x")
o = kiv._Options()
call = eq.buffer([1.0])
"""

# (wrong line, the mypy error code it must raise)
REJECTED = [
    ("kiv.var(1)", "arg-type"),
    ("kiv.var(x)", "arg-type"),
    ("kiv.sin('0.5')", "arg-type"),
    ("kiv.max(x, [1.0])", "arg-type"),
    ("kiv.select(x, 1)", "call-arg"),
    ("kiv.Expression('1.5')", "arg-type"),
    ("x + 'a'", "operator"),
    ("x // 2", "operator"),
    ("+x", "operator"),
    ("x.value", "attr-defined"),
    ("kiv.lt(x, 1)", "attr-defined"),
    ("kiv.equation(1)", "call-overload"),
    ("kiv.equation('x', cache=3)", "call-overload"),
    ("kiv.equation('x', remember='yes')", "call-overload"),
    ("kiv.equation(model='x + y')", "call-overload"),
    ("kiv.equation(lambda: 'x')", "arg-type"),
    ("kiv.load(3)", "arg-type"),
    ("kiv.load('f', cache=None)", "call-arg"),
    ("kiv.Backend.COMPILE + ''", "operator"),
    ("eq.buffer([1.0], want=2)", "arg-type"),
    ("eq.buffer([1.0], want=kiv.Backend.COMPILE)", "arg-type"),
    ("eq.buffer({'x': 1.0})", "arg-type"),
    ("eq.nodes(1)", "arg-type"),
    ("eq.wait_for_kernel(want=kiv.Level.O1)", "arg-type"),
    ("eq.to_dot('all')", "arg-type"),
    ("eq.evaluate(x=1.0, y=2.0)", "call-arg"),
    ("eq.hvp([1.0])", "call-arg"),
    ("eq.vjp([1.0], {'x': 1.0})", "arg-type"),
    ("eq.save(None)", "arg-type"),
    ("eq.verify()", "call-arg"),
    ("eq.symbols = []", "misc"),
    ("eq.outputs = 2", "misc"),
    ("eq._options = kiv._Options", "assignment"),
    ("call.x = np.zeros(1)", "misc"),
    ("call(1.0)", "call-arg"),
    ("o.points = 2.0", "assignment"),
    ("o.lanes = '4'", "assignment"),
    ("o.backend = 1", "assignment"),
    ("o.veclib = kiv.Level.O1", "assignment"),
    ("o.slp = []", "assignment"),
    ("o.cache_dir = 3", "assignment"),
    ("kiv.has_jit = False", "misc"),
    # Results keep their declared union; they are not Any.
    ("v: float = eq.evaluate([1.0])", "assignment"),
    ("g: float = eq.gradient([1.0])", "assignment"),
    ("w: float = eq.jacobian([1.0])[1]", "assignment"),
    ("s: str = eq.device_status", "assignment"),
    ("n: int = o.lanes", "assignment"),
    ("c: str = kiv.Error('m').code", "assignment"),
]


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    # Shared by the runs of this file: reading NumPy's stubs is most of mypy's time.
    return tmp_path_factory.mktemp("mypy-cache")


@pytest.fixture(scope="module")
def mypy_errors(stub: StubLocation, mypy_cache: pathlib.Path, tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """One mypy run over the usage file and the file of wrong uses."""
    wrong = tmp_path_factory.mktemp("typing") / "kiv_wrong_use.py"
    wrong.write_text(PREAMBLE + "".join(line + "\n" for line, _ in REJECTED))
    errors = run_mypy([str(USAGE), str(wrong)], stub.mypypath, mypy_cache)
    return {"errors": errors, "wrong": str(wrong), "first_case_line": PREAMBLE.count("\n") + 1}


def test_correct_use_passes_strict_mypy(mypy_errors: dict[str, Any]) -> None:
    usage_errors = [e for e in mypy_errors["errors"] if e[0] != mypy_errors["wrong"]]
    assert usage_errors == []


def test_usage_file_runs_and_results_match_the_declared_types() -> None:
    runpy.run_path(str(USAGE), run_name="__main__")


def test_preamble_of_wrong_uses_passes(mypy_errors: dict[str, Any]) -> None:
    preamble = [e for e in mypy_errors["errors"]
                if e[0] == mypy_errors["wrong"] and e[1] < mypy_errors["first_case_line"]]
    assert preamble == []


@pytest.mark.parametrize(("line", "code"), REJECTED, ids=[line for line, _ in REJECTED])
def test_wrong_use_is_rejected(mypy_errors: dict[str, Any], line: str, code: str) -> None:
    lineno = mypy_errors["first_case_line"] + [c for c, _ in REJECTED].index(line)
    found = [(msg, c) for f, n, msg, c in mypy_errors["errors"] if f == mypy_errors["wrong"] and n == lineno]
    assert found, f"mypy accepted {line!r}"
    assert code in {c for _, c in found}, found


def test_stub_itself_passes_strict_mypy(stub: StubLocation, mypy_cache: pathlib.Path) -> None:
    assert run_mypy([str(REPO_STUB)], None, mypy_cache) == []
    if stub.path != REPO_STUB:
        assert stub.path.read_bytes() == REPO_STUB.read_bytes(), "the installed stub is stale: reinstall the project"


# ---- the stub against the live module ---------------------------------------------------

# Attributes every module or pybind11 class has, not registered by kiv.
MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
                  "__cached__"}
CLASS_DUNDERS = {"__doc__", "__module__", "__dict__", "__weakref__", "_pybind11_conduit_v1_"}


@dataclass
class StubEntry:
    kind: str  # "function", "property", "attribute", "class"
    node: ast.AST
    overloads: list[ast.FunctionDef]
    setter: bool = False


def _decorators(f: ast.FunctionDef) -> list[str]:
    return [ast.unparse(d) for d in f.decorator_list]


def _is_alias(node: ast.stmt) -> bool:
    return isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias"


def stub_entries(body: list[ast.stmt]) -> dict[str, StubEntry]:
    """Names declared by a module or class body of the stub, in order of declaration."""
    entries: dict[str, StubEntry] = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            decorators = _decorators(node)
            if any(d.endswith(".setter") for d in decorators):
                entries[node.name].setter = True
            elif "property" in decorators:
                entries[node.name] = StubEntry("property", node, [node])
            elif node.name in entries:
                entries[node.name].overloads.append(node)
            else:
                entries[node.name] = StubEntry("function", node, [node])
        elif isinstance(node, ast.ClassDef):
            entries[node.name] = StubEntry("class", node, [])
        elif isinstance(node, ast.AnnAssign) and not _is_alias(node):
            assert isinstance(node.target, ast.Name)
            entries[node.target.id] = StubEntry("attribute", node, [])
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                assert isinstance(target, ast.Name)
                entries[target.id] = StubEntry("attribute", node, [])
    return entries


@pytest.fixture(scope="module")
def stub_tree(stub: StubLocation) -> ast.Module:
    return ast.parse(stub.path.read_text(), str(stub.path))


def _stub_class(tree: ast.Module, name: str) -> ast.ClassDef:
    node = stub_entries(tree.body)[name].node
    assert isinstance(node, ast.ClassDef)
    return node


def _live_module_names() -> list[str]:
    return [n for n in vars(_kiv) if n not in MODULE_DUNDERS]


def _live_classes() -> list[str]:
    return [n for n, v in vars(_kiv).items() if isinstance(v, type)]


def _live_members(cls: type) -> list[str]:
    names = []
    for name, value in vars(cls).items():
        if name in CLASS_DUNDERS:
            continue
        # pybind11 fills tp_init of a class without constructor with a refusal.
        if name == "__init__" and not (getattr(value, "__doc__", None) or "").startswith("__init__("):
            continue
        names.append(name)
    return names


def _is_enum(cls: type) -> bool:
    return "__pybind11_native_enum__" in vars(cls)


def test_module_names_match_in_registration_order(stub_tree: ast.Module) -> None:
    assert list(stub_entries(stub_tree.body)) == _live_module_names()
    assert ast.get_docstring(stub_tree, clean=False) == _kiv.__doc__


@pytest.mark.parametrize("name", _live_classes())
def test_class_members_match_in_registration_order(stub_tree: ast.Module, name: str) -> None:
    cls = getattr(_kiv, name)
    node = _stub_class(stub_tree, name)
    live_bases = {b.__name__ for b in cls.__bases__} - {"pybind11_object"}
    assert {ast.unparse(b).rsplit(".", 1)[-1] for b in node.bases} == live_bases
    entries = stub_entries(node.body)
    if _is_enum(cls):
        # Members with their values, and the fixed docstrings of the enum and of errc's members.
        stub_members = [(n, ast.literal_eval(e.node.value)) for n, e in entries.items()
                        if isinstance(e.node, ast.Assign)]
        assert stub_members == [(n, int(m)) for n, m in cls.__members__.items()]
        assert ast.get_docstring(node) == cls.__doc__
        docs = {}
        for prev, cur in zip(node.body, node.body[1:]):
            if isinstance(prev, ast.Assign) and isinstance(cur, ast.Expr) and isinstance(cur.value, ast.Constant):
                docs[ast.unparse(prev.targets[0])] = cur.value.value
        assert docs == {n: m.__doc__ for n, m in cls.__members__.items() if m.__doc__ != cls.__doc__}
        return
    # Instance attributes (annotations without ClassVar) are not in the class dict.
    instance = [n for n, e in entries.items() if e.kind == "attribute" and isinstance(e.node, ast.AnnAssign)
                and "ClassVar" not in ast.unparse(e.node.annotation)]
    assert [n for n in entries if n not in instance] == _live_members(cls)
    for n, e in entries.items():
        live = vars(cls).get(n)
        if n in instance:
            continue
        if isinstance(live, property):
            assert e.kind == "property", n
            assert e.setter == (live.fset is not None), f"{name}.{n}: read-write differs"
        elif live is None:
            assert e.kind == "attribute" and "None" in ast.unparse(e.node), n  # unhashable: __hash__ = None
        else:
            assert e.kind == "function" and callable(live), n


def test_error_instances_carry_code() -> None:
    with pytest.raises(_kiv.Error) as info:
        _kiv.var("x")
    assert isinstance(info.value.code, _kiv.errc)


# ---- signatures against pybind11's generated docstrings ----------------------------------

def _split_params(text: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[<(":
            depth += 1
        elif ch in "]>)":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text.strip():
        parts.append(text[start:].strip())
    return parts


def live_signatures(func: Any) -> list[list[tuple[str, str | None]]]:
    """(name, default text) of each parameter but self, per overload, from the pybind11 docstring."""
    name = func.__name__
    lines = func.__doc__.splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        sigs = [re.sub(r"^\d+\. ", "", ln) for ln in lines if re.match(rf"^\d+\. {re.escape(name)}\(", ln)]
    else:
        sigs = [lines[0]]
    result = []
    for sig in sigs:
        if re.search(r"\((self: [\w.]+, )?\*args, \*\*kwargs\) -> object$", sig):
            continue  # kiv's own refusal of every other call, which types must not admit
        inner = sig[len(name) + 1:sig.rindex(") -> ")]
        params = []
        for p in _split_params(inner):
            pname, _, rest = p.partition(": ")
            default = rest.partition(" = ")[2] or None
            if pname != "self":
                params.append((pname, default))
        result.append(params)
    return result


def stub_signature(f: ast.FunctionDef, method: bool) -> list[tuple[str, str | None, bool]]:
    """(name, default repr, positional-only) of each parameter but self."""
    args = f.args
    positional = args.posonlyargs + args.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = []
    for i, (a, d) in enumerate(zip(positional, defaults)):
        if method and i == 0:
            continue
        text = None if d is None else repr(eval(ast.unparse(d), vars(_kiv)))  # our own stub file
        out.append((a.arg, text, i < len(args.posonlyargs)))
    assert not args.kwonlyargs, f.name
    # pybind11 names the rest of the arguments *args and **kwargs.
    out += [(f"*{a.arg}", None, False) for a in [args.vararg] if a]
    out += [(f"**{a.arg}", None, False) for a in [args.kwarg] if a]
    return out


def _functions() -> list[tuple[str | None, str]]:
    """(owner class or None, name) of every registered function and method."""
    found: list[tuple[str | None, str]] = [(None, n) for n, v in vars(_kiv).items()
             if callable(v) and not isinstance(v, type) and n not in MODULE_DUNDERS]
    for cname in _live_classes():
        cls = getattr(_kiv, cname)
        if cls is _kiv.Error or _is_enum(cls):
            continue
        found += [(cname, n) for n in _live_members(cls)
                  if callable(vars(cls)[n]) and not isinstance(vars(cls)[n], property)]
    return found


@pytest.mark.parametrize(("owner", "name"), _functions(), ids=[f"{o or '_kiv'}.{n}" for o, n in _functions()])
def test_signatures_match_the_module(stub_tree: ast.Module, owner: str | None, name: str) -> None:
    live = getattr(getattr(_kiv, owner), name) if owner else getattr(_kiv, name)
    body = _stub_class(stub_tree, owner).body if owner else stub_tree.body
    entry = stub_entries(body)[name]
    live_sigs = live_signatures(live)
    assert len(entry.overloads) == len(live_sigs), "number of overloads"
    if len(live_sigs) > 1:
        assert all("overload" in _decorators(f) for f in entry.overloads)
    for stub_f, live_params in zip(entry.overloads, live_sigs):
        stub_params = stub_signature(stub_f, method=owner is not None)
        assert len(stub_params) == len(live_params), ast.unparse(stub_f.args)
        for (sname, sdefault, posonly), (lname, ldefault) in zip(stub_params, live_params):
            if re.fullmatch(r"arg\d+", lname):
                assert posonly, f"{name}: {sname} takes no keyword in the module, so it is positional-only"
            else:
                assert (sname, posonly) == (lname, False)
            assert sdefault == ldefault, f"{name}: default of {sname}"


def test_every_stub_function_has_a_docstring_or_is_a_plain_dunder(stub_tree: ast.Module) -> None:
    # Users' editors show these: the module itself carries none.
    missing = []
    owners: list[ast.Module | ast.ClassDef] = [stub_tree, *[n for n in stub_tree.body if isinstance(n, ast.ClassDef)]]
    for owner in owners:
        for name, entry in stub_entries(owner.body).items():
            documented = [f for f in entry.overloads if ast.get_docstring(f)]
            plain = name.startswith("__") and name not in {"__init__", "__call__", "__eq__", "__bool__"}
            if entry.kind in ("function", "property") and not documented and not plain:
                missing.append(f"{getattr(owner, 'name', '_kiv')}.{name}")
            if isinstance(entry.node, ast.ClassDef) and not ast.get_docstring(entry.node):
                missing.append(name)
    assert missing == []
