"""Derivatives as expressions inside a model (kiv.gradient, jacobian, hessian,
jvp, vjp, hvp): over the random corpus of test_derivatives (every operation),
the very nodes and bits of the equation's own programs; second and third
derivatives against mpmath at 50 digits; higher orders; the refusals."""
import functools
import itertools
import math

import mpmath
import numpy as np
import pytest

import _kiv as kiv
from test_derivatives import CORPUS, KIV_OPS, assert_close, bits, build, mp_function, realize, reference, to_float

E = kiv.errc


def symbols(prefix, n):
    return [kiv.var(f"{prefix}{j}") for j in range(n)]


def outputs(case, xs):
    return [realize(t, KIV_OPS, xs, float) for t in case.trees]


def taken(case, body):
    """The equation whose outputs body(fs, xs, v, w) makes inside the model: the
    case's outputs fs over symbols xs (named as build() names them), a direction
    v and weights w as symbols of their own."""
    def model():
        xs = symbols("x", case.nsym)
        return body(outputs(case, xs), xs, symbols("v", case.nsym), symbols("w", len(case.trees)))
    return kiv.equation(model)


def point(case):
    """The case's point, direction and weights, by name."""
    return ({f"x{j}": x for j, x in enumerate(case.point)} | {f"v{j}": v for j, v in enumerate(case.direction)}
            | {f"w{i}": w for i, w in enumerate(case.weights)})


IDS = [c.name for c in CORPUS]


# ---- the equation's own nodes -------------------------------------------------------

# Taken in the model before it returns its outputs, a gradient or Jacobian leaves
# the arena exactly as the equation's own Jacobian plan makes it: the same nodes
# under the same numbers, dead ones included.
TAKEN_FIRST = {
    "gradient": (lambda fs, xs: (kiv.gradient(fs[0], xs), fs[0])[1], lambda case, fs: fs[0]),
    "jacobian": (lambda fs, xs: (kiv.jacobian(fs, xs), fs)[1], lambda case, fs: fs),
}


@pytest.mark.parametrize("kind", TAKEN_FIRST)
@pytest.mark.parametrize("i", range(len(CORPUS)), ids=IDS)
def test_taken_in_the_model_are_the_equations_own_nodes(i, kind):
    case = CORPUS[i]
    body, plain = TAKEN_FIRST[kind]
    mine = build(lambda xs: body(outputs(case, xs), xs), case.nsym)
    own = build(lambda xs: plain(case, outputs(case, xs)), case.nsym)
    assert mine.to_dot(all=True) == own.to_dot(all=True)


# Each derivative returned by the model against the equation's own request, bit
# for bit: (the model's outputs, the equation's result). eq1 has output 0 only.
AGAINST_EQUATION = {
    "gradient": (lambda fs, xs, v, w: kiv.gradient(fs[0], xs), lambda eq1, eqm, c: eq1.gradient(list(c.point))),
    "jacobian": (lambda fs, xs, v, w: sum(kiv.jacobian(fs, xs), []),
                 lambda eq1, eqm, c: eqm.jacobian(list(c.point))[1].ravel()),
    "jvp": (lambda fs, xs, v, w: kiv.jvp(fs, xs, v),
            lambda eq1, eqm, c: eqm.jvp(list(c.point), list(c.direction))[1]),
    "vjp": (lambda fs, xs, v, w: kiv.vjp(fs, xs, w),
            lambda eq1, eqm, c: eqm.vjp(list(c.point), list(c.weights))[1]),
    "hvp": (lambda fs, xs, v, w: kiv.hvp(fs[0], xs, v),
            lambda eq1, eqm, c: eq1.hvp(list(c.point), list(c.direction))[2]),
}


@functools.lru_cache(maxsize=None)
def own_equations(i):
    case = CORPUS[i]
    return (build(lambda xs: outputs(case, xs)[0], case.nsym), build(lambda xs: outputs(case, xs), case.nsym))


@pytest.mark.parametrize("kind", AGAINST_EQUATION)
@pytest.mark.parametrize("i", range(len(CORPUS)), ids=IDS)
def test_bits_of_the_equations_own_programs(i, kind):
    case = CORPUS[i]
    body, request = AGAINST_EQUATION[kind]
    got = taken(case, body)(point(case))
    assert bits(got).tolist() == bits(request(*own_equations(i), case)).tolist()


# ---- second and third derivatives against mpmath -------------------------------------

@pytest.mark.parametrize("i", range(len(CORPUS)), ids=IDS)
def test_hessian_matches_mpmath(i):
    case = CORPUS[i]
    hessian = taken(case, lambda fs, xs, v, w: sum(kiv.hessian(fs[0], xs), []))(point(case))
    assert_close(hessian, to_float(reference(i)[0][2]).ravel())


def mp_third(f, at):
    """d³f / dx_j dx_k dx_l for j <= k <= l, by mpmath.diff at 50 digits."""
    n = len(at)
    with mpmath.workdps(50):
        x = tuple(mpmath.mpf(v) for v in at)
        return {t: mpmath.diff(f, x, tuple(t.count(j) for j in range(n)))
                for t in itertools.combinations_with_replacement(range(n), 3)}


THIRD = [i for i, c in enumerate(CORPUS) if c.name.endswith("-0") or c.name.startswith("mixed")]


@pytest.mark.parametrize("i", THIRD, ids=[CORPUS[i].name for i in THIRD])
def test_third_derivatives_match_mpmath(i):
    case = CORPUS[i]
    n = case.nsym

    def third(fs, xs, v, w):
        return [d for row in kiv.hessian(fs[0], xs) for h in row for d in kiv.gradient(h, xs)]

    got = np.asarray(taken(case, third)(point(case))).reshape(n, n, n)
    ref = mp_third(mp_function(case.trees[0]), case.point)
    want = np.array([[[float(ref[tuple(sorted(t))]) for t in itertools.product([j], [k], range(n))]
                      for k in range(n)] for j in range(n)])
    assert_close(got, want)


def test_derivatives_of_any_order():
    # d^6/dx^6 of exp(2x) sin(y) is 64 exp(2x) sin(y); d^6/dy^6 is -exp(2x) sin(y).
    def model():
        x, y = kiv.var("x"), kiv.var("y")
        f = kiv.exp(2 * x) * kiv.sin(y)
        dx = dy = f
        for _ in range(6):
            dx, dy = kiv.gradient(dx, [x])[0], kiv.gradient(dy, [y])[0]
        return [dx, dy]
    got = kiv.equation(model)([0.3, 0.7])
    base = math.exp(0.6) * math.sin(0.7)
    np.testing.assert_allclose(got, [64 * base, -base], rtol=1e-14)


# ---- what the functions take and give --------------------------------------------------

def in_model(body):
    """body(x, y, z) run inside a model over x, y, z; returns what body returned."""
    out = []

    def model():
        out.append(body(kiv.var("x"), kiv.var("y"), kiv.var("z")))
        return kiv.var("x")
    kiv.equation(model)
    return out[0]


def values(body, at=(2.0, 3.0, 5.0)):
    """The values of the expressions body(x, y, z) returns (a list), at x, y, z."""
    def model():
        return body(kiv.var("x"), kiv.var("y"), kiv.var("z"))
    return kiv.equation(model)({"x": at[0], "y": at[1], "z": at[2]}).tolist()


CASES = [
    # wrt in the order given, a symbol twice, one f does not depend on
    ("order and repeats", lambda x, y, z: kiv.gradient(x * x * y, [y, x, y, z]), [4.0, 12.0, 4.0, 0.0]),
    ("a number", lambda x, y, z: kiv.gradient(3.0, [x, y]) + [x], [0.0, 0.0, 2.0]),
    ("jacobian rows", lambda x, y, z: sum(kiv.jacobian([x * y, z, 1.0], [x, z]), []),
     [3.0, 0.0, 0.0, 1.0, 0.0, 0.0]),
    ("hessian is symmetric", lambda x, y, z: sum(kiv.hessian(x * x * y + kiv.sin(y * z), [x, y]), []),
     [6.0, 4.0, 4.0, -25 * math.sin(15.0)]),
    # directions and weights are held constant, also where they depend on wrt
    ("jvp", lambda x, y, z: kiv.jvp([x * y, y * z], [x, y], [x, 1.0]), [2 * 3 + 2, 5.0]),
    ("vjp", lambda x, y, z: kiv.vjp([x * y, x * z], [x, y], [x, 2]), [2 * 3 + 2 * 5, 2 * 2]),
    ("hvp", lambda x, y, z: kiv.hvp(x * x * y, [x, y], [y, x]), [2 * 3 * 3 + 2 * 2 * 2, 2 * 2 * 3]),
    ("an array of symbols", lambda x, y, z: kiv.gradient(x * y, np.array([x, y])), [3.0, 2.0]),
    # an array makes its items as they are read, NumPy's numbers
    ("an array of numbers", lambda x, y, z: kiv.jvp([x * y, x], np.array([x, y]), np.array([1, 2])),
     [3 + 2 * 2, 1.0]),
]


@pytest.mark.parametrize(("body", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_results(body, expected):
    assert values(body) == pytest.approx(expected, rel=1e-15)


def test_the_model_goes_on_naming_symbols():
    def model():
        x = kiv.var("x")
        g = kiv.gradient(x * x, [x])[0]
        y = kiv.var("a")  # sorts before x: every ordinal moves
        return [g * y, kiv.gradient(g * y, [y, x])[1]]
    eq = kiv.equation(model)
    assert eq.symbols == ["a", "x"]
    assert eq([3.0, 2.0]).tolist() == [12.0, 6.0]


def refusal(body):
    with pytest.raises(Exception) as info:
        in_model(body)
    return info.value


REFUSALS = [
    # (what, body, exception type, code or message part, note part)
    ("wrt of a product", lambda x, y, z: kiv.gradient(x, [x * y]), ValueError, "wrt[0] is Expression(* #",
     "with respect to symbols: the expressions kiv.var"),
    ("wrt of a number", lambda x, y, z: kiv.gradient(x, [y, kiv.Expression(2.0)]), ValueError,
     "wrt[1] is Expression(2)", "kiv.var"),
    ("wrt of names", lambda x, y, z: kiv.gradient(x, ["x"]), TypeError, "wrt[0] is a str",
     "kiv.var('x')"),
    ("wrt of one symbol", lambda x, y, z: kiv.gradient(x, x), TypeError, "wrt is a list", "write [Expression(x)]"),
    ("a list to gradient", lambda x, y, z: kiv.gradient([x, y], [x]), TypeError, "expr is one expression",
     "kiv.jacobian"),
    ("one expression to jacobian", lambda x, y, z: kiv.jacobian(x, [x]), TypeError, "exprs is a list",
     "kiv.gradient takes one"),
    ("a string expression", lambda x, y, z: kiv.jvp(["x"], [x], [1.0]), TypeError, "exprs[0] is a str", None),
    ("direction too short", lambda x, y, z: kiv.jvp([x], [x, y], [1.0]), E.wrong_direction, None,
     "v has 1 entries and wrt 2"),
    ("hvp direction too long", lambda x, y, z: kiv.hvp(x, [x], [1.0, 2.0]), E.wrong_direction, None,
     "v has 2 entries and wrt 1"),
    ("weights too many", lambda x, y, z: kiv.vjp([x], [x], [1.0, 2.0]), E.wrong_arity, None,
     "w has 2 weights and exprs 1"),
]


@pytest.mark.parametrize(("body", "kind", "text", "note"), [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(body, kind, text, note):
    e = refusal(body)
    if isinstance(kind, E):
        assert isinstance(e, kiv.Error) and e.code == kind
    else:
        assert type(e) is kind and text in str(e)
    if note:
        assert any(note in n for n in e.__notes__), e.__notes__


def test_outside_a_model_refused_as_var_is():
    with pytest.raises(kiv.Error) as var_error:
        kiv.var("x")
    for call in [lambda: kiv.gradient(1.0, []), lambda: kiv.jacobian([], []), lambda: kiv.hessian(1.0, []),
                 lambda: kiv.jvp([], [], []), lambda: kiv.vjp([], [], []), lambda: kiv.hvp(1.0, [], [])]:
        with pytest.raises(kiv.Error) as info:
            call()
        assert info.value.code == E.no_arena and info.value.__notes__ == var_error.value.__notes__


def test_expressions_of_another_model_refused():
    kept = []
    kiv.equation(lambda: kept.append(kiv.var("x")) or kept[0])
    for body in [lambda x, y, z: kiv.gradient(kept[0], [x]), lambda x, y, z: kiv.gradient(x, kept)]:
        e = refusal(body)
        assert isinstance(e, kiv.Error) and e.code == E.no_graph
