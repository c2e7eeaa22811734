"""Workload 6: time to first result and to first compiled result, 10^3 .. 10^5 instructions.

A random straight-line program over 4 symbols (each step a sine, tanh or cosine
of a short combination of the previous value and a recent one, with coefficients
below 1, so rounding differences do not grow) is built from Python and evaluated
at one point. The clock starts before the model is recorded (traced) and stops at
the answer:

- kiv with backend COMPILE: the first answer comes at once from the interpreter
  while the kernel compiles in the background; the first compiled answer follows
  `wait_for_kernel`. kiv's compile time is the difference of the two.
- JAX: `jit(f)` traced, compiled and called: its first answer is compiled.
- CasADi: an SX Function answers first from its virtual machine; the compiled
  answer comes from a Function with `jit` through the shell compiler (gcc -O1).

Each system runs in a fresh process (one warm-up program first), and each figure
is the median over programs with different seeds.
"""
from __future__ import annotations

import json
import math
import random
import resource
import time

from kivbench import agree, isolated, systems, timing
from kivbench import child as child_process
from kivbench.results import (DISAGREE, ERROR, NOT_AVAILABLE, OK, TIMEOUT, Case, Figure, Metric,
                              WorkloadResult)

ID = "first_result"
TITLE = "6. Time to first result and to first compiled result"
TOL = agree.Tolerance(rtol=1e-9, atol=1e-12)
POINT = [0.3, -0.7, 0.55, -0.2]
CONSTS = [0.11 + 0.05 * k for k in range(16)]   # all below 0.9
WINDOW = 64


def program(m, syms, steps: int, seed: int):
    """The random program over namespace m (sin, cos, tanh); returns its single output."""
    rng = random.Random(seed)
    recent = list(syms)
    e = syms[0]
    for _ in range(steps):
        other = recent[-1 - rng.randrange(min(WINDOW, len(recent)))]
        c1, c2 = CONSTS[rng.randrange(16)], CONSTS[rng.randrange(16)] * 0.5
        k = rng.randrange(3)
        if k == 0:
            e = m.sin(c1 * e + c2 * other)
        elif k == 1:
            e = m.tanh(c1 * e - c2 * other)
        else:
            e = m.cos(c1 * e * other + c2)
        recent.append(e)
    return e


def _cpu() -> float:
    """CPU seconds of this process and its finished children (the shell JIT runs gcc)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


def _measure_kiv(steps: int, seed: int) -> dict:
    kiv = systems.kiv()
    c0 = _cpu()
    t0 = time.perf_counter()
    eq = kiv.equation(lambda: program(kiv, [kiv.var(s) for s in "abcd"], steps, seed))
    eq._options.backend = kiv.Backend.COMPILE   # through the view: no other kind is compiled
    first = eq(POINT)
    t1 = time.perf_counter()
    out = {"first": t1 - t0, "first_value": first, "instructions": None}
    ok = eq.wait_for_kernel(kiv.Want.VALUE)
    compiled = eq(POINT)
    t2 = time.perf_counter()
    out["instructions"] = eq.nodes(kiv.Want.VALUE)
    if ok:
        out.update(compiled=t2 - t0, compiled_value=compiled, compile=t2 - t1, compiled_cpu=_cpu() - c0)
    else:
        out["compiled_reason"] = "wait_for_kernel returned False: no compiled kernel"
    return out


def _measure_jax(steps: int, seed: int) -> dict:
    jax, jnp = systems.jax()
    c0 = _cpu()
    t0 = time.perf_counter()
    f = jax.jit(lambda p: program(jnp, [p[0], p[1], p[2], p[3]], steps, seed))
    value = float(f(jnp.asarray(POINT)))
    t1 = time.perf_counter()
    return {"first": t1 - t0, "first_value": value, "compiled": t1 - t0, "compiled_value": value,
            "compiled_cpu": _cpu() - c0}


def _measure_casadi(steps: int, seed: int) -> dict:
    ca = systems.casadi()
    c0 = _cpu()
    t0 = time.perf_counter()
    S = ca.SX.sym("p", 4)
    e = program(ca, [S[0], S[1], S[2], S[3]], steps, seed)
    F = ca.Function("f", [S], [e])
    first = float(F(POINT))
    t1 = time.perf_counter()
    J = ca.Function("fj", [S], [e], {"jit": True, "compiler": "shell",
                                      "jit_options": {"flags": ["-O1"], "verbose": False}})
    compiled = float(J(POINT))
    t2 = time.perf_counter()
    return {"first": t1 - t0, "first_value": first, "compiled": t2 - t0, "compiled_value": compiled,
            "compile": t2 - t1, "compiled_cpu": _cpu() - c0}


MEASURE = {"kiv COMPILE": _measure_kiv, "JAX jit": _measure_jax, "CasADi (VM, then shell JIT)": _measure_casadi}


def child(system: str, steps: int, reps: int) -> None:
    """Runs in a fresh process: a warm-up program, then `reps` programs; one JSON line each."""
    try:
        MEASURE[system](50, 999)
    except systems.Unavailable as exc:
        print(json.dumps({"status": NOT_AVAILABLE, "reason": str(exc)}), flush=True)
        return
    for r in range(reps):
        out = MEASURE[system](steps, 1000 + r)
        out["status"] = OK
        print(json.dumps(out), flush=True)


def _run_child(system: str, steps: int, reps: int, limit: float) -> list[dict]:
    # The warm-up (imports, first use) gets a minute more than one program.
    stdout, failed = child_process.run(
        f"from workloads.first_result import child; child({system!r}, {steps}, {reps})",
        first_line=limit + 60, next_line=limit)
    lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    if not any(r.get("status") == OK for r in lines) and failed:
        return [{"status": TIMEOUT if "within" in failed else ERROR, "reason": failed}]
    return lines


def _steps_for(instructions: int) -> tuple[int, float]:
    """Program steps that give about `instructions` kiv instructions (measured once)."""
    try:
        kiv = systems.kiv()
        eq = kiv.equation(lambda: program(kiv, [kiv.var(s) for s in "abcd"], 2000, 7))
        per_step = eq.nodes(kiv.Want.VALUE) / 2000
    except Exception:  # noqa: BLE001 - fall back to the usual ratio
        per_step = 3.3
    return max(1, round(instructions / per_step)), per_step


def _case(system: str, target: int, rs: list[dict], ref: list[float], reps: int) -> Case:
    case = Case(system=system, params={"instructions": target})
    good = [r for r in rs if r.get("status") == OK]
    if not good:
        case.status, case.reason = rs[0]["status"], rs[0].get("reason", "")
        return case
    errs = []
    for i, r in enumerate(good):
        if i < len(ref):
            errs += [agree.relative_error(r[k], ref[i], TOL) for k in ("first_value", "compiled_value") if k in r]
    case.error_units = max(errs) if errs else None
    if errs and not max(errs) <= 1.0:
        case.status = DISAGREE
        case.reason = f"differs from kiv's interpreted answer by {max(errs):.3g} tolerance units"
        return case
    for key in ("first", "compiled", "compile", "compiled_cpu", "instructions"):
        vals = [r[key] for r in good if r.get(key) is not None]
        if vals:
            case.values[key] = timing.median(vals)
    notes = []
    if "compiled" not in case.values and good[0].get("compiled_reason"):
        notes.append(f"first compiled result not available: {good[0]['compiled_reason']}")
    if len(good) < reps:
        notes.append(f"{len(good)} of {reps} programs finished in time")
    case.note = "; ".join(notes)
    case.timing = {"rounds": len(good), "samples": [{k: v for k, v in r.items() if k != "status"} for r in good]}
    return case


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE,
        description="A random straight-line program over 4 symbols (each step a sine, tanh or cosine of a "
                    "combination of the last value and a recent one, coefficients below 1) is built from Python "
                    "and evaluated at one point. The clock starts before the model is recorded or traced. "
                    "kiv (backend COMPILE) answers first from its interpreter while the kernel compiles in the "
                    "background, then after `wait_for_kernel`; JAX's first answer is already compiled (`jit`); "
                    "CasADi answers first from an SX Function's virtual machine, then from a Function with "
                    "`jit` through its shell compiler (gcc -O1). \"compile\" is the time from the first answer "
                    "to the first compiled one; the CPU row adds the CPU time of every thread and child "
                    "process up to the compiled answer, which other load on the machine does not inflate. "
                    "Each system runs in a fresh process after a warm-up program; each figure is the median "
                    "over programs with different seeds.",
        tolerance=TOL.describe() + ", against kiv's interpreted answer",
        metrics=[Metric("first", "first result", "s"), Metric("compiled", "first compiled result", "s"),
                 Metric("compile", "compile (after the first result)", "s"),
                 Metric("compiled_cpu", "CPU time to the compiled result", "s"),
                 Metric("instructions", "kiv instructions", "count", better="")],
        plot_metric="compiled")
    sizes = [10**3, 10**4] if ctx.quick else [10**3, 10**4, 10**5]
    limit = 40.0 if ctx.quick else 150.0     # seconds one program may take
    history: dict[str, list[tuple[int, float]]] = {}
    for target in sizes:
        steps, per_step = _steps_for(target)
        reps = 1 if ctx.quick else (3 if target <= 10**4 else 1)
        runs: dict[str, list[dict]] = {}
        for system in MEASURE:
            if system in history:
                projected, why = isolated.projection(history[system], target, " instructions")
                if projected > limit:
                    runs[system] = [{"status": TIMEOUT, "reason": (
                        f"not run: {why}, over the {limit:.0f} s limit of one program")}]
                    ctx.log(f"{ID}: {system} skipped at {target:,} ({why})")
                    continue
            ctx.log(f"{ID}: {system}, about {target:,} instructions ({steps:,} steps)")
            runs[system] = _run_child(system, steps, reps, limit)
        ref = [r["first_value"] for r in runs["kiv COMPILE"] if r.get("status") == OK]
        for system, rs in runs.items():
            case = _case(system, target, rs, ref, reps)
            res.cases.append(case)
            done = case.values.get("compiled", case.values.get("first"))
            if done is not None:
                history.setdefault(system, []).append((target, done))
            elif case.status == TIMEOUT:
                history.setdefault(system, []).append((target, math.inf))
    res.notes.append(f"kiv makes about {per_step:.2f} instructions per program step; "
                     + ("quick mode measures one program per size." if ctx.quick else
                        "3 programs per size up to 10,000 instructions, 1 at 100,000."))
    for target in sizes:
        c = res.find("kiv COMPILE", {"instructions": target}, status=None)
        v = None if c is None else c.values.get("compile")
        n = None if c is None else c.values.get("instructions")
        note = "default levels: O3 IR, O1 codegen, one point (lane width 1)"
        if v is None and c is not None:
            note += f"; {c.status}: {c.reason or c.note}"
        res.figures.append(Figure(
            f"kiv JIT compile time, about {target:,} instructions" + (f" ({int(n):,} exactly)" if n else ""),
            v, "s", "< 2 s" if target == 10**4 else "",
            (v < 2.0) if (v is not None and target == 10**4) else None, note=note))
    return res
