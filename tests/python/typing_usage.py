"""Typed use of the whole _kiv API.

test_typing.py checks this file with mypy --strict against the installed stub,
and also runs it: the isinstance checks below narrow the declared result types
for mypy and, at run time, confirm that the module returns what the stub says.
"""

from __future__ import annotations

import enum
import os
import pathlib
import tempfile
from typing import assert_type

import numpy as np
import numpy.typing as npt

import _kiv as kiv

Array = npt.NDArray[np.float64]


def model() -> kiv.Expression:
    """A model: names symbols and returns one output."""
    x = kiv.var("x")
    y = kiv.var(b"y")
    z = kiv.var(bytearray(b"z"))
    unary = (
        kiv.neg(x) + kiv.abs(x) + kiv.sign(x) + kiv.sin(x) + kiv.cos(x) + kiv.exp(x) + kiv.tan(x)
        + kiv.log(y) + kiv.log10(y) + kiv.sqrt(y) + kiv.cbrt(x) + kiv.asin(0.5) + kiv.acos(0.5)
        + kiv.atan(x) + kiv.sinh(x) + kiv.cosh(x) + kiv.tanh(x) + kiv.asinh(x) + kiv.acosh(y + 1)
        + kiv.atanh(0.25) + kiv.erf(x)
    )
    binary = (
        kiv.add(x, 1) + kiv.mul(2.0, y) + kiv.div(x, y) + kiv.pow(y, 2) + kiv.atan2(x, y)
        + kiv.hypot(x, y) + kiv.max(x, 0.0) + kiv.min(x, True)
    )
    # Operators with an Expression, a float, an int or a NumPy number on either side.
    ops = (x + y) - (x * 2) / (3 - y) + 1.5 ** x + x ** 2 + 2 * x - y / 4.0 + x * np.float64(0.5)
    ops = ops + (-x) + abs(y) + x * np.int64(3)
    tests = (x < y) + (x <= 1) + (x > 0.5) + (x >= y) + (x == y) + (x != 2.0) + (1 < x) + (2.0 >= y)
    chosen = kiv.select(x < 0, -x, x) + kiv.select(1, z, 2.0)
    return unary + binary + ops + tests + chosen


def two_outputs() -> list[kiv.Expression]:
    x, y = kiv.var("x"), kiv.var("y")
    return [x * y, x + y]


def derivatives() -> list[kiv.Expression]:
    """kiv's own: derivatives as expressions, and NumPy's ufuncs, inside a model."""
    x, y = kiv.var("x"), kiv.var("y")
    f = x * kiv.sin(y)
    g: list[kiv.Expression] = kiv.gradient(f, [x, y])
    rows: list[list[kiv.Expression]] = kiv.jacobian([f, x * y], [x, y]) + kiv.hessian(f, [x, y])
    products = kiv.jvp([f], [x, y], [1.0, y]) + kiv.vjp([f, y], [x], [x, 2]) + kiv.hvp(f, [y], [1])
    elementwise = np.sin(np.array([x, y])) + np.arctan2(np.array([x, y]), 2.0)
    return g + rows[0] + products + list(elementwise) + [x.sin(), x.arctan2(y), x.conjugate()]


def literals() -> None:
    a = kiv.Expression(2.0) + 3
    assert_type(a, kiv.Expression)
    b = kiv.Expression(np.int64(4)) * kiv.Expression(True)
    assert_type(b, kiv.Expression)
    assert repr(a) == "Expression(5)" and repr(b) == "Expression(4)"
    assert_type(repr(a), str)
    try:
        bool(a)
    except TypeError:
        pass  # an expression has no truth value
    else:
        raise AssertionError("bool() of an Expression must raise")


def errors() -> None:
    try:
        kiv.var("x")  # no model is running
    except kiv.Error as e:
        assert isinstance(e, RuntimeError)
        assert_type(e.code, kiv.errc)
        assert e.code == 6 and e.code is kiv.errc.no_arena  # codes compare with ints
    else:
        raise AssertionError("var outside a model must raise")
    code: kiv.errc = kiv.errc.archive_corrupt
    assert code.value == 13 and code.name == "archive_corrupt"
    assert isinstance(kiv.errc.short_point, enum.IntEnum)


def enums() -> None:
    want: kiv.Want = kiv.Want.HESSIAN
    backend: kiv.Backend = kiv.Backend.ADAPT
    veclib: kiv.VecLib = kiv.VecLib.LIBMVEC
    level: kiv.Level = kiv.Level.O2
    assert_type(want + 1, int)
    assert [w.name for w in kiv.Want] == ["VALUE", "JACOBIAN", "HESSIAN", "HVP", "VJP", "JVP", "GRADIENT"]
    assert (backend, veclib, level) == (2, 2, 2)
    members = {cls.__name__: [(m.name, int(m)) for m in cls] for cls in (kiv.Backend, kiv.VecLib, kiv.Level)}
    assert members == {
        "Backend": [("INTERPRET", 0), ("COMPILE", 1), ("ADAPT", 2), ("DEVICE", 3)],
        "VecLib": [("NONE", 0), ("AUTO", 1), ("LIBMVEC", 2)],
        "Level": [("O0", 0), ("O1", 1), ("O2", 2), ("O3", 3)],
    }
    assert [int(w) for w in kiv.Want] == list(range(7))
    named = (kiv.Backend.COMPILE, kiv.Backend.DEVICE, kiv.VecLib.AUTO, kiv.Level.O0, kiv.Want.HVP, kiv.Want.VJP,
             kiv.Want.JVP, kiv.errc.device_launch)
    assert all(isinstance(m, enum.IntEnum) for m in named)


def options(eq: kiv.Equation) -> None:
    o = kiv._Options()
    assert_type(o.backend, kiv.Backend)
    assert_type(o.points, int)
    assert_type(o.lanes, int | None)
    assert_type(o.warm_points, int)
    assert_type(o.hot_points, int)
    assert_type(o.time_passes, bool)
    assert_type(o.retain_object, bool)
    assert_type(o.cache_dir, str)
    assert_type(o.device, str)
    assert_type(o.opt_level, kiv.Level)
    assert_type(o.codegen_level, kiv.Level)
    assert_type(o.slp, bool)
    assert_type(o.loop_vectorize, bool)
    assert_type(o.veclib, kiv.VecLib)
    assert_type(o.contract, bool)
    assert o.lanes is None and o.opt_level is kiv.Level.O3

    o.backend = kiv.Backend.INTERPRET
    o.points = 8
    o.points = np.int64(8)
    o.lanes = 4
    o.lanes = None
    o.warm_points = 100
    o.hot_points = 1 << 20
    o.time_passes = False
    o.retain_object = np.True_
    o.cache_dir = ""
    o.device = ""
    o.opt_level = kiv.Level.O3
    o.codegen_level = kiv.Level.O1
    o.slp = True
    o.loop_vectorize = False
    o.veclib = kiv.VecLib.NONE
    o.contract = False
    same: bool = o == kiv._Options()
    assert not same

    view = eq._options
    assert_type(view, kiv._Options)
    view.warm_points = 1000  # in place
    eq._options = o  # replaces the record, resets programs
    assert eq._options.contract is False


def one_output(eq: kiv.Equation) -> None:
    assert_type(repr(eq), str)
    assert eq.symbols == ["x", "y", "z"]
    assert_type(eq.symbols, list[str])
    assert_type(eq.arity, int)
    assert_type(eq.outputs, int)
    assert_type(eq.loaded, bool)
    assert_type(eq.uses_kernel, bool)
    assert_type(eq.hessian_colors, int)
    status = eq.device_status
    assert_type(status, str | None)
    assert status is None and not eq.loaded and eq.arity == 3 and eq.outputs == 1

    point = {"x": 0.3, "y": 1.2, "z": -0.5}
    flat = [0.3, 1.2, -0.5]
    batch: Array = np.array([[0.3, 0.4], [1.2, 1.3], [-0.5, -0.6]])

    v = eq.evaluate(point)
    assert_type(v, float | Array)
    assert isinstance(v, float)
    v2 = eq(flat)
    assert isinstance(v2, float) and v2 == v
    vb = eq.evaluate(batch)
    assert isinstance(vb, np.ndarray) and vb.shape == (2,)
    vd = eq({"x": [0.3, 0.4], "y": 1.2, "z": np.array([-0.5, -0.6])})
    assert isinstance(vd, np.ndarray) and vd.shape == (2,)

    g = eq.gradient(point)
    assert_type(g, Array)
    assert g.shape == (3,)

    value, jac = eq.jacobian(batch)
    assert_type(jac, Array)
    assert isinstance(value, np.ndarray) and jac.shape == (3, 2)

    value, grad, hess = eq.hessian(point)
    assert_type(hess, Array)
    assert isinstance(value, float) and grad.shape == (3,) and hess.shape == (3, 3)

    value, tangent = eq.jvp(point, [1.0, 0.0, 0.0])
    assert isinstance(value, float) and tangent.shape == ()
    value, tangent = eq.jvp(batch, {"x": [1.0, 1.0], "y": [0.0, 0.0], "z": [0.0, 0.0]})
    assert tangent.shape == (2,)

    value, product = eq.vjp(flat, [1.0])
    assert_type(product, Array)
    assert product.shape == (3,)

    value, grad, hv = eq.hvp(point, flat)
    assert_type(hv, Array)
    assert isinstance(value, float) and hv.shape == (3,)

    call = eq.buffer(batch)
    assert_type(call, kiv.Call)
    assert call.x is batch
    call()
    assert_type(call.x, Array)
    assert_type(call.value, float | Array)
    assert_type(call.jacobian, Array)
    assert isinstance(call.value, np.ndarray) and call.jacobian.shape == (3, 2)
    hcall = eq.buffer(flat, want=kiv.Want.HESSIAN)
    hcall()
    assert isinstance(hcall.value, float) and hcall.hessian.shape == (3, 3)
    assert_type(hcall.hessian, Array)
    assert repr(hcall).startswith("<kiv.Call hessian")

    dot: str = eq.to_dot() + eq.to_dot(all=True)
    assert dot.startswith(("digraph", "strict"))
    steps: int = eq.nodes() + eq.nodes(want=kiv.Want.VALUE) + eq.nodes(kiv.Want.GRADIENT)
    assert steps > 0
    waited: bool = eq.wait_for_kernel() or eq.wait_for_kernel(want=kiv.Want.VALUE)
    assert not waited  # the default backend interprets


def several_outputs() -> None:
    eq = kiv.equation(two_outputs)
    values = eq.evaluate({"x": 2.0, "y": 3.0})
    assert isinstance(values, np.ndarray) and values.shape == (2,)
    value, jac = eq.jacobian([2.0, 3.0])
    assert isinstance(value, np.ndarray) and jac.shape == (2, 2)
    value, grads, hessians = eq.hessian([2.0, 3.0])
    assert grads.shape == (2, 2) and hessians.shape == (2, 2, 2)
    value, product = eq.vjp([2.0, 3.0], np.array([1.0, 0.5]))
    assert product.shape == (2,)


def entry_points(folder: pathlib.Path) -> None:
    from_text = kiv.equation("x * y + sin(z)")
    from_bytes = kiv.equation(b"x + 1", remember=True)
    from_texts = kiv.equation(["x * y", "x + y"], cache=None)
    from_tuple = kiv.equation(("x", b"y"))
    assert from_text.outputs == 1 and from_bytes.outputs == 1
    assert from_texts.outputs == 2 and from_tuple.outputs == 2

    cache = folder / "model.kivgraph"
    eq = kiv.equation(model, cache=cache, remember=False)
    assert not eq.loaded
    again = kiv.equation(model, cache=str(cache))
    assert again.loaded
    kiv.equation(lambda: 2.0 * kiv.var("t"), cache=os.fsencode(folder / "lambda.kivgraph"))
    kiv.equation(lambda: (kiv.var("a"), 1.0))

    saved = folder / "saved.kivgraph"
    eq.save(saved)
    eq.verify(str(saved))
    loaded = kiv.load(saved)
    loaded = kiv.load(bytes(saved), remember=True)
    assert_type(loaded, kiv.Equation)
    loaded.verify(os.fsencode(saved))
    assert loaded.loaded

    one_output(eq)
    options(eq)


def module_attributes() -> None:
    version: str = kiv.__version__
    flags: tuple[bool, bool] = (kiv.has_jit, kiv.has_opencl)
    assert version == "1.3.1" and flags == (True, False)


def main() -> None:
    module_attributes()
    literals()
    errors()
    enums()
    several_outputs()
    assert kiv.equation(derivatives).outputs == 12
    with tempfile.TemporaryDirectory() as folder:
        entry_points(pathlib.Path(folder))


if __name__ == "__main__":
    main()
