"""Derivatives of equations: a random corpus checked against mpmath at 50 digits,
the kinks and guards, result shapes and refusals, the sparse Jacobian and the
coloured Hessian, very deep graphs, and batched against per-point results."""
import functools
import math
import operator
import random
from dataclasses import dataclass

import mpmath
import numpy as np
import pytest

import _kiv as kiv

E = kiv.errc
inf = math.inf
nan = math.nan


def build(outputs, nsym, prefix="x"):
    """An equation over symbols x0, x1, ... whose outputs are outputs(symbols)."""
    def model():
        return outputs([kiv.var(f"{prefix}{i}") for i in range(nsym)])
    return kiv.equation(model)


def shape_of(r):
    if isinstance(r, tuple):
        return [shape_of(x) for x in r]
    if isinstance(r, float):
        return None
    assert isinstance(r, np.ndarray) and r.dtype == np.float64 and r.flags.c_contiguous
    return r.shape


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_close(got, ref, rtol=1e-9):
    """Normwise relative agreement: error within rtol of the largest reference entry
    (at least 1, as an entry that cancels to zero keeps the rounding of its terms)."""
    got = np.asarray(got, dtype=np.float64)
    ref = np.asarray(ref, dtype=np.float64)
    assert got.shape == ref.shape
    scale = max(float(np.max(np.abs(ref))) if ref.size else 0.0, 1.0)
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=rtol * scale)


# ---- one random tree, realised both as a kiv expression and in mpmath -------------

UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
         "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]
ROOTS = UNARY + BINARY + ["sub", "select"]

KIV_OPS = {name: getattr(kiv, name) for name in UNARY + BINARY}
KIV_OPS.update(sub=operator.sub, lt=operator.lt, le=operator.le, select=kiv.select)


class MpOps(dict):
    """The same operations in mpmath. Records how close an evaluation comes to a
    kink (abs, sign, cbrt at 0; ties of max, min, lt, le) and the largest
    intermediate magnitude, so trees near a kink or overflow are not used."""

    def __init__(self):
        m = mpmath
        self.margin = inf
        self.largest = 0.0

        def kink(d, v):
            self.margin = min(self.margin, abs(d))
            return v

        def cbrt(a):
            return kink(a, m.cbrt(a) if a >= 0 else -m.cbrt(-a))

        plain = {
            "neg": operator.neg, "abs": lambda a: kink(a, abs(a)), "sign": lambda a: kink(a, m.sign(a)),
            "sin": m.sin, "cos": m.cos, "exp": m.exp, "tan": m.tan, "log": m.log, "log10": m.log10,
            "sqrt": m.sqrt, "cbrt": cbrt, "asin": m.asin, "acos": m.acos, "atan": m.atan, "sinh": m.sinh,
            "cosh": m.cosh, "tanh": m.tanh, "asinh": m.asinh, "acosh": m.acosh, "atanh": m.atanh,
            "erf": m.erf, "add": operator.add, "sub": operator.sub, "mul": operator.mul,
            "div": operator.truediv, "pow": m.power, "atan2": m.atan2, "hypot": m.hypot,
            "max": lambda a, b: kink(a - b, max(a, b)), "min": lambda a, b: kink(a - b, min(a, b)),
            "lt": lambda a, b: kink(a - b, m.mpf(a < b)), "le": lambda a, b: kink(a - b, m.mpf(a <= b)),
            "select": lambda c, t, f: t if c != 0 else f,
        }
        for name, fn in plain.items():
            self[name] = self._watch(fn)

    def _watch(self, fn):
        def run(*args):
            v = fn(*args)
            if not isinstance(v, mpmath.mpf):
                raise ArithmeticError("left the real domain")
            self.largest = max(self.largest, abs(v))
            return v
        return run


def realize(tree, ops, syms, const):
    kind = tree[0]
    if kind == "sym":
        return syms[tree[1]]
    if kind == "const":
        return const(tree[1])
    return ops[kind](*[realize(t, ops, syms, const) for t in tree[1:]])


def const(v):
    return ("const", v)


def positive(rng, u, nsym):
    # The shifted symbol is linear, so the Hessian terms of div, log and pow on
    # it are not hidden by those of the guard.
    return rng.choice([("exp", u), ("add", const(1.0), ("mul", u, u)), ("hypot", u, const(0.5)), ("cosh", u),
                       ("add", const(2.0), ("sym", rng.randrange(nsym)))])


def subtree(rng, nsym, depth):
    if depth <= 0 or rng.random() < 0.2:
        if rng.random() < 0.85:
            return ("sym", rng.randrange(nsym))
        return const(round(rng.uniform(-2.0, 2.0), 2))
    return rooted(rng, rng.choice(ROOTS), nsym, depth)


def rooted(rng, op, nsym, depth):
    """A tree with op at its root whose arguments stay in op's domain."""
    def arg():
        return subtree(rng, nsym, depth - 1)

    if op in UNARY:
        u = arg()
        if op in ("log", "log10", "sqrt"):
            u = positive(rng, u, nsym)
        elif op in ("asin", "acos", "atanh"):
            u = ("mul", const(0.9), ("tanh", u))
        elif op == "acosh":
            u = ("add", const(1.5), ("mul", u, u))
        elif op == "tan":
            u = ("tanh", u)
        return (op, u)
    if op == "select":
        return ("select", (rng.choice(["lt", "le"]), arg(), arg()), arg(), arg())
    a, b = arg(), arg()
    if op == "div":
        b = positive(rng, b, nsym)
    elif op == "pow":
        a, b = rng.choice([(positive(rng, a, nsym), b), (a, const(3.0)), (positive(rng, a, nsym), const(-1.5))])
    return (op, a, b)


def usable(trees, point):
    """Defined, away from kinks and of moderate size at the point."""
    ops = MpOps()
    with mpmath.workdps(50):
        xs = [mpmath.mpf(v) for v in point]
        try:
            for t in trees:
                realize(t, ops, xs, mpmath.mpf)
        except (ArithmeticError, ValueError, ZeroDivisionError):
            return False
    return ops.margin > 1e-3 and ops.largest < 1e3


@dataclass(frozen=True)
class Case:
    name: str
    nsym: int
    trees: tuple  # output 0 carries the operation the case is named after
    point: tuple
    direction: tuple
    weights: tuple


def make_corpus(seed=20240611, per_op=2, mixed=12):
    rng = random.Random(seed)
    corpus = []

    def draw(name, make_trees):
        while True:
            nsym = rng.randint(3, 5)
            trees = make_trees(nsym)
            point = tuple(round(rng.uniform(-1.2, 1.2), 6) for _ in range(nsym))
            if usable(trees, point):
                corpus.append(Case(name, nsym, tuple(trees), point,
                                   tuple(rng.uniform(-1, 1) for _ in range(nsym)),
                                   tuple(rng.uniform(-1, 1) for _ in trees)))
                return

    for op in ROOTS:
        for k in range(per_op):
            draw(f"{op}-{k}", lambda nsym: [rooted(rng, op, nsym, 3), subtree(rng, nsym, 3)])
    for k in range(mixed):
        draw(f"mixed-{k}", lambda nsym: [rooted(rng, rng.choice(ROOTS), nsym, 5) for _ in range(3)])
    return corpus


CORPUS = make_corpus()


def mp_function(tree):
    ops = MpOps()
    return lambda *xs: realize(tree, ops, xs, mpmath.mpf)


def mp_derivatives(f, point):
    """Value, gradient and Hessian of f at point by mpmath.diff at 50 digits (mpf)."""
    n = len(point)
    with mpmath.workdps(50):
        x = tuple(mpmath.mpf(v) for v in point)

        def d(*ks):
            return mpmath.diff(f, x, tuple(sum(k == j for k in ks) for j in range(n)))

        value = f(*x)
        grad = [d(j) for j in range(n)]
        hess = [[None] * n for _ in range(n)]
        for j in range(n):
            for k in range(j, n):
                hess[j][k] = hess[k][j] = d(j, k)
    return value, grad, hess


@functools.lru_cache(maxsize=None)
def reference(i):
    case = CORPUS[i]
    return [mp_derivatives(mp_function(t), case.point) for t in case.trees]


@functools.lru_cache(maxsize=None)
def equations(i):
    """The one-output equation of output 0, and the equation of all outputs."""
    case = CORPUS[i]

    def outputs(trees):
        return lambda xs: [realize(t, KIV_OPS, xs, float) for t in trees]

    return build(lambda xs: outputs(case.trees[:1])(xs)[0], case.nsym), build(outputs(case.trees), case.nsym)


def to_float(a):
    return np.array(a, dtype=object).astype(np.float64)


def matvec(m, v):
    with mpmath.workdps(50):
        return [mpmath.fsum(a * mpmath.mpf(b) for a, b in zip(row, v)) for row in m]


def check_value(case, eq1, eqm, ref):
    assert_close(eq1(list(case.point)), to_float(ref[0][0]))
    assert_close(eqm(list(case.point)), to_float([r[0] for r in ref]))


def check_gradient(case, eq1, eqm, ref):
    assert_close(eq1.gradient(list(case.point)), to_float(ref[0][1]))


def check_jacobian(case, eq1, eqm, ref):
    value, jac = eqm.jacobian(list(case.point))
    assert_close(value, to_float([r[0] for r in ref]))
    assert_close(jac, to_float([r[1] for r in ref]))


def check_jvp(case, eq1, eqm, ref):
    value, tangent = eqm.jvp(list(case.point), list(case.direction))
    assert_close(value, to_float([r[0] for r in ref]))
    assert_close(tangent, to_float(matvec([r[1] for r in ref], case.direction)))


def check_vjp(case, eq1, eqm, ref):
    value, product = eqm.vjp(list(case.point), list(case.weights))
    transposed = [list(col) for col in zip(*[r[1] for r in ref])]
    assert_close(value, to_float([r[0] for r in ref]))
    assert_close(product, to_float(matvec(transposed, case.weights)))


def check_hvp(case, eq1, eqm, ref):
    value, grad, product = eq1.hvp(list(case.point), list(case.direction))
    assert_close(value, to_float(ref[0][0]))
    assert_close(grad, to_float(ref[0][1]))
    assert_close(product, to_float(matvec(ref[0][2], case.direction)))


def check_hessian(case, eq1, eqm, ref):
    value, grad, hess = eq1.hessian(list(case.point))
    assert_close(value, to_float(ref[0][0]))
    assert_close(grad, to_float(ref[0][1]))
    assert_close(hess, to_float(ref[0][2]))


def check_hessian_several(case, eq1, eqm, ref):
    values, jac, hess = eqm.hessian(list(case.point))
    assert_close(values, to_float([r[0] for r in ref]))
    for i, r in enumerate(ref):
        assert_close(jac[i], to_float(r[1]))
        assert_close(hess[i], to_float(r[2]))


CHECKS = {f.__name__.removeprefix("check_"): f for f in [
    check_value, check_gradient, check_jacobian, check_jvp, check_vjp, check_hvp, check_hessian,
    check_hessian_several]}


@pytest.mark.parametrize("method", CHECKS)
@pytest.mark.parametrize("i", range(len(CORPUS)), ids=[c.name for c in CORPUS])
def test_matches_mpmath_reference(i, method):
    CHECKS[method](CORPUS[i], *equations(i), reference(i))


def test_corpus_roots_cover_every_operation():
    # The generator's guards must not have replaced any operation at a root.
    assert {c.trees[0][0] for c in CORPUS if not c.name.startswith("mixed")} == set(ROOTS)


# ---- kinks and guards --------------------------------------------------------------

KINKS = [
    # (case, f(x, y), point (x, y), gradient)
    ("abs at 0", lambda x, y: abs(x), (0.0, 1.0), (0.0, 0.0)),
    ("abs at -0", lambda x, y: abs(x), (-0.0, 1.0), (0.0, 0.0)),
    ("abs below 0", lambda x, y: abs(x), (-2.0, 1.0), (-1.0, 0.0)),
    ("max tie", kiv.max, (1.5, 1.5), (0.5, 0.5)),
    ("min tie", kiv.min, (1.5, 1.5), (0.5, 0.5)),
    ("max apart", kiv.max, (3.0, 1.0), (1.0, 0.0)),
    ("min apart", kiv.min, (3.0, 1.0), (0.0, 1.0)),
    ("select below", lambda x, y: kiv.select(x < 0, -x, x), (-1.0, 0.0), (-1.0, 0.0)),
    ("select at 0", lambda x, y: kiv.select(x < 0, -x, x), (0.0, 0.0), (1.0, 0.0)),
    ("select above", lambda x, y: kiv.select(x < 0, -x, x), (2.0, 0.0), (1.0, 0.0)),
    ("select nan condition", lambda x, y: kiv.select(y, x, 2 * x), (1.0, nan), (1.0, 0.0)),
    ("select zero condition", lambda x, y: kiv.select(y, x, 2 * x), (1.0, 0.0), (2.0, 0.0)),
    ("pow 0**0", operator.pow, (0.0, 0.0), (0.0, 0.0)),
    ("pow 0**2", operator.pow, (0.0, 2.0), (0.0, 0.0)),
    ("pow 0**0.5", operator.pow, (0.0, 0.5), (inf, 0.0)),
    ("pow 0**-1", operator.pow, (0.0, -1.0), (-inf, -inf)),
    ("pow 2**3", operator.pow, (2.0, 3.0), (12.0, 8.0 * math.log(2.0))),
    ("sqrt at 0", lambda x, y: kiv.sqrt(x), (0.0, 1.0), (inf, 0.0)),
    ("atan2 at origin", kiv.atan2, (0.0, 0.0), (nan, nan)),
    ("hypot at origin", kiv.hypot, (0.0, 0.0), (nan, nan)),
    ("sign at 0", lambda x, y: 3 * kiv.sign(x) + y, (0.0, 1.0), (0.0, 1.0)),
    ("sign at 2", lambda x, y: 3 * kiv.sign(x) + y, (2.0, 1.0), (0.0, 1.0)),
    ("lt", lambda x, y: (x < y) + y, (1.0, 2.0), (0.0, 1.0)),
    ("le tie", lambda x, y: (x <= y) + y, (1.0, 1.0), (0.0, 1.0)),
]


@pytest.mark.parametrize("f, point, expected", [k[1:] for k in KINKS], ids=[k[0] for k in KINKS])
def test_kinks_and_guards(f, point, expected):
    eq = build(lambda xs: f(*xs), 2)
    x = list(point)
    grads = {
        "gradient": eq.gradient(x),
        "jacobian": eq.jacobian(x)[1],
        "vjp": eq.vjp(x, [1.0])[1],
        "hessian": eq.hessian(x)[1],
        "hvp": eq.hvp(x, [0.0, 0.0])[1],
    }
    for method, g in grads.items():
        np.testing.assert_array_equal(g, expected, err_msg=method)
    # Forward construction: a tangent sums the partials times the direction, with
    # IEEE products (inf * 0 is NaN), so compare against that same sum.
    for v in ([1.0, 0.0], [0.0, 1.0]):
        np.testing.assert_array_equal(eq.jvp(x, v)[1], expected[0] * v[0] + expected[1] * v[1], err_msg=str(v))


def test_comparison_output_has_zero_derivatives():
    eq = build(lambda xs: [xs[0] < xs[1], xs[0] <= xs[1]], 2)
    value, jac = eq.jacobian([1.0, 2.0])
    np.testing.assert_array_equal(value, [1.0, 1.0])
    np.testing.assert_array_equal(jac, np.zeros((2, 2)))
    np.testing.assert_array_equal(eq.hessian([1.0, 2.0])[2], np.zeros((2, 2, 2)))


# ---- shapes ---------------------------------------------------------------------------

ONE = lambda xs: xs[0] * xs[1] + kiv.sin(xs[2])  # noqa: E731
TWO = lambda xs: [xs[0] * xs[1] + xs[2], xs[0] * xs[2] * xs[2]]  # noqa: E731


def point_form(form, nsym=3):
    """A point (or direction) over x0..x2 in the named form."""
    flat = [0.3, -0.4, 0.5][:nsym]
    if form == "flat":
        return flat
    if form == "dict":
        return {f"x{i}": v for i, v in enumerate(flat)}
    if form == "dict-lists":
        return {f"x{i}": [v, v + 1] for i, v in enumerate(flat)}
    n = int(form.removeprefix("batch"))
    return np.add.outer(flat, np.arange(n) * 0.1)


def weights_form(form, nout):
    if form in ("flat", "dict"):
        return [0.7] * nout
    n = 2 if form == "dict-lists" else int(form.removeprefix("batch"))
    return np.full((nout, n), 0.7)


SHAPES = [
    # (method, outputs, form of the point, shapes of the result; None for a float)
    ("evaluate", 1, "flat", None),
    ("evaluate", 1, "batch4", (4,)),
    ("evaluate", 2, "flat", (2,)),
    ("evaluate", 2, "batch1", (2, 1)),
    ("gradient", 1, "flat", (3,)),
    ("gradient", 1, "dict", (3,)),
    ("gradient", 1, "batch4", (3, 4)),
    ("gradient", 1, "batch1", (3, 1)),
    ("gradient", 1, "batch0", (3, 0)),
    ("gradient", 2, "flat", (2, 3)),
    ("gradient", 2, "dict-lists", (2, 3, 2)),
    ("gradient", 2, "batch4", (2, 3, 4)),
    ("jacobian", 1, "flat", [None, (3,)]),
    ("jacobian", 1, "batch4", [(4,), (3, 4)]),
    ("jacobian", 2, "flat", [(2,), (2, 3)]),
    ("jacobian", 2, "batch4", [(2, 4), (2, 3, 4)]),
    ("jvp", 1, "flat", [None, ()]),
    ("jvp", 1, "dict", [None, ()]),
    ("jvp", 1, "batch4", [(4,), (4,)]),
    ("jvp", 1, "batch1", [(1,), (1,)]),
    ("jvp", 2, "flat", [(2,), (2,)]),
    ("jvp", 2, "dict-lists", [(2, 2), (2, 2)]),
    ("jvp", 2, "batch4", [(2, 4), (2, 4)]),
    ("vjp", 1, "flat", [None, (3,)]),
    ("vjp", 1, "batch4", [(4,), (3, 4)]),
    ("vjp", 2, "flat", [(2,), (3,)]),
    ("vjp", 2, "batch4", [(2, 4), (3, 4)]),
    ("vjp", 2, "batch0", [(2, 0), (3, 0)]),
    ("hvp", 1, "flat", [None, (3,), (3,)]),
    ("hvp", 1, "dict", [None, (3,), (3,)]),
    ("hvp", 1, "batch4", [(4,), (3, 4), (3, 4)]),
    ("hvp", 1, "batch1", [(1,), (3, 1), (3, 1)]),
    ("hessian", 1, "flat", [None, (3,), (3, 3)]),
    ("hessian", 1, "batch4", [(4,), (3, 4), (3, 3, 4)]),
    ("hessian", 1, "batch0", [(0,), (3, 0), (3, 3, 0)]),
    ("hessian", 2, "flat", [(2,), (2, 3), (2, 3, 3)]),
    ("hessian", 2, "dict", [(2,), (2, 3), (2, 3, 3)]),
    ("hessian", 2, "batch1", [(2, 1), (2, 3, 1), (2, 3, 3, 1)]),
]


@pytest.fixture(scope="module")
def eqs():
    return {1: build(ONE, 3), 2: build(TWO, 3)}


def call(eq, method, form, nout):
    x = point_form(form)
    if method in ("jvp", "hvp"):
        return getattr(eq, method)(x, point_form(form))
    if method == "vjp":
        return eq.vjp(x, weights_form(form, nout))
    return getattr(eq, method)(x)


@pytest.mark.parametrize("method, nout, form, shapes", SHAPES)
def test_result_shapes(eqs, method, nout, form, shapes):
    assert shape_of(call(eqs[nout], method, form, nout)) == shapes


@pytest.mark.parametrize("method", ["jvp", "hvp"])
def test_direction_by_name_equals_direction_by_position(eqs, method):
    x = point_form("flat")
    by_name = getattr(eqs[1], method)(x, {"x2": 0.5, "x0": 0.3, "x1": -0.4})
    by_position = getattr(eqs[1], method)(x, [0.3, -0.4, 0.5])
    for a, b in zip(by_name, by_position):
        np.testing.assert_array_equal(a, b)


P = [0.3, -0.4, 0.5]
P2, P3, P4 = (point_form(f"batch{n}") for n in (2, 3, 4))

REFUSALS = [
    # (case, outputs, call, code)
    ("jvp direction has more points", 1, lambda eq: eq.jvp(P3, P4), E.wrong_direction),
    ("jvp flat point, two-point direction", 2, lambda eq: eq.jvp(P, P2), E.wrong_direction),
    ("hvp direction has fewer points", 1, lambda eq: eq.hvp(P4, P2), E.wrong_direction),
    ("vjp weights have other points", 2, lambda eq: eq.vjp(P4, np.ones((2, 3))), E.wrong_direction),
    ("vjp weights nout+1, one output", 1, lambda eq: eq.vjp(P, [1.0, 1.0]), E.wrong_arity),
    ("vjp weights nout+1, two outputs", 2, lambda eq: eq.vjp(P, [1.0, 1.0, 1.0]), E.wrong_arity),
    ("vjp weights 3-D", 2, lambda eq: eq.vjp(P, np.ones((2, 1, 1))), E.wrong_arity),
    ("vjp weights 0-D", 1, lambda eq: eq.vjp(P, 1.0), E.wrong_arity),
    ("jvp direction nsym+1 long", 1, lambda eq: eq.jvp(P, P + [1.0]), E.wrong_arity),
    ("jvp direction 3-D", 2, lambda eq: eq.jvp(P, np.ones((3, 1, 1))), E.wrong_arity),
    ("jvp direction dict extra key", 1,
     lambda eq: eq.jvp(P, {"x0": 1.0, "x1": 1.0, "x2": 1.0, "y": 1.0}), E.unknown_symbol),
    ("hvp direction dict extra key", 1,
     lambda eq: eq.hvp(P, {"x0": 1.0, "x1": 1.0, "x2": 1.0, "y": 1.0}), E.unknown_symbol),
    ("jvp direction dict missing key", 1, lambda eq: eq.jvp(P, {"x0": 1.0, "x1": 1.0}), E.wrong_arity),
    ("hvp of two outputs", 2, lambda eq: eq.hvp(P, P), E.not_univariate),
    ("hvp of two outputs reads no argument", 2, lambda eq: eq.hvp(object(), "junk"), E.not_univariate),
    ("hessian of two outputs at two points", 2, lambda eq: eq.hessian(P2), E.wrong_column_count),
    ("hessian of two outputs at no point", 2, lambda eq: eq.hessian(np.zeros((3, 0))), E.wrong_column_count),
]


@pytest.mark.parametrize("nout, fn, code", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(eqs, nout, fn, code):
    with pytest.raises(kiv.Error) as info:
        fn(eqs[nout])
    assert info.value.code == code


# ---- the sparse Jacobian ------------------------------------------------------------------

def test_product_entries_are_its_factors():
    eq = build(lambda xs: xs[0] * xs[1], 2)
    g = eq.gradient([3.0, 5.0])
    assert g.shape == (2,)
    np.testing.assert_array_equal(g, [5.0, 3.0])
    # Entries y and x are the symbols themselves: the program only reads them.
    assert eq.nodes(kiv.Want.GRADIENT) == 2


def test_constant_output_has_an_empty_row():
    def model():
        x = kiv.var("x")
        kiv.var("y")
        return [x, 3.0]
    eq = kiv.equation(model)
    value, jac = eq.jacobian([4.0, 5.0])
    np.testing.assert_array_equal(value, [4.0, 3.0])
    np.testing.assert_array_equal(jac, [[1.0, 0.0], [0.0, 0.0]])
    np.testing.assert_array_equal(eq.gradient([4.0, 5.0]), jac)
    np.testing.assert_array_equal(eq.vjp([4.0, 5.0], [2.0, 7.0])[1], [2.0, 0.0])
    np.testing.assert_array_equal(eq.jvp([4.0, 5.0], [2.0, 7.0])[1], [2.0, 0.0])


@pytest.mark.parametrize("method", ["jacobian", "gradient"])
def test_first_order_requests_build_no_second_derivatives(method):
    # Cells no entry reaches are zeroed after the sweep; that must not build
    # the Hessian plans, whose nodes would then come before those of any kind
    # built later (here JVP) and change the file.
    def after(first):
        eq = kiv.equation(["x*y", "x"])
        first(eq)
        eq.jvp([1.0, 2.0], [1.0, 0.0])
        return eq.to_bytes()
    assert after(lambda eq: getattr(eq, method)([1.0, 2.0])) == after(lambda eq: eq.nodes(kiv.Want[method.upper()]))


@pytest.mark.parametrize("x", [[0.3, -0.2, 0.9], np.array([[0.3, 0.1], [-0.2, 0.5], [0.9, 1.1]])],
                         ids=["flat", "batched"])
def test_gradient_of_several_outputs_is_the_jacobian(x):
    eq = build(lambda xs: [xs[0] * kiv.exp(xs[1]), kiv.sin(xs[2]) + xs[0] ** 3], 3)
    g = eq.gradient(x)
    assert g.shape == (2, 3) + np.shape(x)[1:]
    np.testing.assert_array_equal(bits(g), bits(eq.jacobian(x)[1]))


# ---- Hessian colouring ------------------------------------------------------------------------

def diagonal(xs):
    return sum(x * x for x in xs)


def rosenbrock(xs):
    return sum(100 * (xs[i + 1] - xs[i] ** 2) ** 2 + (1 - xs[i]) ** 2 for i in range(len(xs) - 1))


def band(b):
    """Terms (x_i ... x_{i+b})^2: the Hessian is full within half-width b."""
    def f(xs):
        return sum(functools.reduce(operator.mul, xs[i:i + b + 1]) ** 2 for i in range(len(xs) - b))
    return f


def arrow(xs):
    # One full row: every column meets every other one in row 0.
    return diagonal(xs) + xs[0] * sum(xs[1:])


COLOURINGS = [
    # (case, symbols, f, colours)
    ("diagonal", 6, diagonal, 1),
    ("chained rosenbrock", 8, rosenbrock, 3),
    ("band 1", 7, band(1), 3),
    ("band 2", 8, band(2), 5),
    ("band 3", 9, band(3), 7),
    ("arrow", 5, arrow, 5),
]


def colouring_point(n):
    return [round(0.9 * math.sin(1.7 * i + 0.4), 4) for i in range(n)]


@functools.lru_cache(maxsize=None)
def colouring_reference(name):
    _, n, f, _ = next(c for c in COLOURINGS if c[0] == name)
    return mp_derivatives(lambda *xs: f(list(xs)), colouring_point(n))


@pytest.mark.parametrize("name, n, f, colours", COLOURINGS, ids=[c[0] for c in COLOURINGS])
def test_hessian_colours_reach_the_bound(name, n, f, colours):
    eq = build(f, n)
    assert eq.hessian_colors == colours
    value, grad, hess = eq.hessian(colouring_point(n))
    ref = colouring_reference(name)
    assert_close(value, to_float(ref[0]))
    assert_close(grad, to_float(ref[1]))
    assert_close(hess, to_float(ref[2]))
    # What the pattern excludes is exactly zero.
    np.testing.assert_array_equal(hess == 0.0, to_float(ref[2]) == 0.0)


@pytest.mark.parametrize("first, second", [("band 2", "diagonal"), ("diagonal", "band 2")])
def test_several_outputs_each_get_their_own_colouring(first, second):
    fs = {c[0]: c for c in COLOURINGS}
    n = 6
    eq = build(lambda xs: [fs[first][2](xs), fs[second][2](xs)], n)
    # The count reported is that of the first output.
    assert eq.hessian_colors == fs[first][3]
    _, jac, hess = eq.hessian(colouring_point(n))
    for i, name in enumerate((first, second)):
        ref = mp_derivatives(lambda *xs: fs[name][2](list(xs)), colouring_point(n))
        assert_close(jac[i], to_float(ref[1]))
        assert_close(hess[i], to_float(ref[2]))


def test_equation_without_symbols():
    eq = kiv.equation("2")
    assert eq.hessian_colors == 0
    assert shape_of(eq.hessian([])) == [None, (0,), (0, 0)]
    assert eq.hessian([])[0] == 2.0


# ---- deep graphs --------------------------------------------------------------------------------

DEPTH = 333_334  # three operations a step: a chain of 10^6 operations


def chain_reference(x, y, v):
    """z <- sin(z)/2 + y from z = x, with first and second derivatives by hand."""
    z, zx, zy, zxx, zxy, zyy = x, 1.0, 0.0, 0.0, 0.0, 0.0
    for _ in range(DEPTH):
        s, c = 0.5 * math.sin(z), 0.5 * math.cos(z)
        zxx, zxy, zyy = c * zxx - s * zx * zx, c * zxy - s * zx * zy, c * zyy - s * zy * zy
        zx, zy = c * zx, c * zy + 1.0
        z = s + y
    return z, [zx, zy], [zxx * v[0] + zxy * v[1], zxy * v[0] + zyy * v[1]]


def test_chain_of_a_million_operations():
    def model():
        x, y = kiv.var("x"), kiv.var("y")
        z = x
        for _ in range(DEPTH):
            z = kiv.sin(z) * 0.5 + y
        return z
    eq = kiv.equation(model)
    point, v = [0.3, 0.2], [0.6, -1.1]
    value, grad, product = chain_reference(*point, v)
    assert_close(eq.gradient(point), grad)
    got_value, got_grad, got_product = eq.hvp(point, v)
    assert_close(got_value, value)
    assert_close(got_grad, grad)
    assert_close(got_product, product)


# ---- batched against one point at a time ------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def batch_equations():
    """Two outputs summing the corpus trees of every root operation, over five symbols."""
    trees = [t for c in CORPUS if c.nsym == 5 for t in c.trees[:1]]
    others = [c.trees[0] for c in CORPUS if c.nsym < 5]
    trees += others  # trees over fewer symbols are valid over five

    def out(xs):
        half = len(trees) // 2
        return [sum(realize(t, KIV_OPS, xs, float) for t in trees[:half]),
                sum(realize(t, KIV_OPS, xs, float) for t in trees[half:])]
    return build(lambda xs: out(xs)[0], 5), build(out, 5)


BATCHED = {
    "evaluate": lambda eq, x, v, w: eq.evaluate(x),
    "gradient": lambda eq, x, v, w: eq.gradient(x),
    "jacobian": lambda eq, x, v, w: eq.jacobian(x),
    "jvp": lambda eq, x, v, w: eq.jvp(x, v),
    "vjp": lambda eq, x, v, w: eq.vjp(x, w),
    "hvp": lambda eq, x, v, w: eq.hvp(x, v),
    "hessian": lambda eq, x, v, w: eq.hessian(x),
}


@pytest.mark.parametrize("method", BATCHED)
@pytest.mark.parametrize("n", [1, 7, 8, 9, 100])
def test_batched_equals_per_point(n, method):
    rng = np.random.default_rng(n)
    x, v = rng.uniform(-1.2, 1.2, (5, n)), rng.uniform(-1, 1, (5, n))
    one, two = batch_equations()
    eq = one if method in ("hvp", "hessian") else two
    w = rng.uniform(-1, 1, (eq.outputs, n))
    fn = BATCHED[method]
    batched = fn(eq, x, v, w)
    batched = batched if isinstance(batched, tuple) else (batched,)
    for j in range(n):
        single = fn(eq, x[:, j], v[:, j], w[:, j])
        single = single if isinstance(single, tuple) else (single,)
        for b, s in zip(batched, single, strict=True):
            np.testing.assert_array_equal(bits(np.asarray(b)[..., j]), bits(s))
    assert np.isfinite(np.concatenate([np.ravel(b) for b in batched])).all()
