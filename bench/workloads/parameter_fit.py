"""Workload 15: a parameter fit through an ODE, with forward sensitivities.

The four rates of a Lotka-Volterra model (x' = a x - b x y, y' = -c y + d x y)
fitted to 30 noisy counts of both populations by `scipy.optimize.least_squares`,
the Jacobian of the residuals from forward sensitivities S = d(x, y)/d(a, b, c, d),
S' = J_z S + J_p, integrated with the populations by `solve_ivp` (RK45, rtol
and atol 1e-8): a system of 10 states, whose right-hand side each system gives
solve_ivp as a callback (`examples/parameter_fit.py` is the kiv version):

- kiv: J_z and J_p built by `kiv.jacobian` inside the model, so the 10 outputs are
  one equation, evaluated by a bound `Call` (VALUE) per right-hand side;
- kiv, the slower path users had before `kiv.jacobian`: the equation of the two
  rates over (x, y, a, b, c, d), its `jacobian` at every right-hand side, and
  S' assembled in NumPy;
- CasADi: `jacobian(f, z)` and `jacobian(f, p)` as SX, the 10 outputs one Function
  called through `Function.buffer()`;
- JAX: `jax.jacfwd` of the rates inside one `jax.jit` function of the state and
  the rates.

Beside them, each peer's own integrator, with the same sensitivity system and
tolerances (not the same fit, since another integrator takes other steps, but
the fastest way each peer documents to fit an ODE's parameters):

- CasADi: `integrator("cvodes", ...)` over the SX system (SUNDIALS' CVODES, in C);
- JAX: `jax.experimental.ode.odeint` (Dormand-Prince) over the system, all of
  the integration inside one `jax.jit`.

The time is one whole `least_squares` call from the same start (each fit
integrates once per rate vector and serves the residuals and their Jacobian
from that one solution).
"""
from __future__ import annotations

import numpy as np

from kivbench import systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio

ID = "parameter_fit"
TITLE = "15. Lotka-Volterra fit: least_squares through solve_ivp with forward sensitivities"
RATES = np.array([1.0, 0.1, 1.5, 0.075])
GUESS = np.array([0.8, 0.12, 1.2, 0.06])
START = np.array([10.0, 5.0])
TIMES = np.linspace(0.0, 15.0, 31)[1:]
RTOL = ATOL = 1e-8
# Every fit stops within least_squares' own tolerances of the same minimum.
TOL = Tolerance(rtol=1e-5, atol=1e-8)
PARAMS = {"states": 10}


def rates(x, y, a, b, c, d):
    return [a * x - b * x * y, -c * y + d * x * y]


U0 = np.concatenate([START, np.zeros(8)])


def with_solve_ivp(set_rates, derivative):
    """solve(p) -> (the 10 states at TIMES, right-hand sides): solve_ivp over
    derivative(t, u), which set_rates(p) readies for the rates p."""
    from scipy.integrate import solve_ivp

    def solve(p):
        set_rates(p)
        sol = solve_ivp(derivative, (0.0, TIMES[-1]), U0, t_eval=TIMES, rtol=RTOL, atol=ATOL)
        return sol.y, sol.nfev
    return solve


def fit(solve, counts) -> dict:
    """least_squares over the rates, solve(p) giving the states at TIMES."""
    from scipy.optimize import least_squares
    last: dict = {}

    def trajectory(p):
        if last.get("p") is None or not np.array_equal(last["p"], p):
            u, rhs = solve(p)  # rhs: None where the integrator does not say
            last.update(p=p.copy(), u=u, rhs=None if rhs is None else last.get("rhs", 0) + rhs)
        return last["u"]

    def residuals(p):
        return (trajectory(p)[:2] - counts).ravel()

    def jacobian(p):
        u = trajectory(p)
        return np.vstack([u[2:6].T, u[6:].T])

    r = least_squares(residuals, GUESS, jac=jacobian)
    if not r.success:
        raise RuntimeError(f"least_squares failed: {r.message}")
    return {"x": r.x, "nfev": r.nfev, "rhs": last["rhs"]}


def noisy_counts() -> np.ndarray:
    """The populations at RATES, each count off by 5 % noise (a fixed seed)."""
    from scipy.integrate import solve_ivp
    sol = solve_ivp(lambda t, z: rates(*z, *RATES), (0.0, TIMES[-1]), START, t_eval=TIMES, rtol=RTOL, atol=ATOL)
    return sol.y * (1 + 0.05 * np.random.default_rng(1).standard_normal(sol.y.shape))


def kiv_sensitivities():
    """The 10-state system as one equation over p0..p3 (the rates), then u0..u9."""
    kiv = systems.kiv()

    def model():
        p = [kiv.var(f"p{j}") for j in range(4)]
        u = [kiv.var(f"u{j}") for j in range(10)]
        z, S = u[:2], [u[2:6], u[6:]]
        f = rates(*z, *p)
        Jz, Jp = kiv.jacobian(f, z), kiv.jacobian(f, p)
        return f + [Jz[i][0] * S[0][j] + Jz[i][1] * S[1][j] + Jp[i][j] for i in range(2) for j in range(4)]
    return kiv.equation(model)


def setups() -> dict:
    counts = noisy_counts()
    out = {}

    def bench(set_rates, derivative, note: str, eq=None, solve=None):
        values: dict[str, float] = {}
        solve = solve or with_solve_ivp(set_rates, derivative)

        def run():
            r = fit(solve, counts)
            values.update(nfev=r["nfev"], **({} if r["rhs"] is None else {"rhs": r["rhs"]}))
            return r["x"]
        return Bench(run, values=values, note=note, kiv_options=None if eq is None else systems.kiv_options(eq))

    def kiv_jacobian_in_model():
        kiv = systems.kiv()
        systems.kiv_feature(kiv, "jacobian")
        eq = kiv_sensitivities()
        point = np.zeros(14)
        held, state = point[:4], point[4:]
        call = eq.buffer(point, kiv.Want.VALUE)
        value = call.value                  # the same array after every call

        def set_rates(p):
            held[...] = p

        def derivative(t, u):
            state[...] = u                  # (the fastest copy into a view)
            call()
            return value.copy()
        return bench(set_rates, derivative, "kiv.jacobian in the model; a bound Call (VALUE) per right-hand side", eq)
    out["kiv, kiv.jacobian in the model"] = kiv_jacobian_in_model

    def kiv_numpy_assembled():
        kiv = systems.kiv()
        names = ["a", "b", "c", "d", "x", "y"]   # name order: the rates, then the populations
        eq = kiv.equation(lambda: rates(*[kiv.var(n) for n in "xyabcd"]))
        point = np.zeros(6)
        held, populations = point[:4], point[4:]

        def set_rates(p):
            held[...] = p

        def derivative(t, u):
            populations[...] = u[:2]
            f, J = eq.jacobian(point)    # J: (2, 6), columns a, b, c, d, x, y
            dS = J[:, 4:] @ u[2:].reshape(2, 4) + J[:, :4]
            return np.concatenate([f, dS.ravel()])
        assert eq.symbols == names
        return bench(set_rates, derivative, "slower path: jacobian(point) of the rates, S' assembled in NumPy", eq)
    out["kiv, S' assembled in NumPy"] = kiv_numpy_assembled

    def casadi_system():
        ca = systems.casadi()
        u, p = ca.SX.sym("u", 10), ca.SX.sym("p", 4)
        f = ca.vertcat(*rates(u[0], u[1], p[0], p[1], p[2], p[3]))
        S = ca.reshape(u[2:], 4, 2).T             # row i: d(state i) / d(rates)
        dS = ca.mtimes(ca.jacobian(f, u[:2]), S) + ca.jacobian(f, p)
        return ca, u, p, ca.vertcat(f, ca.reshape(dS.T, 8, 1))

    def casadi_sx():
        ca, u, p, system = casadi_system()
        F = ca.Function("lv", [u, p], [system])
        ub, pb = np.zeros(10), np.zeros(4)
        evaluate, (out_,) = systems.casadi_buffer(F, [ub, pb])

        def set_rates(q):
            pb[...] = q

        def derivative(t, y):
            ub[...] = y
            evaluate()
            return out_.copy()
        return bench(set_rates, derivative, "jacobian(f, z) and jacobian(f, p) as SX, one Function through "
                                            "Function.buffer()")
    out["CasADi SX buffer()"] = casadi_sx

    def casadi_cvodes():
        ca, u, p, system = casadi_system()
        integrate = ca.integrator("lv", "cvodes", {"x": u, "p": p, "ode": system}, 0.0, TIMES,
                                  {"reltol": RTOL, "abstol": ATOL})

        def solve(q):
            r = integrate(x0=U0, p=q)
            return np.array(r["xf"]), None
        return bench(None, None, "another integrator: integrator('cvodes') over the SX system", solve=solve)
    out["CasADi CVODES (its own integrator)"] = casadi_cvodes

    def jax_jit():
        jax, jnp = systems.jax()

        def f(z, p):
            return jnp.stack(rates(z[0], z[1], p[0], p[1], p[2], p[3]))

        @jax.jit
        def system(u, p):
            z, S = u[:2], u[2:].reshape(2, 4)
            dS = jax.jacfwd(f, 0)(z, p) @ S + jax.jacfwd(f, 1)(z, p)
            return jnp.concatenate([f(z, p), dS.ravel()])
        held = {}

        def set_rates(p):
            held["p"] = jax.device_put(p)

        def derivative(t, u):
            return np.asarray(system(u, held["p"]))
        return bench(set_rates, derivative, "jit of the state and the rates, jacfwd inside")
    out["JAX jit"] = jax_jit

    def jax_odeint():
        jax, jnp = systems.jax()
        odeint = systems._import("jax.experimental.ode").odeint

        def f(z, p):
            return jnp.stack(rates(z[0], z[1], p[0], p[1], p[2], p[3]))

        def system(u, t, p):
            z, S = u[:2], u[2:].reshape(2, 4)
            dS = jax.jacfwd(f, 0)(z, p) @ S + jax.jacfwd(f, 1)(z, p)
            return jnp.concatenate([f(z, p), dS.ravel()])
        times = jnp.asarray(np.concatenate([[0.0], TIMES]))
        u0 = jax.device_put(U0)
        integrate = jax.jit(lambda p: odeint(system, u0, times, p, rtol=RTOL, atol=ATOL))

        def solve(q):
            return np.asarray(integrate(jax.device_put(q)))[1:].T, None
        return bench(None, None, "another integrator: odeint (Dormand-Prince) inside one jit", solve=solve)
    out["JAX odeint (its own integrator)"] = jax_odeint
    return out


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + ", on the fitted rates",
        metrics=[Metric("time", "least_squares, to convergence", "s"),
                 Metric("nfev", "fits (solves)", "count", better=""),
                 Metric("rhs", "right-hand sides", "count", better="")],
        plot_metric="time")
    ctx.log(f"{ID}: Lotka-Volterra, 4 rates, 10 states")
    res.cases += measure(PARAMS, setups(), ["kiv, kiv.jacobian in the model", "CasADi SX buffer()"], TOL,
                         ctx.profile, log=ctx.log)
    kiv_time = res.value("kiv, kiv.jacobian in the model", PARAMS, "time")
    for peer in ["CasADi SX buffer()", "JAX jit"]:
        r = ratio(kiv_time, res.value(peer, PARAMS, "time"))
        res.figures.append(Figure(f"Lotka-Volterra fit: kiv (kiv.jacobian in the model) / {peer}, whole fit",
                                  r, "x", "< 1", None if r is None else r < 1.0))
    r = ratio(kiv_time, res.value("kiv, S' assembled in NumPy", PARAMS, "time"))
    res.figures.append(Figure("Lotka-Volterra fit: kiv.jacobian in the model / S' assembled in NumPy", r, "x"))
    for peer in ["CasADi CVODES (its own integrator)", "JAX odeint (its own integrator)"]:
        r = ratio(kiv_time, res.value(peer, PARAMS, "time"))
        res.figures.append(Figure(f"Lotka-Volterra fit: kiv through solve_ivp / {peer}", r, "x",
                                  note="another integrator: kiv has none of its own"))
    return res
