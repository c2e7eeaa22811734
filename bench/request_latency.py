"""Per-request cost of the engine path, measured in-process with no peers.

Times, on the 2-D Rosenbrock function, interpreted and with kernels: `evaluate`
at one point given as a dict, `gradient` at one point given as a list,
`evaluate` over a batch of 10^6 points (on every CPU, and on one thread), and a
few more requests of the method path (`jacobian`, `hvp`, a bound `Call`, the
last-value cache, `sparse_jacobian` into its result). Each figure is the best
of several rounds.

    .venv/bin/python bench/request_latency.py

To compare two installs in one run, give their interpreters; the runs take
turns, so both see the same load, and each row keeps its best figure:

    .venv/bin/python bench/request_latency.py --compare main=/path/to/.venv/bin/python new=.venv/bin/python
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np


def per_call(fn, calls: int, rounds: int = 15) -> float:
    fn()
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - start) / calls)
    return min(samples)


def rosenbrock(kiv, backend, remember=False):
    x, y = kiv.var, kiv.var
    eq = kiv.equation(lambda: (1.0 - x("x")) ** 2 + 100.0 * (y("y") - x("x") ** 2) ** 2, remember=remember)
    eq._options.backend = backend
    for want in kiv.Want:
        eq.nodes(want)
        if backend != kiv.Backend.INTERPRET:
            assert eq.wait_for_kernel(want), want
    return eq


def measure() -> list[tuple[str, float, str]]:
    import _kiv as kiv

    point = {"x": -1.2, "y": 1.0}
    flat = [-1.2, 1.0]
    batch = np.random.default_rng(1).random((2, 1_000_000))
    rows = []
    for label, backend in (("interpreted", kiv.Backend.INTERPRET), ("kernel", kiv.Backend.COMPILE)):
        eq = rosenbrock(kiv, backend)
        one = rosenbrock(kiv, backend)
        one._options.threads = 1
        cached = rosenbrock(kiv, backend, remember=True)
        call = eq.buffer(np.array(flat), kiv.Want.VALUE)
        sparse = eq.sparse_jacobian(flat)
        rows += [
            (f"evaluate, one point (dict), {label}", per_call(lambda: eq.evaluate(point), 20_000), "ns"),
            (f"gradient, one point (list), {label}", per_call(lambda: eq.gradient(flat), 20_000), "ns"),
            (f"evaluate, 10^6 points, {label}", per_call(lambda: eq.evaluate(batch), 1, rounds=9), "us"),
            (f"evaluate, 10^6 points, one thread, {label}",
             per_call(lambda: one.evaluate(batch), 1, rounds=5), "us"),
            (f"jacobian, one point (list), {label}", per_call(lambda: eq.jacobian(flat), 20_000), "ns"),
            (f"hvp, one point (list), {label}", per_call(lambda: eq.hvp(flat, flat), 20_000), "ns"),
            (f"bound Call, value, {label}", per_call(call, 20_000), "ns"),
            (f"cache hit, gradient (list), {label}", per_call(lambda: cached.gradient(flat), 20_000), "ns"),
            (f"sparse_jacobian(x, out=J), {label}",
             per_call(lambda: eq.sparse_jacobian(flat, out=sparse), 20_000), "ns"),
        ]
    return rows


SCALE = {"ns": 1e9, "us": 1e6}


def show(rows) -> None:
    for name, seconds, unit in rows:
        print(f"{name:48s} {seconds * SCALE[unit]:10.1f} {unit}")


def compare(installs: list[tuple[str, str]], rounds: int) -> None:
    best: dict[str, dict[str, tuple[float, str]]] = {name: {} for name, _ in installs}
    order: list[str] = []
    for _ in range(rounds):
        for name, python in installs:
            out = subprocess.run([python, os.path.abspath(__file__), "--json"], check=True,
                                 capture_output=True, text=True).stdout
            for row, seconds, unit in json.loads(out):
                if row not in order:
                    order.append(row)
                kept = best[name].get(row)
                best[name][row] = (min(seconds, kept[0]) if kept else seconds, unit)
    names = [name for name, _ in installs]
    print(f"{'':48s} " + " ".join(f"{n:>12s}" for n in names) + "       ratio")
    for row in order:
        unit = best[names[0]][row][1]
        values = [best[n][row][0] * SCALE[unit] for n in names]
        ratio = values[-1] / values[0] if values[0] else float("nan")
        print(f"{row:48s} " + " ".join(f"{v:9.1f} {unit}" for v in values) + f"  {ratio:9.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print the figures as JSON (for --compare)")
    parser.add_argument("--compare", nargs="+", metavar="NAME=PYTHON",
                        help="run this script under each interpreter in turn and print the best figures side by side")
    parser.add_argument("--rounds", type=int, default=3, help="turns each install takes with --compare")
    args = parser.parse_args()
    if args.compare:
        compare([tuple(item.split("=", 1)) for item in args.compare], args.rounds)
    elif args.json:
        print(json.dumps(measure()))
    else:
        show(measure())
    sys.stdout.flush()


if __name__ == "__main__":
    main()
