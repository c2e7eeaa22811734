"""Workload 1: single-point latency of a small function (2-D Rosenbrock).

Value and gradient at one point, given as a dict of two floats and as a NumPy
array of two floats. Every call returns what a Python caller can use: a float for
the value, a NumPy array (kiv, JAX, CasADi) or a tuple (plain Python) for the gradient.
The bound calls (kiv's `Call`, CasADi's `Function.buffer()`) copy a dict point into
their bound array inside the timed call. CasADi's plain call, which converts its
arguments and results to and from DM, is kept as a slower path for reference.
"""
from __future__ import annotations

import numpy as np

from kivbench import systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure

ID = "latency"
TITLE = "1. Single-point latency (2-D Rosenbrock)"
TOL = Tolerance(rtol=1e-14, atol=1e-14)
POINT = {"x": -1.2, "y": 1.0}


def rosen(x, y):
    return (1.0 - x) * (1.0 - x) + 100.0 * (y - x * x) * (y - x * x)


def rosen_grad(x, y):
    return (-2.0 * (1.0 - x) - 400.0 * x * (y - x * x), 200.0 * (y - x * x))


def _kiv_equation(compiled: bool):
    kiv = systems.kiv()
    eq = kiv.equation(lambda: rosen(kiv.var("x"), kiv.var("y")))
    if compiled:
        systems.kiv_compiled(eq, kiv.Want.VALUE, points=1)
        if not eq.wait_for_kernel(kiv.Want.GRADIENT):
            raise systems.Unavailable("wait_for_kernel(GRADIENT) returned False")
    return eq


def _setups(request: str, form: str):
    d = dict(POINT)
    a = np.array([POINT["x"], POINT["y"]])
    arg = d if form == "dict" else a
    setups = {}

    def kiv_setup(compiled):
        def setup():
            eq = _kiv_equation(compiled)
            fn = eq.evaluate if request == "value" else eq.gradient
            return Bench(lambda: fn(arg), kiv_options=systems.kiv_options(eq))
        return setup

    setups["kiv"] = kiv_setup(False)
    setups["kiv kernel"] = kiv_setup(True)

    def kiv_call_setup():
        # The bound call: the point is written into the bound array, the result read
        # from the bound one (copied, as `gradient` returns a new array).
        kiv = systems.kiv()
        eq = _kiv_equation(False)
        want = kiv.Want.VALUE if request == "value" else kiv.Want.GRADIENT
        try:
            call = eq.buffer(a.copy(), want)
        except AttributeError as exc:
            raise systems.Unavailable(f"no bound calls: {exc}") from None
        xb = call.x
        if request == "value":
            if form == "dict":
                def run():
                    xb[0], xb[1] = d["x"], d["y"]
                    call()
                    return call.value
            else:
                def run():
                    call()
                    return call.value
        else:
            if form == "dict":
                def run():
                    xb[0], xb[1] = d["x"], d["y"]
                    call()
                    return call.jacobian.copy()
            else:
                def run():
                    call()
                    return call.jacobian.copy()
        return Bench(run, kiv_options=systems.kiv_options(eq))
    setups["kiv bound Call"] = kiv_call_setup

    def casadi_expression():
        ca = systems.casadi()
        X = ca.SX.sym("X", 2)
        e = rosen(X[0], X[1])
        return ca, X, (e if request == "value" else ca.gradient(e, X))

    def casadi_buffer_setup():
        # CasADi's fastest documented one-point path: Function.buffer() bound once.
        ca, X, out = casadi_expression()
        xb = a.copy()
        ev, (r,) = systems.casadi_buffer(ca.Function("f", [X], [out]), [xb])
        if request == "value":
            if form == "dict":
                def run():
                    xb[0], xb[1] = d["x"], d["y"]
                    ev()
                    return float(r[0])
            else:
                def run():
                    ev()
                    return float(r[0])
        else:
            if form == "dict":
                def run():
                    xb[0], xb[1] = d["x"], d["y"]
                    ev()
                    return r.copy()
            else:
                def run():
                    ev()
                    return r.copy()
        return Bench(run, note="Function.buffer(), arrays bound once")
    setups["CasADi buffer()"] = casadi_buffer_setup

    def casadi_setup():
        ca = systems.casadi()
        if form == "dict":
            xs, ys = ca.SX.sym("x"), ca.SX.sym("y")
            e = rosen(xs, ys)
            out = e if request == "value" else ca.gradient(e, ca.vertcat(xs, ys))
            F = ca.Function("f", [xs, ys], [out], ["x", "y"], ["f"])
            if request == "value":
                return Bench(lambda: float(F.call(d)["f"]), note="F.call(dict) converts to and from DM")
            return Bench(lambda: F.call(d)["f"].full().ravel(), note="F.call(dict) converts to and from DM")
        _, X, out = casadi_expression()
        F = ca.Function("f", [X], [out])
        if request == "value":
            return Bench(lambda: float(F(a)), note="F(numpy) converts to and from DM")
        return Bench(lambda: F(a).full().ravel(), note="F(numpy) converts to and from DM")
    setups["CasADi F(...) (slower path)"] = casadi_setup

    def jax_setup():
        jax, _ = systems.jax()
        if form == "dict":
            f = (lambda p: rosen(p["x"], p["y"]))
        else:
            f = (lambda p: rosen(p[0], p[1]))
        if request == "value":
            jf = jax.jit(f)
            jf(arg)   # traces and compiles
            return Bench(lambda: float(jf(arg)))
        jg = jax.jit(jax.grad(f))
        jg(arg)
        if form == "dict":
            return Bench(lambda: jg(arg), result=lambda g: [float(g["x"]), float(g["y"])],
                         note="gradient is a dict of 0-d arrays; not converted in the timed call")
        return Bench(lambda: np.asarray(jg(arg)))
    setups["JAX jit"] = jax_setup

    def python_setup():
        fn = rosen if request == "value" else rosen_grad
        if form == "dict":
            return Bench(lambda: fn(d["x"], d["y"]))
        return Bench(lambda: fn(a[0], a[1]), note="indexes the NumPy array (NumPy scalars)")
    setups["Python"] = python_setup
    return setups


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE,
        description="Median time of one call at one point: f = (1-x)^2 + 100 (y-x^2)^2 at (-1.2, 1).",
        tolerance=TOL.describe(),
        metrics=[Metric("time", "time per call", "s")])
    for request in ("value", "gradient"):
        for form in ("dict", "array"):
            ctx.log(f"{ID}: {request} at a {form} point")
            res.cases += measure({"request": request, "point": form}, _setups(request, form),
                                 ["Python", "kiv"], TOL, ctx.profile, log=ctx.log)
    t = res.value("kiv", {"request": "value", "point": "dict"}, "time")
    res.figures.append(Figure("one-point evaluate, dict of two floats, interpreted", t, "s",
                              target="< 1 us", met=None if t is None else t < 1e-6))
    return res
