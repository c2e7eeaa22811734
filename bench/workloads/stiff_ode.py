"""Workload 11: a stiff ODE under SciPy's BDF, the Jacobian sparse.

The Brusselator with diffusion in one dimension (Hairer and Wanner, Solving ODEs II):
on N grid points x_i = i/(N+1),

    u_i' = 1 + u_i^2 v_i - 4 u_i + a (N+1)^2 (u_{i-1} - 2 u_i + u_{i+1})
    v_i' = 3 u_i - u_i^2 v_i     + a (N+1)^2 (v_{i-1} - 2 v_i + v_{i+1})

with a = 1/50, u = 1 and v = 3 on the boundary, u_i(0) = 1 + sin(2 pi x_i), v_i(0) = 3,
integrated over t in [0, 10]. The unknowns are interleaved (u_1, v_1, u_2, ...), so the
Jacobian is banded (bandwidth 2). Every system gives `solve_ivp(method="BDF")` its own
right-hand side and Jacobian, with `jac_sparsity` set to the structure (SciPy reads it
only when `jac` is None):

- kiv: the right-hand side from `eq(y)`, the Jacobian from `sparse_jacobian(y, out=J)`
  (a `csr_array`; SciPy converts it to CSC, so refilling J is safe);
- kiv's right-hand side with `jac=None` and `jac_sparsity=eq.jacobian_sparsity()`:
  SciPy's finite differences, one right-hand side per group of structurally
  independent columns;
- kiv's dense `jacobian`, converted to `csc_matrix` by hand, where an n x n array fits;
- CasADi: the right-hand side and the Jacobian's nonzeros through `Function.buffer()`,
  the nonzeros wrapped in a `csc_array` (CasADi stores column-compressed).

The time is one whole `solve_ivp` call; the model and its Jacobian are built before.
"""
from __future__ import annotations

import numpy as np

from kivbench import systems, timing
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio

ID = "stiff_ode"
TITLE = "11. Stiff ODE: Brusselator under solve_ivp(BDF) with sparse Jacobians"
ALPHA = 1.0 / 50.0
T_END = 10.0
RTOL, ATOL = 1e-6, 1e-8
# The solutions of exact Jacobians differ by rounding, which can tip a step-size
# decision: agreement is asked to ten times the solver's own tolerances.
TOL = Tolerance(rtol=10 * RTOL, atol=10 * ATOL)
DENSE_MAX = 4000    # unknowns up to which kiv's dense Jacobian (n x n doubles) is tried


def initial(N: int) -> np.ndarray:
    x = np.arange(1, N + 1) / (N + 1)
    y0 = np.empty(2 * N)
    y0[0::2] = 1.0 + np.sin(2.0 * np.pi * x)
    y0[1::2] = 3.0
    return y0


def rhs_scalar(y, N: int):
    """The right-hand side over a list of scalars (kiv records it from this loop)."""
    c = ALPHA * (N + 1) ** 2
    out = []
    for i in range(N):
        u, v = y[2 * i], y[2 * i + 1]
        ul = y[2 * i - 2] if i > 0 else 1.0
        ur = y[2 * i + 2] if i + 1 < N else 1.0
        vl = y[2 * i - 1] if i > 0 else 3.0
        vr = y[2 * i + 3] if i + 1 < N else 3.0
        uuv = u * u * v
        out.append(1.0 + uuv - 4.0 * u + c * (ul - 2.0 * u + ur))
        out.append(3.0 * u - uuv + c * (vl - 2.0 * v + vr))
    return out


def structure(N: int):
    """The Jacobian's structure, for jac_sparsity: every entry within the band of 2."""
    sp = systems.scipy_sparse()
    n = 2 * N
    return sp.diags_array([np.ones(n - abs(k)) for k in range(-2, 3)], offsets=list(range(-2, 3)),
                          format="csc")


def setups(N: int) -> dict:
    n = 2 * N
    y0 = initial(N)
    out = {}

    def solve(fun, jac, pattern=None):
        from scipy.integrate import solve_ivp
        pattern = structure(N) if pattern is None else pattern

        def run():
            return solve_ivp(fun, (0.0, T_END), y0, method="BDF", jac=jac, jac_sparsity=pattern,
                             rtol=RTOL, atol=ATOL)
        return run

    def bench(fun, jac, build: float, note: str, eq=None, pattern=None):
        inner = solve(fun, jac, pattern)
        counts: dict[str, float] = {"build": build}

        def run():
            sol = inner()
            if sol.status != 0:
                raise RuntimeError(f"solve_ivp failed: {sol.message}")
            counts.update(steps=len(sol.t) - 1, nfev=sol.nfev, njev=sol.njev, nlu=sol.nlu)
            return sol
        return Bench(run, result=lambda sol: sol.y[:, -1], values=counts, note=note,
                     kiv_options=None if eq is None else systems.kiv_options(eq))

    def kiv_equation():
        kiv = systems.kiv()
        names = [f"y{k:06d}" for k in range(n)]
        t, eq = timing.stopwatch(lambda: kiv.equation(lambda: rhs_scalar([kiv.var(s) for s in names], N)))
        return eq, t

    def kiv_sparse():
        eq, t = kiv_equation()
        sparse_jacobian = systems.kiv_feature(eq, "sparse_jacobian")
        J = sparse_jacobian(y0)
        return bench(lambda t_, y: eq(y), lambda t_, y: sparse_jacobian(y, out=J), t,
                     "sparse_jacobian(y, out=J)", eq)
    out["kiv sparse_jacobian"] = kiv_sparse

    def kiv_differences():
        eq, t = kiv_equation()
        pattern = systems.kiv_feature(eq, "jacobian_sparsity")()
        return bench(lambda t_, y: eq(y), None, t, "jac=None: SciPy's finite differences, grouped by the "
                     "columns of jacobian_sparsity()", eq, pattern)
    out["kiv, SciPy finite differences on jacobian_sparsity()"] = kiv_differences

    def kiv_dense():
        if n > DENSE_MAX:
            raise systems.Unavailable(f"a dense {n:,} x {n:,} Jacobian takes {8 * n * n / 1e9:.3g} GB")
        sp = systems.scipy_sparse()
        eq, t = kiv_equation()
        return bench(lambda t_, y: eq(y), lambda t_, y: sp.csc_matrix(eq.jacobian(y)[1]), t,
                     "dense jacobian(y) converted to csc_matrix in the callback", eq)
    out["kiv jacobian (dense, converted by hand)"] = kiv_dense

    def casadi_sparse():
        ca = systems.casadi()

        def build():
            Y = ca.SX.sym("y", n)
            u, v = Y[0::2], Y[1::2]
            c = ALPHA * (N + 1) ** 2
            ul, ur = ca.vertcat(1.0, u[:-1]), ca.vertcat(u[1:], 1.0)
            vl, vr = ca.vertcat(3.0, v[:-1]), ca.vertcat(v[1:], 3.0)
            uuv = u * u * v
            du = 1.0 + uuv - 4.0 * u + c * (ul - 2.0 * u + ur)
            dv = 3.0 * u - uuv + c * (vl - 2.0 * v + vr)
            f = ca.reshape(ca.horzcat(du, dv).T, n, 1)    # interleave u and v
            return Y, f, ca.jacobian(f, Y)
        t, (Y, f, Jx) = timing.stopwatch(build)
        yf, yj = np.zeros(n), np.zeros(n)
        ev_f, (fv,) = systems.casadi_buffer(ca.Function("f", [Y], [f]), [yf])
        ev_j, (jnz,) = systems.casadi_buffer(ca.Function("j", [Y], [Jx]), [yj])
        pattern = Jx.sparsity()

        def fun(t_, y):
            yf[:] = y
            ev_f()
            return fv.copy()

        def jac(t_, y):
            yj[:] = y
            ev_j()
            return systems.casadi_csc(pattern, jnz)
        return bench(fun, jac, t, "right-hand side and Jacobian nonzeros through Function.buffer()")
    out["CasADi buffer() (sparse)"] = casadi_sparse
    return out


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + f", on y({T_END:g}); the solver runs with rtol {RTOL:g}, atol {ATOL:g}",
        metrics=[Metric("time", "solve_ivp", "s"), Metric("build", "model and Jacobian built", "s", better=""),
                 Metric("steps", "steps", "count", better=""), Metric("nfev", "right-hand sides", "count", better=""),
                 Metric("njev", "Jacobians", "count", better=""), Metric("nlu", "LU factorisations", "count",
                                                                          better="")],
        plot_metric="time")
    sizes = [10**3] if ctx.quick else [10**3, 10**5]
    for unknowns in sizes:
        ctx.log(f"{ID}: Brusselator, {unknowns:,} unknowns")
        res.cases += measure({"unknowns": unknowns}, setups(unknowns // 2),
                             ["CasADi buffer() (sparse)", "kiv jacobian (dense, converted by hand)"],
                             TOL, ctx.profile, log=ctx.log)
    p = {"unknowns": 10**3}
    r = ratio(res.value("kiv sparse_jacobian", p, "time"), res.value("CasADi buffer() (sparse)", p, "time"))
    res.figures.append(Figure("Brusselator, 1,000 unknowns: kiv sparse_jacobian / CasADi sparse, whole solve",
                              r, "x", "<= 1", None if r is None else r <= 1.0))
    return res
