"""Workload 7: kiv's last-value cache and bound calls against plain requests.

The cache: an equation made with remember=True answers a request at the same
point as the last one by a bitwise comparison and a copy, and one whose point
changed in one coordinate by re-running only what depends on it; both against
a full one-point evaluation of an equation without the cache.
Bound calls: a `Call` made once by `buffer` re-runs over the same 10^5 points
(rewritable in place) against `evaluate` given the same array every time.
"""
from __future__ import annotations

import itertools

import numpy as np

from kivbench import systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio
from workloads import batch_values, first_result

ID = "cache_and_calls"
TITLE = "7. kiv's last-value cache and bound calls"
TOL = Tolerance(rtol=0.0, atol=0.0)   # the same program on the same point: bit for bit


def _function(name: str):
    kiv = systems.kiv()
    if name == "~50 operations":
        return lambda **kw: kiv.equation(batch_values.FORMULA, **kw)
    return lambda **kw: kiv.equation(
        lambda: first_result.program(kiv, [kiv.var(s) for s in "wxyz"], 300, 11), **kw)


def cache_setups(name: str) -> dict:
    p1 = np.array([0.3, -0.7, 0.55, -0.2])
    p2 = p1.copy()
    p2[2] = 0.56

    def full():
        eq = _function(name)()
        return Bench(lambda: eq(p1), kiv_options=systems.kiv_options(eq))

    def hit():
        try:
            eq = _function(name)(remember=True)
        except TypeError as exc:
            raise systems.Unavailable(f"equation() takes no remember: {exc}") from None
        return Bench(lambda: eq(p1), kiv_options=systems.kiv_options(eq))

    def partial():
        try:
            eq = _function(name)(remember=True)
        except TypeError as exc:
            raise systems.Unavailable(f"equation() takes no remember: {exc}") from None
        points = itertools.cycle([p1, p2])
        return Bench(lambda: eq(next(points)), kiv_options=systems.kiv_options(eq),
                     note="alternates two points that differ in one coordinate")
    return {"kiv full evaluation": full, "kiv cache hit": hit, "kiv cache, one coordinate changed": partial}


def call_setups(n: int) -> dict:
    X = batch_values.points(n, seed=5)
    if n == 1:
        X = np.ascontiguousarray(X[:, 0])

    def evaluate():
        eq = _function("~50 operations")()
        return Bench(lambda: eq(X), kiv_options=systems.kiv_options(eq))

    def call():
        kiv = systems.kiv()
        eq = _function("~50 operations")()
        try:
            c = eq.buffer(X, kiv.Want.VALUE)
        except AttributeError as exc:
            raise systems.Unavailable(f"no bound calls: {exc}") from None

        return Bench(c, result=lambda _: c.value, kiv_options=systems.kiv_options(eq))
    return {"kiv evaluate": evaluate, "kiv Call": call}


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + " (bit for bit)",
        metrics=[Metric("time", "time per call", "s", better="")])
    for name in ("~50 operations", "~1,000 instructions"):
        ctx.log(f"{ID}: cache, {name}")
        res.cases += measure({"request": "one point", "function": name}, cache_setups(name),
                             ["kiv full evaluation"], TOL, ctx.profile, log=ctx.log)
    for n in (1, 10**5):
        ctx.log(f"{ID}: bound call, {n} points")
        res.cases += measure({"request": f"{n:,} point" + ("s" if n > 1 else ""), "function": "~50 operations"},
                             call_setups(n), ["kiv evaluate"], TOL, ctx.profile, log=ctx.log)
    for name in ("~50 operations", "~1,000 instructions"):
        p = {"request": "one point", "function": name}
        r = ratio(res.value("kiv cache hit", p, "time"), res.value("kiv full evaluation", p, "time"))
        res.figures.append(Figure(f"cache hit / full one-point evaluation, {name}", r, "x"))
    p = {"request": "100,000 points", "function": "~50 operations"}
    ev, call = res.value("kiv evaluate", p, "time"), res.value("kiv Call", p, "time")
    res.figures.append(Figure("Call re-run / evaluate over 10^5 points", ratio(call, ev), "x"))
    res.figures.append(Figure("evaluate − Call per call over 10^5 points (overhead a Call saves)",
                              None if ev is None or call is None else ev - call, "s"))
    p1 = {"request": "1 point", "function": "~50 operations"}
    ev1, call1 = res.value("kiv evaluate", p1, "time"), res.value("kiv Call", p1, "time")
    res.figures.append(Figure("evaluate − Call per call at one point (array)",
                              None if ev1 is None or call1 is None else ev1 - call1, "s"))
    return res
