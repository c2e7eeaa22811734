"""Equations: the three entry points, how outputs are collected, the
properties, the text grammar end to end, every point form of evaluate with its
result shape, contraction, and the eight-lane path against the one-point path."""
import collections
import math
import re
import struct

import numpy as np
import pytest

import _kiv as kiv

NAN, INF = math.nan, math.inf


def code_of(fn, *args):
    with pytest.raises(kiv.Error) as info:
        fn(*args)
    return info.value.code


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def escaped(name="x"):
    """A handle of a model's arena that outlives the model call."""
    box = []
    kiv.equation(lambda: box.append(kiv.var(name)) or box[0])
    return box[0]


# ---- the model entry point -------------------------------------------------------

def test_model_outputs_in_order_with_duplicates():
    def model():
        x, y = kiv.var("x"), kiv.var("y")
        return (x + y, x * y, x + y, 2.0, kiv.Expression(-1.0), True)

    eq = kiv.equation(model)
    assert eq.outputs == 6 and eq.symbols == ["x", "y"] and eq.arity == 2
    assert eq({"x": 3.0, "y": 4.0}).tolist() == [7.0, 12.0, 7.0, 2.0, -1.0, 1.0]


@pytest.mark.parametrize("returned, value", [
    (lambda: 2.5, 2.5), (lambda: 7, 7.0), (lambda: kiv.Expression(-0.0), -0.0),
    (lambda: np.float64(1.5), 1.5), (lambda: [kiv.Expression(3.0)], 3.0),
    (lambda: collections.UserList([1.0]), None),
], ids=["float", "int", "literal", "float64", "list-of-literal", "not-a-list"])
def test_model_returning_a_number_makes_a_constant_output(returned, value):
    if value is None:
        # A UserList is neither a list nor a tuple: it is one object, not an Expression.
        with pytest.raises((TypeError, RuntimeError)) as info:
            kiv.equation(returned)
        assert not isinstance(info.value, kiv.Error)
        return
    eq = kiv.equation(returned)
    assert eq.outputs == 1 and eq.symbols == [] and eq.arity == 0
    got = eq([])
    assert type(got) is float and bits(got) == bits(value)


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("wrap", [list, tuple, ListSub, TupleSub])
def test_list_and_tuple_subclasses_are_output_lists(wrap):
    eq = kiv.equation(lambda: wrap([kiv.var("x"), kiv.var("x") * 2]))
    assert eq.outputs == 2 and eq([1.5]).tolist() == [1.5, 3.0]


@pytest.mark.parametrize("returned", [lambda: [], lambda: (), lambda: ListSub()], ids=["list", "tuple", "sub"])
def test_no_outputs_is_no_graph(returned):
    assert code_of(kiv.equation, returned) is kiv.errc.no_graph


def test_output_of_another_arena_is_no_graph():
    x = escaped()
    assert code_of(kiv.equation, lambda: x) is kiv.errc.no_graph
    assert code_of(kiv.equation, lambda: [kiv.var("x"), x]) is kiv.errc.no_graph


@pytest.mark.parametrize("returned, culprit", [
    (lambda: "x", "str"), (lambda: None, "NoneType"), (lambda: [kiv.var("x"), "y"], "str"),
    (lambda: [kiv.var("x"), None], "NoneType"), (lambda: 2 ** 1100, "int"), (lambda: object(), "object"),
], ids=["str", "None", "str-in-list", "None-in-list", "huge-int", "object"])
def test_output_that_is_no_expression(returned, culprit):
    # The binding layer's cast error, never one of ours, naming what did not
    # convert; and the model runs once (None once sent pybind11 on to a second
    # round of overloads, which called the model again).
    calls = []

    def model():
        calls.append(1)
        return returned()

    with pytest.raises(TypeError, match=f"'{culprit}'") as info:
        kiv.equation(model)
    assert not isinstance(info.value, kiv.Error)
    assert "incompatible function arguments" not in str(info.value)
    assert len(calls) == 1


def test_model_exception_propagates_and_arena_is_restored():
    class Boom(Exception):
        pass

    boom = Boom()

    def failing():
        kiv.var("inner")
        raise boom

    def outer():
        x = kiv.var("x")
        with pytest.raises(Boom) as info:
            kiv.equation(failing)
        assert info.value is boom
        # The outer arena is current again: its own symbols combine.
        inner_eq = kiv.equation(lambda: kiv.var("z"))
        assert inner_eq.symbols == ["z"]
        return x + kiv.var("y")

    eq = kiv.equation(outer)
    assert eq.symbols == ["x", "y"]
    assert code_of(kiv.var, "x") is kiv.errc.no_arena


def test_model_attributes_are_copied():
    def my_model():
        """Doc of the model."""
        return kiv.var("x")

    eq = kiv.equation(my_model)
    for attr in ("__name__", "__qualname__", "__doc__", "__module__"):
        assert getattr(eq, attr) is getattr(my_model, attr)
    assert kiv.equation(lambda: 1.0).__name__ == "<lambda>"


def test_missing_or_failing_model_attributes_are_skipped():
    class Model:
        """Callable object."""

        def __call__(self):
            return kiv.var("x")

    eq = kiv.equation(Model())
    assert eq.__doc__ == "Callable object." and eq.__module__ == __name__
    assert "__name__" not in vars(eq) and "__qualname__" not in vars(eq)

    class Grumpy(Model):
        @property
        def __name__(self):
            raise RuntimeError("no name today")

    eq = kiv.equation(Grumpy())
    assert eq.outputs == 1 and "__name__" not in vars(eq)


def test_var_after_the_model_returned_has_no_arena():
    eq = kiv.equation(lambda: kiv.var("x") * kiv.var("x"))
    assert eq([3.0]) == 9.0
    assert code_of(kiv.var, "x") is kiv.errc.no_arena


# ---- the text entry points and overload choice ---------------------------------------

def test_one_text():
    eq = kiv.equation("y * 2 + x")
    assert eq.symbols == ["x", "y"] and eq.outputs == 1 and eq.loaded is False
    assert eq({"x": 1.0, "y": 4.0}) == 9.0


def test_texts_share_one_arena():
    eq = kiv.equation(["x + y", "z", "3", "x * y"])
    assert eq.symbols == ["x", "y", "z"] and eq.outputs == 4
    assert eq([2.0, 3.0, 5.0]).tolist() == [5.0, 5.0, 3.0, 6.0]


def test_number_only_text():
    eq = kiv.equation("2 ** 3 ** 2")
    assert eq.symbols == [] and eq([]) == 512.0 and eq({}) == 512.0


@pytest.mark.parametrize("source", ["x + 1", b"x + 1", bytearray(b"x + 1"), ("x + 1",), ["x + 1"],
                                    [b"x + 1"], collections.UserList(["x + 1"])],
                         ids=["str", "bytes", "bytearray", "tuple", "list", "list-of-bytes", "UserList"])
def test_text_overloads(source):
    eq = kiv.equation(source)
    assert eq.symbols == ["x"] and eq([2.0]) in (3.0, np.array([3.0]))


@pytest.mark.parametrize("source", [
    (s for s in ["x"]), {"x"}, frozenset({"x"}), {"x": 1}.keys(), {1: "x"}.values(), map(str, "x"),
    ["x", 1], ("x", None), "\ud800",
], ids=["generator", "set", "frozenset", "keys", "values", "map", "list-with-int", "tuple-with-None",
        "surrogate"])
def test_other_objects_reach_the_model_overload(source):
    # ... which calls them; none of them is callable.
    with pytest.raises(TypeError, match="not callable"):
        kiv.equation(source)


def test_keyword_arguments():
    eq = kiv.equation(source="x", cache=None, remember=True)
    assert eq([1.0]) == 1.0
    eq = kiv.equation(model=lambda: kiv.var("x"), remember=False)
    assert eq([2.0]) == 2.0


@pytest.mark.parametrize("remember", [True, False, np.bool_(True), None, 5, 1.5j])
def test_remember_takes_bools(remember):
    assert kiv.equation("x + 1", remember=remember)([1.0]) == 2.0
    assert kiv.equation(lambda: kiv.var("x"), None, remember)([1.0]) == 1.0


@pytest.mark.parametrize("remember", ["yes", [1], b"", object()])
def test_remember_refuses_other_objects(remember):
    with pytest.raises(TypeError):
        kiv.equation("x + 1", remember=remember)


def test_symbol_names_that_are_not_utf8():
    eq = kiv.equation(lambda: kiv.var(b"\xff") * 2)
    assert eq.symbols == ["\udcff"]
    assert eq({"\udcff": 3.0}) == 6.0


def test_symbols_is_a_fresh_list():
    eq = kiv.equation("b + a")
    s = eq.symbols
    s.append("c")
    assert eq.symbols == ["a", "b"] and eq.symbols is not eq.symbols


# ---- the grammar, against models ----------------------------------------------------------

UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
         "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]

SAME = [
    ("x*y + z", lambda x, y, z: x * y + z),
    ("z - x*y", lambda x, y, z: z - x * y),
    ("-x**2", lambda x, y, z: -(x ** 2)),
    ("2**-x", lambda x, y, z: 2 ** -x),
    ("x ** y ** z", lambda x, y, z: x ** (y ** z)),
    ("x^2", lambda x, y, z: x * x),
    ("x - y - z", lambda x, y, z: (x - y) - z),
    ("x / y / z", lambda x, y, z: (x / y) / z),
    ("(x + y) * z", lambda x, y, z: (x + y) * z),
    ("x - -y", lambda x, y, z: x - (-y)),
    ("+x * +y", lambda x, y, z: x * y),
    ("x < y", lambda x, y, z: x < y), ("x <= y", lambda x, y, z: x <= y),
    ("x > y", lambda x, y, z: x > y), ("x >= y", lambda x, y, z: x >= y),
    ("x == y", lambda x, y, z: x == y), ("x != y", lambda x, y, z: x != y),
    ("x + y < z * 2", lambda x, y, z: (x + y) < (z * 2)),
    ("select(x < y, x, z)", lambda x, y, z: kiv.select(x < y, x, z)),
    ("max(x, 2) + min(y, -1.5)", lambda x, y, z: kiv.max(x, 2) + kiv.min(y, -1.5)),
    ("hypot(x, y) ** 2", lambda x, y, z: kiv.hypot(x, y) ** 2),
    ("atan2(y, x) + pow(z, 3) + div(x, y) + add(x, z) + mul(y, z)",
     lambda x, y, z: kiv.atan2(y, x) + kiv.pow(z, 3) + kiv.div(x, y) + kiv.add(x, z) + kiv.mul(y, z)),
    # Each call is made right before the sum that takes it, as the parser does:
    # the node order decides the operand order of the sums, and with it which
    # of two NaNs an add passes on.
    (" + ".join(f"{f}(x)" for f in UNARY), lambda x, y, z: running_sum(x, UNARY)),
    ("1.5e-3 * x + .5 + 1. + 1E+2 + 0.1 * y", lambda x, y, z: 1.5e-3 * x + .5 + 1. + 1E+2 + 0.1 * y),
    ("-2 * x + 3 - z", lambda x, y, z: -2 * x + 3 - z),
    ("1 - x", lambda x, y, z: 1 - x),
    ("-(-x) * 1 + 0", lambda x, y, z: x),
    ("x - x", lambda x, y, z: x - x),
    ("1e-999 * x + y", lambda x, y, z: 0.0 * x + y),
    ("sin(x,) + max(y, z,)", lambda x, y, z: kiv.sin(x) + kiv.max(y, z)),
    ("\tx *\n y\r", lambda x, y, z: x * y),
]


def running_sum(x, functions):
    total = getattr(kiv, functions[0])(x)
    for f in functions[1:]:
        total = total + getattr(kiv, f)(x)
    return total


POINTS = np.array([[0.5, 1.5, -2.0], [1 + 2 ** -30, 1 - 2 ** -30, -1.0], [-0.0, 0.0, 3.0],
                   [INF, -1.0, NAN], [2.0, 2.0, 0.25], [-3.5, 1e300, 1e-300], [0.9, -0.9, 4.0],
                   [7.0, 0.0, -0.0]]).T


@pytest.mark.parametrize("text, build", SAME, ids=[s[0] for s in SAME])
def test_text_and_model_agree(text, build):
    from_text = kiv.equation(text)
    from_model = kiv.equation(lambda: build(kiv.var("x"), kiv.var("y"), kiv.var("z")))
    # The model names x, y and z; the text only the symbols it uses.
    assert from_model.symbols == ["x", "y", "z"] and set(from_text.symbols) <= {"x", "y", "z"}
    rows = ["xyz".index(n) for n in from_text.symbols]
    # Same nodes, so the same program, so the same bits.
    assert from_text.nodes(kiv.Want.VALUE) == from_model.nodes(kiv.Want.VALUE)
    np.testing.assert_array_equal(bits(from_text(POINTS[rows])), bits(from_model(POINTS)))


GRAMMAR_REFUSALS = [
    ("", "bad_syntax"), ("   ", "bad_syntax"), ("x +", "bad_syntax"), ("+", "bad_syntax"),
    ("(x", "bad_syntax"), ("x)", "bad_syntax"), ("()", "bad_syntax"), ("x y", "bad_syntax"),
    ("2 3", "bad_syntax"), ("1e999", "bad_syntax"), ("-1e999 * x", "bad_syntax"),
    ("1" * 400, "bad_syntax"), ("x\0y", "bad_syntax"), ("x\0", "bad_syntax"), ("x = 1", "bad_syntax"),
    ("x ! y", "bad_syntax"), ("a < b < c", "bad_syntax"), ("x,", "bad_syntax"), ("sin x", "bad_syntax"),
    ("é", "bad_syntax"), ("x é", "bad_syntax"), ("1e", "bad_syntax"), ("1.2.3", "bad_syntax"),
    ("x ** ", "bad_syntax"), ("(,)", "bad_syntax"), ("x $ y", "bad_syntax"), ("[x]", "bad_syntax"),
    (b"\xff", "bad_syntax"), (b"x\xffy", "bad_syntax"), (b"\xc3", "bad_syntax"),
    ("foo(x)", "unknown_function"), ("lt(x, y)", "unknown_function"), ("le(x, y)", "unknown_function"),
    ("var(x)", "unknown_function"), ("constant(1)", "unknown_function"), ("seed(1)", "unknown_function"),
    ("Sin(x)", "unknown_function"),
    ("sin()", "wrong_argument_count"), ("sin(x, y)", "wrong_argument_count"), ("max(x)", "wrong_argument_count"),
    ("select(x, y)", "wrong_argument_count"), ("select(1, 2, 3, 4)", "wrong_argument_count"),
    ("atan2(x, y, z)", "wrong_argument_count"),
]


@pytest.mark.parametrize("text, code", GRAMMAR_REFUSALS, ids=[repr(t)[:24] for t, _ in GRAMMAR_REFUSALS])
def test_grammar_refusals(text, code):
    assert code_of(kiv.equation, text) is getattr(kiv.errc, code)
    # The same inside a list of texts, even after a good one.
    assert code_of(kiv.equation, ["x", text]) is getattr(kiv.errc, code)


@pytest.mark.parametrize("text, code", [
    ("(" * 10 ** 6, "bad_syntax"),
    (")" * 10 ** 6, "bad_syntax"),
    ("(" * 10 ** 6 + "x", "bad_syntax"),
    ("sin(" * 10 ** 5, "bad_syntax"),
    ("-" * 10 ** 6, "bad_syntax"),
    ("x+" * 10 ** 5, "bad_syntax"),
    ("9" * 10 ** 6, "bad_syntax"),
    ("1e" + "9" * 10 ** 5, "bad_syntax"),
], ids=["open", "close", "open-x", "calls", "minus", "trailing-plus", "digits", "exponent"])
def test_hostile_texts_refused(text, code):
    assert code_of(kiv.equation, text) is getattr(kiv.errc, code)


@pytest.mark.parametrize("text, point, expected", [
    ("(" * 10 ** 5 + "x" + ")" * 10 ** 5, [2.0], 2.0),
    ("-" * 10 ** 6 + "x", [2.0], 2.0),
    ("-" * (10 ** 6 + 1) + "x", [2.0], -2.0),
    ("sin(" * 2000 + "x" + ")" * 2000, [0.0], 0.0),
    ("0." + "0" * 10 ** 5 + "1 + x", [2.0], 2.0),
    ("1e-999", [], 0.0),
    ("+".join(["x"] * 10 ** 4), [1.0], 10000.0),
], ids=["parens", "even-minus", "odd-minus", "deep-calls", "tiny", "underflow", "long-sum"])
def test_hostile_but_valid_texts(text, point, expected):
    assert kiv.equation(text)(point) == expected


# ---- evaluate: point forms and result shapes --------------------------------------------

class FloatSub(float):
    pass


class DictSub(dict):
    pass


ONE = "x * y + 1"          # symbols x, y; one output
THREE = ["x + y", "x * y", "2"]

FORMS = [
    # (equation, point, expected type or shape, values)
    (ONE, {"x": 2.0, "y": 3.0}, float, 7.0),
    (ONE, {"y": 3.0, "x": 2.0}, float, 7.0),
    (ONE, {"x": 2, "y": True}, float, 3.0),
    (ONE, {"x": FloatSub(2.0), "y": np.float64(3.0)}, float, 7.0),
    (ONE, DictSub(x=2.0, y=3.0), float, 7.0),
    (ONE, collections.OrderedDict(x=2.0, y=3.0), float, 7.0),
    (ONE, {"x": np.float32(2.0), "y": 3.0}, float, 7.0),
    (ONE, {"x": np.array(2.0), "y": "3.0"}, float, 7.0),
    (ONE, {"x": 10 ** 20, "y": 0}, float, 1.0),
    (ONE, {"x": [2.0], "y": [3.0]}, (1,), [7.0]),
    (ONE, {"x": [2.0], "y": 3.0}, (1,), [7.0]),
    (ONE, {"x": [1, 2, 3], "y": 2.0}, (3,), [3.0, 5.0, 7.0]),
    (ONE, {"x": 2.0, "y": (1.0, 2.0, 3.0)}, (3,), [3.0, 5.0, 7.0]),
    (ONE, {"x": np.arange(9.0), "y": np.ones(9)}, (9,), np.arange(9.0) + 1),
    (ONE, {"x": [], "y": []}, (0,), []),
    (ONE, {"x": [], "y": 1.0}, (0,), []),
    (ONE, [2.0, 3.0], float, 7.0),
    (ONE, (2, 3), float, 7.0),
    (ONE, np.array([2.0, 3.0]), float, 7.0),
    (ONE, [[2.0], [3.0]], (1,), [7.0]),
    (ONE, np.array([[1, 2, 3], [4, 5, 6]]), (3,), [5.0, 11.0, 19.0]),
    (ONE, np.zeros((2, 0)), (0,), []),
    (ONE, np.asfortranarray([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), (3,), [5.0, 11.0, 19.0]),
    (ONE, np.arange(12.0).reshape(2, 6)[:, ::2], (3,), [1.0, 17.0, 41.0]),
    (THREE, {"x": 2.0, "y": 3.0}, (3,), [5.0, 6.0, 2.0]),
    (THREE, [2.0, 3.0], (3,), [5.0, 6.0, 2.0]),
    (THREE, {"x": [2.0], "y": [3.0]}, (3, 1), [[5.0], [6.0], [2.0]]),
    (THREE, {"x": [1.0, 2.0], "y": 1.0}, (3, 2), [[2.0, 3.0], [1.0, 2.0], [2.0, 2.0]]),
    (THREE, np.array([[1.0, 2.0], [3.0, 4.0]]), (3, 2), [[4.0, 6.0], [3.0, 8.0], [2.0, 2.0]]),
    (THREE, np.zeros((2, 0)), (3, 0), np.zeros((3, 0))),
    ("2 + 3", [], float, 5.0),
    ("2 + 3", {}, float, 5.0),
    ("2 + 3", np.zeros(0), float, 5.0),
    ("2 + 3", np.zeros((0, 4)), (4,), [5.0] * 4),
    (["1", "2"], [], (2,), [1.0, 2.0]),
    (["1", "2"], np.zeros((0, 3)), (2, 3), [[1.0] * 3, [2.0] * 3]),
]


@pytest.mark.parametrize("source, point, shape, expected", FORMS, ids=[str(i) for i in range(len(FORMS))])
def test_point_forms(source, point, shape, expected):
    eq = kiv.equation(source)
    for got in (eq(point), eq(x=point), eq.evaluate(point), eq.evaluate(x=point), kiv.Equation.evaluate(eq, point)):
        if shape is float:
            assert type(got) is float and got == expected
        else:
            assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == shape
            assert got.flags.c_contiguous and got.flags.writeable
            np.testing.assert_array_equal(got, expected)


CALL_FORMS = [
    ("no point", lambda eq: eq.evaluate(), "evaluate"),
    ("two points", lambda eq: eq.evaluate([1.0, 2.0], [3.0, 4.0]), "evaluate"),
    ("unknown keyword", lambda eq: eq.evaluate(y=[1.0, 2.0]), "evaluate"),
    ("not an equation", lambda eq: kiv.Equation.evaluate(3, [1.0, 2.0]), "evaluate"),
    ("call without a point", lambda eq: eq(), "__call__"),
    ("call with two points", lambda eq: eq([1.0, 2.0], [3.0, 4.0]), "__call__"),
]


@pytest.mark.parametrize("form, ask, name", CALL_FORMS, ids=[c[0] for c in CALL_FORMS])
def test_other_call_forms_are_refused_by_the_signature(form, ask, name):
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        ask(kiv.equation(ONE))


def test_read_only_input_is_enough():
    eq = kiv.equation(ONE)
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    a.setflags(write=False)
    np.testing.assert_array_equal(eq(a), [4.0, 9.0])
    assert eq({"x": a[0], "y": a[1]}).tolist() == [4.0, 9.0]


def test_scalar_broadcast_does_not_touch_the_caller():
    eq = kiv.equation(["x", "y"])
    y = np.array(5.0)
    got = eq({"x": np.arange(20.0), "y": y})
    np.testing.assert_array_equal(got, [np.arange(20.0), np.full(20, 5.0)])
    assert y.shape == () and y == 5.0


REFUSED_POINTS = [
    ({"x": 1.0}, "wrong_arity"),
    ({"x": 1.0, "z": 2.0}, "unknown_symbol"),           # an extra key beats a missing symbol
    ({"x": 1.0, "y": 2.0, "z": 3.0}, "unknown_symbol"),
    ({b"x": 1.0, "y": 2.0}, "unknown_symbol"),
    ({"x": [1.0], "z": [2.0]}, "unknown_symbol"),
    ({}, "wrong_arity"),
    ({"x": [1.0, 2.0], "y": [1.0, 2.0, 3.0]}, "wrong_arity"),
    ({"x": [[1.0]], "y": 1.0}, "wrong_arity"),
    ({"x": [[1.0, 2.0]], "q": 1.0}, "wrong_arity"),     # values are read before keys are counted
    ([1.0], "wrong_arity"),
    ([1.0, 2.0, 3.0], "wrong_arity"),
    ([], "wrong_arity"),
    (5.0, "wrong_arity"),
    (np.zeros((2, 2, 2)), "wrong_arity"),
    (np.zeros((3, 4)), "wrong_arity"),
    (np.zeros((1, 2)), "wrong_arity"),
]


@pytest.mark.parametrize("point, code", REFUSED_POINTS, ids=[str(i) for i in range(len(REFUSED_POINTS))])
def test_point_refusals(point, code):
    eq = kiv.equation(ONE)
    assert code_of(eq, point) is getattr(kiv.errc, code)
    assert code_of(kiv.equation(THREE).evaluate, point) is getattr(kiv.errc, code)


@pytest.mark.parametrize("point, code", [([1.0], "wrong_arity"), ({"x": 1.0}, "unknown_symbol"),
                                         (np.zeros((1, 3)), "wrong_arity")])
def test_point_refusals_without_symbols(point, code):
    assert code_of(kiv.equation("7"), point) is getattr(kiv.errc, code)


@pytest.mark.parametrize("point, raw", [
    (["a", "b"], ["a", "b"]),
    ({"x": "abc", "y": 1.0}, "abc"),
    ({"x": 10 ** 400, "y": 1.0}, 10 ** 400),
    (object(), object()),
    ([1.0, [2.0, 3.0]], [1.0, [2.0, 3.0]]),
    ({"x": 1.0, "y": {1: 2}}, {1: 2}),
], ids=["strings", "dict-string", "huge-int", "object", "ragged", "dict-dict"])
def test_numpy_conversion_errors_propagate(point, raw):
    try:
        np.asarray(raw, dtype=np.float64)
    except Exception as e:  # what NumPy itself raises for this value
        expected = e
    else:
        pytest.fail("NumPy converts this")
    with pytest.raises(type(expected)) as info:
        kiv.equation(ONE)(point)
    assert not isinstance(info.value, kiv.Error)
    assert str(info.value) == str(expected)


def test_dictionary_lookup_errors_propagate():
    class Nasty:
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            raise KeyError("lookup failed")

    with pytest.raises(KeyError, match="lookup failed"):
        kiv.equation(ONE)({Nasty(): 1.0, "y": 2.0})


# ---- contraction ------------------------------------------------------------------------

A, B = 1 + 2.0 ** -30, 1 - 2.0 ** -30   # A * B = 1 - 2**-60, which rounds to 1


def with_contract(source, contract):
    eq = kiv.equation(source)
    o = kiv._Options()
    o.contract = contract
    eq._options = o
    return eq


@pytest.mark.parametrize("source, point, fused, plain", [
    ("x*y + z", [A, B, -1.0], math.fma(A, B, -1.0), 0.0),
    ("z + x*y", [A, B, -1.0], math.fma(A, B, -1.0), 0.0),
    ("z - x*y", [A, B, 1.0], math.fma(-A, B, 1.0), 0.0),
    ("-(x*y) + z", [A, B, 1.0], math.fma(-A, B, 1.0), 0.0),
    ("x*y - z", [A, B, 1.0], math.fma(A, B, -1.0), 0.0),
], ids=["mul-add", "add-mul", "sub-mul", "neg-mul", "mul-sub"])
def test_contraction_rounds_once(source, point, fused, plain):
    assert fused != plain
    for contract, want in ((True, fused), (False, plain)):
        eq = with_contract(source, contract)
        assert eq(point) == want, contract
        # Eight lanes round the same way.
        batch = eq(np.repeat(np.array(point)[:, None], 9, axis=1))
        assert bits(batch).tolist() == [bits(want)] * 9
    assert kiv.equation(source)(point) == fused  # contraction is the default
    assert kiv._Options().contract is True


def test_contraction_skips_a_product_used_only_in_the_sum():
    assert with_contract("x*y + z", True).nodes(kiv.Want.VALUE) == 4       # x, y, z, fused
    assert with_contract("x*y + z", False).nodes(kiv.Want.VALUE) == 5      # and the product
    # A product that is also an output is computed for that use, and again inside the sum.
    eq = with_contract(["x*y + z", "x*y"], True)
    assert eq([A, B, -1.0]).tolist() == [math.fma(A, B, -1.0), 1.0]


def test_changing_contract_after_a_request_takes_effect():
    eq = kiv.equation("x*y + z")
    assert eq([A, B, -1.0]) == math.fma(A, B, -1.0)
    o = kiv._Options()
    o.contract = False
    eq._options = o
    assert eq([A, B, -1.0]) == 0.0


# ---- eight lanes against one point ---------------------------------------------------------

BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]
PAYLOAD_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0123))[0]
SPECIALS = [0.0, -0.0, INF, -INF, NAN, -NAN, PAYLOAD_NAN, 1e308, -5e-324, 1.0, -1.0, 0.5]


def random_program(rng):
    """Outputs over a, b, c that use every operation, sums of products included."""
    def model():
        pool = [kiv.var("a"), kiv.var("b"), kiv.var("c"), kiv.Expression(0.75)]

        def pick():
            # favour recent values so the graph gets deep
            return pool[max(0, len(pool) - 1 - int(rng.geometric(0.3)))] if rng.random() < 0.7 \
                else pool[int(rng.integers(len(pool)))]

        ops = UNARY + BINARY + ["lt", "le", "select", "fma", "fnma"]
        for _ in range(2):
            for op in rng.permutation(ops):
                if op in UNARY:
                    e = getattr(kiv, op)(pick())
                elif op in BINARY:
                    e = getattr(kiv, op)(pick(), pick())
                elif op == "lt":
                    e = pick() < pick()
                elif op == "le":
                    e = pick() <= pick()
                elif op == "select":
                    e = kiv.select(pick(), pick(), pick())
                elif op == "fma":
                    e = pick() * pick() + pick()
                else:
                    e = pick() - pick() * pick()
                pool.append(e)
        return [e for e in pool[4:]]

    return model


def random_points(rng, n):
    x = rng.normal(0.0, 2.0, size=(3, n))
    mask = rng.random((3, n)) < 0.3
    x[mask] = rng.choice(SPECIALS, size=mask.sum())
    return x


def lanes_against_points(seed, contract):
    rng = np.random.default_rng(seed)
    eq = kiv.equation(random_program(rng))
    o = kiv._Options()
    o.contract = contract
    eq._options = o
    # Around the blocks of eight and of 32 points, and wide blocks followed by a short tail.
    for n in (7, 8, 9, 17, 31, 32, 33, 75):
        x = random_points(rng, n)
        batch = eq(x)
        assert batch.shape == (eq.outputs, n)
        for j in range(n):
            point = eq(x[:, j])
            np.testing.assert_array_equal(bits(batch[:, j]), bits(point), err_msg=f"n={n} point {j}")
            if j % 5 == 0:
                np.testing.assert_array_equal(bits(eq(dict(zip("abc", x[:, j])))), bits(point))


# To the bit, NaNs included: with NaNs of both signs among the points, the NaN
# an operation passes on would depend on which operand the compiler put first.
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("contract", [True, False])
def test_lanes_match_one_point(seed, contract):
    lanes_against_points(seed, contract)


def test_padding_lanes_do_not_leak():
    # The ninth point runs alone in a block of eight: its padding repeats it.
    eq = kiv.equation(["1 / x", "sqrt(x) * y"])
    x = np.array([[1.0] * 8 + [4.0], [2.0] * 8 + [3.0]])
    np.testing.assert_array_equal(eq(x)[:, 8], eq(x[:, 8]))
    np.testing.assert_array_equal(eq(x)[:, :8], np.array([[1.0] * 8, [2.0] * 8]))
