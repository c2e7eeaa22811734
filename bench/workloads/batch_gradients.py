"""Workload 3: gradients of the extended Rosenbrock function of 100 symbols at 10^4 points.

f(x) = sum over pairs (x[2i], x[2i+1]) of 100 (x[2i+1] - x[2i]^2)^2 + (1 - x[2i])^2.
Points are columns of a (100, n) array and every gradient comes back in the same
layout. kiv's value alone is timed in the same rounds, for the cheap-gradient ratio.
"""
from __future__ import annotations

import ctypes

import numpy as np

from kivbench import cref, systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio

ID = "batch_gradients"
TITLE = "3. Batch gradients (extended Rosenbrock, 100 symbols)"
TOL = Tolerance(rtol=1e-12, atol=1e-10)
NSYM = 100
NAMES = [f"x{i:03d}" for i in range(NSYM)]   # zero-padded, so kiv's name order is index order


def rosen_terms(xs):
    total = 0.0
    for i in range(0, len(xs), 2):
        a, b = xs[i], xs[i + 1]
        total = total + 100.0 * (b - a * a) * (b - a * a) + (1.0 - a) * (1.0 - a)
    return total


def reference_gradient(X: np.ndarray) -> np.ndarray:
    a, b = X[0::2], X[1::2]
    g = np.empty_like(X)
    g[0::2] = -400.0 * a * (b - a * a) - 2.0 * (1.0 - a)
    g[1::2] = 200.0 * (b - a * a)
    return g


def _kiv_equation():
    kiv = systems.kiv()
    eq = kiv.equation(lambda: rosen_terms([kiv.var(n) for n in NAMES]))
    if list(eq.symbols) != NAMES:
        raise RuntimeError("unexpected symbol order")
    return eq


def reference_value(X: np.ndarray) -> np.ndarray:
    a, b = X[0::2], X[1::2]
    return np.sum(100.0 * (b - a * a) ** 2 + (1.0 - a) ** 2, axis=0)


def setups(X: np.ndarray) -> dict:
    n = X.shape[1]
    rows = [np.ascontiguousarray(X[i]) for i in range(NSYM)]
    out = {}

    def kiv_setup(compiled, value):
        def setup():
            kiv = systems.kiv()
            eq = _kiv_equation()
            eq._options.veclib = kiv.VecLib.NONE
            if compiled:
                systems.kiv_compiled(eq, kiv.Want.VALUE if value else kiv.Want.GRADIENT, points=n)
            if value:
                return Bench(lambda: eq(X), kiv_options=systems.kiv_options(eq), expected=reference_value(X),
                             note="f alone, timed in the same rounds (for the cheap-gradient ratio)")
            return Bench(lambda: eq.gradient(X), kiv_options=systems.kiv_options(eq))
        return setup
    out["kiv interpreter"] = kiv_setup(False, False)
    out["kiv kernel"] = kiv_setup(True, False)

    def kiv_call_setup():
        # A bound call allocates its arrays once; `gradient` makes them on every call.
        kiv = systems.kiv()
        eq = _kiv_equation()
        eq._options.veclib = kiv.VecLib.NONE
        systems.kiv_compiled(eq, kiv.Want.GRADIENT, points=n)
        try:
            call = eq.buffer(X, kiv.Want.GRADIENT)
        except AttributeError as exc:
            raise systems.Unavailable(f"no bound calls: {exc}") from None
        return Bench(call, result=lambda _: call.jacobian, kiv_options=systems.kiv_options(eq),
                     note="Equation.buffer(points, Want.GRADIENT) made once, then called")
    out["kiv kernel, bound Call"] = kiv_call_setup

    def jax_setup():
        jax, jnp = systems.jax()

        def f(p):
            a, b = p[0::2], p[1::2]
            return jnp.sum(100.0 * (b - a * a) ** 2 + (1.0 - a) ** 2)
        g = jax.jit(jax.vmap(jax.grad(f), in_axes=1, out_axes=1))
        Xd = jax.device_put(X)
        g(Xd).block_until_ready()   # traces and compiles
        return Bench(lambda: g(Xd).block_until_ready(), result=np.asarray,
                     note="points already on the device")
    out["JAX jit(vmap(grad))"] = jax_setup

    def casadi_setup():
        # One scalar input and one scalar output per symbol, so that the map's rows are
        # the rows of X and of the gradient: no transposes.
        ca = systems.casadi()
        S = [ca.SX.sym(s) for s in NAMES]
        g = ca.gradient(rosen_terms(S), ca.vertcat(*S))
        G = ca.Function("g", S, [g[i] for i in range(NSYM)], NAMES, [f"g_{s}" for s in NAMES])
        ev, outs = systems.casadi_buffer(systems.casadi_map_jit(G, n), rows)
        return Bench(ev, result=lambda _: np.stack(outs),
                     note="gradient Function, map(n) compiled by the shell JIT ("
                     + " ".join(systems.CASADI_JIT_FLAGS) + "), called through buffer() into bound results")
    out["CasADi map (JIT)"] = casadi_setup

    def c_setup():
        fn = cref.load("rosen_grad").rosen_grad
        fn.restype = None
        fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
        Xc = np.ascontiguousarray(X)

        def run():
            g = np.empty_like(Xc)
            fn(cref.ptr(Xc), cref.ptr(g), NSYM, n)
            return g
        return Bench(run, note=cref.flags())
    out["C (gcc -O3)"] = c_setup

    def numpy_setup():
        return Bench(lambda: reference_gradient(X), note="hand-derived gradient, whole-array code")
    out["NumPy (hand-derived)"] = numpy_setup
    out["value alone: kiv interpreter"] = kiv_setup(False, True)
    out["value alone: kiv kernel"] = kiv_setup(True, True)
    return out


def run(ctx) -> WorkloadResult:
    n = 10**4
    res = WorkloadResult(
        id=ID, title=TITLE,
        description=f"Gradient of f over {n:,} points uniform in [-2, 2]^{NSYM}. The two \"value alone\" "
                    "columns time kiv evaluating f itself over the same points in the same rounds, for the "
                    "cheap-gradient ratio; they take no part in the comparison with the peers.",
        tolerance=TOL.describe(),
        metrics=[Metric("per_point", "time per point", "s")])
    X = np.random.default_rng(3).uniform(-2.0, 2.0, size=(NSYM, n))
    ctx.log(f"{ID}: gradients at {n} points")
    p = {"points": n}
    res.cases += measure(p, setups(X), ["NumPy (hand-derived)", "C (gcc -O3)"], TOL, ctx.profile,
                         per=n, log=ctx.log)
    c = res.value("C (gcc -O3)", p, "time")
    r1, r2 = ratio(res.value("kiv kernel", p, "time"), c), ratio(res.value("kiv interpreter", p, "time"), c)
    res.figures += [
        Figure("kiv kernel (veclib NONE) / C -O3, gradient, 100 symbols, 10^4 points", r1, "x", "<= 1.1",
               None if r1 is None else r1 <= 1.1),
        Figure("kiv interpreter / C -O3, gradient, 100 symbols, 10^4 points", r2, "x", "<= 2",
               None if r2 is None else r2 <= 2.0),
    ]
    for system, value in (("kiv interpreter", "kiv interpreter"), ("kiv kernel", "kiv kernel"),
                          ("kiv kernel, bound Call", "kiv kernel")):
        r = ratio(res.value(system, p, "time"), res.value(f"value alone: {value}", p, "time"))
        res.figures.append(Figure(f"{system}: gradient / value per point, 100 symbols, 10^4 points", r, "x",
                                  "<= 5 (cheap gradient)", None if r is None else r <= 5))
    return res
