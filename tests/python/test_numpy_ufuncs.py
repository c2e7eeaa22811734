"""NumPy's ufuncs on expressions: each ufunc that is a kiv operation gives that
operation's node, on an Expression and elementwise over object arrays; every
other ufunc of NumPy is refused with a note; sums, products and matrix
products of object arrays go through the operators; and a NumPy-style model
records the graph of the loop form."""
import functools
import math
import operator

import numpy as np
import pytest

import kiv


def in_model(body):
    """What body(x, y) returns, run inside a model over the symbols x and y."""
    out = []

    def model():
        x, y = kiv.var("x"), kiv.var("y")
        out.append(body(x, y))
        return x
    kiv.equation(model)
    return out[0]


def nodes(a):
    """The nodes of an Expression or of an array of them, as printed."""
    return [repr(e) for e in np.ravel(np.asarray(a, dtype=object))]


# (ufunc, the kiv expression it must build, whether NumPy's object loop works).
# The object loops of maximum, minimum, sign and the comparisons ask each
# element's truth value, which an Expression refuses.
WORKS = [
    (np.add, operator.add, True), (np.subtract, operator.sub, True), (np.multiply, operator.mul, True),
    (np.divide, operator.truediv, True), (np.true_divide, operator.truediv, True),
    (np.power, operator.pow, True), (np.pow, operator.pow, True),
    (np.negative, operator.neg, True), (np.absolute, abs, True), (np.abs, abs, True), (np.fabs, abs, True),
    (np.square, lambda a: a * a, True), (np.reciprocal, lambda a: 1 / a, True),
    (np.conjugate, lambda a: a, True), (np.conj, lambda a: a, True),
    (np.sin, kiv.sin, True), (np.cos, kiv.cos, True), (np.tan, kiv.tan, True), (np.exp, kiv.exp, True),
    (np.log, kiv.log, True), (np.log10, kiv.log10, True), (np.sqrt, kiv.sqrt, True), (np.cbrt, kiv.cbrt, True),
    (np.arcsin, kiv.asin, True), (np.asin, kiv.asin, True), (np.arccos, kiv.acos, True),
    (np.arctan, kiv.atan, True), (np.sinh, kiv.sinh, True), (np.cosh, kiv.cosh, True),
    (np.tanh, kiv.tanh, True), (np.arcsinh, kiv.asinh, True), (np.arccosh, kiv.acosh, True),
    (np.arctanh, kiv.atanh, True), (np.arctan2, kiv.atan2, True), (np.atan2, kiv.atan2, True),
    (np.hypot, kiv.hypot, True),
    (np.maximum, kiv.max, False), (np.minimum, kiv.min, False), (np.sign, kiv.sign, False),
    (np.less, operator.lt, False), (np.less_equal, operator.le, False), (np.greater, operator.gt, False),
    (np.greater_equal, operator.ge, False), (np.equal, operator.eq, False), (np.not_equal, operator.ne, False),
]

# Refused, with the note each raises (on an Expression, and over an object
# array where NumPy's object loop calls an element method).
NOTES = {
    "log1p": "write kiv.log(1 + x) (it loses the digits of x below about 1e-16)",
    "expm1": "write kiv.exp(x) - 1 (it loses the digits of small x)",
    "exp2": "write 2 ** x",
    "log2": "write kiv.log(x) / math.log(2)",
    "degrees": "write x * (180 / kiv.pi)",
    "radians": "write x * (kiv.pi / 180)",
    "isnan": "write x != x (1.0 where x is NaN)",
    "fmax": "write kiv.max(x, y) or numpy.maximum (where a NaN operand gives NaN)",
    "floor": "kiv has no such operation",
    "fmod": "kiv has no such operation",
    "bitwise_and": "kiv computes with doubles and has no integer operations",
}
THROUGH_METHODS = ["log1p", "expm1", "exp2", "log2", "degrees", "rad2deg", "radians", "deg2rad", "floor", "ceil",
                   "trunc", "rint", "fmod", "logical_xor", "bitwise_count"]
PRODUCTS = {"matmul", "vecdot", "matvec", "vecmat"}  # gufuncs over an axis: object arrays, not scalars


def args(u, x, y):
    return (x, y)[:u.nin]


@pytest.mark.parametrize(("u", "kiv_op", "objects"), WORKS, ids=[f"{w[0].__name__}-{i}" for i, w in enumerate(WORKS)])
def test_ufunc_gives_the_kiv_operation(u, kiv_op, objects):
    def body(x, y):
        want = nodes(kiv_op(*args(u, x, y)))
        assert nodes(u(*args(u, x, y))) == want
        if u.nin == 2:
            # Python's and NumPy's numbers, on either side
            assert nodes(u(x, 2.5)) == nodes(kiv_op(x, 2.5)) == nodes(u(x, np.float32(2.5)))
            assert nodes(u(3, x)) == nodes(kiv_op(3, x)) == nodes(u(np.int64(3), x))
            # elementwise over an array of numbers and an Expression
            got = u(np.array([0.5, 1.5]), x)
            assert got.dtype == object and nodes(got) == nodes([kiv_op(0.5, x), kiv_op(1.5, x)])
        # over object arrays of Expressions
        pair = np.array([x, y])
        if objects:
            assert nodes(u(*args(u, pair, pair[::-1]))) == nodes([kiv_op(*args(u, x, y)), kiv_op(*args(u, y, x))])
        else:
            with pytest.raises(TypeError, match="the truth value of an Expression is ambiguous"):
                u(*args(u, pair, pair[::-1]))
        return True
    assert in_model(body)


def test_the_truth_value_free_forms_on_object_arrays():
    def body(x, y):
        a, b = np.array([x, y]), np.array([y, 2.0], dtype=object)
        assert nodes(np.less(a, b, dtype=object)) == nodes([x < y, y < 2.0])
        assert nodes(np.frompyfunc(kiv.max, 2, 1)(a, b)) == nodes([kiv.max(x, y), kiv.max(y, 2.0)])
        return True
    assert in_model(body)


def ufuncs_of_numpy():
    return sorted({getattr(np, n) for n in dir(np) if isinstance(getattr(np, n), np.ufunc)}, key=lambda u: u.__name__)


@pytest.mark.parametrize("u", ufuncs_of_numpy(), ids=lambda u: u.__name__)
def test_every_ufunc_of_numpy_works_or_is_refused_with_a_note(u):
    working = {w[0] for w in WORKS}

    def body(x, y):
        operands = (x, y, y)[:u.nin]
        if u in working:
            assert isinstance(u(*operands), kiv.Expression)
        elif u.__name__ in PRODUCTS:
            with pytest.raises(ValueError):  # NumPy's: an Expression has no axis
                u(*operands)
        else:
            with pytest.raises(TypeError) as info:
                u(*operands)
            assert str(info.value) == f"kiv has no operation for numpy.{u.__name__}"
            [note] = info.value.__notes__
            assert note == NOTES.get(u.__name__, note) and note
            if u.__name__ in THROUGH_METHODS:
                with pytest.raises(TypeError) as elementwise:
                    u(*(np.array([e]) for e in operands))
                assert (str(elementwise.value), elementwise.value.__notes__) == (str(info.value), [note])
        return True
    assert in_model(body)


def test_math_floor_is_refused_with_the_note():
    def body(x, y):
        for f in (math.floor, math.ceil, math.trunc):
            with pytest.raises(TypeError) as info:
                f(x)
            assert info.value.__notes__ == ["kiv has no such operation"]
        return True
    assert in_model(body)


def test_other_array_types_keep_their_own_ufuncs():
    class Other:
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            return "Other's"

    assert in_model(lambda x, y: np.add(x, Other())) == "Other's"
    assert in_model(lambda x, y: np.sin(x, out=(Other(),))) == "Other's"


# ---- sums, products and the NumPy style --------------------------------------------

def left_to_right(op, items):
    return functools.reduce(op, items)


def test_reductions_and_products_through_the_operators():
    def body(x, y):
        v = np.array([x, y, x * y])
        w = np.array([y, 2.0, x], dtype=object)
        m = np.array([[x, 1.0, y], [y, x, 3.0]], dtype=object)
        dot = left_to_right(operator.add, [a * b for a, b in zip(v, w)])
        assert nodes(np.sum(v)) == nodes(left_to_right(operator.add, v))
        assert nodes(np.prod(v)) == nodes(left_to_right(operator.mul, v))
        assert nodes(np.dot(v, w)) == nodes(v @ w) == nodes(dot)
        assert nodes(m @ v) == nodes([left_to_right(operator.add, [a * b for a, b in zip(row, v)]) for row in m])
        assert nodes(np.cumsum(v)) == nodes([x, x + y, x + y + x * y])
        return True
    assert in_model(body)


N = 40


def rosenbrock_numpy():
    x = np.array(kiv.symbols("x", N))
    return np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)


def rosenbrock_loop():
    x = kiv.symbols("x", N)
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(N - 1))


def test_numpy_style_records_the_graph_of_the_loop_form():
    # In one arena the second form makes no node of its own: its result is the
    # first form's node.
    def both():
        a, b = rosenbrock_loop(), rosenbrock_numpy()
        assert repr(a) == repr(b)
        return a
    kiv.equation(both)
    numpy_style, loop = kiv.equation(rosenbrock_numpy), kiv.equation(rosenbrock_loop)
    assert numpy_style.nodes(kiv.Want.VALUE) == loop.nodes(kiv.Want.VALUE)
    points = np.random.default_rng(3).uniform(-2, 2, (N, 9))
    for eq_point in (points[:, 0], points):
        assert np.array_equal(numpy_style(eq_point), loop(eq_point))
        # NumPy makes the nodes operation by operation across the array, so they
        # are numbered otherwise, and a derivative's sum is added up in another order.
        np.testing.assert_allclose(numpy_style.gradient(eq_point), loop.gradient(eq_point), rtol=1e-13)
