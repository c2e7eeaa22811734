"""Side-by-side measurements in a fresh process, with time and memory limits.

Large sizes can take a peer minutes to compile, or take more memory than the machine
should give one benchmark. Such a comparison runs in a child process: the workload
module names it with a `plan(spec)` function that returns a Plan, the child sets the
systems up and times them as `results.measure` does, and reports each stage. When a
system's set-up runs out of time (or kills the child), that system is reported as
*timeout* (or *error*) and the comparison runs again without it.
"""
from __future__ import annotations

import importlib
import json
import math
import sys
from dataclasses import asdict, dataclass
from typing import Any, Callable

from . import agree
from . import child as child_process
from .results import ERROR, TIMEOUT, Case, measure
from .timing import FULL, QUICK

# One child may reserve this much address space unless the workload says otherwise:
# a bug that makes a dense n x n result must fail in the child, not wake the kernel's
# out-of-memory killer on a machine other people are using.
MEMORY_LIMIT = 8 << 30


@dataclass
class Plan:
    params: dict[str, Any]
    setups: dict[str, Callable[[], Any]]
    reference: list[str]
    tol: agree.Tolerance
    per: float | None = None


def _say(**line) -> None:
    print(json.dumps(line), flush=True)


def child_main(module: str, spec: dict, quick: bool, exclude: list[str]) -> None:
    """Runs in the child: builds the plan, measures, prints the cases as one JSON line."""
    plan: Plan = importlib.import_module(module).plan(spec)
    setups = {k: v for k, v in plan.setups.items() if k not in exclude}
    _say(stage="start", systems=list(plan.setups), params=plan.params)
    cases = measure(plan.params, setups, plan.reference, plan.tol, QUICK if quick else FULL,
                    per=plan.per, log=lambda m: print(m, file=sys.stderr, flush=True),
                    progress=lambda stage, system: _say(stage=stage, system=system))
    _say(cases=[asdict(c) for c in cases])


def measure_in_child(module: str, spec: dict, quick: bool, limit: float,
                     skip: dict[str, tuple[str, str]] | None = None,
                     memory: int | None = MEMORY_LIMIT, log: Callable[[str], None] = print) -> list[Case]:
    """The cases of `module.plan(spec)`, measured in a fresh process.

    Each stage (one system's set-up and first call, or the timing of all) must end
    within `limit` seconds. `skip` names systems not to run at all, with the status
    and reason to report for them (a projected time-out, for example).
    """
    excluded: dict[str, tuple[str, str]] = dict(skip or {})
    while True:
        call = (f"from kivbench.isolated import child_main; "
                f"child_main({module!r}, {spec!r}, {quick!r}, {sorted(excluded)!r})")
        stdout, failed = child_process.run(call, first_line=limit + 60, next_line=limit, memory=memory)
        lines = [json.loads(x) for x in stdout.splitlines() if x.startswith("{")]
        start = next((x for x in lines if x.get("stage") == "start"), {})
        names, params = start.get("systems", []), start.get("params", dict(spec))
        done = next((x["cases"] for x in lines if "cases" in x), None)
        if done is not None:
            cases = [Case(**c) for c in done]
            for name in names:
                if name in excluded:
                    status, reason = excluded[name]
                    cases.append(Case(system=name, params=dict(params), status=status, reason=reason))
            order = {n: i for i, n in enumerate(names)}
            return sorted(cases, key=lambda c: order.get(c.system, len(order)))
        status = TIMEOUT if "within" in failed else ERROR
        stage = lines[-1] if lines else {}
        if stage.get("stage") == "setup" and stage["system"] not in excluded:
            culprit = stage["system"]
            log(f"{module}: {culprit} stopped the child during its set-up ({failed}); again without it")
            excluded[culprit] = (status, f"set-up and first call: {failed}")
            continue
        reason = f"the child process failed ({'during the timing' if stage.get('stage') else 'at start'}): {failed}"
        log(f"{module}: {reason}")
        return [Case(system=n, params=dict(params), status=status, reason=reason) for n in (names or ["all"])]


# Compile times of straight-line code grow faster than linearly in some systems here.
# A larger size is not run (and is reported) when the growth seen between the last two
# sizes (quadratic while only one size is known) projects it past the limit.
GROWTH = 2.0


def observed_growth(history: list[tuple[float, float]]) -> float | None:
    """The exponent of the growth between the last two sizes of (size, seconds) pairs, if known."""
    if len(history) < 2:
        return None
    (s0, t0), (s1, t1) = history[-2], history[-1]
    if not (0 < t0 < math.inf and 0 < t1 < math.inf) or s1 == s0:
        return None
    return max(1.0, math.log(t1 / t0) / math.log(s1 / s0))


def projection(history: list[tuple[float, float]], target: float, unit: str = "",
               growth: float = GROWTH) -> tuple[float, str]:
    """Projected seconds at size `target` from (size, seconds) pairs, and the words that explain it.

    `growth` is the exponent assumed while only one size is known.
    """
    size, secs = history[-1]
    if math.isinf(secs):
        return secs, f"already over the limit at {size:,.0f}{unit}"
    growth = observed_growth(history) or growth
    projected = secs * (target / size) ** growth
    return projected, (f"{secs:.3g} s at {size:,.0f}{unit}, growing as size^{growth:.2g}, "
                       f"projects to {projected:.0f} s")
