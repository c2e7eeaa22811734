"""One request of each kind, and the exact bits of its answer, for tests that
compare answers across equations, threads and processes."""

import numpy as np

import _kiv as kiv

W = kiv.Want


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
