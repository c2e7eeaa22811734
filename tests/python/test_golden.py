"""Every request path against data recorded from an earlier build, bit for bit.

For a few equations (one output using every operation, with and without
contraction; several outputs with selects, a constant and a repeated output;
a model written with Python operators) `golden.json` holds:

- nodes: for each result kind built alone on a fresh equation, and for all
  kinds built one after another, the step count, the graph file's bytes and
  the drawing of every node (digests);
- requests: every kind's answer at fixed points (a flat point, a dictionary,
  NaN and infinities, one column, 9 and 40 points for the lanes, 20,000 for
  the sweep pool), or the error it is refused with;
- sparse: the sparse methods and their patterns, also filling a given result;
- calls: bound calls of every kind, called, refilled through `Call.x` and
  called again.

The same expected answers hold for the interpreter and for kernels (one lane,
and the widths the compiler picks for batches), through the last-value cache,
and for kernels adopted from a saved graph file. Kernels are compared by
their answers, never by their object code, which depends on the machine.

`python tests/python/test_golden.py --record` rewrites the data, for a change
that is meant to alter node numbering, files or results.
"""
from __future__ import annotations

import hashlib
import json
import pathlib
import sys

import numpy as np
import pytest

import _kiv as kiv
from requests_by_kind import DIRECTION, POINTS

W = kiv.Want
DATA = pathlib.Path(__file__).with_name("golden.json")

EVERY_OPERATION = (
    "neg(x) + abs(y) * sign(z) + sin(x*y) - cos(z) + exp(x/4) * tan(y) + log(abs(x) + 1)"
    " + log10(y*y + 1) + sqrt(abs(z)) + cbrt(x) + asin(x/4) * acos(y/4) + atan(z) + sinh(x/2)"
    " - cosh(y/3) + tanh(z) + asinh(x) + acosh(abs(y) + 1) + atanh(z/4) + erf(x)"
    " + pow(abs(x) + 0.5, y) + atan2(y, z) + hypot(x, z) + max(x, y) * min(y, z)"
    " + (x < y) + (y <= z) * x + select(x < z, x*y, z*z) + div(x, 3) - y*z"
)


def model():
    x, y, z = kiv.var("z"), kiv.var("x"), kiv.var("y")  # named out of order on purpose
    return kiv.select(x > y, x * y - z, 2.0 ** z) + abs(-x) * x ** 2 + (x != z) - (1 == y) * kiv.hypot(y, 1.5)


# name: (source, options set before any program is built)
EQUATIONS = {
    "every operation": (EVERY_OPERATION, {}),
    "no contraction": (EVERY_OPERATION, {"contract": False}),
    "several outputs": (["select(x < y, x*z, sin(y))", "hypot(x, y) ** 2 - z", "3.0", "x*y + z", "x*y + z"], {}),
    "model": (model, {}),
}

BACKENDS = {
    "interpreter": {},
    "kernel": {"backend": kiv.Backend.COMPILE},
    "kernel lanes": {"backend": kiv.Backend.COMPILE, "points": 1 << 20},  # lanes left to the compiler
}

NEARBY = POINTS[:, 0] + np.array([0.0, 0.5, 0.0])  # the first point, y moved


def many_points(n: int) -> np.ndarray:
    p = np.random.default_rng(7).uniform(-2.0, 2.0, (3, n))
    p[:, :9] = POINTS
    return p


# form: the point, as a request takes it
FORMS = {
    "point": list(POINTS[:, 0]),
    "nearby": list(NEARBY),
    "dict": {"x": 0.0, "y": -0.0, "z": 1.0},
    "special": POINTS[:, 2].copy(),
    "column": POINTS[:, :1].copy(),
    "nine": POINTS.copy(),
    "forty": np.tile(POINTS, 5)[:, :40].copy(),
    "split": many_points(20_000),
}


def make(name: str, remember: bool = False, **options) -> kiv.Equation:
    source, fixed = EQUATIONS[name]
    eq = kiv.equation(source, remember=remember)
    for field, value in {**fixed, **options}.items():
        setattr(eq._options, field, value)
    return eq


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:16]


def described(result) -> str:
    """Types, shapes and exact bits of a result (a float, an array or a tuple of them)."""
    parts = result if isinstance(result, tuple) else (result,)
    kinds = " ".join(f"{type(p).__name__}{np.shape(p)}" for p in parts)
    h = hashlib.sha256()
    for p in parts:
        h.update(np.ascontiguousarray(np.asarray(p, dtype=np.float64)).tobytes())
    return f"{kinds} {h.hexdigest()[:16]}"


def outcome(fn) -> str:
    try:
        return described(fn())
    except kiv.Error as e:
        return f"refused {e.code.name}"


def seeds(eq: kiv.Equation, kind, x):
    """The direction (HVP, JVP: by name for a dictionary point) or the weights (VJP) for point x."""
    if kind == W.VJP:
        w = np.linspace(0.5, 1.5, eq.outputs)
        return w if np.ndim(x) < 2 else np.repeat(w[:, None], np.shape(x)[1], axis=1)
    if isinstance(x, dict):
        return dict(zip(eq.symbols, DIRECTION))
    return DIRECTION if np.ndim(x) < 2 else np.repeat(DIRECTION[:, None], np.shape(x)[1], axis=1)


def ask(eq: kiv.Equation, kind, x):
    if kind in (W.HVP, W.JVP, W.VJP):
        return getattr(eq, kind.name.lower())(x, seeds(eq, kind, x))
    return getattr(eq, {W.VALUE: "evaluate"}.get(kind, kind.name.lower()))(x)


def requests(eq: kiv.Equation, forms=FORMS) -> dict[str, str]:
    return {f"{kind.name} {form}": outcome(lambda: ask(eq, kind, forms[form])) for kind in W for form in forms}


def nodes(name: str, tmp_path: pathlib.Path) -> dict[str, str]:
    def record(eq, kinds):
        steps = []
        for kind in kinds:
            try:
                steps.append(str(eq.nodes(kind)))
            except kiv.Error as e:
                steps.append(f"refused {e.code.name}")
        path = tmp_path / "nodes.kivg"
        eq.save(path)
        return f"{' '.join(steps)} file {digest(path.read_bytes())} dot {digest(eq.to_dot(all=True).encode())}"

    out = {kind.name: record(make(name), [kind]) for kind in W}
    out["all in order"] = record(make(name), list(W))
    out["all reversed"] = record(make(name), list(W)[::-1])
    out["repr"] = repr(make(name))
    out["hessian_colors"] = str(make(name).hessian_colors)
    return out


def sparse(eq: kiv.Equation) -> dict[str, str]:
    def csr(m) -> str:
        return (f"{m.shape} {m.indices.dtype} {digest(m.indices.tobytes())} {digest(m.indptr.tobytes())} "
                f"{described(m.data)}")

    out = {}
    for method in ("jacobian", "hessian"):
        def fill():
            first = getattr(eq, f"sparse_{method}")(FORMS["point"])
            again = getattr(eq, f"sparse_{method}")(FORMS["nearby"], out=first)
            assert again is first
            return csr(again)
        for label, fn in [
            (f"{method}_sparsity", lambda: csr(getattr(eq, f"{method}_sparsity")())),
            (f"sparse_{method} point", lambda: csr(getattr(eq, f"sparse_{method}")(FORMS["point"]))),
            (f"sparse_{method} column", lambda: csr(getattr(eq, f"sparse_{method}")(FORMS["column"]))),
            (f"sparse_{method} refilled", fill),
        ]:
            try:
                out[label] = fn()
            except kiv.Error as e:
                out[label] = f"refused {e.code.name}"
    return out


def calls(eq: kiv.Equation) -> dict[str, str]:
    def read(call):
        parts = []
        for field in ("value", "jacobian", "hessian"):
            parts.append(outcome(lambda: getattr(call, field)))
        return " | ".join(parts)

    out = {}
    for kind in W:
        for form in ("point", "column", "nine"):
            key = f"{kind.name} {form}"
            try:
                call = eq.buffer(np.array(FORMS[form], dtype=np.float64), kind)
            except kiv.Error as e:
                out[key] = f"refused {e.code.name}"
                continue
            steps = [repr(call)]
            for moved in (False, True):
                if moved:
                    call.x[...] = np.asarray(call.x) + 0.125
                try:
                    call()
                    steps.append(read(call))
                except kiv.Error as e:
                    steps.append(f"refused {e.code.name}")
            out[key] = " / ".join(steps)
    return out


def with_kernels(eq: kiv.Equation) -> kiv.Equation:
    """eq once every kind it answers runs a kernel."""
    for kind in W:
        try:
            eq.nodes(kind)
        except kiv.Error:
            continue
        assert eq.wait_for_kernel(kind), kind
    return eq


def answered(kind) -> bool:
    return not kind.startswith("refused")


def everything(name: str, tmp_path: pathlib.Path) -> dict:
    eq = make(name)
    return {"nodes": nodes(name, tmp_path), "requests": requests(eq), "sparse": sparse(make(name)),
            "calls": calls(make(name))}


@pytest.fixture(scope="module")
def expected() -> dict:
    return json.loads(DATA.read_text())


@pytest.mark.parametrize("name", list(EQUATIONS))
def test_node_numbering_and_graph_files(name, expected, tmp_path):
    assert nodes(name, tmp_path) == expected[name]["nodes"]


@pytest.mark.parametrize("backend", list(BACKENDS))
@pytest.mark.parametrize("name", list(EQUATIONS))
def test_requests_sparse_methods_and_bound_calls(name, backend, expected):
    options = BACKENDS[backend]
    eq = make(name, **options)
    if options:
        with_kernels(eq)
    assert requests(eq) == expected[name]["requests"]
    assert sparse(with_kernels(make(name, **options)) if options else make(name)) == expected[name]["sparse"]
    assert calls(with_kernels(make(name, **options)) if options else make(name)) == expected[name]["calls"]


@pytest.mark.parametrize("backend", ["interpreter", "kernel"])
@pytest.mark.parametrize("name", list(EQUATIONS))
def test_the_last_value_cache_answers_the_same(name, backend, expected):
    # Each kind: a first evaluation, a hit, a partial re-run (y moved), back,
    # and one column (two dimensions, one point), which the cache serves too.
    eq = make(name, remember=True, **BACKENDS[backend])
    if BACKENDS[backend]:
        with_kernels(eq)
    want = expected[name]["requests"]
    for kind in W:
        for form in ("point", "point", "nearby", "point", "column", "dict"):
            key = f"{kind.name} {form}"
            assert outcome(lambda: ask(eq, kind, FORMS[form])) == want[key], key


@pytest.mark.parametrize("name", list(EQUATIONS))
def test_stored_kernels_are_adopted_and_answer_the_same(name, expected, tmp_path):
    path = tmp_path / "kernels.kivg"
    with_kernels(make(name, backend=kiv.Backend.COMPILE)).save(path)
    loaded = kiv.load(path)
    # Under ADAPT with a threshold never reached nothing compiles: a kernel is an adopted one.
    loaded._options.backend = kiv.Backend.ADAPT
    loaded._options.warm_points = 10 ** 12
    want = expected[name]["requests"]
    for kind in W:
        if not answered(want[f"{kind.name} point"]):
            continue
        assert loaded.wait_for_kernel(kind), kind
    assert requests(loaded) == want


def record() -> None:
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        data = {name: everything(name, pathlib.Path(tmp)) for name in EQUATIONS}
    DATA.write_text(json.dumps(data, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    if sys.argv[1:] != ["--record"]:
        sys.exit("usage: python tests/python/test_golden.py --record")
    record()
