"""Workload 4: sparse Hessians of chained Rosenbrock and Broyden tridiagonal, n = 10^2 .. 10^4.

Build time runs from the Python model to a Hessian ready to evaluate (kiv: the
recording and the HESSIAN program; CasADi: the SX expression, `hessian` and its
Function; JAX: tracing, compiling and the first call of jit(hessian(f))). Per-evaluation
time is the median of later calls at one point. kiv's `hessian` returns a dense
n x n array, as JAX does; the `Call` row re-runs a bound HESSIAN call into the same
arrays; CasADi fills the nonzeros of its sparse Hessian through `Function.buffer()`,
interpreted by its virtual machine and compiled by its shell JIT.
"""
from __future__ import annotations

import numpy as np

from kivbench import systems, timing
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure

ID = "sparse_hessians"
TITLE = "4. Sparse Hessians (chained Rosenbrock, Broyden tridiagonal)"
TOL = Tolerance(rtol=1e-12, atol=1e-9)


def chained_rosenbrock(x):
    t = 0.0
    for i in range(len(x) - 1):
        d = x[i + 1] - x[i] * x[i]
        t = t + 100.0 * d * d + (1.0 - x[i]) * (1.0 - x[i])
    return t


def broyden_tridiagonal(x):
    n, t = len(x), 0.0
    for i in range(n):
        r = (3.0 - 2.0 * x[i]) * x[i] + 1.0
        if i > 0:
            r = r - x[i - 1]
        if i + 1 < n:
            r = r - 2.0 * x[i + 1]
        t = t + r * r
    return t


def vectorised(name, x, total):
    """The same functions over a vector (JAX arrays, CasADi SX columns), for fast tracing."""
    if name == "chained Rosenbrock":
        d = x[1:] - x[:-1] * x[:-1]
        return total(100.0 * d * d + (1.0 - x[:-1]) * (1.0 - x[:-1]))

    def r(mid, left, right):
        return (3.0 - 2.0 * mid) * mid - left - 2.0 * right + 1.0
    first, last = r(x[0], 0.0, x[1]), r(x[-1], x[-2], 0.0)
    mid = r(x[1:-1], x[:-2], x[2:])
    return first * first + total(mid * mid) + last * last


SCALAR = {"chained Rosenbrock": chained_rosenbrock, "Broyden tridiagonal": broyden_tridiagonal}
# CasADi's JIT takes about 30 s (gcc -O3) on the Hessian at n = 10^4; that size is
# compiled in the sparse-results workload, where compilations have a time limit.
JIT_MAX_N = 1000


def _builds(reps: int, build):
    """Median seconds of `reps` fresh builds, and the last build's product."""
    times, product = [], None
    for _ in range(reps):
        t, product = timing.stopwatch(build)
        times.append(t)
    return timing.median(times), times, product


def setups(fname: str, n: int, x0: np.ndarray, reps: int) -> dict:
    names = [f"x{i:05d}" for i in range(n)]
    out = {}

    def kiv_build():
        kiv = systems.kiv()
        eq = kiv.equation(lambda: SCALAR[fname]([kiv.var(s) for s in names]))
        eq.nodes(kiv.Want.HESSIAN)   # builds the HESSIAN program
        return eq

    def kiv_setup(bound: bool):
        def setup():
            kiv = systems.kiv()
            med, times, eq = _builds(reps, kiv_build)
            values = {"build": med, "colours": eq.hessian_colors, "instructions": eq.nodes(kiv.Want.HESSIAN)}
            if bound:
                call = eq.buffer(x0.copy(), kiv.Want.HESSIAN)
                run, result = call, (lambda _: call.hessian)
            else:
                run, result = (lambda: eq.hessian(x0)), (lambda r: r[2])
            return Bench(run, result=result, kiv_options=systems.kiv_options(eq), values=values)
        name = "kiv Call(HESSIAN)" if bound else "kiv hessian()"
        return name, setup
    for bound in (False, True):
        name, s = kiv_setup(bound)
        out[name] = s

    def casadi_setup(jit: bool):
        def setup():
            ca = systems.casadi()

            def build():
                X = ca.SX.sym("x", n)
                H, _ = ca.hessian(vectorised(fname, X, ca.sum1), X)
                return H, ca.Function("h", [X], [H], systems.casadi_jit_options() if jit else {})
            med, times, (H, F) = _builds(1 if jit else reps, build)
            sp = H.sparsity()
            ev, (nz,) = systems.casadi_buffer(F, [x0.copy()])
            return Bench(ev, result=lambda _: ca.DM(sp, nz).full(),
                         values={"build": med, "colours": sp.star_coloring().size2()},
                         note="Function.buffer() filling the Hessian's nonzeros; colours: star colouring of "
                              "its pattern" + ("; build includes the shell JIT (" + " ".join(
                                  systems.CASADI_JIT_FLAGS) + ")" if jit else ""))
        return setup
    out["CasADi buffer() (sparse)"] = casadi_setup(False)
    if n <= JIT_MAX_N:
        out["CasADi buffer() (sparse, JIT)"] = casadi_setup(True)

    def jax_setup():
        jax, jnp = systems.jax()
        xd = jax.device_put(x0)

        def f(x):
            return vectorised(fname, x, jnp.sum)

        def build():
            h = jax.jit(jax.hessian(f))
            h(xd).block_until_ready()
            return h
        med, times, h = _builds(reps, build)
        return Bench(lambda: h(xd).block_until_ready(), result=np.asarray, values={"build": med, "colours": n},
                     note="dense: one product per column, so its colour count is n")
    out["JAX jit(hessian) (dense)"] = jax_setup
    return out


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE,
        description="Chained Rosenbrock: sum 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2 (tridiagonal Hessian); "
                    "Broyden tridiagonal: sum ((3 - 2 x[i]) x[i] - x[i-1] - 2 x[i+1] + 1)^2 with x[-1] = x[n] = 0 "
                    "(pentadiagonal). One point uniform in [-1, 1]^n.",
        tolerance=TOL.describe(),
        metrics=[Metric("build", "build", "s"), Metric("time", "per evaluation", "s"),
                 Metric("colours", "colours", "count", better=""),
                 Metric("instructions", "program instructions", "count", better="")],
        plot_metric="time")
    sizes = [100, 1000] if ctx.quick else [100, 1000, 10_000]
    for fname in SCALAR:
        for n in sizes:
            reps = 3 if n <= 1000 else 1
            ctx.log(f"{ID}: {fname}, n = {n}")
            x0 = np.random.default_rng(n).uniform(-1.0, 1.0, n)
            res.cases += measure({"function": fname, "n": n}, setups(fname, n, x0, reps),
                                 ["CasADi buffer() (sparse)", "kiv hessian()"], TOL, ctx.profile, log=ctx.log)
    p = {"function": "chained Rosenbrock", "n": 1000}
    build = res.value("kiv hessian()", p, "build")
    ev = res.value("kiv hessian()", p, "time")
    evc = res.value("kiv Call(HESSIAN)", p, "time")
    cols = res.value("kiv hessian()", p, "colours")
    res.figures += [
        Figure("chained Rosenbrock n=1000: kiv build (model to HESSIAN program)", build, "s"),
        Figure("chained Rosenbrock n=1000: kiv hessian() per evaluation (dense 1000x1000 result)", ev, "s",
               "microseconds, not milliseconds", None if ev is None else ev < 1e-3),
        Figure("chained Rosenbrock n=1000: kiv Call(HESSIAN) per evaluation", evc, "s",
               "microseconds, not milliseconds", None if evc is None else evc < 1e-3),
        Figure("chained Rosenbrock n=1000: kiv colours", cols, "count", "3", None if cols is None else cols == 3),
    ]
    res.notes.append("Build times are medians of 3 fresh builds (one build at n = 10,000, and one for "
                     "CasADi's JIT, whose build includes gcc). CasADi's JIT is not tried past n = 1,000 here: "
                     "the sparse-results workload compiles larger sizes under a time limit.")
    return res
