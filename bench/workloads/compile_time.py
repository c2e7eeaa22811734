"""Workload 9: kiv's compile time from 10^3 to 10^6 instructions, at the default levels.

A random straight-line program over 4 symbols uses every operation kiv has: the
arithmetic, every unary function, pow, atan2, hypot, max, min, and select on each
comparison. Each step applies one of a fixed set of templates to the last value and a
recent one; every template maps [-2, 2] into [-2, 2], so values neither blow up nor
leave a function's domain, and the compiled answer can be checked against the
interpreted one. The clock runs from the request for the kernel (`wait_for_kernel`) to
its arrival; the CPU figure adds every thread of the process.

Rows:
- the VALUE kernel of random programs of 10^3 .. 10^6 instructions (and 2·10^4);
- at 10^4 instructions, the first VALUE kernel after assigning a whole COMPILE record
  to `_options` (which also queues the JACOBIAN's compilation) against VALUE alone,
  switched on through the `_options` view;
- the HESSIAN kernel of chained Rosenbrock at n = 10^3 and 10^4 (`nodes(Want.HESSIAN)`
  gives the program's size).

Each size runs in a fresh process after a warm-up compilation, with a time limit; a
size projected past the limit from the sizes before is not run and shows *timeout*.
"""
from __future__ import annotations

import json
import math
import random
import resource
import time

from kivbench import agree, isolated, systems, timing
from kivbench import child as child_process
from kivbench.results import DISAGREE, ERROR, NOT_AVAILABLE, OK, TIMEOUT, Case, Figure, Metric, WorkloadResult
from workloads import sparse_scale
# The same point, coefficients and reach back as the programs of workload 6.
from workloads.first_result import CONSTS, POINT, TOL, WINDOW

ID = "compile_time"
TITLE = "9. kiv compile time, 10^3 to 10^6 instructions"
COMPARISONS = (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b,
               lambda a, b: a >= b, lambda a, b: a == b, lambda a, b: a != b)


def _templates(m):
    """Steps (u, v, c, k) -> value; u is the last value, v a recent one, c in (0.1, 0.9), k = c/2.
    Each maps [-2, 2]^2 into [-2, 2]."""
    return [
        lambda u, v, c, k: m.sin(c * u + k * v),
        lambda u, v, c, k: m.cos(c * u * v + k),
        lambda u, v, c, k: m.tanh(c * u - k * v),
        lambda u, v, c, k: c * u * v / (1.0 + v * v),
        lambda u, v, c, k: m.exp(-m.abs(c * u)),
        lambda u, v, c, k: m.log(1.0 + u * u),
        lambda u, v, c, k: m.sqrt(m.abs(u) + c),
        lambda u, v, c, k: m.cbrt(c * u - v),
        lambda u, v, c, k: m.atan(u * v),
        lambda u, v, c, k: m.asin(0.9 * m.tanh(u)),
        lambda u, v, c, k: m.acos(0.9 * m.tanh(u)) - 1.5,
        lambda u, v, c, k: m.sinh(k * u),
        lambda u, v, c, k: m.cosh(k * u) - 1.0,
        lambda u, v, c, k: m.asinh(c * u * v),
        lambda u, v, c, k: m.acosh(1.0 + 0.5 * u * u),
        lambda u, v, c, k: m.atanh(0.5 * m.tanh(u)),
        lambda u, v, c, k: m.erf(u - v),
        lambda u, v, c, k: 0.5 * m.pow(0.5 + 0.25 * u * u, c * v),
        lambda u, v, c, k: 0.5 * m.atan2(u, v),
        lambda u, v, c, k: 0.5 * m.hypot(u, v),
        lambda u, v, c, k: m.max(u, c * v),
        lambda u, v, c, k: m.min(u, c * v),
        None,   # select on a comparison, below
        lambda u, v, c, k: c * m.sign(u) * v,
        lambda u, v, c, k: 0.5 * m.abs(u - v),
        lambda u, v, c, k: m.neg(0.5 * (c * u + k * v)),
        lambda u, v, c, k: m.tan(0.5 * m.tanh(u)),
        lambda u, v, c, k: m.log10(1.0 + m.abs(u)),
        lambda u, v, c, k: 0.5 * (u + v),
    ]


def program(m, syms, steps: int, seed: int):
    """The random program over namespace m (kiv's functions); returns its single output."""
    rng = random.Random(seed)
    templates = _templates(m)
    recent = list(syms)
    e = syms[0]
    for _ in range(steps):
        v = recent[-1 - rng.randrange(min(WINDOW, len(recent)))]
        c = CONSTS[rng.randrange(16)]
        t = rng.randrange(len(templates))
        if templates[t] is None:
            e = m.select(COMPARISONS[rng.randrange(len(COMPARISONS))](e, v), e, c * v)
        else:
            e = templates[t](e, v, c, 0.5 * c)
        recent.append(e)
    return e


def _cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def _random_equation(steps: int, seed: int):
    kiv = systems.kiv()
    return kiv.equation(lambda: program(kiv, [kiv.var(s) for s in "abcd"], steps, seed))


def _compile(eq, want, record: bool) -> dict:
    """Switches eq to COMPILE and waits for the kernel of `want`; seconds and CPU seconds."""
    kiv = systems.kiv()
    c0, t0 = _cpu(), time.perf_counter()
    if record:
        opts = kiv._Options()
        opts.backend = kiv.Backend.COMPILE
        eq._options = opts
    else:
        eq._options.backend = kiv.Backend.COMPILE
    ok = eq.wait_for_kernel(want)
    out = {"compile": time.perf_counter() - t0, "cpu": _cpu() - c0}
    if not ok:
        out = {"status": NOT_AVAILABLE, "reason": "wait_for_kernel returned False: no compiled kernel"}
    return out


def _interpreted(eq, request):
    """The answer of `request` computed by the interpreter, asked after the compilation."""
    kiv = systems.kiv()
    eq._options.backend = kiv.Backend.INTERPRET
    return request()


def _measure_random(steps: int, seed: int, record: bool) -> dict:
    kiv = systems.kiv()
    t0 = time.perf_counter()
    eq = _random_equation(steps, seed)
    out = {"recording": time.perf_counter() - t0}
    # Sizes are read after the compilation: a program built before switching to COMPILE
    # (by a request, or by nodes()) would not be compiled.
    out.update(_compile(eq, kiv.Want.VALUE, record))
    out["instructions"] = eq.nodes(kiv.Want.VALUE)
    if "compile" in out:
        compiled = eq(POINT)
        out["error"] = agree.relative_error(compiled, _interpreted(eq, lambda: eq(POINT)), TOL)
    return out


def _measure_hessian(n: int) -> dict:
    kiv = systems.kiv()
    x = sparse_scale.point(n)
    t0 = time.perf_counter()
    eq = sparse_scale._kiv_equation("chained Rosenbrock", n, False)
    out = {"recording": time.perf_counter() - t0}
    out.update(_compile(eq, kiv.Want.HESSIAN, False))
    out["instructions"] = eq.nodes(kiv.Want.HESSIAN)
    # Checked through the sparse result where kiv has it; a dense one only while it is small.
    sparse = getattr(eq, "sparse_hessian", None)
    if sparse is not None:
        request = (lambda: sparse(x).toarray()) if n <= 1000 else (lambda: sparse(x).data)
    elif n <= 1000:
        request = lambda: eq.hessian(x)[2]  # noqa: E731
    else:
        request = None
    if "compile" in out and request is not None:
        compiled = request()
        out["error"] = agree.relative_error(compiled, _interpreted(eq, request), TOL)
    return out


def child(kind: str, size: int, reps: int) -> None:
    """Runs in a fresh process: a warm-up compilation, then `reps` measurements; one JSON line each."""
    try:
        kiv = systems.kiv()
        if not getattr(kiv, "has_jit", False):
            raise systems.Unavailable("kiv was built without the JIT (has_jit is False)")
        _compile(_random_equation(50, 999), kiv.Want.VALUE, False)
    except systems.Unavailable as exc:
        print(json.dumps({"status": NOT_AVAILABLE, "reason": str(exc)}), flush=True)
        return
    for r in range(reps):
        if kind == "hessian":
            out = _measure_hessian(size)
        else:
            out = _measure_random(size, 1000 + r, record=(kind == "record"))
        out.setdefault("status", OK)
        print(json.dumps(out), flush=True)


def _steps_for(instructions: int) -> tuple[int, float]:
    """Program steps that give about `instructions` kiv instructions (measured once)."""
    try:
        kiv = systems.kiv()
        per_step = _random_equation(2000, 7).nodes(kiv.Want.VALUE) / 2000
    except Exception:  # noqa: BLE001 - the children report why kiv is missing
        per_step = 4.0
    return max(1, round(instructions / per_step)), per_step


def _case(system: str, params: dict, rs: list[dict], reps: int) -> Case:
    case = Case(system=system, params=params)
    good = [r for r in rs if r.get("status") == OK]
    if not good:
        case.status, case.reason = rs[0]["status"], rs[0].get("reason", "")
        return case
    errs = [r["error"] for r in good if r.get("error") is not None]
    case.error_units = max(errs) if errs else None
    if errs and not max(errs) <= 1.0:
        case.status = DISAGREE
        case.reason = f"the compiled answer differs from the interpreted one by {max(errs):.3g} tolerance units"
        return case
    for key in ("compile", "cpu", "instructions", "recording"):
        vals = [r[key] for r in good if r.get(key) is not None]
        if vals:
            case.values[key] = timing.median(vals)
    if "compile" in case.values and case.values.get("instructions"):
        case.values["per_instruction"] = case.values["compile"] / case.values["instructions"]
    notes = []
    if not errs:
        notes.append("answer not checked at this size (no sparse Hessian, and the dense one is too large)")
    if len(good) < reps:
        notes.append(f"{len(good)} of {reps} programs finished in time")
    case.note = "; ".join(notes)
    case.timing = {"rounds": len(good), "samples": [{k: v for k, v in r.items() if k != "status"} for r in good]}
    return case


def _run_child(kind: str, size: int, reps: int, limit: float) -> list[dict]:
    stdout, failed = child_process.run(f"from workloads.compile_time import child; child({kind!r}, {size}, {reps})",
                                       first_line=limit + 60, next_line=limit, memory=isolated.MEMORY_LIMIT)
    lines = [json.loads(x) for x in stdout.splitlines() if x.startswith("{")]
    if not any(r.get("status") == OK for r in lines) and failed:
        return [{"status": TIMEOUT if "within" in failed else ERROR, "reason": failed}]
    return lines or [{"status": ERROR, "reason": "no output"}]


def _grow(history: list[tuple[float, float]], size: float, case: Case) -> None:
    """Adds a size's compile time to the history the projections read (a time-out as infinite)."""
    if "compile" in case.values:
        history.append((size, case.values["compile"]))
    elif case.status == TIMEOUT:
        history.append((size, math.inf))


MAIN = "kiv"
RECORD = "kiv, after assigning a COMPILE record"


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + ", compiled answer against the interpreted one",
        metrics=[Metric("compile", "compile (wall)", "s"), Metric("per_instruction", "compile per instruction", "s"),
                 Metric("cpu", "compile (CPU, all threads)", "s"),
                 Metric("instructions", "instructions", "count", better=""),
                 Metric("recording", "recording from Python", "s", better="")],
        plot_metric="compile")
    limit = 40.0 if ctx.quick else 150.0
    sizes = [10**3, 10**4, 2 * 10**4] if ctx.quick else [10**3, 10**4, 2 * 10**4, 10**5, 10**6]
    steps_per, per_step = {}, 4.0
    history: list[tuple[float, float]] = []
    for target in sizes:
        steps, per_step = _steps_for(target)
        steps_per[target] = steps
        reps = 1 if ctx.quick or target > 2 * 10**4 else 3
        params = {"program": "random, all operations", "size": f"{target:,} instructions"}
        if history:
            projected, why = isolated.projection(history, target, " instructions")
            if projected > limit:
                ctx.log(f"{ID}: {target:,} instructions not run ({why})")
                res.cases.append(Case(MAIN, params, status=TIMEOUT,
                                      reason=f"not run: {why}, over the {limit:.0f} s limit"))
                history.append((target, math.inf))
                continue
        ctx.log(f"{ID}: random program, about {target:,} instructions ({steps:,} steps)")
        case = _case(MAIN, params, _run_child("random", steps, reps, limit), reps)
        res.cases.append(case)
        _grow(history, case.values.get("instructions", target), case)
        if target == 10**4:
            ctx.log(f"{ID}: the same program after assigning a COMPILE record")
            res.cases.append(_case(RECORD, params, _run_child("record", steps, reps, limit), reps))
    hist_h: list[tuple[float, float]] = []
    for n in (10**3, 10**4):
        params = {"program": "chained Rosenbrock HESSIAN", "size": f"n = {n:,}"}
        if hist_h:
            # One Hessian size is known: its growth is taken from the random programs, the same compiler's.
            growth = isolated.observed_growth([h for h in history if math.isfinite(h[1])]) or isolated.GROWTH
            projected, why = isolated.projection(hist_h, n, " unknowns", growth=growth)
            if projected > limit:
                ctx.log(f"{ID}: HESSIAN at n = {n:,} not run ({why})")
                res.cases.append(Case(MAIN, params, status=TIMEOUT,
                                      reason=f"not run: {why}, over the {limit:.0f} s limit"))
                continue
        ctx.log(f"{ID}: chained Rosenbrock HESSIAN program, n = {n:,}")
        case = _case(MAIN, params, _run_child("hessian", n, 1, limit), 1)
        res.cases.append(case)
        _grow(hist_h, n, case)
    res.notes.append(f"kiv makes about {per_step:.2f} instructions per random program step; "
                     + ("one program per size in quick mode." if ctx.quick else
                        "the median of 3 programs per size up to 2·10^4 instructions, 1 above."))
    res.notes.append("Time to first result and peers' compile times (JAX, CasADi's shell JIT) are in workload 6.")

    def figure(name, params, system, target, bound):
        v = res.value(system, params, "compile")
        c = res.find(system, params, status=None)
        note = "" if v is not None or c is None else f"{c.status}: {c.reason}"
        res.figures.append(Figure(name, v, "s", target, None if v is None or bound is None else v < bound, note=note))

    figure("kiv compile, random program of 2·10^4 instructions, default levels",
           {"size": f"{2 * 10**4:,} instructions"}, MAIN, "< 2 s", 2.0)
    figure("kiv compile, chained Rosenbrock n=10^4 HESSIAN program", {"size": "n = 10,000"}, MAIN, "< 30 s", 30.0)
    figure("kiv first VALUE kernel at 10^4 instructions, VALUE alone", {"size": "10,000 instructions"}, MAIN, "", None)
    figure("kiv first VALUE kernel at 10^4 instructions, after assigning a COMPILE record",
           {"size": "10,000 instructions"}, RECORD, "", None)
    per = [res.value(MAIN, {"size": f"{t:,} instructions"}, "per_instruction") for t in sizes]
    known = [p for p in per if p is not None]
    if len(known) >= 2:
        spread = max(known) / min(known)
        res.figures.append(Figure("kiv compile per instruction, largest / smallest over the sizes that ran",
                                  spread, "x", "roughly constant"))
    return res
