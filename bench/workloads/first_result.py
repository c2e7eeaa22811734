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
import subprocess
import sys
import time
from pathlib import Path

from kivbench import agree, systems, timing
from kivbench.results import (DISAGREE, ERROR, NOT_AVAILABLE, OK, TIMEOUT, Case, Figure, Metric,
                              WorkloadResult)

ID = "first_result"
TITLE = "6. Time to first result and to first compiled result"
TOL = agree.Tolerance(rtol=1e-9, atol=1e-12)
BENCH_DIR = Path(__file__).resolve().parent.parent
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


def _measure_kiv(steps: int, seed: int) -> dict:
    kiv = systems.kiv()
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
        out.update(compiled=t2 - t0, compiled_value=compiled, compile=t2 - t1)
    else:
        out["compiled_reason"] = "wait_for_kernel returned False: no compiled kernel"
    return out


def _measure_jax(steps: int, seed: int) -> dict:
    jax, jnp = systems.jax()
    t0 = time.perf_counter()
    f = jax.jit(lambda p: program(jnp, [p[0], p[1], p[2], p[3]], steps, seed))
    value = float(f(jnp.asarray(POINT)))
    t1 = time.perf_counter()
    return {"first": t1 - t0, "first_value": value, "compiled": t1 - t0, "compiled_value": value}


def _measure_casadi(steps: int, seed: int) -> dict:
    ca = systems.casadi()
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
            "compile": t2 - t1}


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


def _run_child(system: str, steps: int, reps: int, timeout: float) -> list[dict]:
    code = (f"import sys; sys.path.insert(0, {str(BENCH_DIR)!r}); "
            f"from workloads.first_result import child; child({system!r}, {steps}, {reps})")
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
        stdout, failed = proc.stdout, (proc.returncode != 0 and f"exit {proc.returncode}: {proc.stderr.strip()[-300:]}")
    except subprocess.TimeoutExpired as exc:
        raw = exc.stdout or b""
        stdout = raw.decode() if isinstance(raw, bytes) else raw
        failed = None
        if not stdout.strip():
            return [{"status": TIMEOUT, "reason": f"no result within {timeout:.0f} s"}]
    lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    if not lines and failed:
        return [{"status": ERROR, "reason": failed}]
    return lines


def _steps_for(instructions: int) -> tuple[int, float]:
    """Program steps that give about `instructions` kiv instructions (measured once)."""
    try:
        kiv = systems.kiv()
        eq = kiv.equation(lambda: program(kiv, [kiv.var(s) for s in "abcd"], 2000, 7))
        per_step = eq.nodes(kiv.Want.VALUE) / 2000
    except Exception:  # noqa: BLE001 - fall back to the usual ratio
        per_step = 3.0
    return max(1, round(instructions / per_step)), per_step


def run(ctx) -> WorkloadResult:
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + ", against kiv's interpreted answer",
        metrics=[Metric("first", "first result", "s"), Metric("compiled", "first compiled result", "s"),
                 Metric("compile", "compile (after the first result)", "s")])
    sizes = [10**3, 10**4] if ctx.quick else [10**3, 10**4, 10**5]
    timeout = 90.0 if ctx.quick else 300.0
    for target in sizes:
        steps, per_step = _steps_for(target)
        reps = 2 if ctx.quick else 3
        runs = {}
        for system in MEASURE:
            ctx.log(f"{ID}: {system}, about {target:,} instructions ({steps:,} steps)")
            runs[system] = _run_child(system, steps, reps, timeout)
        ref = [r["first_value"] for r in runs["kiv COMPILE"] if r.get("status") == OK]
        for system, rs in runs.items():
            case = Case(system=system, params={"instructions": target})
            good = [r for r in rs if r.get("status") == OK]
            if not good:
                case.status, case.reason = rs[0]["status"], rs[0].get("reason", "")
                res.cases.append(case)
                continue
            errs = []
            for r in good:
                i = good.index(r)
                if i < len(ref):
                    for key in ("first_value", "compiled_value"):
                        if key in r:
                            errs.append(agree.relative_error(r[key], ref[i], TOL))
            case.error_units = max(errs) if errs else None
            if errs and not max(errs) <= 1.0:
                case.status = DISAGREE
                case.reason = f"differs from kiv's interpreted answer by {max(errs):.3g} tolerance units"
                res.cases.append(case)
                continue
            for key in ("first", "compiled", "compile"):
                vals = [r[key] for r in good if key in r]
                if vals:
                    case.values[key] = timing.median(vals)
            if "compiled" not in case.values and good[0].get("compiled_reason"):
                case.note = f"{good[0]['compiled_reason']} (first compiled result not available)"
            if good[0].get("instructions"):
                case.values["instructions"] = good[0]["instructions"]
            case.timing = {"rounds": len(good), "samples": good}
            if len(good) < len(rs) or len(good) < reps:
                case.note = (case.note + "; " if case.note else "") + f"{len(good)} of {reps} programs finished"
            res.cases.append(case)
        ctx.log(f"{ID}: kiv instructions per step {per_step:.2f}")
    for target in sizes:
        c = res.find("kiv COMPILE", {"instructions": target})
        v = None if c is None else c.values.get("compile")
        n = None if c is None else c.values.get("instructions")
        target_text = "< 2 s" if target == 10**4 else ""
        res.figures.append(Figure(
            f"kiv JIT compile time, about {target:,} instructions" + (f" ({int(n):,} exactly)" if n else ""),
            v, "s", target_text, (v < 2.0) if (v is not None and target == 10**4) else None,
            note="default levels: O3 IR, O1 codegen, one point (lane width 1)"))
    return res


def _isfinite(x) -> bool:
    return isinstance(x, float) and math.isfinite(x)
