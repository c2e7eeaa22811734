"""Workload 15: naming symbols in any order.

Symbols are kept in name order. An equation whose model names 10^5 or 10^6
symbols in ascending order, in descending order, as two ascending runs whose
second sorts first (``x…`` then ``lam…``, as a model naming its unknowns and
then its multipliers does) and in random order: seconds per symbol, for the
whole ``kiv.equation(model)``. kiv alone: the figure is how naming scales with
the order, against the ascending order as the baseline.
"""
from __future__ import annotations

import random
import time

ID = "naming"
TITLE = "15. Naming symbols in any order"
ORDERS = ("ascending", "descending", "two runs", "random")


def names(order: str, n: int) -> list[str]:
    """n distinct names in the order a model names them."""
    width = len(str(n))
    if order == "two runs":
        half = n // 2
        return [f"x{i:0{width}d}" for i in range(n - half)] + [f"lam{i:0{width}d}" for i in range(half)]
    ordered = [f"x{i:0{width}d}" for i in range(n)]
    if order == "descending":
        return ordered[::-1]
    if order == "random":
        random.Random(15).shuffle(ordered)
    return ordered


def equation_of(kiv, named: list[str]):
    """An equation over every name: the model names them all, in the order given."""
    def model():
        x = [kiv.var(name) for name in named]
        return x[0] + x[-1]
    return kiv.equation(model)


def run(ctx):
    from kivbench import systems, timing
    from kivbench.results import Case, Metric, WorkloadResult

    kiv = systems.kiv()
    sizes = (10_000, 100_000) if ctx.quick else (100_000, 1_000_000)
    res = WorkloadResult(
        id=ID, title=TITLE,
        description="kiv.equation(model) whose model names n symbols in the stated order; the median of "
                    "3 builds. Symbol order, node numbers and files are the same whatever the order.",
        tolerance="not applicable (no numbers are computed)",
        metrics=[Metric("per_symbol", "time per symbol", "s"), Metric("vs", "against ascending", "x", better="")])
    for n in sizes:
        base = None
        for order in ORDERS:
            ctx.log(f"{ID}: {order}, {n:,} symbols")
            named = names(order, n)
            samples = []
            for _ in range(3):
                t0 = time.perf_counter()
                eq = equation_of(kiv, named)
                samples.append(time.perf_counter() - t0)
                del eq
            secs = timing.median(samples)
            base = base or secs
            case = Case(system="kiv", params={"symbols": n, "order": order})
            case.values = {"per_symbol": secs / n, "vs": secs / base, "time": secs}
            case.timing = {"median_s": secs, "rounds": len(samples), "samples": samples}
            res.cases.append(case)
    return res
