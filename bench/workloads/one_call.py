"""Workload 8: the cost of one call from Python, with nothing else in the timed call.

A bound call re-runs at the point already in its bound array and leaves the result
in its bound output, so what is timed is the crossing into the library and back:
kiv's `Call` (made by `Equation.buffer`) against CasADi's `Function.buffer()`, the
path CasADi documents for "evaluating with minimal overhead". Two functions: the
value of 2-D Rosenbrock, and x + y, where the work is nil and only the overhead is
left. `evaluate` with a dict point (the plain request) is timed in the same rounds.
Every timed callable is the library's own object or a `functools.partial`, never a
Python lambda, so no system pays for an extra Python frame.
"""
from __future__ import annotations

import functools

import numpy as np

from kivbench import systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio
from workloads.latency import POINT, rosen

ID = "one_call"
TITLE = "8. One call from Python: bound calls against CasADi's buffer()"
TOL = Tolerance(rtol=1e-14, atol=1e-14)

FUNCTIONS = {"2-D Rosenbrock value": rosen, "x + y": lambda x, y: x + y}


def setups(fname: str) -> dict:
    f = FUNCTIONS[fname]
    d = dict(POINT)
    out = {}

    def kiv_equation(compiled: bool):
        kiv = systems.kiv()
        eq = kiv.equation(lambda: f(kiv.var("x"), kiv.var("y")))
        if compiled:
            systems.kiv_compiled(eq, kiv.Want.VALUE, points=1)
        return eq

    def kiv_call(compiled: bool):
        def setup():
            kiv = systems.kiv()
            eq = kiv_equation(compiled)
            try:
                call = eq.buffer(np.array([d["x"], d["y"]]), kiv.Want.VALUE)
            except AttributeError as exc:
                raise systems.Unavailable(f"no bound calls: {exc}") from None
            return Bench(call, result=lambda _: call.value, kiv_options=systems.kiv_options(eq))
        return setup
    out["kiv Call"] = kiv_call(False)
    out["kiv Call (kernel)"] = kiv_call(True)

    def kiv_evaluate():
        eq = kiv_equation(False)
        return Bench(functools.partial(eq.evaluate, d), kiv_options=systems.kiv_options(eq),
                     note="the plain request; it also makes the float it returns")
    out["kiv evaluate(dict)"] = kiv_evaluate

    def casadi_buffer(jit: bool):
        def setup():
            ca = systems.casadi()
            X = ca.SX.sym("X", 2)
            F = ca.Function("f", [X], [f(X[0], X[1])], systems.casadi_jit_options() if jit else {})
            ev, (r,) = systems.casadi_buffer(F, [np.array([d["x"], d["y"]])])
            return Bench(ev, result=lambda _: r.copy(),
                         note="shell JIT, " + " ".join(systems.CASADI_JIT_FLAGS) if jit else "virtual machine")
        return setup
    out["CasADi buffer()"] = casadi_buffer(False)
    out["CasADi buffer() (JIT)"] = casadi_buffer(True)
    return out


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe(), metrics=[Metric("time", "time per call", "s")])
    for fname in FUNCTIONS:
        ctx.log(f"{ID}: {fname}")
        res.cases += measure({"function": fname}, setups(fname), ["kiv evaluate(dict)", "CasADi buffer()"],
                             TOL, ctx.profile, log=ctx.log)
    for fname in FUNCTIONS:
        p = {"function": fname}
        kiv = min((v for v in (res.value("kiv Call", p, "time"), res.value("kiv Call (kernel)", p, "time"))
                   if v is not None), default=None)
        peer = min((v for v in (res.value("CasADi buffer()", p, "time"),
                                res.value("CasADi buffer() (JIT)", p, "time")) if v is not None), default=None)
        r = ratio(kiv, peer)
        res.figures.append(Figure(f"fastest kiv Call / fastest CasADi buffer(), {fname}", r, "x", "<= 1",
                                  None if r is None else r <= 1.0))
    t = res.value("kiv evaluate(dict)", {"function": "2-D Rosenbrock value"}, "time")
    res.figures.append(Figure("evaluate(dict), 2-D Rosenbrock value, interpreted", t, "s", "< 300 ns",
                              None if t is None else t < 300e-9))
    return res
