"""Bound calls: Equation.buffer and the Call objects it makes."""

import gc

import numpy as np
import pytest

import _kiv as kiv

W = kiv.Want
E = kiv.errc


def one_output():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return kiv.sin(x) * y + x * z * z - y / (2 + z * z)


def three_outputs():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return [x * y, kiv.exp(z) - x, y / (1 + x * x)]


MODELS = {"one": (one_output, 1), "three": (three_outputs, 3)}
NSYM = 3


def bits(a):
    a = np.asarray(a, dtype=np.float64)
    return a.shape, a.tobytes()


def same(a, b):
    return bits(a) == bits(b)


def points(n):
    """Distinct points: a flat point for n is None, else an (nsym, n) array."""
    rng = np.random.default_rng(n or 0)
    if n is None:
        return rng.uniform(-2, 2, NSYM)
    return np.ascontiguousarray(rng.uniform(-2, 2, (NSYM, n)))


def references(eq, want, x):
    """(value, first-order, hessian) as the Equation methods give them."""
    if want == W.VALUE:
        return eq.evaluate(x), None, None
    if want == W.JACOBIAN:
        value, jac = eq.jacobian(x)
        return value, jac, None
    if want == W.GRADIENT:
        return None, eq.gradient(x), None
    if want == W.HESSIAN:
        return eq.hessian(x)
    raise AssertionError(want)


def check_against_methods(call, eq, want):
    value, first, hess = references(eq, want, call.x.copy())
    if value is not None:
        assert same(call.value, value)
        assert type(call.value) is type(value)
    if first is not None:
        assert same(call.jacobian, first)
    if hess is not None:
        assert same(call.hessian, hess)


# (model, want) pairs a call serves; HESSIAN needs exactly one output.
SERVED = [("one", W.VALUE), ("one", W.JACOBIAN), ("one", W.GRADIENT), ("one", W.HESSIAN),
          ("three", W.VALUE), ("three", W.JACOBIAN), ("three", W.GRADIENT)]


PROPS = ("value", "jacobian", "hessian")


def expected_shapes(nout, want, n):
    """Shapes of (value, jacobian, hessian); None where the call makes no array."""
    out = () if nout == 1 else (nout,)
    pts = () if n is None else (n,)
    value = None if want == W.GRADIENT else out + pts
    first = None if want == W.VALUE else out + (NSYM,) + pts
    hess = (NSYM, NSYM) + pts if want == W.HESSIAN else None
    return value, first, hess


@pytest.mark.parametrize("remember", [False, True], ids=["plain", "remember"])
@pytest.mark.parametrize("n", [None, 1, 5, 9, 0], ids=lambda n: "flat" if n is None else f"n{n}")
@pytest.mark.parametrize("model,want", SERVED, ids=lambda v: getattr(v, "name", v))
def test_results_equal_equation_methods(model, want, n, remember):
    factory, nout = MODELS[model]
    eq = kiv.equation(factory, remember=remember)
    x = points(n)
    call = eq.buffer(x, want)
    assert call.x is x

    shapes = dict(zip(PROPS, expected_shapes(nout, want, n)))
    for prop, shape in shapes.items():
        if shape is None:
            with pytest.raises(kiv.Error) as err:
                getattr(call, prop)
            assert err.value.code == E.wrong_column_count
        elif shape == ():
            assert isinstance(getattr(call, prop), float)
        else:
            assert getattr(call, prop).shape == shape

    def arrays():
        return [getattr(call, p) for p, shape in shapes.items() if shape]

    before = arrays()
    for step in range(3):
        assert call() is None
        check_against_methods(call, eq, want)
        # Writing into the bound array is the way to move the point.
        x += 0.375 * (step + 1)
    # Calls overwrite the same arrays; they never hand out new ones.
    assert all(a is b for a, b in zip(before, arrays()))


def test_calls_follow_partial_changes_of_the_point():
    # One point with remember: each call after a single-coordinate change is a
    # partial re-run of the cache; compare against a cache-free equation.
    eq = kiv.equation(one_output, remember=True)
    twin = kiv.equation(one_output)
    x = np.array([0.5, -1.0, 2.0])
    call = eq.buffer(x, W.HESSIAN)
    rng = np.random.default_rng(3)
    for _ in range(30):
        x[rng.integers(NSYM)] = rng.uniform(-2, 2)
        call()
        value, grad, hess = twin.hessian(x.copy())
        assert same(call.value, value) and same(call.jacobian, grad) and same(call.hessian, hess)


# (description, make the argument from a base float64 (nsym, n) array, x is that very object)
INPUTS = [
    ("float64 C array", lambda a: a, True),
    ("list", lambda a: a.tolist(), False),
    ("tuple", lambda a: tuple(map(tuple, a)), False),
    ("int array", lambda a: np.round(a * 10).astype(np.int64), False),
    ("float32 array", lambda a: a.astype(np.float32), False),
    ("Fortran array", lambda a: np.asfortranarray(a), False),
    ("strided view", lambda a: np.repeat(a, 2, axis=1)[:, ::2], False),
    ("big-endian array", lambda a: a.astype(">f8"), False),
    # Read through double pointers, so copied into an aligned array: x is that copy.
    ("misaligned float64 C array", lambda a: misaligned(a), False),
]


def misaligned(a):
    raw = np.frombuffer(bytearray(a.nbytes + 1), dtype=np.float64, offset=1, count=a.size).reshape(a.shape)
    raw[...] = a
    assert not raw.flags.aligned and raw.flags.c_contiguous and raw.flags.writeable
    return raw


@pytest.mark.parametrize("desc,make,shared", INPUTS, ids=[i[0] for i in INPUTS])
def test_input_buffer_is_the_callers_array_or_a_copy(desc, make, shared):
    eq = kiv.equation(three_outputs)
    base = np.ascontiguousarray(np.arange(1.0, 1.0 + NSYM * 4).reshape(NSYM, 4) / 7)
    arg = make(base)
    call = eq.buffer(arg, W.VALUE)
    x = call.x
    assert (x is arg) == shared
    assert x is call.x
    assert type(x) is np.ndarray and x.dtype == np.float64 and x.flags.c_contiguous
    assert x.shape == (NSYM, 4)
    np.testing.assert_array_equal(x, np.asarray(arg, dtype=np.float64))
    call()
    first = call.value.copy()
    assert same(first, eq.evaluate(np.asarray(arg, dtype=np.float64)))

    if not shared and isinstance(arg, np.ndarray):
        arg[...] = 0  # the caller's object is no longer looked at
        call()
        assert same(call.value, first)
    # Writing into x always moves the point of the next call.
    x[1] *= -3
    call()
    assert same(call.value, eq.evaluate(x.copy()))
    assert not same(call.value, first)


def test_unbatched_value_is_a_float_snapshot():
    eq = kiv.equation(one_output)
    x = np.array([0.5, 1.5, -0.5])
    call = eq.buffer(x, W.VALUE)
    before = call.value
    assert before == 0.0 and isinstance(before, float)
    call()
    after = call.value
    assert isinstance(after, float) and after == eq.evaluate(x)
    assert before == 0.0  # a float read earlier does not change
    x[0] = 2.0
    call()
    assert after == eq.evaluate([0.5, 1.5, -0.5])
    assert call.value == eq.evaluate(x)


ALL_WANTS = list(W)


@pytest.mark.parametrize("n", [None, 1, 3], ids=lambda n: "flat" if n is None else f"n{n}")
@pytest.mark.parametrize("want", ALL_WANTS, ids=lambda w: w.name)
def test_arrays_start_zeroed(want, n):
    eq = kiv.equation(one_output)
    call = eq.buffer(points(n), want)
    for prop in ("value", "jacobian", "hessian"):
        try:
            r = getattr(call, prop)
        except kiv.Error as e:
            assert e.code == E.wrong_column_count
            continue
        assert np.all(np.asarray(r) == 0) and not np.any(np.signbit(r))


def no_symbols():
    return kiv.Expression(2.5)


@pytest.mark.parametrize("want,model", [(W.HVP, "one"), (W.HVP, "three"), (W.VJP, "one"), (W.VJP, "three"),
                                        (W.JVP, "one"), (W.JVP, "three"), (W.HVP, "none"), (W.JVP, "none")],
                         ids=lambda v: getattr(v, "name", v))
def test_directional_kinds_are_refused_when_called(want, model):
    # Made without complaint, even an HVP of several outputs, which has no
    # program; and refused even without symbols, where no seed column is missing.
    make = MODELS[model][0] if model in MODELS else no_symbols
    eq = kiv.equation(make)
    x = points(2) if model in MODELS else np.zeros((0, 2))
    call = eq.buffer(x, want)
    before = (call.value.copy(), call.jacobian.copy())
    with pytest.raises(kiv.Error) as err:
        call()
    assert err.value.code == E.wrong_column_count
    # A refused call leaves the arrays as they were.
    assert same(call.value, before[0]) and same(call.jacobian, before[1])
    with pytest.raises(kiv.Error):
        call.hessian
    # The equation itself is unharmed.
    assert same(eq.evaluate(x), kiv.equation(make).evaluate(x))


# (description, argument to buffer, keyword arguments, expected exception, expected errc or None)
REFUSALS = [
    ("hessian of three outputs", [1.0, 2.0, 3.0], {"want": W.HESSIAN}, kiv.Error, E.wrong_column_count),
    ("too many values", [1.0, 2.0, 3.0, 4.0], {}, kiv.Error, E.wrong_arity),
    ("too few rows", np.zeros((2, 4)), {}, kiv.Error, E.wrong_arity),
    ("three dimensions", np.zeros((3, 2, 2)), {}, kiv.Error, E.wrong_arity),
    ("scalar", 1.0, {}, kiv.Error, E.wrong_arity),
    ("dictionary", {"x": 1.0, "y": 2.0, "z": 3.0}, {}, TypeError, None),
    ("text", "abc", {}, ValueError, None),
    ("ragged", [[1.0, 2.0], [3.0]], {}, ValueError, None),
]


@pytest.mark.parametrize("desc,x,kw,exc,code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_buffer_refusals(desc, x, kw, exc, code):
    eq = kiv.equation(three_outputs)
    with pytest.raises(exc) as err:
        eq.buffer(x, **kw)
    if code is not None:
        assert err.value.code == code


@pytest.mark.parametrize("want", [2, 2.0, "HESSIAN", None, kiv.Backend.COMPILE], ids=repr)
def test_want_must_be_a_want_member(want):
    eq = kiv.equation(one_output)
    with pytest.raises(TypeError):
        eq.buffer([1.0, 2.0, 3.0], want)
    with pytest.raises(TypeError):
        eq.buffer([1.0, 2.0, 3.0], want=want)


CALL_ARGUMENTS = [((1.0,), {}, "Invoked with: <kiv.Call value at 1 point>, 1.0"),
                  ((), {"x": 1.0}, "Invoked with: <kiv.Call value at 1 point>; kwargs: x=1.0"),
                  ((np.zeros(3),), {"want": W.VALUE}, "kwargs: want=<Want.VALUE: 0>")]


@pytest.mark.parametrize("args,kwargs,invoked", CALL_ARGUMENTS, ids=["positional", "keyword", "both"])
def test_call_takes_no_arguments(args, kwargs, invoked):
    # A call with arguments is refused by its signature, the arrays untouched;
    # through __call__ too, which also serves a call without them.
    eq = kiv.equation(one_output)
    call = eq.buffer(np.array([0.3, -1.7, 0.9]), W.VALUE)
    for through in (call, call.__call__):
        with pytest.raises(TypeError, match=r"incompatible function arguments") as err:
            through(*args, **kwargs)
        assert "(self: _kiv.Call) -> None" in str(err.value) and invoked in str(err.value)
        assert call.value == 0.0
    assert call.__call__() is None and call.value == eq.evaluate(call.x)


def test_call_has_no_constructor():
    with pytest.raises(TypeError):
        kiv.Call()


REPRS = [
    (W.JACOBIAN, None, "<kiv.Call jacobian at 1 point>"),
    (W.VALUE, 100, "<kiv.Call value at 100 points>"),
    (W.HESSIAN, 1, "<kiv.Call hessian at 1 point>"),
    (W.GRADIENT, 0, "<kiv.Call gradient at 0 points>"),
    (W.HVP, 2, "<kiv.Call hvp at 2 points>"),
    (W.VJP, None, "<kiv.Call vjp at 1 point>"),
    (W.JVP, 7, "<kiv.Call jvp at 7 points>"),
]


@pytest.mark.parametrize("want,n,text", REPRS, ids=[r[2] for r in REPRS])
def test_repr(want, n, text):
    call = kiv.equation(one_output).buffer(points(n), want)
    assert repr(call) == text


def test_one_column_point_is_batched():
    eq = kiv.equation(one_output)
    x = points(1)
    call = eq.buffer(x, W.HESSIAN)
    assert repr(call) == "<kiv.Call hessian at 1 point>"
    assert call.value.shape == (1,) and call.jacobian.shape == (NSYM, 1)
    assert call.hessian.shape == (NSYM, NSYM, 1)
    call()
    check_against_methods(call, eq, W.HESSIAN)


@pytest.mark.parametrize("x", [[], np.zeros((0, 3))], ids=["flat", "n3"])
@pytest.mark.parametrize("want", [W.VALUE, W.JACOBIAN, W.GRADIENT, W.HESSIAN], ids=lambda w: w.name)
def test_equation_without_symbols(want, x):
    eq = kiv.equation(lambda: kiv.Expression(2.5), remember=True)
    call = eq.buffer(x, want)
    call()
    check_against_methods(call, eq, want)


def test_call_keeps_its_equation_alive():
    eq = kiv.equation(three_outputs)
    x = np.array([0.25, -1.5, 0.75])
    expected = eq.jacobian(x)
    call = eq.buffer(x, W.JACOBIAN)
    del eq
    gc.collect()
    call()
    assert same(call.value, expected[0]) and same(call.jacobian, expected[1])
    assert repr(call) == "<kiv.Call jacobian at 1 point>"


def test_arrays_outlive_the_call():
    eq = kiv.equation(three_outputs)
    call = eq.buffer(points(4), W.JACOBIAN)
    call()
    value, jac = call.value, call.jacobian
    expected = (value.copy(), jac.copy())
    del call
    gc.collect()
    assert same(value, expected[0]) and same(jac, expected[1])


def test_calls_after_options_change():
    # Replacing the options drops every program; the next call builds and uses the new one.
    eq = kiv.equation(one_output, remember=True)
    x = np.array([0.3, -1.7, 0.9])
    call = eq.buffer(x, W.HESSIAN)
    for contract in (False, True, False):
        o = kiv._Options()
        o.contract = contract
        eq._options = o
        call()
        check_against_methods(call, eq, W.HESSIAN)
        x[2] += 0.5
