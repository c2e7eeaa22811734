"""Side-by-side timing: every system of one comparison is sampled in the same rounds.

Absolute times drift on a shared machine, so the systems of one comparison are
interleaved round by round (with a rotating order) and each figure is the median
of its samples; ratios are then taken between medians of the same run.
"""
from __future__ import annotations

import gc
import math
import time
from dataclasses import dataclass, field
from typing import Callable


@dataclass
class Profile:
    """How hard to measure: the quick profile trades precision for a short run."""
    name: str
    rounds: int          # samples per system (the median is taken over these)
    min_sample: float    # seconds one sample should last at least (calls are batched to reach it)
    max_calls: int       # upper bound of calls in one sample
    budget: float        # seconds one comparison may take before rounds are cut (never below min_rounds)
    min_rounds: int = 3


QUICK = Profile("quick", rounds=5, min_sample=0.002, max_calls=20_000, budget=4.0)
FULL = Profile("full", rounds=15, min_sample=0.02, max_calls=200_000, budget=25.0)


@dataclass
class Timing:
    median: float                  # seconds per call
    samples: list[float] = field(default_factory=list)
    calls_per_sample: int = 1
    warmup: float = 0.0            # seconds of the first (warm-up) call

    def as_dict(self) -> dict:
        return {
            "median_s": self.median,
            "min_s": min(self.samples),
            "max_s": max(self.samples),
            "rounds": len(self.samples),
            "calls_per_sample": self.calls_per_sample,
            "warmup_s": self.warmup,
        }


def _one_sample(fn: Callable[[], object], calls: int) -> float:
    gc_was = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - t0) / calls
    finally:
        if gc_was:
            gc.enable()


# A call this slow is not repeated just to calibrate (it is one call per sample anyway).
SLOW_CALL = 1.0


def compare(fns: dict[str, Callable[[], object]], profile: Profile,
            warmup_calls: int = 1, seen: dict[str, float] | None = None) -> dict[str, Timing]:
    """Median seconds per call of every function, sampled side by side.

    Each function is warmed up (pass 0 when the caller already ran it), then
    calibrated on one more call so that one sample lasts about `profile.min_sample`;
    the rounds then visit every function once each, in an order that rotates
    from round to round. `seen` gives the time of a call the caller already made
    (after its own warm-up): a function slower than one sample is not called again
    just to calibrate it.
    """
    names = list(fns)
    calls: dict[str, int] = {}
    timings: dict[str, Timing] = {}
    for name in names:
        first = math.nan
        for i in range(warmup_calls):
            t0 = time.perf_counter()
            fns[name]()
            if i == 0:
                first = time.perf_counter() - t0
        known = (seen or {}).get(name)
        slow = known is not None and known >= max(profile.min_sample, SLOW_CALL)
        t = known if slow else max(_one_sample(fns[name], 1), 1e-8)
        n = max(1, min(profile.max_calls, math.ceil(profile.min_sample / t)))
        calls[name] = n
        timings[name] = Timing(median=math.nan, calls_per_sample=n, warmup=first)

    start = time.perf_counter()
    for r in range(profile.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            timings[name].samples.append(_one_sample(fns[name], calls[name]))
        if r + 1 >= profile.min_rounds and time.perf_counter() - start > profile.budget:
            break
    for t in timings.values():
        s = sorted(t.samples)
        mid = len(s) // 2
        t.median = s[mid] if len(s) % 2 else 0.5 * (s[mid - 1] + s[mid])
    return timings


def median(values: list[float]) -> float:
    s = sorted(values)
    if not s:
        return math.nan
    mid = len(s) // 2
    return s[mid] if len(s) % 2 else 0.5 * (s[mid - 1] + s[mid])


def stopwatch(fn: Callable[[], object]) -> tuple[float, object]:
    """Seconds taken by one call of fn, and its result (for one-off events such as builds)."""
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out
