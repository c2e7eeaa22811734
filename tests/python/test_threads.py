"""A batch sweep split across threads answers bit for bit like one thread
(NaN bits included), for every kind, interpreted and compiled, at lengths
around every boundary of the split; the setting is not stored in graph files;
Python threads sharing the sweep pool all get their own answers; the pool
never holds more threads than there are CPUs, wakes only those a batch uses,
and runs a batch with those it could create."""
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _kiv as kiv
from requests_by_kind import ask, bits

W = kiv.Want

# kSplitPoints in src/rt/interp/sweep.hpp: the smallest batch that splits.
SPLIT = 16384
LENGTHS = [0, 1, 7, 8, 9, SPLIT - 1, SPLIT, SPLIT + 1, SPLIT + 8 * 3 + 5, 3 * SPLIT + 13]


def model():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    # log and sqrt of negatives give NaNs whose bits must not depend on the thread.
    return [kiv.log(x) * kiv.sin(y) + z * z * x, kiv.sqrt(y - x) / (1 + z * z) + kiv.atan2(y, x)]


def model_one():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return kiv.log(x) * kiv.cos(y - z) + x * y * z - kiv.tanh(y) / (2 + kiv.abs(z))


def points(n, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2.0, 2.0, size=(3, n))
    x[:, ::97] = np.nan  # NaN inputs too, among the others
    return x


def with_threads(eq, threads):
    eq._options.threads = threads
    return eq


def equation(make, backend, lanes=None):
    eq = kiv.equation(make)
    eq._options.backend = backend
    if lanes:
        eq._options.lanes = lanes
    if backend == kiv.Backend.COMPILE:
        for kind in W:
            if kind != W.HVP or eq.outputs == 1:
                assert eq.wait_for_kernel(kind), kind
    return eq


SETUPS = [
    ("interpreted", kiv.Backend.INTERPRET, None),
    ("compiled", kiv.Backend.COMPILE, None),
    ("compiled, 3 lanes", kiv.Backend.COMPILE, 3),
]


@pytest.mark.parametrize("name, backend, lanes", SETUPS, ids=[s[0] for s in SETUPS])
@pytest.mark.parametrize("make", [model, model_one], ids=["two outputs", "one output"])
def test_split_sweeps_are_bit_identical_to_one_thread(name, backend, lanes, make):
    eq = equation(make, backend, lanes)
    kinds = [k for k in W if k != W.HESSIAN or eq.outputs == 1]
    kinds = [k for k in kinds if k != W.HVP or eq.outputs == 1]
    for n in LENGTHS:
        x = points(n)
        v = points(n, seed=4)
        w = points(n, seed=5)[:eq.outputs]
        for kind in kinds:
            one = bits(ask(with_threads(eq, 1), kind, x, v, w))
            for threads in (2, 3, 5):
                assert bits(ask(with_threads(eq, threads), kind, x, v, w)) == one, (n, kind.name, threads)
        # The default, the CPUs this process may use.
        assert bits(ask(with_threads(eq, None), W.JACOBIAN, x)) == bits(ask(with_threads(eq, 1), W.JACOBIAN, x))


# Derivatives zero by structure, beside the others, written out by hand:
# x*y has none in z, z none in x or y, and x*y + z no second one but in x, y.
def gaps_jacobian(x, y, z, v):
    one, zero = np.ones_like(x), np.zeros_like(x)
    return np.array([[y, x, zero], [zero, zero, one]])


def gaps_hessian(x, y, z, v):
    one, zero = np.ones_like(x), np.zeros_like(x)
    return np.array([[zero, one, zero], [one, zero, zero], [zero, zero, zero]])


GAPS = [
    ("jacobian", ["x*y", "z"], W.JACOBIAN, lambda r: r[1], gaps_jacobian),
    ("gradient", ["x*y", "z"], W.GRADIENT, lambda r: r, gaps_jacobian),
    ("hessian", "x*y + z", W.HESSIAN, lambda r: r[2], gaps_hessian),
    ("hvp", "x*y + z", W.HVP, lambda r: r[2], lambda x, y, z, v: np.array([v[1], v[0], np.zeros_like(x)])),
]


@pytest.mark.parametrize("name, text, kind, part, expected", GAPS, ids=[g[0] for g in GAPS])
def test_cells_without_an_entry_are_zero_whatever_the_memory_held(name, text, kind, part, expected):
    # New arrays may hold anything, and a bound call's arrays hold the last
    # answer: here NaNs put there by hand. Every cell comes back computed or 0.
    eq = kiv.equation(text)
    for n in (1, 9, 40, SPLIT + 5):
        x = np.random.default_rng(n).uniform(-2.0, 2.0, size=(3, n))
        v = np.random.default_rng(n + 1).uniform(-2.0, 2.0, size=(3, n))
        want = expected(*x, v)
        for threads in (1, 2):
            eq._options.threads = threads
            np.testing.assert_array_equal(part(ask(eq, kind, x, v)), want, err_msg=f"n={n} threads={threads}")
            if kind == W.HVP:
                continue  # a bound call has no direction
            call = eq.buffer(x, kind)
            result = call.hessian if kind == W.HESSIAN else call.jacobian
            result[...] = np.nan
            call()
            np.testing.assert_array_equal(result, want, err_msg=f"bound, n={n} threads={threads}")


def test_bound_call_over_a_large_batch_splits_alike():
    eq = with_threads(kiv.equation(model), 1)
    x = points(2 * SPLIT + 3)
    call = eq.buffer(x, W.JACOBIAN)
    call()
    one = bits((call.value, call.jacobian))
    eq._options.threads = 4
    call()
    assert bits((call.value, call.jacobian)) == one


def test_threads_are_not_stored_in_graph_files(tmp_path):
    eq = with_threads(kiv.equation(model), 3)
    eq.save(tmp_path / "t.kivg")
    assert kiv.load(tmp_path / "t.kivg")._options.threads is None


def test_python_threads_share_the_sweep_pool():
    # While one thread's batch holds the pool the others run theirs alone; every
    # thread gets its own answers, whatever ran where.
    eq = with_threads(kiv.equation(model), 2)
    batches = [points(SPLIT * 2 + 8 * k + 1, seed=k) for k in range(4)]
    want = [bits(eq.jacobian(x)) for x in batches]
    got = [None] * len(batches)

    def work(k):
        for _ in range(5):
            got[k] = bits(eq.jacobian(batches[k]))
            assert got[k] == want[k]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(batches))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == want


def runs_alongside(work):
    """How often another Python thread ran during the middle half of work()."""
    stamps = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    while not stamps:
        time.sleep(0.001)
    t0 = time.perf_counter()
    work()
    t1 = time.perf_counter()
    stop.set()
    counter.join()
    q = (t1 - t0) / 4
    return sum(t0 + q < s < t1 - q for s in stamps)


MANY = points(1_000_000)
LARGE_WORK = [
    ("value", lambda eq: eq(MANY)),
    ("gradient", lambda eq: eq.gradient(MANY)),
    ("bound call", lambda eq: eq.buffer(MANY, W.JACOBIAN)()),
]


@pytest.mark.parametrize("name, work", LARGE_WORK, ids=[w[0] for w in LARGE_WORK])
def test_large_work_lets_other_threads_run(name, work):
    # Small work keeps the interpreter lock; a batch this size lets it go, so
    # another thread runs Python while it computes.
    eq = with_threads(kiv.equation(model_one), 1)
    assert runs_alongside(lambda: work(eq)) > 0


# ---- the pool itself, in a fresh process -----------------------------------------------------

POOL = r"""
import json, os, resource, sys
import numpy as np
import _kiv as kiv

def pool():
    # The sweep pool's threads, with the times each has gone to sleep.
    out = {}
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/comm") as f:
                if f.read().strip() != "kiv-sweep":
                    continue
            with open(f"/proc/self/task/{t}/status") as f:
                out[t] = int(next(l for l in f if l.startswith("voluntary_ctxt_switches")).split()[1])
        except FileNotFoundError:
            pass
    return out

eq = kiv.equation("x * sin(y) + exp(x) * y")
x = np.random.default_rng(1).uniform(-1.0, 1.0, size=(2, 40000))
eq._options.threads = 1
one = eq(x).tobytes()
report = {"cpus": len(os.sched_getaffinity(0))}
if sys.argv[1] == "oversized":
    same = []
    for threads in (5000, 2 ** 32 - 1):
        eq._options.threads = threads
        same.append(eq(x).tobytes() == one)
    report.update(same=same, size=len(pool()))
    # Batches of two threads wake one helper, however many the pool holds.
    eq._options.threads = 2
    before = pool()
    for _ in range(20):
        eq(x)
    after = pool()
    report["woken"] = sum(after[t] != before[t] for t in before)
else:
    # From here on no thread can get the memory for its stack.
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size + 4 * 2 ** 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
    eq._options.threads = 8
    report.update(same=[eq(x).tobytes() == one], size=len(pool()))
print(json.dumps(report))
"""


def pool_report(case):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kiv.__file__), env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", POOL, case], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_the_pool_holds_no_more_threads_than_cpus_and_wakes_only_those_a_batch_uses():
    report = pool_report("oversized")
    helpers = report["cpus"] - 1
    assert report == {"cpus": report["cpus"], "same": [True, True], "size": helpers, "woken": min(1, helpers)}


@pytest.mark.skipif(bool(os.environ.get("KIV_SANITIZED")),
                    reason="the sanitizers reserve more address space than any limit")
def test_a_batch_runs_on_the_threads_that_could_be_created():
    report = pool_report("no memory for threads")
    assert report["same"] == [True] and report["size"] == 0
