"""Workload 2: values of a ~50-operation function of 4 symbols over many points.

Every system reads the same float64 points and returns a NumPy array of values
(JAX gets device arrays made once, outside the timed call, and its result is
waited for; SymEngine gets the points in its own (points, symbols) layout; CasADi
binds the rows of the points and its result array once, through `buffer()`).
All systems run on one thread: numexpr is set to one thread, CasADi's map is serial.
"""
from __future__ import annotations

import ctypes

import numpy as np

from kivbench import cref, systems
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio

ID = "batch_values"
TITLE = "2. Batch values (~50-operation function of 4 symbols)"
TOL = Tolerance(rtol=1e-11, atol=1e-12)
SYMBOLS = ("w", "x", "y", "z")      # kiv orders symbols by name; every system uses this order

# The formula, in the syntax kiv's grammar, NumPy, numexpr, CasADi, JAX and SymEngine
# all read with the same names; bench/c/batch50.c is the same function written by hand.
FORMULA = ("sin(x)*cos(y) + exp(-(z*z))*sqrt(1 + w*w) + log(1 + x*x + y*y) - tanh(z - w)"
           " + x*y*z*w/(1 + (x - y)*(x - y)) + (x + 2*y - 3*z + 4*w)*(0.5*x - 0.25*y + 0.125*w)"
           " + cos(x*z + y*w)*sin(x - z) + (z*w - x*y)*(z*w + x*y)")
FUNCS = ("sin", "cos", "exp", "sqrt", "log", "tanh")


def evaluate_formula(mod, values: dict):
    """FORMULA with the math functions taken from `mod` (numpy, casadi, jax.numpy, symengine)."""
    ns = {f: getattr(mod, f) for f in FUNCS}
    return eval(FORMULA, {"__builtins__": {}}, {**ns, **values})  # noqa: S307 - our own constant


def points(n: int, seed: int = 1) -> np.ndarray:
    return np.random.default_rng(seed).uniform(-1.0, 1.0, size=(len(SYMBOLS), n))


def setups(X: np.ndarray) -> dict:
    n = X.shape[1]
    cols = {s: X[i] for i, s in enumerate(SYMBOLS)}
    rows = [np.ascontiguousarray(X[i]) for i in range(len(SYMBOLS))]
    out = {}

    def kiv_setup(compiled, veclib=None):
        def setup():
            kiv = systems.kiv()
            eq = kiv.equation(FORMULA)
            if tuple(eq.symbols) != SYMBOLS:
                raise RuntimeError(f"unexpected symbol order {eq.symbols}")
            if veclib:
                eq._options.veclib = getattr(kiv.VecLib, veclib)
            if compiled:
                systems.kiv_compiled(eq, kiv.Want.VALUE, points=n)
            return Bench(lambda: eq(X), kiv_options=systems.kiv_options(eq))
        return setup
    out["kiv interpreter"] = kiv_setup(False)
    out["kiv kernel"] = kiv_setup(True, "NONE")
    # The one setting under which a kernel may differ from the interpreter: vector math.
    out["kiv kernel (LIBMVEC)"] = kiv_setup(True, "LIBMVEC")

    def numpy_setup():
        np_ = systems.numpy()
        return Bench(lambda: evaluate_formula(np_, cols))
    out["NumPy"] = numpy_setup

    def numexpr_setup():
        ne = systems.numexpr()
        return Bench(lambda: ne.evaluate(FORMULA, local_dict=cols), note="one thread")
    out["numexpr"] = numexpr_setup

    def casadi_setup():
        # Fastest documented path: the serial map over the points compiled as a whole
        # by the shell JIT, called through Function.buffer() on the rows of X.
        ca = systems.casadi()
        S = [ca.SX.sym(s) for s in SYMBOLS]
        F = ca.Function("f", S, [evaluate_formula(ca, dict(zip(SYMBOLS, S)))])
        ev, (r,) = systems.casadi_buffer(systems.casadi_map_jit(F, n), rows)
        return Bench(ev, result=lambda _: r.copy(),
                     note="map(n) compiled by the shell JIT (" + " ".join(systems.CASADI_JIT_FLAGS)
                     + "), called through buffer() into a bound result")
    out["CasADi map (JIT)"] = casadi_setup

    def jax_setup():
        jax, jnp = systems.jax()

        def f(p):
            return evaluate_formula(jnp, {s: p[i] for i, s in enumerate(SYMBOLS)})
        g = jax.jit(jax.vmap(f, in_axes=1))
        Xd = jax.device_put(X)
        g(Xd).block_until_ready()   # traces and compiles
        return Bench(lambda: g(Xd).block_until_ready(), result=np.asarray,
                     note="points already on the device")
    out["JAX jit(vmap)"] = jax_setup

    def symengine_setup():
        se = systems.symengine()
        syms = se.symbols(" ".join(SYMBOLS))
        e = evaluate_formula(se, dict(zip(SYMBOLS, syms)))
        try:
            L, backend = se.Lambdify(list(syms), e, backend="llvm", cse=True), "llvm"
        except Exception:  # noqa: BLE001 - a wheel without LLVM: the lambda backend
            L, backend = se.Lambdify(list(syms), e, backend="lambda", cse=True), "lambda"
        XT = np.ascontiguousarray(X.T)
        return Bench(lambda: L(XT), result=np.ravel,
                     note=f"backend {backend}, cse=True, points x symbols layout")
    out["SymEngine Lambdify"] = symengine_setup

    def c_setup():
        lib = cref.load("batch50")
        fn = lib.batch50
        fn.restype = None
        fn.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_size_t]
        ptrs = [cref.ptr(r) for r in rows]

        def run():
            res = np.empty(n)
            fn(*ptrs, cref.ptr(res), n)
            return res
        return Bench(run, note=cref.flags())
    out["C (gcc -O3)"] = c_setup
    return out


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE,
        description=f"f(w, x, y, z) = {FORMULA}; points uniform in [-1, 1]^4.",
        tolerance=TOL.describe(),
        metrics=[Metric("per_point", "time per point", "s")])
    sizes = [10**3, 10**5, 10**6]
    for n in sizes:
        ctx.log(f"{ID}: {n} points")
        X = points(n)
        res.cases += measure({"points": n}, setups(X), ["C (gcc -O3)", "NumPy"], TOL, ctx.profile,
                             per=n, log=ctx.log)
    kiv_ops = _kiv_instructions()
    if kiv_ops is not None:
        res.notes.append(f"kiv's VALUE program has {kiv_ops} instructions (fused multiply-adds counted once).")
    p = {"points": 10**6}
    interp = res.value("kiv interpreter", p, "time")
    kernel = res.value("kiv kernel", p, "time")
    mvec = res.value("kiv kernel (LIBMVEC)", p, "time")
    r1 = ratio(interp, res.value("NumPy", p, "time"))
    r2 = ratio(kernel, res.value("C (gcc -O3)", p, "time"))
    others = [c.values["time"] for c in res.cases
              if c.params == p and c.system != "kiv kernel (LIBMVEC)" and "time" in c.values]
    r3 = ratio(mvec, min(others, default=None))
    res.figures += [
        Figure("kiv interpreter / NumPy at 10^6 points", r1, "x", "<= 1", None if r1 is None else r1 <= 1.0),
        Figure("kiv kernel (veclib NONE) / hand-written C at 10^6 points", r2, "x", "<= 1.05",
               None if r2 is None else r2 <= 1.05),
        Figure("kiv kernel (veclib LIBMVEC) / the fastest other entry at 10^6 points", r3, "x",
               "< 1 (the fastest entry)", None if r3 is None else r3 < 1.0),
    ]
    r4 = ratio(interp, kernel)
    r5 = ratio(interp, mvec)
    res.figures += [
        Figure("kiv interpreter / kiv kernel at 10^6 points", r4, "x", ">= 4", None if r4 is None else r4 >= 4),
        Figure("kiv interpreter / kiv kernel (veclib LIBMVEC) at 10^6 points", r5, "x", ">= 4",
               None if r5 is None else r5 >= 4),
    ]
    return res


def _kiv_instructions():
    try:
        kiv = systems.kiv()
        return kiv.equation(FORMULA).nodes(kiv.Want.VALUE)
    except Exception:  # noqa: BLE001 - only a note
        return None
