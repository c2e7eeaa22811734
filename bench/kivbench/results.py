"""Result records of the workloads and the common agree-then-time harness."""
from __future__ import annotations

import math
import time
import traceback
from dataclasses import asdict, dataclass, field
from typing import Any, Callable

import numpy as np

from . import agree, timing
from .systems import Unavailable

OK = "ok"
DISAGREE = "disagree"
NOT_AVAILABLE = "not available"
ERROR = "error"
TIMEOUT = "timeout"


@dataclass
class Metric:
    key: str
    label: str
    unit: str            # "s", "B", "1/s", "count", "x"
    better: str = "lower"  # "lower", "higher" or "" (not a speed figure)


@dataclass
class Case:
    system: str
    params: dict[str, Any]
    status: str = OK
    values: dict[str, float] = field(default_factory=dict)   # metric key -> value
    reason: str = ""
    error_units: float | None = None    # largest disagreement in tolerance units
    timing: dict[str, Any] | None = None
    kiv_options: dict[str, Any] | None = None
    note: str = ""
    aside: bool = False     # timed in the same rounds for a ratio, but computes something else


@dataclass
class Figure:
    """One figure an issue asks for, with its target when it has one."""
    name: str
    value: float | None
    unit: str
    target: str = ""
    met: bool | None = None
    note: str = ""


@dataclass
class WorkloadResult:
    id: str
    title: str
    description: str
    tolerance: str
    metrics: list[Metric]
    cases: list[Case] = field(default_factory=list)
    figures: list[Figure] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    seconds: float = 0.0
    plot_metric: str = ""     # the metric key the plot shows; the first speed metric when empty

    def as_dict(self) -> dict:
        return asdict(self)

    def find(self, system: str, params: dict | None = None, status: str | None = OK) -> Case | None:
        for c in self.cases:
            if c.system == system and (params is None or all(c.params.get(k) == v for k, v in params.items())):
                if status is None or c.status == status:
                    return c
        return None

    def value(self, system: str, params: dict | None, key: str) -> float | None:
        c = self.find(system, params)
        return None if c is None else c.values.get(key)


def is_kiv(system: str) -> bool:
    return system.startswith("kiv")


def compared(case: "Case") -> bool:
    """Whether a case takes part in the kiv-against-peers ratios."""
    return not case.aside


def describe_exception(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}".strip()
    code = getattr(exc, "code", None)
    if code is not None:
        text += f" (code {getattr(code, 'name', code)})"
    return text[:300]


@dataclass
class Bench:
    """One system's way to compute the workload: `run` is timed, `result` converts its output."""
    run: Callable[[], Any]
    result: Callable[[Any], Any] | None = None
    kiv_options: dict[str, Any] | None = None
    note: str = ""
    # A system timed alongside that computes something else (kiv's value next to the
    # gradients): checked against this expected result instead of the reference system.
    expected: Any = None
    # Figures of the system that are not times (build seconds, colours, iterations);
    # read after the timing, so that `run` may update them.
    values: dict[str, float] = field(default_factory=dict)


def measure(params: dict[str, Any], setups: dict[str, Callable[[], Bench]], reference: list[str],
            tol: agree.Tolerance, profile: timing.Profile, per: float | None = None,
            log: Callable[[str], None] = print,
            progress: Callable[[str, str], None] | None = None) -> list[Case]:
    """Set every system up, check that they agree, then time the ones that do side by side.

    `reference` lists the systems to take the reference result from, first available wins.
    `per` divides the time into a per-item figure (points) stored as "per_point".
    `progress(stage, system)` is told when each system's set-up starts and ends and when
    the timing starts (a child process reports it, so that a time limit can name the culprit).
    """
    cases: dict[str, Case] = {}
    benches: dict[str, Bench] = {}
    benches_all: dict[str, Bench] = {}    # also those that disagree: their figures still count
    outputs: dict[str, np.ndarray] = {}
    seen: dict[str, float] = {}
    for name, setup in setups.items():
        case = Case(system=name, params=dict(params))
        cases[name] = case
        if progress:
            progress("setup", name)
        try:
            b = setup()
            t0 = time.perf_counter()
            out = b.run()
            seen[name] = time.perf_counter() - t0
            got = np.asarray(b.result(out) if b.result else out, dtype=np.float64)
            benches[name] = b
            benches_all[name] = b
            case.kiv_options = b.kiv_options
            case.note = b.note
            if b.expected is None:
                outputs[name] = got
            else:
                case.aside = True
                err = agree.relative_error(got, b.expected, tol)
                case.error_units = err
                if not err <= 1.0:
                    case.status = DISAGREE
                    case.reason = f"differs from the expected result by {err:.3g} tolerance units"
                    benches.pop(name)
        except Unavailable as exc:
            case.status, case.reason = NOT_AVAILABLE, str(exc)
        except Exception as exc:  # noqa: BLE001 - a failing system is reported, never fatal
            case.status, case.reason = ERROR, describe_exception(exc)
            log(traceback.format_exc(limit=3))
        if progress:
            progress("ready", name)
    ref = next((r for r in reference if r in outputs), None)
    if ref is None and outputs:
        ref = next(iter(outputs))
    if ref is not None:
        errs = agree.check(outputs, ref, tol)
        for name, err in errs.items():
            cases[name].error_units = None if math.isnan(err) else err
            if not err <= 1.0:
                cases[name].status = DISAGREE
                cases[name].reason = (f"differs from {ref} by {err:.3g} tolerance units "
                                      f"({tol.describe()})")
                benches.pop(name, None)
    if benches:
        if progress:
            progress("timing", "")
        # The agreement call above was each system's warm-up; its time spares slow
        # systems a calibration call.
        timings = timing.compare({n: b.run for n, b in benches.items()}, profile, warmup_calls=0, seen=seen)
        for name, t in timings.items():
            cases[name].timing = t.as_dict()
            cases[name].values["time"] = t.median
            if per:
                cases[name].values["per_point"] = t.median / per
    for name, b in benches_all.items():
        cases[name].values.update(b.values)
    return list(cases.values())


def ratio(a: float | None, b: float | None) -> float | None:
    if a is None or b is None or not b or math.isnan(a) or math.isnan(b):
        return None
    return a / b
