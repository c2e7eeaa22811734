"""Many threads on one equation at once, checked against single-threaded answers.

Run as a script: `python stress_threads.py SECONDS`. Each round makes a new
equation and, while sweeper threads run the kinds that already exist, a builder
thread asks for the next kinds (derivative construction appends nodes to the
shared arena), an assigner swaps `_options` between interpreted and compiled
backends, a waiter sits in `wait_for_kernel` while compilations finish, and
threads each call a bound call of the equation. Every answer must have
the bits of the same request on a quiet equation built in the same order.
Exits 0 when all answers agree, 1 on a wrong answer or exception, 3 on a hang.
"""

import os
import random
import sys
import threading
import time

import numpy as np

import _kiv as kiv
import requests_by_kind as by_kind
from requests_by_kind import bits, options, read_call

W = kiv.Want
# The order the builder asks for kinds in: nodes are numbered in order of
# creation, and the quiet reference is built in this same order.
BUILD_ORDER = [W.VALUE, W.GRADIENT, W.JVP, W.VJP, W.JACOBIAN, W.HVP, W.HESSIAN]


def model():
    x, y, z, u = (kiv.var(n) for n in "xyzu")
    xy = x * y
    return [kiv.sin(xy) + xy + z * u - x * z + y * y * u, kiv.exp(x / (1 + z * z)) * kiv.atan2(u, y) + x * y * z]


POINTS = [[-1.46, 1.39, 1.06, -0.98], [0.25, -0.2, 0.61, 1.15], [2.0, 0.5, -1.5, 0.75]]
BATCH = np.array(POINTS).T.copy()  # (nsym, n): exercises the eight-lane sweep
DIRS = [[0.3, -1.1, 0.7, 2.0], [1.0, 0.0, 0.0, 0.5]]


def ask(eq, kind, p, d):
    m = eq.outputs
    return by_kind.ask(eq, kind, p, d, d[:m] if np.ndim(d) == 1 else d[:m, :])


def one_output_eq():
    # hvp and hessian of a one-output equation take the first output's path.
    return kiv.equation(lambda: model()[0], remember=True)


def requests(kind):
    # A several-output Hessian takes one point at a time.
    batch = [] if kind == W.HESSIAN else [("batch", 0)]
    points = [("p", i) for i in range(len(POINTS))] + batch
    dirs = range(len(DIRS)) if kind in (W.HVP, W.JVP, W.VJP) else [0]
    return [(pt, j) for pt in points for j in dirs]


def point(pt):
    return BATCH if pt[0] == "batch" else POINTS[pt[1]]


def direction(pt, j):
    d = DIRS[j]
    return np.repeat(np.array(d)[:, None], BATCH.shape[1], axis=1) if pt[0] == "batch" else d


def reference(make, order):
    eq = make()
    out = {}
    for kind in order:
        for pt, j in requests(kind):
            out[(kind, pt, j)] = bits(ask(eq, kind, point(pt), direction(pt, j)))
    return out


def call_reference(make, order, call_kinds):
    eq = make()
    for kind in order:
        ask(eq, kind, POINTS[0], DIRS[0])
    out = {}
    for kind in call_kinds:
        c = eq.buffer(np.array(POINTS[0]), kind)
        for i, p in enumerate(POINTS):
            c.x[:] = p
            c()
            out[(kind, i)] = bits(read_call(c, kind))
    return out


def run_round(make, order, call_kinds, expected, expected_calls, seconds, rng, errors, counts):
    eq = make()
    built = [W.VALUE]  # appended to by the builder only; list append is atomic
    ask(eq, W.VALUE, POINTS[0], DIRS[0])
    stop = time.monotonic() + seconds
    records = [
        options(backend=kiv.Backend.INTERPRET),
        options(backend=kiv.Backend.COMPILE),
        options(backend=kiv.Backend.ADAPT, warm_points=2),
    ]
    all_built = threading.Event()

    def guard(name, fn, *args):
        try:
            fn(*args)
        except BaseException as e:  # reported, not raised: the thread must end
            errors.append((name, repr(e)))

    def builder():
        for kind in order[1:]:
            pt, j = requests(kind)[0]
            got = bits(ask(eq, kind, point(pt), direction(pt, j)))
            if got != expected[(kind, pt, j)]:
                errors.append(("build", kind.name))
            built.append(kind)
            time.sleep(rng.random() * 0.002)
        all_built.set()

    def sweeper(seed):
        r = random.Random(seed)
        while time.monotonic() < stop:
            kind = r.choice(built)
            pt, j = r.choice(requests(kind))
            got = bits(ask(eq, kind, point(pt), direction(pt, j)))
            counts["sweeps"] += 1
            if got != expected[(kind, pt, j)]:
                errors.append(("sweep", kind.name, pt, j))

    def assigner():
        i = 0
        while time.monotonic() < stop:
            eq._options = records[i % len(records)]
            counts["assignments"] += 1
            i += 1
            time.sleep(0.003)

    def waiter():
        while time.monotonic() < stop:
            for kind in list(built):
                eq.wait_for_kernel(kind)
                counts["waits"] += 1

    # One bound call per thread, all on the shared equation, made once every
    # kind is built so the arena matches the reference's.
    def caller(kind, seed):
        all_built.wait(seconds + 30)
        c = eq.buffer(np.array(POINTS[0]), kind)
        r = random.Random(seed)
        while time.monotonic() < stop:
            i = r.randrange(len(POINTS))
            c.x[:] = POINTS[i]
            c()
            counts["calls"] += 1
            if bits(read_call(c, kind)) != expected_calls[(kind, i)]:
                errors.append(("call", kind.name, i))

    threads = [threading.Thread(target=guard, args=("builder", builder), daemon=True)]
    threads += [threading.Thread(target=guard, args=("sweeper", sweeper, rng.random()), daemon=True) for _ in range(3)]
    threads += [threading.Thread(target=guard, args=("assigner", assigner), daemon=True)]
    threads += [threading.Thread(target=guard, args=("waiter", waiter), daemon=True)]
    threads += [
        threading.Thread(target=guard, args=("caller", caller, k, rng.random()), daemon=True) for k in call_kinds
    ]
    for t in threads:
        t.start()
    deadline = time.monotonic() + seconds + 60
    for t in threads:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    return not any(t.is_alive() for t in threads)


def main(seconds):
    rng = random.Random(11)
    # hvp, and bound Hessian calls, are for one-output equations only.
    two = [k for k in BUILD_ORDER if k != W.HVP]
    makers = {
        "two outputs": (lambda: kiv.equation(model, remember=True), two, [W.VALUE, W.JACOBIAN, W.GRADIENT]),
        "one output": (one_output_eq, BUILD_ORDER, [W.VALUE, W.GRADIENT, W.HESSIAN]),
    }
    counts = {"sweeps": 0, "assignments": 0, "waits": 0, "calls": 0}
    errors = []
    rounds = 0
    end = time.monotonic() + seconds
    while True:
        for name, (make, order, call_kinds) in makers.items():
            expected = reference(make, order)
            expected_calls = call_reference(make, order, call_kinds)
            if not run_round(make, order, call_kinds, expected, expected_calls, min(1.0, seconds / 4), rng, errors, counts):
                print("HANG in round", rounds, name, flush=True)
                os._exit(3)
            rounds += 1
        if time.monotonic() >= end:
            break
    print("rounds", rounds, " ".join(f"{k} {v}" for k, v in counts.items()), flush=True)
    print("errors", len(errors), errors[:10], flush=True)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.setswitchinterval(1e-5)
    sys.exit(main(float(sys.argv[1]) if len(sys.argv) > 1 else 2.0))
