"""Expressions: the double meaning of every operation (on literals, folded in
the arena and interpreted, which must all agree), the arena's rewrite rules and
folding, symbol order, the operators and their conversions, printed forms, and
the refusals of this layer."""
import decimal
import fractions
import math
import re
import struct

import numpy as np
import pytest

import _kiv as kiv

P, N = 0.0, -0.0
NAN, INF = math.nan, math.inf
PAYLOAD_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0123))[0]  # sign bit set too


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def same(a, b):
    """Equal to the bit: the signs of zeros and the signs and payloads of NaNs too."""
    return bits(a) == bits(b)


def value(e):
    """The number an Expression literal or constant node prints (repr round-trips,
    except that every NaN prints as nan)."""
    m = re.fullmatch(r"Expression\((.*)\)", repr(e))
    return float(m.group(1))


def exact(e):
    """The double an Expression literal holds, to the bit: the value of the
    constant output it makes."""
    return kiv.equation(lambda: e)([])


def folded(build):
    """The constant node build() folds to, to the bit (const() names the symbol k)."""
    return kiv.equation(build)([0.0])


def in_arena(fn):
    """Runs fn while a fresh arena is current and returns what fn returned."""
    box = []

    def model():
        box.append(fn())
        return 0.0

    kiv.equation(model)
    return box[0]


def const(v):
    """A constant node of the current arena: k * 0 is the constant 0, so the
    select resolves to its if-false operand, the constant v (even a NaN)."""
    return kiv.select(kiv.var("k") * 0, 1.0, v)


def apply(op, *args):
    if op == "lt":
        return args[0] < args[1]
    if op == "le":
        return args[0] <= args[1]
    return getattr(kiv, op)(*args)


# ---- the double meaning of the operations ------------------------------------

SEMANTICS = [
    ("max", (P, N), P), ("max", (N, P), P), ("max", (N, N), N), ("max", (P, P), P),
    ("max", (1.0, NAN), NAN), ("max", (NAN, 1.0), NAN), ("max", (-INF, 3.0), 3.0),
    ("max", (2.0, 2.0), 2.0),
    ("min", (P, N), N), ("min", (N, P), N), ("min", (P, P), P), ("min", (N, N), N),
    ("min", (NAN, 1.0), NAN), ("min", (1.0, NAN), NAN), ("min", (INF, -3.0), -3.0),
    ("sign", (N,), P), ("sign", (P,), P), ("sign", (-3.0,), -1.0), ("sign", (NAN,), NAN),
    ("sign", (5e-324,), 1.0), ("sign", (-INF,), -1.0),
    ("lt", (NAN, 1.0), P), ("lt", (1.0, NAN), P), ("le", (NAN, NAN), P), ("le", (1.0, NAN), P),
    ("le", (2.0, 2.0), 1.0), ("lt", (2.0, 2.0), P), ("lt", (N, P), P), ("le", (N, P), 1.0),
    ("lt", (-INF, INF), 1.0),
    ("neg", (P,), N), ("neg", (N,), P), ("neg", (INF,), -INF), ("neg", (NAN,), -NAN),
    ("neg", (PAYLOAD_NAN,), -PAYLOAD_NAN), ("abs", (PAYLOAD_NAN,), -PAYLOAD_NAN),
    ("abs", (N,), P), ("abs", (-INF,), INF),
    ("sqrt", (N,), N), ("sqrt", (-1.0,), NAN), ("sqrt", (4.0,), 2.0),
    ("add", (N, N), N), ("add", (N, P), P), ("add", (INF, -INF), NAN),
    ("mul", (N, 5.0), N), ("mul", (0.0, INF), NAN),
    ("div", (1.0, N), -INF), ("div", (1.0, P), INF), ("div", (P, P), NAN), ("div", (N, 2.0), N),
    ("pow", (N, -1.0), -INF), ("pow", (P, -1.0), INF), ("pow", (NAN, 0.0), 1.0),
    ("pow", (1.0, NAN), 1.0), ("pow", (-8.0, 1 / 3), NAN), ("pow", (2.0, 10.0), 1024.0),
    ("atan2", (P, N), math.pi), ("atan2", (N, N), -math.pi), ("atan2", (1.0, 0.0), math.pi / 2),
    ("atan2", (N, 1.0), N),
    ("hypot", (3.0, 4.0), 5.0), ("hypot", (INF, NAN), INF), ("hypot", (NAN, -INF), INF),
    ("log", (P,), -INF), ("log", (-1.0,), NAN), ("exp", (-INF,), P), ("cbrt", (-8.0,), -2.0),
    ("atanh", (1.0,), INF), ("acosh", (0.5,), NAN), ("erf", (-INF,), -1.0), ("tanh", (N,), N),
    ("sin", (N,), N), ("asinh", (N,), N), ("log10", (0.01,), -2.0),
    ("select", (NAN, 2.0, 3.0), 2.0), ("select", (N, 2.0, 3.0), 3.0), ("select", (P, 2.0, 3.0), 3.0),
    ("select", (-INF, 2.0, 3.0), 2.0), ("select", (5e-324, 2.0, 3.0), 2.0),
    ("select", (1.0, N, P), N), ("select", (P, N, P), P),
]

# Functions that CPython's math module takes straight from the platform library.
for _name, _x in [("sin", 0.5), ("cos", 2.0), ("tan", 1.2), ("exp", 1.0), ("log", 2.0), ("asin", 0.3),
                  ("acos", -0.7), ("atan", 5.0), ("sinh", 1.5), ("cosh", -2.5), ("tanh", 0.25),
                  ("asinh", 3.0), ("acosh", 4.0), ("atanh", -0.5), ("erf", 0.75), ("cbrt", 10.0),
                  ("log10", 7.0)]:
    SEMANTICS.append((_name, (_x,), getattr(math, _name)(_x)))


def case_id(case):
    op, args, _ = case
    return f"{op}{args}"


@pytest.mark.parametrize("op, args, expected", SEMANTICS, ids=[case_id(c) for c in SEMANTICS])
def test_operation_meaning(op, args, expected):
    names = "abc"[:len(args)]
    # On literals: evaluated at once.
    literal = exact(apply(op, *[kiv.Expression(a) for a in args]))
    # On constant nodes: folded by the arena.
    at_once = folded(lambda: apply(op, *[const(a) for a in args]))
    # On symbols: interpreted, one point and eight lanes (9 points).
    eq = kiv.equation(lambda: apply(op, *[kiv.var(n) for n in names]))
    point = eq(dict(zip(names, args)))
    lanes = eq(np.repeat(np.array(args, dtype=float)[:, None], 9, axis=1))
    for got in (literal, at_once, point, *lanes):
        assert same(got, expected), (hex(bits(got)), hex(bits(expected)))


def test_every_operation_agrees_on_literals_folding_and_both_interpreter_paths():
    # NaNs of both signs and with a payload: an operation that computes a NaN
    # gives the standard one, whatever the operand order in the instruction.
    samples = [P, N, 1.0, -1.0, 0.5, -2.5, 3.0, 1e300, -1e-300, 5e-324, INF, -INF, NAN, -NAN, PAYLOAD_NAN,
               math.pi]
    unary = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
             "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
    binary = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min", "lt", "le"]
    pairs = [(a, b) for a in samples for b in samples]
    for op in unary + binary:
        args = [(a,) for a in samples] if op in unary else pairs
        names = "ab"[:len(args[0])]
        eq = kiv.equation(lambda: apply(op, *[kiv.var(n) for n in names]))
        batch = eq(np.array(args, dtype=float).T)
        at_once = folded(lambda: [apply(op, *[const(a) for a in xs]) for xs in args])
        for xs, got_batch, got_folded in zip(args, batch, at_once):
            literal = exact(apply(op, *[kiv.Expression(a) for a in xs]))
            point = eq(list(xs))
            assert same(point, got_batch), (op, xs)
            assert same(literal, point) and same(got_folded, point), (op, xs, literal, got_folded, point)


# ---- rewrite rules and folding -----------------------------------------------------

# (built from x and y, what it must be: a string is the exact repr, a callable
# builds the expected expression, so both must be the same node)
REWRITES = [
    ("x + 0", lambda x, y: x + 0, "Expression(x)"),
    ("0 + x", lambda x, y: 0 + x, "Expression(x)"),
    ("x + -0.0", lambda x, y: x + -0.0, "Expression(x)"),
    ("-0.0 + x", lambda x, y: -0.0 + x, "Expression(x)"),
    ("x * 1", lambda x, y: x * 1, "Expression(x)"),
    ("1.0 * x", lambda x, y: 1.0 * x, "Expression(x)"),
    ("x / 1", lambda x, y: x / 1, "Expression(x)"),
    ("x ** 1", lambda x, y: x ** 1, "Expression(x)"),
    ("x * 0", lambda x, y: x * 0, "Expression(0)"),
    ("0 * x", lambda x, y: 0 * x, "Expression(0)"),
    ("x * -0.0 is +0", lambda x, y: x * -0.0, "Expression(0)"),
    ("0 / x", lambda x, y: 0 / x, "Expression(0)"),
    ("x / x", lambda x, y: x / x, "Expression(1)"),
    ("x ** 0", lambda x, y: x ** 0, "Expression(1)"),
    ("x ** -0.0", lambda x, y: x ** -0.0, "Expression(1)"),
    ("x ** 2", lambda x, y: x ** 2, lambda x, y: x * x),
    ("pow(x, 2.0)", lambda x, y: kiv.pow(x, 2.0), lambda x, y: x * x),
    ("-(-x)", lambda x, y: -(-x), "Expression(x)"),
    ("neg(neg(x))", lambda x, y: kiv.neg(kiv.neg(x)), "Expression(x)"),
    ("(x / y) * y", lambda x, y: (x / y) * y, "Expression(x)"),
    ("y * (x / y)", lambda x, y: y * (x / y), "Expression(x)"),
    ("x * 0 is scanned before (x / y) * y", lambda x, y: (x / 0) * 0, "Expression(0)"),
    ("0 - x", lambda x, y: 0 - x, lambda x, y: -x),
    ("add(y, x) is add(x, y)", lambda x, y: y + x, lambda x, y: x + y),
    ("mul(y, x) is mul(x, y)", lambda x, y: y * x, lambda x, y: x * y),
    ("hypot is commutative", lambda x, y: kiv.hypot(y, x), lambda x, y: kiv.hypot(x, y)),
    ("max is commutative", lambda x, y: kiv.max(y, x), lambda x, y: kiv.max(x, y)),
    ("min is commutative", lambda x, y: kiv.min(y, x), lambda x, y: kiv.min(x, y)),
    ("x > y is y < x", lambda x, y: x > y, lambda x, y: y < x),
    ("x >= y is y <= x", lambda x, y: x >= y, lambda x, y: y <= x),
    ("x == y", lambda x, y: x == y, lambda x, y: (x <= y) * (y <= x)),
    ("x != y", lambda x, y: x != y, lambda x, y: 1 - (x == y)),
    ("x - y", lambda x, y: x - y, lambda x, y: x + kiv.neg(y)),
    ("select(c, a, a)", lambda x, y: kiv.select(y, x, x), "Expression(x)"),
    ("select(1.0, a, b)", lambda x, y: kiv.select(1.0, x, y), "Expression(x)"),
    ("select(0.0, a, b)", lambda x, y: kiv.select(0.0, x, y), "Expression(y)"),
    ("select(-0.0, a, b)", lambda x, y: kiv.select(-0.0, x, y), "Expression(y)"),
    ("select(nan, a, b)", lambda x, y: kiv.select(NAN, x, y), "Expression(x)"),
]


@pytest.mark.parametrize("build, expected", [r[1:] for r in REWRITES], ids=[r[0] for r in REWRITES])
def test_rewrite(build, expected):
    def run():
        x, y = kiv.var("x"), kiv.var("y")
        got = build(x, y)
        want = expected if isinstance(expected, str) else repr(expected(x, y))
        return repr(got), want

    got, want = in_arena(run)
    assert got == want


# (built from x and y, the label of the new node: no rule applies)
NOT_REWRITTEN = [
    ("(y / x) * y", lambda x, y: (y / x) * y, "*"),
    ("x - x", lambda x, y: x - x, "+"),
    ("x / 0", lambda x, y: x / 0, "/"),
    ("x ** 3", lambda x, y: x ** 3, "pow"),
    ("x * 2", lambda x, y: x * 2, "*"),
    ("x ** 0.5", lambda x, y: x ** 0.5, "pow"),
    ("1 / x", lambda x, y: 1 / x, "/"),
    ("-x", lambda x, y: -x, "-"),
    ("x + x", lambda x, y: x + x, "+"),
]


@pytest.mark.parametrize("build, label", [r[1:] for r in NOT_REWRITTEN], ids=[r[0] for r in NOT_REWRITTEN])
def test_no_rule_applies(build, label):
    got = in_arena(lambda: repr(build(kiv.var("x"), kiv.var("y"))))
    assert re.fullmatch(rf"Expression\({re.escape(label)} #\d+\)", got), got


@pytest.mark.parametrize("build", [
    lambda x, y: x / y,
    lambda x, y: x ** y,
    lambda x, y: kiv.atan2(x, y),
    lambda x, y: x < y,
    lambda x, y: x <= y,
], ids=["div", "pow", "atan2", "lt", "le"])
def test_ordered_operations_keep_their_operands(build):
    a, b = in_arena(lambda: (repr(build(kiv.var("x"), kiv.var("y"))), repr(build(kiv.var("y"), kiv.var("x")))))
    assert a != b


@pytest.mark.parametrize("build, expected", [
    (lambda: const(2.0) + const(3.0), "Expression(5)"),
    (lambda: const(2.0) < const(3.0), "Expression(1)"),
    (lambda: const(3.0) <= const(2.0), "Expression(0)"),
    (lambda: kiv.sqrt(const(16.0)), "Expression(4)"),
    # Folding comes before the rules: 0 * inf is not "0 * x -> 0" ...
    (lambda: const(0.0) * const(INF), "Expression(nan)"),
    # ... and z / z is not "x / x -> 1" when z is the constant 0.
    (lambda: (lambda z: z / z)(const(0.0)), "Expression(nan)"),
    (lambda: const(0.0) / const(0.0), "Expression(nan)"),
    (lambda: const(1.0) / const(-0.0), "Expression(-inf)"),
    (lambda: kiv.select(const(1.0), const(-0.0), const(0.0)), "Expression(-0)"),
], ids=["add", "lt", "le", "sqrt", "0*inf", "z/z", "0/0", "1/-0", "select-zeros"])
def test_folding(build, expected):
    assert in_arena(lambda: repr(build())) == expected


def test_node_indices_show_what_was_appended():
    def run():
        x = kiv.var("x")                      # 0
        two = const(2.0)                      # k 1, constant 0 at 2, 2 at 3, 1 at 4
        three = const(3.0)                    # 3 at 5
        assert repr(two + three) == "Expression(5)"  # only the folded 5, at 6
        assert repr(kiv.sin(x)) == "Expression(sin #7)"
        assert repr(x ** 2) == "Expression(* #8)"

    in_arena(run)


# (what is built from x (node 0) and y (node 1), then handles that find the
# nodes it appended, and their printed forms: the indices show the order)
WRITTEN_ORDER = [
    # neg(x) 2, constant 2.5 at 3, add 4
    ("2.5 - x", lambda x, y: [2.5 - x, -x], ["+ #4", "- #2"]),
    # the literal is negated first: constant -2.5 at 2, add 3
    ("x - 2.5", lambda x, y: [x - 2.5], ["+ #3"]),
    # le(x, y) 2, le(y, x) 3, mul 4
    ("x == y", lambda x, y: [x == y, x <= y, y <= x], ["* #4", "<= #2", "<= #3"]),
    # then neg 5, constant 1 at 6, add 7
    ("x != y", lambda x, y: [x != y, x <= y, y <= x, -(x == y)], ["+ #7", "<= #2", "<= #3", "- #5"]),
    ("x > y", lambda x, y: [x > y, y < x], ["< #2", "< #2"]),
]


@pytest.mark.parametrize("build, printed", [w[1:] for w in WRITTEN_ORDER], ids=[w[0] for w in WRITTEN_ORDER])
def test_operands_are_built_in_written_order(build, printed):
    got = in_arena(lambda: [repr(e) for e in build(kiv.var("x"), kiv.var("y"))])
    assert got == [f"Expression({p})" for p in printed]


def test_select_with_a_literal_condition_adds_the_constant():
    def run():
        a, b = kiv.var("a"), kiv.var("b")     # 0, 1
        assert repr(kiv.select(1.0, a, b)) == "Expression(a)"   # constant 1 at 2
        return repr(kiv.neg(a))

    assert in_arena(run) == "Expression(- #3)"


def test_subtraction_is_not_simplified_but_evaluates_to_zero():
    eq = kiv.equation(lambda: kiv.var("x") - kiv.var("x"))
    assert eq({"x": 3.5}) == 0.0
    assert math.isnan(eq({"x": INF}))


# ---- symbols ---------------------------------------------------------------------

@pytest.mark.parametrize("named, ordered", [
    (["y", "x"], ["x", "y"]),
    (["a", "B"], ["B", "a"]),
    (["x1", "x"], ["x", "x1"]),
    (["z", "é", "Z", ""], ["", "Z", "z", "é"]),
    (["b", "a", "b", "a"], ["a", "b"]),
], ids=["y-x", "B<a", "x<x1", "bytes", "repeats"])
def test_symbols_in_byte_order(named, ordered):
    eq = kiv.equation(lambda: [kiv.var(n) for n in named])
    assert eq.symbols == ordered and eq.arity == len(ordered)


def test_slots_are_renumbered_as_names_arrive():
    rng = np.random.default_rng(7)
    names = [f"s{i:02d}" for i in range(24)]
    order = list(rng.permutation(names))

    def model():
        # weights are powers of two, so the sum is exact and names a permutation
        return sum(kiv.var(n) * 2.0 ** names.index(n) for n in order)

    eq = kiv.equation(model)
    assert eq.symbols == names
    point = np.zeros(len(names))
    for k in range(len(names)):
        point[:] = 0.0
        point[k] = 1.0
        assert eq(point) == 2.0 ** k
        assert eq(dict(zip(names, point))) == 2.0 ** k


def test_first_named_var_is_renumbered():
    eq = kiv.equation(lambda: kiv.var("y") - 2 * kiv.var("x"))
    assert eq.symbols == ["x", "y"]
    assert eq([1.0, 10.0]) == 8.0


def test_same_name_same_node_and_bytes_names():
    def run():
        a, b, c = kiv.var("x"), kiv.var("x"), kiv.var(b"x")
        first = repr(kiv.sin(a))
        return first, repr(kiv.sin(b)), repr(kiv.sin(c)), repr(kiv.cos(a))

    s1, s2, s3, c = in_arena(run)
    # Hash-consing finds the first sin node; the next new node comes right after it.
    assert s1 == s2 == s3 == "Expression(sin #1)" and c == "Expression(cos #2)"
    assert kiv.equation(lambda: [kiv.var("x"), kiv.var(b"x"), kiv.var(bytearray(b"x"))]).symbols == ["x"]


def test_var_refuses_non_text():
    with pytest.raises(TypeError):
        in_arena(lambda: kiv.var(1))


def test_var_outside_a_model_has_no_arena():
    kiv.equation(lambda: kiv.var("x") * kiv.var("x"))
    with pytest.raises(kiv.Error) as info:
        kiv.var("x")
    assert info.value.code is kiv.errc.no_arena


# ---- operators ---------------------------------------------------------------------

OPERATORS = [
    ("a + b", lambda a, b: a + b), ("a - b", lambda a, b: a - b), ("a * b", lambda a, b: a * b),
    ("a / b", lambda a, b: a / b), ("a ** b", lambda a, b: a ** b),
    ("a < b", lambda a, b: a < b), ("a <= b", lambda a, b: a <= b), ("a > b", lambda a, b: a > b),
    ("a >= b", lambda a, b: a >= b), ("a == b", lambda a, b: a == b), ("a != b", lambda a, b: a != b),
    ("-a", lambda a, b: -a), ("abs(a)", lambda a, b: abs(a)),
    ("2 + a", lambda a, b: 2 + a), ("2 - a", lambda a, b: 2 - a), ("2 * a", lambda a, b: 2 * a),
    ("2 / a", lambda a, b: 2 / a), ("2 ** a", lambda a, b: 2 ** a), ("2 < a", lambda a, b: 2 < a),
    ("2 <= a", lambda a, b: 2 <= a), ("2 > a", lambda a, b: 2 > a), ("2 >= a", lambda a, b: 2 >= a),
    ("2 == a", lambda a, b: 2 == a), ("2 != a", lambda a, b: 2 != a),
    ("a - 2.5", lambda a, b: a - 2.5), ("a ** 0.5", lambda a, b: a ** 0.5),
]
POINTS = [(3.0, -1.5), (2.0, 2.0), (0.25, 7.0), (NAN, 1.0), (2.0, NAN)]


@pytest.mark.parametrize("build", [o[1] for o in OPERATORS], ids=[o[0] for o in OPERATORS])
def test_operator_matches_python_arithmetic(build):
    eq = kiv.equation(lambda: build(kiv.var("a"), kiv.var("b")))
    for a, b in POINTS:
        want = float(build(a, b))
        assert same(eq({"a": a, "b": b}), want), (a, b)
        # The same operator on literals agrees.
        assert same(exact(build(kiv.Expression(a), kiv.Expression(b))), want), (a, b)


def test_comparisons_with_nan():
    assert value(kiv.Expression(1.0) == kiv.Expression(1.0)) == 1.0
    assert value(kiv.Expression(NAN) != kiv.Expression(NAN)) == 1.0
    assert value(kiv.Expression(NAN) == kiv.Expression(NAN)) == 0.0


def test_literal_arithmetic_needs_no_arena():
    assert repr(kiv.Expression(2.0) + 3) == "Expression(5)"
    assert repr(kiv.sqrt(kiv.Expression(2.0)) ** 2) == repr(kiv.Expression(math.sqrt(2.0) ** 2))
    assert repr(kiv.Expression(1.0) / 0.0) == "Expression(inf)"


def test_augmented_assignment_rebinds():
    def run():
        x = x0 = kiv.var("x")
        x += kiv.var("y")
        x *= 2
        return repr(x0), x is x0, repr(x)

    r0, identical, r = in_arena(run)
    assert r0 == "Expression(x)" and not identical and r.startswith("Expression(* #")


class Other:
    """An operand the Expression operators do not know."""

    def __radd__(self, o): return "radd"
    def __rsub__(self, o): return "rsub"
    def __rmul__(self, o): return "rmul"
    def __rtruediv__(self, o): return "rtruediv"
    def __rpow__(self, o): return "rpow"
    def __gt__(self, o): return "gt"
    def __ge__(self, o): return "ge"
    def __lt__(self, o): return "lt"
    def __le__(self, o): return "le"


@pytest.mark.parametrize("build, expected", [
    (lambda x: x + Other(), "radd"), (lambda x: x - Other(), "rsub"), (lambda x: x * Other(), "rmul"),
    (lambda x: x / Other(), "rtruediv"), (lambda x: x ** Other(), "rpow"),
    (lambda x: x < Other(), "gt"), (lambda x: x <= Other(), "ge"),
    (lambda x: x > Other(), "lt"), (lambda x: x >= Other(), "le"),
    (lambda x: x == "s", False), (lambda x: x != None, True),  # noqa: E711
], ids=["add", "sub", "mul", "div", "pow", "lt", "le", "gt", "ge", "eq", "ne"])
def test_unknown_operand_gives_the_other_side_a_turn(build, expected):
    assert build(kiv.Expression(1.0)) == expected


def test_operator_methods_return_not_implemented():
    x = kiv.Expression(1.0)
    for name in ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
                 "__rtruediv__", "__pow__", "__rpow__", "__lt__", "__le__", "__gt__", "__ge__",
                 "__eq__", "__ne__"]:
        assert getattr(x, name)("s") is NotImplemented, name
        assert getattr(x, name)([1.0]) is NotImplemented, name


@pytest.mark.parametrize("build", [
    lambda x: +x, lambda x: x // 2, lambda x: 2 // x, lambda x: x % 2, lambda x: x & 1, lambda x: x | 1,
    lambda x: x ^ 1, lambda x: ~x, lambda x: x << 1, lambda x: x >> 1, lambda x: pow(x, 2, 3),
    lambda x: divmod(x, 2), lambda x: x @ x, lambda x: x + "2", lambda x: "2" + x,
    lambda x: x + None, lambda x: x * 2 ** 1100, lambda x: 2 ** 1100 - x, lambda x: x + 1j,
], ids=["pos", "floordiv", "rfloordiv", "mod", "and", "or", "xor", "invert", "lshift", "rshift",
        "pow3", "divmod", "matmul", "str", "rstr", "None", "hugeint", "rhugeint", "complex"])
def test_unsupported_operator(build):
    for x in (kiv.Expression(1.0), None):
        if x is None:
            with pytest.raises(TypeError):
                in_arena(lambda: build(kiv.var("x")))
        else:
            with pytest.raises(TypeError):
                build(x)


BOOL_MESSAGE = "the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)"


def _if(e):
    if e:
        return 1
    return 0


@pytest.mark.parametrize("use", [
    lambda x, y: bool(x < 1), lambda x, y: _if(x), lambda x, y: not x, lambda x, y: x and y,
    lambda x, y: x or y, lambda x, y: x < y < 3, lambda x, y: bool(kiv.Expression(1.0)),
    lambda x, y: [1, 2].index(x), lambda x, y: x in [y],
], ids=["bool", "if", "not", "and", "or", "chained", "literal", "index", "in"])
def test_truth_value_refused(use):
    with pytest.raises(TypeError, match=re.escape(BOOL_MESSAGE)):
        in_arena(lambda: use(kiv.var("x"), kiv.var("y")))


# ---- conversions ---------------------------------------------------------------------

class FloatSub(float):
    pass


class IntSub(int):
    pass


ACCEPTED = [(2, 2.0), (2.0, 2.0), (True, 1.0), (np.float64(2.0), 2.0), (IntSub(2), 2.0),
            (FloatSub(2.5), 2.5)]
REFUSED = ["2", None, np.int64(2), np.float32(2.0), fractions.Fraction(1, 2), decimal.Decimal("2"),
           2 ** 1100, -(2 ** 1100), [2.0], 1j]


@pytest.mark.parametrize("v, as_float", ACCEPTED, ids=[type(a[0]).__name__ for a in ACCEPTED])
def test_numbers_convert_implicitly(v, as_float):
    def run():
        x = kiv.var("x")
        return repr(kiv.max(x, v)), repr(kiv.max(x, as_float)), repr(x + v), repr(x + as_float)

    a, b, c, d = in_arena(run)
    assert a == b and c == d
    assert value(kiv.sin(v)) == math.sin(as_float)
    assert repr(kiv.select(v, 1.0, 2.0)) == "Expression(1)"


@pytest.mark.parametrize("v", REFUSED, ids=[type(v).__name__ + str(i) for i, v in enumerate(REFUSED)])
def test_other_objects_do_not_convert_implicitly(v):
    with pytest.raises(TypeError):
        kiv.sin(v)
    with pytest.raises(TypeError):
        in_arena(lambda: kiv.max(kiv.var("x"), v))


@pytest.mark.parametrize("v, expected", [
    (2, 2.0), (True, 1.0), (fractions.Fraction(1, 2), 0.5), (decimal.Decimal("2.5"), 2.5),
    (np.int64(3), 3.0), (np.float32(0.5), 0.5), (FloatSub(1.5), 1.5),
])
def test_float_parameters_accept_what_float_conversion_accepts(v, expected):
    assert value(kiv.Expression(v)) == expected
    assert value(kiv.Expression(1.0) + v) == 1.0 + expected
    assert value(v + kiv.Expression(1.0)) == expected + 1.0


@pytest.mark.parametrize("v", ["2", None, 2 ** 1100, [1.0], 1j])
def test_expression_constructor_refuses(v):
    with pytest.raises(TypeError):
        kiv.Expression(v)


# ---- printed form ----------------------------------------------------------------------

@pytest.mark.parametrize("v, text", [
    (2.5, "2.5"), (3.0, "3"), (1e100, "1e+100"), (-0.0, "-0"), (0.0, "0"), (INF, "inf"),
    (-INF, "-inf"), (NAN, "nan"), (-NAN, "nan"), (PAYLOAD_NAN, "nan"), (0.1, "0.1"), (1 / 3, "0.3333333333333333"), (5e-324, "5e-324"),
    (1.7976931348623157e308, "1.7976931348623157e+308"), (1e21, "1e+21"), (1e16, "1e+16"),
    # plain unless the exponent form is shorter; a tie keeps the plain form
    (100000.0, "1e+05"), (-100000.0, "-1e+05"), (1e15, "1e+15"), (10000.0, "10000"),
    (150000.0, "150000"), (123456.0, "123456"), (12345678.0, "12345678"), (100.0, "100"),
    (0.0001, "1e-04"), (0.001, "0.001"), (0.00015, "0.00015"), (1e-05, "1e-05"),
    (1.5e-07, "1.5e-07"),
])
def test_repr_of_numbers(v, text):
    assert repr(kiv.Expression(v)) == f"Expression({text})"
    # A constant node prints the same way.
    assert in_arena(lambda: repr(const(v))) == f"Expression({text})"
    # And reads back to the same number (any NaN to a NaN: the text has no sign or payload).
    assert math.isnan(v) if text == "nan" else same(float(text), v)


LABELS = [("neg", "-"), ("abs", "abs"), ("sign", "sign"), ("sin", "sin"), ("cos", "cos"), ("exp", "exp"),
          ("tan", "tan"), ("log", "log"), ("log10", "log10"), ("sqrt", "sqrt"), ("cbrt", "cbrt"),
          ("asin", "asin"), ("acos", "acos"), ("atan", "atan"), ("sinh", "sinh"), ("cosh", "cosh"),
          ("tanh", "tanh"), ("asinh", "asinh"), ("acosh", "acosh"), ("atanh", "atanh"), ("erf", "erf"),
          ("add", "+"), ("mul", "*"), ("div", "/"), ("pow", "pow"), ("atan2", "atan2"),
          ("hypot", "hypot"), ("max", "max"), ("min", "min"), ("lt", "<"), ("le", "<="),
          ("select", "select")]


@pytest.mark.parametrize("op, label", LABELS)
def test_repr_of_operation_nodes(op, label):
    def run():
        args = [kiv.var(n) for n in "abc"]          # nodes 0, 1, 2
        arity = 1 if op in dict(LABELS[:21]) else (3 if op == "select" else 2)
        return repr(apply(op, *args[:arity]))

    assert in_arena(run) == f"Expression({label} #3)"


def test_repr_of_symbols():
    assert in_arena(lambda: repr(kiv.var("x"))) == "Expression(x)"
    assert in_arena(lambda: repr(kiv.var(""))) == "Expression()"
    assert in_arena(lambda: repr(kiv.var("größe"))) == "Expression(größe)"
    # Names are bytes; those that are not UTF-8 print as the symbols list shows them.
    assert in_arena(lambda: repr(kiv.var(b"a\xffb"))) == "Expression(a\udcffb)"
    assert kiv.equation(lambda: kiv.var(b"a\xffb")).symbols == ["a\udcffb"]


# ---- arenas ------------------------------------------------------------------------------

def escaped(name):
    box = []
    kiv.equation(lambda: box.append(kiv.var(name)) or box[0])
    return box[0]


@pytest.mark.parametrize("combine", [
    lambda a, b: a + b, lambda a, b: b * a, lambda a, b: a < b, lambda a, b: a == b,
    lambda a, b: kiv.max(a, b), lambda a, b: kiv.atan2(b, a), lambda a, b: kiv.select(a, b, 1.0),
    lambda a, b: kiv.select(1.0, a, b), lambda a, b: kiv.select(a, 2.0, b), lambda a, b: a - kiv.sin(b),
], ids=["add", "mul", "lt", "eq", "max", "atan2", "select-cond", "select-branches", "select-cf", "sub"])
def test_two_arenas_are_never_combined(combine):
    a, b = escaped("x"), escaped("x")
    with pytest.raises(kiv.Error) as info:
        combine(a, b)
    assert info.value.code is kiv.errc.no_graph
    # Also inside a model whose own arena is a third one.
    with pytest.raises(kiv.Error) as info:
        kiv.equation(lambda: combine(a, kiv.var("x")))
    assert info.value.code is kiv.errc.no_graph


def test_expression_keeps_its_arena_alive():
    import gc
    x = escaped("x")
    gc.collect()
    e = (x + 1.0) * x
    assert repr(e).startswith("Expression(* #") and repr(x + 0) == "Expression(x)"


def test_a_literal_meets_any_arena():
    x = escaped("x")
    assert repr(kiv.Expression(0.0) + x) == "Expression(x)"
    assert repr(kiv.select(kiv.Expression(5.0), x, 2.0)) == "Expression(x)"
