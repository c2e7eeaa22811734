"""Inputs found by fuzzing the readers of untrusted input (scripts/fuzz.sh):
graph files, source texts, and point, direction and weight arguments. Each once
crashed or tripped a sanitizer; each must now give its result or a clear
refusal. Run under the sanitizer build, these also check the memory accesses."""
import numpy as np
import pytest

import _kiv as kiv

E = kiv.errc


@pytest.fixture(scope="module")
def eqs():
    return {"one": kiv.equation("x*y + sin(x)"), "several": kiv.equation(["x*y + z", "hypot(x, y)"])}


# A point axis of length zero: results keep their shapes with no points, and
# nothing is copied out of the (storage-less) scratch columns.
ZERO_POINTS = [
    ("one", lambda eq, x: eq.gradient(x), [(2, 0)]),
    ("one", lambda eq, x: eq.jacobian(x), [(0,), (2, 0)]),
    ("one", lambda eq, x: eq.hessian(x), [(0,), (2, 0), (2, 2, 0)]),
    ("several", lambda eq, x: eq.jacobian(x), [(2, 0), (2, 3, 0)]),
    ("one", lambda eq, x: eq.jacobian({"x": np.zeros(0), "y": 1.0}), [(0,), (2, 0)]),
]


@pytest.mark.parametrize("name, run, shapes", ZERO_POINTS)
def test_zero_points_give_empty_results(eqs, name, run, shapes):
    eq = eqs[name]
    got = run(eq, np.zeros((len(eq.symbols), 0)))
    got = got if isinstance(got, tuple) else (got,)
    assert [np.shape(g) for g in got] == shapes


@pytest.mark.parametrize("want", [kiv.Want.JACOBIAN, kiv.Want.GRADIENT, kiv.Want.HESSIAN])
def test_bound_call_with_zero_points(eqs, want):
    call = eqs["one"].buffer(np.zeros((2, 0)), want)
    call()
    assert np.shape(call.jacobian) == (2, 0)


def misaligned(values):
    """A float64 array whose data starts one byte past an 8-byte boundary."""
    values = np.asarray(values, dtype=np.float64)
    buf = bytearray(values.nbytes + 1)
    out = np.frombuffer(buf, dtype=np.float64, offset=1, count=values.size).reshape(values.shape)
    out[...] = values
    return out


# Every reader of arrays: misaligned data is read as its aligned copy would be.
MISALIGNED = [
    ("evaluate", lambda eq, a: eq.evaluate(a([0.5, 2.0]))),
    ("batched", lambda eq, a: eq.evaluate(a([[0.5] * 9, [2.0] * 9]))),
    ("dict value", lambda eq, a: eq.evaluate({"x": a([0.5, 0.5]), "y": 2.0})),
    ("direction", lambda eq, a: eq.jvp([0.5, 2.0], a([1.0, -1.0]))),
    ("weights", lambda eq, a: eq.vjp([0.5, 2.0], a([3.0]))),
    ("hessian", lambda eq, a: eq.hessian(a([0.5, 2.0]))),
    ("remembered", lambda eq, a: kiv.equation("x*y + sin(x)", remember=True).evaluate(a([0.5, 2.0]))),
    ("bound call", lambda eq, a: (lambda c: (c(), c.jacobian)[1])(eq.buffer(a([0.5, 2.0])))),
]


@pytest.mark.parametrize("run", [r for _, r in MISALIGNED], ids=[n for n, _ in MISALIGNED])
def test_misaligned_arrays_read_as_aligned(eqs, run):
    got = run(eqs["one"], misaligned)
    want = run(eqs["one"], lambda v: np.array(v, dtype=np.float64))
    for g, w in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
        np.testing.assert_array_equal(g, w)
