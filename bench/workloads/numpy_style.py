"""Workload 16: recording a model written in NumPy style against the loop form.

Chained Rosenbrock over n symbols, recorded by `equation(model)` two ways that
make the same graph (the test suite checks it node for node):

- NumPy style: `x = np.array(symbols)`, then
  `np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)`, NumPy's object
  loops calling the Expression operators element by element;
- the loop form: `sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i ...)`.

The time is one whole `equation(model)`, naming the symbols included.
"""
from __future__ import annotations

import numpy as np

from kivbench import systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio

ID = "numpy_style"
TITLE = "16. Recording a NumPy-style model against the loop form"
TOL = Tolerance(rtol=0.0, atol=0.0)   # the same graph: the same bits


def setups(n: int) -> dict:
    kiv = systems.kiv()
    names = [f"x{i:07d}" for i in range(n)]
    point = np.random.default_rng(5).uniform(-2.0, 2.0, n)

    def numpy_style():
        x = np.array([kiv.var(s) for s in names])
        return np.sum(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)

    def loop():
        x = [kiv.var(s) for s in names]
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))

    def bench(model, note):
        return lambda: Bench(lambda: kiv.equation(model), result=lambda eq: eq(point), note=note)
    return {"kiv, NumPy style": bench(numpy_style, "np.array of the symbols, np.sum of array expressions"),
            "kiv, loop form": bench(loop, "sum(...) over a Python loop")}


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + ", on the value at a random point",
        metrics=[Metric("time", "equation(model)", "s"), Metric("per_point", "per symbol", "s")],
        plot_metric="time")
    sizes = [10**3, 10**4] if ctx.quick else [10**3, 10**4, 10**5]
    for n in sizes:
        ctx.log(f"{ID}: chained Rosenbrock, n = {n:,}")
        res.cases += measure({"n": n}, setups(n), ["kiv, loop form"], TOL, ctx.profile, per=n, log=ctx.log)
    for n in sizes:
        r = ratio(res.value("kiv, NumPy style", {"n": n}, "time"), res.value("kiv, loop form", {"n": n}, "time"))
        res.figures.append(Figure(f"recording chained Rosenbrock, n = {n:,}: NumPy style / loop form", r, "x",
                                  "<= 1.2", None if r is None else r <= 1.2))
    return res
