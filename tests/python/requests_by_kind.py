"""One request of each kind, and the exact bits of its answer, for tests that
compare answers across equations, threads and processes."""

import numpy as np

import _kiv as kiv

W = kiv.Want

# Points of three symbols that reach NaN, infinities, signed zeros and the
# ends of the double range: one row per symbol, one column per point (nine
# points reach the lanes). A direction for them.
POINTS = np.array([
    [0.5, -0.25, 2.0],
    [0.0, -0.0, 1.0],
    [np.nan, 1.0, np.inf],
    [-1.5, 3.0, -0.0],
    [1.0, 1.0, 1.0],
    [2.0, 0.0, -np.inf],
    [-0.75, -2.0, 0.125],
    [1e300, -1e-300, 7.0],
    [0.25, 0.25, -3.0],
]).T
DIRECTION = np.array([0.5, -1.0, 2.0])


def options(**fields):
    """A fresh options record with the given fields set, the rest default."""
    o = kiv._Options()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def ask(eq, kind, x, v=None, w=None):
    """The request `kind` at x; v is the direction (hvp, jvp), w the weights (vjp)."""
    if kind == W.VALUE:
        return eq.evaluate(x)
    if kind == W.GRADIENT:
        return eq.gradient(x)
    if kind == W.JACOBIAN:
        return eq.jacobian(x)
    if kind == W.HESSIAN:
        return eq.hessian(x)
    if kind == W.HVP:
        return eq.hvp(x, v)
    if kind == W.JVP:
        return eq.jvp(x, v)
    if kind == W.VJP:
        return eq.vjp(x, w)
    raise AssertionError(kind)


def bits(result):
    """Shape and exact bits of a result (float, array or tuple of them)."""
    if isinstance(result, tuple):
        return tuple(bits(r) for r in result)
    a = np.asarray(result, dtype=np.float64)
    return (a.shape, a.tobytes())


def read_call(call, kind):
    """What a bound call of `kind` fills."""
    if kind == W.VALUE:
        return call.value
    if kind == W.GRADIENT:
        return call.jacobian
    if kind == W.JACOBIAN:
        return (call.value, call.jacobian)
    return (call.value, call.jacobian, call.hessian)
