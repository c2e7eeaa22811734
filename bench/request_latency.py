"""Per-request cost of the engine path, measured in-process with no peers.

Times `evaluate` at one point given as a dict, `gradient` at one point given as
a list, and `evaluate` over a batch of 10^6 points, each the best of several
rounds. Run it against a build directory to compare two builds:

    PYTHONPATH=build/dev .venv/bin/python bench/request_latency.py
"""
from __future__ import annotations

import sys
import time

import numpy as np

import _kiv as kiv


def per_call(fn, calls: int, rounds: int = 15) -> float:
    fn()
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - start) / calls)
    return min(samples)


def main() -> None:
    x, y = kiv.var, kiv.var
    eq = kiv.equation(lambda: (1.0 - x("x")) ** 2 + 100.0 * (y("y") - x("x") ** 2) ** 2)
    point = {"x": -1.2, "y": 1.0}
    batch = np.random.default_rng(1).random((2, 1_000_000))
    rows = [
        ("evaluate, one point (dict)", per_call(lambda: eq.evaluate(point), 20_000), 1e9, "ns"),
        ("gradient, one point (list)", per_call(lambda: eq.gradient([-1.2, 1.0]), 20_000), 1e9, "ns"),
        ("evaluate, 10^6 points", per_call(lambda: eq.evaluate(batch), 1, rounds=9), 1e3, "ms"),
    ]
    for name, seconds, scale, unit in rows:
        print(f"{name:30s} {seconds * scale:10.1f} {unit}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
