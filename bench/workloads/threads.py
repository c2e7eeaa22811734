"""Workload 13: one batch request over 10^6 points on one thread and on two.

The ~50-operation function of workload 2 (values) and its gradient over 10^6 points,
interpreted and with a compiled kernel, with the equation's `threads` option at 1 and
at 2, and left at its default (None: the CPUs this process may use). This is the one
workload where kiv runs on more than one thread; the peers are not run here. The
points are independent, so every thread count must give the same bits.
"""
from __future__ import annotations

import os

from kivbench import systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio
from workloads import batch_values

ID = "threads"
TITLE = "13. kiv on one and two threads, 10^6 points"
TOL = Tolerance(rtol=0.0, atol=0.0)
THREADS = {"kiv threads=1": 1, "kiv threads=2": 2, "kiv threads=None (default)": None}


def _has_threads(kiv) -> bool:
    return hasattr(kiv._Options, "threads")


def setups(X, request: str, compiled: bool) -> dict:
    n = X.shape[1]
    out = {}

    def setup_for(threads):
        def setup():
            kiv = systems.kiv()
            note = f"threads {threads}"
            eq = kiv.equation(batch_values.FORMULA)
            if _has_threads(kiv):
                eq._options.threads = threads
            elif threads == 1:
                note = "kiv has no threads option yet: one thread"
            else:
                raise systems.Unavailable("kiv has no _Options.threads yet")
            want = kiv.Want.VALUE if request == "value" else kiv.Want.GRADIENT
            if compiled:
                systems.kiv_compiled(eq, want, points=n)
            fn = eq.evaluate if request == "value" else eq.gradient
            return Bench(lambda: fn(X), kiv_options=systems.kiv_options(eq), note=note)
        return setup
    for name, threads in THREADS.items():
        out[name] = setup_for(threads)
    return out


def run(ctx) -> WorkloadResult:
    n = 10**6
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + " (bit for bit, against one thread)",
        metrics=[Metric("per_point", "time per point", "s")])
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    X = batch_values.points(n, seed=13)
    for request in ("value", "gradient"):
        for backend in ("interpreter", "kernel"):
            ctx.log(f"{ID}: {request}, {backend}, {n:,} points")
            res.cases += measure({"request": request, "backend": backend}, setups(X, request, backend == "kernel"),
                                 ["kiv threads=1"], TOL, ctx.profile, per=n, log=ctx.log)
    for request in ("value", "gradient"):
        for backend in ("interpreter", "kernel"):
            p = {"request": request, "backend": backend}
            r = ratio(res.value("kiv threads=1", p, "time"), res.value("kiv threads=2", p, "time"))
            res.figures.append(Figure(f"{request}, {backend}, 10^6 points: threads=1 / threads=2", r, "x",
                                      ">= 1.8 on 2 idle cores", None if r is None else r >= 1.8,
                                      note=f"{cpus} CPUs available to this process"))
    res.notes.append(f"This process may use {cpus} CPUs; the speed-up needs two idle cores, and other load "
                     "on the machine (its load average is in the run's header) lowers it.")
    return res
