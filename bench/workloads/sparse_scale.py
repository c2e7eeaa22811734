"""Workload 10: sparse Hessians as SciPy sparse arrays, n = 10^3 .. 10^6.

Two functions whose Hessians are banded:

- chained Rosenbrock, sum over i < n-1 of 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2:
  tridiagonal, 3n - 2 structural nonzeros;
- a banded quartic, sum over i < n-2 of (x[i] + x[i+1] + x[i+2])^4, plus the separable
  sum over i of (x[i] - 1)^2: every entry with |i - j| <= 2, 5n - 6 structural nonzeros.

kiv's rows call `sparse_hessian(x, out=H)`, H a `csr_array` an earlier call returned,
interpreted and with a compiled HESSIAN kernel; CasADi fills the nonzeros of its
sparse Hessian through `Function.buffer()`, from its virtual machine and from its
shell JIT where gcc finishes within the time limit. kiv's gradient of the same
function at the same point is timed in the same rounds, so that one evaluation can be
read as a multiple of the gradient, against the target of colours + 1.

Each (function, n) is measured in a fresh process with a time and memory limit; the
peak resident set from recording the model to the first sparse Hessian is measured in
another fresh process per system and n.
"""
from __future__ import annotations

import json
import math
import time

import numpy as np

from kivbench import isolated, systems
from kivbench import child as child_process
from kivbench.agree import Tolerance
from kivbench.isolated import Plan
from kivbench.results import ERROR, NOT_AVAILABLE, OK, TIMEOUT, Bench, Figure, Metric, WorkloadResult
from workloads import sparse_hessians

ID = "sparse_scale"
TITLE = "10. Sparse Hessians at scale (SciPy sparse results)"
TOL = Tolerance(rtol=1e-12, atol=1e-9)
FUNCTIONS = ("chained Rosenbrock", "banded quartic")
BANDWIDTH = {"chained Rosenbrock": 1, "banded quartic": 2}
# Compile times are projected from the sizes before with this exponent while only one
# size is known: gcc and LLVM on long straight-line code grow faster than linearly.
GROWTH = 1.5


def scalar_model(fname: str, x):
    """The function over a list of scalars (kiv records it from this loop)."""
    if fname == "chained Rosenbrock":
        return sparse_hessians.chained_rosenbrock(x)
    t = 0.0
    for i in range(len(x) - 2):
        s = x[i] + x[i + 1] + x[i + 2]
        s2 = s * s
        t = t + s2 * s2
    for xi in x:
        t = t + (xi - 1.0) * (xi - 1.0)
    return t


def vector_model(fname: str, x, total):
    """The same function over a vector (CasADi SX columns, NumPy arrays)."""
    if fname == "chained Rosenbrock":
        return sparse_hessians.vectorised(fname, x, total)
    s = x[:-2] + x[1:-1] + x[2:]
    s2 = s * s
    return total(s2 * s2) + total((x - 1.0) * (x - 1.0))


def gradient(fname: str, x: np.ndarray) -> np.ndarray:
    """The gradient written by hand, the expected result of kiv's gradient rows."""
    g = np.zeros_like(x)
    if fname == "chained Rosenbrock":
        d = x[1:] - x[:-1] ** 2
        g[:-1] += -400.0 * x[:-1] * d - 2.0 * (1.0 - x[:-1])
        g[1:] += 200.0 * d
        return g
    s3 = 4.0 * (x[:-2] + x[1:-1] + x[2:]) ** 3
    g[:-2] += s3
    g[1:-1] += s3
    g[2:] += s3
    return g + 2.0 * (x - 1.0)


def point(n: int) -> np.ndarray:
    return np.random.default_rng(n).uniform(-1.0, 1.0, n)


def band_values(S, b: int) -> np.ndarray:
    """The 2b+1 diagonals of a sparse matrix as a (2b+1, n) array, for comparing results
    whatever their storage; NaN everywhere when a nonzero value lies outside the band."""
    coo = S.tocoo()
    n = S.shape[0]
    k = coo.col.astype(np.int64) - coo.row.astype(np.int64)
    out = np.zeros((2 * b + 1, n))
    inside = np.abs(k) <= b
    if np.any(coo.data[~inside] != 0.0):
        out[:] = np.nan
        return out
    np.add.at(out, (k[inside] + b, coo.row[inside]), coo.data[inside])
    return out


_equations: dict[tuple, object] = {}


def _kiv_equation(fname: str, n: int, compiled: bool):
    """One recording per (function, n, backend) in a process: the rows share it."""
    key = (fname, n, compiled)
    if key not in _equations:
        kiv = systems.kiv()
        names = [f"x{i:07d}" for i in range(n)]
        _equations[key] = kiv.equation(lambda: scalar_model(fname, [kiv.var(s) for s in names]))
    return _equations[key]


def _casadi_hessian(fname: str, n: int):
    ca = systems.casadi()
    X = ca.SX.sym("x", n)
    H, _ = ca.hessian(vector_model(fname, X, ca.sum1), X)
    return ca, X, H


def plan(spec: dict) -> Plan:
    """The comparison of one (function, n); run in a child process by isolated.measure_in_child."""
    fname, n = spec["function"], spec["n"]
    b = BANDWIDTH[fname]
    x = point(n)
    out = {}

    def kiv_hessian(compiled: bool):
        def setup():
            kiv = systems.kiv()
            eq = _kiv_equation(fname, n, compiled)
            sparse_hessian = systems.kiv_feature(eq, "sparse_hessian")
            values = {}
            if compiled:
                t0 = time.perf_counter()
                systems.kiv_compiled(eq, kiv.Want.HESSIAN, points=1)
                values["compile"] = time.perf_counter() - t0
            H = sparse_hessian(x)
            values.update(colours=eq.hessian_colors, nnz=H.nnz)
            return Bench(lambda: sparse_hessian(x, out=H), result=lambda r: band_values(r, b),
                         kiv_options=systems.kiv_options(eq), values=values)
        return setup
    out["kiv sparse_hessian"] = kiv_hessian(False)
    out["kiv kernel sparse_hessian"] = kiv_hessian(True)

    def casadi_setup(jit: bool):
        def setup():
            t0 = time.perf_counter()
            ca, X, H = _casadi_hessian(fname, n)
            t1 = time.perf_counter()
            F = ca.Function("h", [X], [H], systems.casadi_jit_options() if jit else {})
            t2 = time.perf_counter()
            ev, (nz,) = systems.casadi_buffer(F, [x.copy()])
            values = {"build": t1 - t0, "nnz": H.nnz()}
            if jit:
                values["compile"] = t2 - t1
            else:
                values["colours"] = H.sparsity().star_coloring().size2()
            return Bench(ev, result=lambda _: band_values(systems.casadi_csc(H.sparsity(), nz), b), values=values,
                         note="Function.buffer() filling the Hessian's nonzeros"
                              + (" (shell JIT, " + " ".join(systems.CASADI_JIT_FLAGS) + ")" if jit else
                                 "; colours: star colouring of its pattern"))
        return setup
    out["CasADi buffer()"] = casadi_setup(False)
    out["CasADi buffer() (JIT)"] = casadi_setup(True)

    def kiv_gradient(compiled: bool):
        def setup():
            kiv = systems.kiv()
            eq = _kiv_equation(fname, n, compiled)
            values = {}
            if compiled:
                t0 = time.perf_counter()
                systems.kiv_compiled(eq, kiv.Want.GRADIENT, points=1)
                values["compile"] = time.perf_counter() - t0
            return Bench(lambda: eq.gradient(x), expected=gradient(fname, x), values=values,
                         kiv_options=systems.kiv_options(eq),
                         note="the gradient of the same function, timed in the same rounds")
        return setup
    out["kiv gradient"] = kiv_gradient(False)
    out["kiv kernel gradient"] = kiv_gradient(True)
    return Plan(params={"function": fname, "n": n}, setups=out,
                reference=["CasADi buffer()", "kiv sparse_hessian"], tol=TOL)


# ---- peak memory, each system and n in a fresh process ---------------------------

def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def memory_child(system: str, fname: str, n: int) -> None:
    """Runs in a fresh process: records the model and makes the first sparse Hessian."""
    try:
        systems.numpy()
        systems.scipy_sparse()
        x = point(n)
        if system == "kiv":
            kiv = systems.kiv()
            eq0 = kiv.equation(lambda: kiv.var("a") * kiv.var("b"))
            systems.kiv_feature(eq0, "sparse_hessian")
        else:
            systems.casadi()
    except systems.Unavailable as exc:
        print(json.dumps({"status": NOT_AVAILABLE, "reason": str(exc)}), flush=True)
        return
    base = _status_kb("VmRSS")
    t0 = time.perf_counter()
    if system == "kiv":
        H = _kiv_equation(fname, n, False).sparse_hessian(x)
        nnz = H.nnz
    else:
        ca, X, Hs = _casadi_hessian(fname, n)
        ev, _ = systems.casadi_buffer(ca.Function("h", [X], [Hs]), [x])
        ev()
        nnz = Hs.nnz()
    seconds = time.perf_counter() - t0
    print(json.dumps({"status": OK, "peak": _status_kb("VmHWM"), "base": base, "first": seconds,
                      "nnz": nnz}), flush=True)


def _memory(system: str, fname: str, n: int, limit: float) -> dict:
    stdout, failed = child_process.run(
        f"from workloads.sparse_scale import memory_child; memory_child({system!r}, {fname!r}, {n})",
        first_line=limit, memory=isolated.MEMORY_LIMIT)
    lines = [json.loads(x) for x in stdout.splitlines() if x.startswith("{")]
    if lines:
        return lines[-1]
    return {"status": TIMEOUT if "within" in failed else ERROR, "reason": failed or "no output"}


# ---- the workload ------------------------------------------------------------------

COMPILED = {"kiv kernel sparse_hessian": "compile", "kiv kernel gradient": "compile",
            "CasADi buffer() (JIT)": "compile"}


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + ", on the band of the Hessian (the gradient rows against the gradient "
                  "written by hand)",
        metrics=[Metric("time", "per evaluation", "s"),
                 Metric("per_gradient", "per evaluation / kiv gradient", "x", better=""),
                 Metric("colours", "colours", "count", better=""),
                 Metric("nnz", "stored entries", "count", better=""),
                 Metric("compile", "compile", "s", better=""),
                 Metric("build", "build (model to Hessian expression)", "s", better=""),
                 Metric("peak_rss", "peak RSS, fresh process, to the first sparse Hessian", "B"),
                 Metric("first", "time from recording to the first sparse Hessian", "s")],
        plot_metric="time")
    sizes = [10**3, 10**4] if ctx.quick else [10**3, 10**4, 10**5, 10**6]
    limit = 30.0 if ctx.quick else 150.0
    for fname in FUNCTIONS:
        history: dict[str, list[tuple[float, float]]] = {}
        for n in sizes:
            skip = {}
            for system in COMPILED:
                if system in history:
                    projected, why = isolated.projection(history[system], n, " unknowns", growth=GROWTH)
                    if projected > limit:
                        skip[system] = (TIMEOUT, f"not run: compile {why}, over the {limit:.0f} s limit")
            ctx.log(f"{ID}: {fname}, n = {n:,}" + (f" (not compiling {', '.join(skip)})" if skip else ""))
            cases = isolated.measure_in_child(__name__, {"function": fname, "n": n}, ctx.quick, limit,
                                              skip=skip, log=ctx.log)
            for c in cases:
                if c.system in COMPILED:
                    secs = c.values.get("compile")
                    if secs is not None:
                        history.setdefault(c.system, []).append((n, secs))
                    elif c.status == TIMEOUT:
                        history.setdefault(c.system, []).append((n, math.inf))
            for system, grad in (("kiv sparse_hessian", "kiv gradient"),
                                 ("kiv kernel sparse_hessian", "kiv kernel gradient")):
                h = next((c for c in cases if c.system == system and c.status == OK), None)
                g = next((c for c in cases if c.system == grad and c.status == OK), None)
                if h and g and "time" in h.values and "time" in g.values:
                    h.values["per_gradient"] = h.values["time"] / g.values["time"]
            for system, label in (("kiv", "kiv sparse_hessian"), ("CasADi", "CasADi buffer()")):
                ctx.log(f"{ID}: peak memory, {system}, {fname}, n = {n:,}")
                m = _memory(system, fname, n, limit)
                case = next((c for c in cases if c.system == label), None)
                if case is None:
                    continue
                if m.get("status") == OK:
                    case.values.update(peak_rss=m["peak"], first=m["first"])
                    case.note = "; ".join(filter(None, [case.note, f"resident before recording: "
                                                        f"{m['base'] / 1e6:.0f} MB (n = {n:,})"]))
                elif case.status == OK:
                    case.note = "; ".join(filter(None, [case.note, f"peak memory at n = {n:,}: "
                                                        f"{m['status']}: {m.get('reason', '')}"]))
            res.cases += cases
    for fname in FUNCTIONS:
        for n in sizes:
            p = {"function": fname, "n": n}
            kv, ca = res.value("kiv sparse_hessian", p, "time"), res.value("CasADi buffer()", p, "time")
            if n >= 10**4:
                r = None if kv is None or ca is None else kv / ca
                res.figures.append(Figure(f"{fname} n={n:,}: kiv sparse_hessian / CasADi buffer(), interpreted",
                                          r, "x", "<= 1", None if r is None else r <= 1.0))
            ratio = res.value("kiv sparse_hessian", p, "per_gradient")
            cols = res.value("kiv sparse_hessian", p, "colours")
            if n in (sizes[-1], 10**4):
                res.figures.append(Figure(
                    f"{fname} n={n:,}: kiv sparse_hessian / kiv gradient, interpreted", ratio, "x",
                    "<= colours + 1" + (f" = {cols + 1:.0f}" if cols else ""),
                    None if ratio is None or cols is None else ratio <= cols + 1))
    peak = res.value("kiv sparse_hessian", {"function": "chained Rosenbrock", "n": 10**6}, "peak_rss")
    if not ctx.quick:
        res.figures.append(Figure("chained Rosenbrock n=10^6: kiv peak RSS, recording to first sparse Hessian",
                                  peak, "B", "<= 2 GB", None if peak is None else peak <= 2e9))
    res.notes.append(f"Each stage (one system's set-up and first call, or the timing) has {limit:.0f} s; a "
                     "compilation projected past that from the sizes before is not run and shows timeout. "
                     f"Children may reserve {isolated.MEMORY_LIMIT >> 30} GiB of address space.")
    res.notes.append("JAX has no sparse Hessian; its dense jit(hessian) is in workload 4, up to n = 10^4.")
    return res
