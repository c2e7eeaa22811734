"""Workload 12: a large unconstrained optimisation with an exact sparse Hessian.

`scipy.optimize.minimize(method="trust-constr")` on chained Rosenbrock with
n = 10^4 unknowns, from x_i = 0.5 (from the classic start (-1.2, 1, -1.2, 1, ...)
trust-constr does not converge within 20,000 iterations even with an exact Hessian;
from x_i = 0.5 it takes about 55). Every system gives
the value and gradient in one callback (`jac=True`) and the Hessian as a sparse matrix:

- kiv: `jacobian(x)` (value and gradient in one sweep) and `sparse_hessian(x, out=H)`
  (SciPy wraps each Hessian it is handed in a new `csr_array` and evaluates a new one
  whenever x changes, so refilling H is safe);
- CasADi: a Function of value and gradient and one of the Hessian's nonzeros, both
  through `Function.buffer()`, the nonzeros wrapped in a `csc_array`.

The time is one whole `minimize` call, to convergence (SciPy's default tolerances).
"""
from __future__ import annotations

import numpy as np

from kivbench import systems, timing
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio
from workloads import sparse_scale

ID = "optimize"
TITLE = "12. trust-constr on chained Rosenbrock, n = 10^4, exact sparse Hessians"
FUNCTION = "chained Rosenbrock"
# Converged points differ by the solver's tolerance, not by rounding.
TOL = Tolerance(rtol=1e-6, atol=1e-6)


def start(n: int) -> np.ndarray:
    return np.full(n, 0.5)


def setups(n: int) -> dict:
    x0 = start(n)
    out = {}

    def bench(fun_and_grad, hess, build: float, note: str, eq=None):
        from scipy.optimize import minimize
        counts: dict[str, float] = {"build": build}

        def run():
            r = minimize(fun_and_grad, x0, jac=True, hess=hess, method="trust-constr")
            if not r.success:
                raise RuntimeError(f"trust-constr did not converge: {r.message}")
            counts.update(nit=r.nit, nfev=r.nfev, nhev=r.nhev, cg=r.cg_niter)
            return r
        return Bench(run, result=lambda r: r.x, values=counts, note=note,
                     kiv_options=None if eq is None else systems.kiv_options(eq))

    def kiv_setup():
        t, eq = timing.stopwatch(lambda: sparse_scale._kiv_equation(FUNCTION, n, False))
        sparse_hessian = systems.kiv_feature(eq, "sparse_hessian")
        H = sparse_hessian(x0)
        return bench(eq.jacobian, lambda x: sparse_hessian(x, out=H), t,
                     "jacobian(x) for value and gradient, sparse_hessian(x, out=H)", eq)
    out["kiv sparse_hessian"] = kiv_setup

    def casadi_setup():
        ca = systems.casadi()

        def build():
            X = ca.SX.sym("x", n)
            f = sparse_scale.vector_model(FUNCTION, X, ca.sum1)
            H, g = ca.hessian(f, X)
            return X, f, g, H
        t, (X, f, g, H) = timing.stopwatch(build)
        xf, xh = np.zeros(n), np.zeros(n)
        ev_f, (fv, gv) = systems.casadi_buffer(ca.Function("fg", [X], [f, g]), [xf])
        ev_h, (hnz,) = systems.casadi_buffer(ca.Function("h", [X], [H]), [xh])
        pattern = H.sparsity()

        def fun_and_grad(x):
            xf[:] = x
            ev_f()
            return float(fv[0]), gv.copy()

        def hess(x):
            xh[:] = x
            ev_h()
            return systems.casadi_csc(pattern, hnz)
        return bench(fun_and_grad, hess, t, "value and gradient, and the Hessian's nonzeros, "
                                            "through Function.buffer()")
    out["CasADi buffer() (sparse)"] = casadi_setup
    return out


def run(ctx) -> WorkloadResult:
    n = 10**4
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + ", on the minimiser found",
        metrics=[Metric("time", "minimize, to convergence", "s"),
                 Metric("build", "model built", "s", better=""),
                 Metric("nit", "iterations", "count", better=""), Metric("nfev", "values", "count", better=""),
                 Metric("nhev", "Hessians", "count", better=""), Metric("cg", "CG iterations", "count", better="")],
        plot_metric="time")
    ctx.log(f"{ID}: trust-constr, {FUNCTION}, n = {n:,}")
    res.cases += measure({"n": n}, setups(n), ["CasADi buffer() (sparse)"], TOL, ctx.profile, log=ctx.log)
    p = {"n": n}
    t = res.value("kiv sparse_hessian", p, "time")
    r = ratio(t, res.value("CasADi buffer() (sparse)", p, "time"))
    res.figures.append(Figure("trust-constr, chained Rosenbrock n=10^4: kiv time to converge", t, "s",
                              "converges in seconds (< 10 s)", None if t is None else t < 10.0))
    res.figures.append(Figure("trust-constr, chained Rosenbrock n=10^4: kiv / CasADi, whole minimize", r, "x"))
    return res
