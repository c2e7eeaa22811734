"""The last-value cache of equations made with remember=True.

There is no hit counter to observe, so every check is on results: whatever the
cache does, a remembering equation must answer bit for bit what an equation
without the cache answers. The reference ("twin") is an equation made from the
same model without remember that receives exactly the same requests in the same
order, so both arenas grow the same way and both build the same programs.
"""

import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _kiv as kiv
from requests_by_kind import ask, options

W = kiv.Want
ALL_KINDS = [W.VALUE, W.GRADIENT, W.JACOBIAN, W.HESSIAN, W.HVP, W.JVP, W.VJP]
ONE_OUTPUT_ONLY = {W.HVP}


def nan_with_payload(payload):
    return float(np.array([0x7FF8000000000000 | payload], dtype=np.uint64).view(np.float64)[0])


def fingerprint(result):
    """Type, shape and exact bits of a result (float, array or tuple of them)."""
    if isinstance(result, tuple):
        return tuple(fingerprint(r) for r in result)
    a = np.asarray(result, dtype=np.float64)
    return (type(result).__name__, a.shape, a.tobytes())


class Twins:
    """A remembering equation and its cache-free twin, asked the same things."""

    def __init__(self, model, opts=None):
        self.cached = kiv.equation(model, remember=True)
        self.fresh = kiv.equation(model)
        if opts is not None:
            self.cached._options = opts
            self.fresh._options = opts

    def check(self, kind, x, v=None, w=None):
        got = ask(self.cached, kind, x, v, w)
        want = ask(self.fresh, kind, x, v, w)
        assert fingerprint(got) == fingerprint(want), (kind, x, v, w, got, want)
        return want


# ---------------------------------------------------------------- hits/misses


def model_zero_sign():
    x, y = kiv.var("x"), kiv.var("y")
    # atan2 tells the sign of a zero ordinate apart: +pi against -pi.
    return kiv.atan2(y, x) + x * y


def model_nan_payload():
    x, y = kiv.var("x"), kiv.var("y")
    # Negation and select carry a NaN's payload through (arithmetic gives the
    # standard NaN): a hit between two payloads would show.
    return kiv.select(y, -x, x * y)


def model_smooth():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return kiv.sin(x) * y + kiv.exp(z * x) - y / (1 + z * z)


NAN_A, NAN_B = nan_with_payload(0x1234), nan_with_payload(0x4321)

# (model, points in order, index pairs whose fresh values must differ bitwise)
HIT_MISS_CASES = {
    "same point twice": (model_smooth, [[0.5, 1.5, -0.25], [0.5, 1.5, -0.25], [0.5, 1.5, -0.25]], []),
    "one coordinate changed": (
        model_smooth,
        [[0.5, 1.5, -0.25], [0.5, 1.75, -0.25], [0.5, 1.75, -0.25], [0.5, 1.5, -0.25], [0.75, 1.5, -0.25]],
        [(0, 1), (1, 3), (3, 4)],
    ),
    "every coordinate changed": (model_smooth, [[0.5, 1.5, -0.25], [-1.0, 0.125, 2.0]], [(0, 1)]),
    "sign of zero": (model_zero_sign, [[-1.0, 0.0], [-1.0, -0.0], [-1.0, 0.0]], [(0, 1), (1, 2)]),
    "nan payload": (model_nan_payload, [[NAN_A, 1.0], [NAN_B, 1.0], [NAN_A, 1.0]], [(0, 1), (1, 2)]),
    "nan then number": (model_nan_payload, [[NAN_A, 1.0], [2.0, 1.0], [NAN_A, 1.0]], [(0, 1)]),
    "infinities": (model_smooth, [[np.inf, 1.0, 0.0], [-np.inf, 1.0, 0.0], [np.inf, 1.0, 0.0]], []),
}


@pytest.mark.parametrize("kind", ALL_KINDS, ids=lambda k: k.name)
@pytest.mark.parametrize("case", list(HIT_MISS_CASES), ids=str)
def test_hits_and_misses_equal_fresh_results(case, kind):
    model, points, distinct = HIT_MISS_CASES[case]
    t = Twins(model)
    v = [0.75] * len(points[0])
    w = [1.25]
    for p in points:
        t.check(kind, p, v, w)
        # The same point once more: a hit now, whatever the previous request was.
        t.check(kind, np.array(p), v, w)
    # Guard the table itself: a wrong hit between these points would be visible.
    values = [fingerprint(t.fresh.evaluate(p)) for p in points]
    for i, j in distinct:
        assert values[i] != values[j]


def test_point_forms_share_one_entry():
    t = Twins(model_smooth)
    p = [0.5, 1.5, -0.25]
    dicts = ({"x": 0.5, "y": 1.5, "z": -0.25}, {"z": -0.25, "x": 0.5, "y": 1.5})
    for form in (p, tuple(p), np.array(p)) + dicts:
        t.check(W.VALUE, form)
        t.check(W.GRADIENT, form)
    t.check(W.VALUE, {"x": 0.5, "y": 1.5, "z": 0.25})


# ------------------------------------------------------- random partial re-runs


class Recipe:
    """A random straight-line program, replayable as a model."""

    UNARY = ["sin", "cos", "tanh", "atan", "erf", "asinh", "neg", "exp_small", "sqrt_pos"]
    BINARY = ["add", "sub", "mul", "div", "atan2", "hypot", "max", "min", "select", "fma"]

    def __init__(self, seed, nsym, nodes, nout):
        rng = random.Random(seed)
        self.nsym = nsym
        self.steps = []
        size = nsym
        for _ in range(nodes):
            # Lean on recent values so the program is deep, not a flat sum.
            def pick():
                return rng.randrange(max(0, size - 6), size) if rng.random() < 0.7 else rng.randrange(size)

            if rng.random() < 0.35:
                self.steps.append((rng.choice(self.UNARY), pick()))
            else:
                op = rng.choice(self.BINARY)
                args = (pick(), pick())
                if op in ("select", "fma"):
                    args += (pick(), pick())
                if rng.random() < 0.2:
                    args = (args[0], round(rng.uniform(-3, 3), 3)) + args[2:]
                self.steps.append((op,) + args)
            size += 1
        self.outputs = sorted(rng.sample(range(size - nodes, size - 1), nout - 1)) + [size - 1]

    def model(self):
        vals = [kiv.var(f"s{i}") for i in range(self.nsym)]

        def get(a):
            return a if isinstance(a, float) else vals[a]

        for op, *args in self.steps:
            a = [get(x) for x in args]
            if op == "neg":
                r = -a[0]
            elif op == "exp_small":
                r = kiv.exp(kiv.sin(a[0]))
            elif op == "sqrt_pos":
                r = kiv.sqrt(1 + a[0] * a[0])
            elif op in ("sin", "cos", "tanh", "atan", "erf", "asinh"):
                r = getattr(kiv, op)(a[0])
            elif op == "add":
                r = a[0] + a[1]
            elif op == "sub":
                r = a[0] - a[1]
            elif op == "mul":
                r = a[0] * a[1]
            elif op == "div":
                r = a[0] / (1.5 + kiv.sin(a[1]))
            elif op == "select":
                r = kiv.select(a[0] < a[1], a[2], a[3])
            elif op == "fma":
                r = a[0] * a[1] + a[2] - a[3] * a[0]
            else:
                r = getattr(kiv, op)(a[0], a[1])
            vals.append(r)
        outs = [vals[i] for i in self.outputs]
        return outs if len(outs) > 1 else outs[0]


def walk(rng, start, steps, specials=True):
    """Points that each differ from the previous one in a random subset of coordinates."""
    p = list(start)
    yield list(p)
    for _ in range(steps):
        k = rng.choice([0, 1, 1, 1, 2, 2, 3, len(p)])
        for j in rng.sample(range(len(p)), min(k, len(p))):
            r = rng.random()
            if specials and r < 0.04:
                p[j] = -0.0 if p[j] == 0.0 and not np.signbit(p[j]) else 0.0
            elif specials and r < 0.06:
                p[j] = float("nan")
            else:
                p[j] = rng.uniform(-2.5, 2.5)
        yield list(p)


@pytest.mark.parametrize("contract", [True, False], ids=["contract", "plain"])
@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("kind", ALL_KINDS, ids=lambda k: k.name)
def test_partial_reruns_on_random_programs(kind, seed, contract):
    nsym = 5
    nout = 1 if kind in ONE_OUTPUT_ONLY else 2
    recipe = Recipe(seed=1000 * seed + int(kind), nsym=nsym, nodes=40, nout=nout)
    t = Twins(recipe.model, options(contract=contract))
    rng = random.Random(seed)
    # Point, direction and weights change together as one input vector, so the
    # seed inputs of HVP, JVP and VJP programs get partial re-runs too.
    width = nsym + (nsym if kind in (W.HVP, W.JVP) else nout if kind == W.VJP else 0)
    start = [rng.uniform(-2, 2) for _ in range(width)]
    for full in walk(rng, start, 40):
        t.check(kind, full[:nsym], full[nsym:], full[nsym:])


def test_random_requests_mixing_kinds():
    recipe = Recipe(seed=77, nsym=4, nodes=30, nout=1)
    t = Twins(recipe.model)
    rng = random.Random(77)
    points = list(walk(rng, [0.3, -0.7, 1.1, 0.2], 12, specials=False))
    for _ in range(150):
        kind = rng.choice(ALL_KINDS)
        p = rng.choice(points)
        t.check(kind, p, [1.0, -0.5, 0.25, 2.0], [1.5])


# ----------------------------------------------------- kinds and batches


def test_kinds_keep_independent_slots():
    t = Twins(model_smooth)
    p0, p1 = [0.5, 1.5, -0.25], [0.5, 2.5, -0.25]
    v0, v1 = [1.0, 0.0, 0.0], [0.0, 1.0, 0.5]
    sequence = [
        (W.VALUE, p0), (W.GRADIENT, p0), (W.VALUE, p0), (W.JACOBIAN, p0), (W.HESSIAN, p0),
        (W.GRADIENT, p1), (W.VALUE, p0), (W.VALUE, p1), (W.HESSIAN, p1), (W.JACOBIAN, p0),
    ]
    for kind, p in sequence:
        t.check(kind, p)
    # Directional kinds at one point but different seeds: independent of each other too.
    for kind, v in [(W.JVP, v0), (W.HVP, v0), (W.JVP, v1), (W.HVP, v0), (W.HVP, v1), (W.JVP, v0)]:
        t.check(kind, p0, v)
    for w in ([1.0], [2.0], [1.0]):
        t.check(W.VJP, p0, w=w)


@pytest.mark.parametrize("kind", [W.VALUE, W.GRADIENT, W.JACOBIAN, W.HESSIAN, W.JVP], ids=lambda k: k.name)
def test_batches_and_one_column_points(kind):
    t = Twins(model_smooth)
    p0, p1, p2 = [0.5, 1.5, -0.25], [0.5, 2.5, -0.25], [-1.0, 0.25, 3.0]
    v, vb = [1.0, 0.5, 0.25], lambda n: np.tile([[1.0], [0.5], [0.25]], n)
    t.check(kind, p0, v)
    # Batches whose first point is the remembered one: every column must be computed.
    for cols in ([p0, p1], [p0, p2, p1], [p0] + [p1, p2] * 4, [p1, p0]):
        x = np.array(cols).T.copy()
        t.check(kind, x, vb(len(cols)))
    t.check(kind, p1, v)
    # A (nsym, 1) point goes through the cache yet keeps its point axis.
    for p in (p1, p0, p2, p2):
        res = t.check(kind, np.array(p)[:, None], vb(1))
        first = res[0] if isinstance(res, tuple) else res
        assert first.shape[-1] == 1
    t.check(kind, p2, v)
    # The dictionary form with one-element lists is batched as well.
    t.check(kind, {"x": [0.5], "y": [1.5], "z": [-0.25]}, vb(1))
    t.check(kind, {"x": 0.5, "y": 1.5, "z": -0.25}, v)


def test_empty_batch_and_no_symbols():
    t = Twins(model_smooth)
    t.check(W.VALUE, [0.0, 1.0, 2.0])
    t.check(W.VALUE, np.zeros((3, 0)))
    t.check(W.VALUE, [0.0, 1.0, 2.0])
    c = Twins(lambda: [kiv.Expression(2.0), kiv.Expression(-0.0)])
    for x in ([], {}, np.zeros((0, 1)), [], np.zeros((0, 3))):
        c.check(W.VALUE, x)
        c.check(W.JACOBIAN, x)


# ------------------------------------------------ options and kernels


def model_fusable():
    x, y, z, u = (kiv.var(n) for n in "xyzu")
    # Products feeding sums (fused under contract) and one product also used alone.
    xy = x * y
    return kiv.sin(xy) + xy + z * u - x * z + y * y * u


# Points where fused and unfused rounding differ in the value.
FUSABLE_POINTS = [
    [-1.46, 1.39, 1.06, -0.98], [-1.46, 1.39, 1.61, -0.98], [-0.02, 1.39, 1.61, -0.98], [-0.02, -0.2, 0.61, 1.15],
]


@pytest.mark.parametrize("kind", [W.VALUE, W.GRADIENT, W.HESSIAN, W.JVP, W.VJP], ids=lambda k: k.name)
def test_options_assignment_empties_the_cache(kind):
    cached = kiv.equation(model_fusable, remember=True)
    fresh = {c: kiv.equation(model_fusable) for c in (True, False)}
    fresh[False]._options = options(contract=False)
    v, w = [0.3, -1.1, 0.7, 2.0], [1.0]
    assigned = [
        options(contract=True),
        options(contract=False),
        options(contract=True, warm_points=7),
        options(contract=False, warm_points=7),
    ]
    for round_ in range(6):
        for opts in assigned:
            cached._options = opts
            for p in FUSABLE_POINTS:
                got = ask(cached, kind, p, v, w)
                want = ask(fresh[opts.contract], kind, p, v, w)
                assert fingerprint(got) == fingerprint(want), (round_, opts.contract, p)
    # The two settings really give different bits here, so a stale program would show.
    differ = [
        fingerprint(fresh[True].evaluate(p)) != fingerprint(fresh[False].evaluate(p)) for p in FUSABLE_POINTS
    ]
    assert any(differ)


def test_kernel_backend_through_the_cache():
    # First requests run interpreted while the kernel compiles; later ones use the
    # kernel, whose entries carry no registers: both must fill the same slot.
    t = Twins(model_fusable, options(backend=kiv.Backend.COMPILE))
    rng = random.Random(5)
    points = list(walk(rng, FUSABLE_POINTS[0], 6, specials=False))
    for kind in (W.VALUE, W.GRADIENT, W.HESSIAN):
        for p in points[:3]:
            t.check(kind, p)
        assert t.cached.wait_for_kernel(kind) == t.fresh.wait_for_kernel(kind)
        for p in points + points[:2]:
            t.check(kind, p)
    assert t.cached.uses_kernel == t.fresh.uses_kernel


# ---------------------------------------------------------------- stress

STRESS_SCRIPT = r"""
import random, sys, threading, time
import numpy as np
import _kiv as kiv
sys.path.insert(0, sys.argv[2])
import requests_by_kind as by_kind
from requests_by_kind import bits, options, read_call

W = kiv.Want
KINDS = [W.VALUE, W.GRADIENT, W.JACOBIAN, W.HESSIAN, W.HVP, W.JVP, W.VJP]

def model():
    x, y, z, u = (kiv.var(n) for n in "xyzu")
    xy = x * y
    return kiv.sin(xy) + xy + z * u - x * z + y * y * u

def ask(eq, kind, p, v):
    return by_kind.ask(eq, kind, p, v, [v[0]])

POINTS = [[-1.46, 1.39, 1.06, -0.98], [-1.46, 1.39, 1.61, -0.98],
          [-0.02, 1.39, 1.61, -0.98], [-0.02, -0.2, 0.61, 1.15]]
DIRS = [[0.3, -1.1, 0.7, 2.0], [1.0, 0.0, 0.0, 0.5]]

eq = kiv.equation(model, remember=True)
fresh = {c: kiv.equation(model) for c in (True, False)}
fresh[False]._options = options(contract=False)
# Build every kind once in a fixed order, so all three arenas hold the same nodes.
for e in (eq, fresh[True], fresh[False]):
    for k in KINDS:
        ask(e, k, POINTS[0], DIRS[0])
expected = {c: {(k, i, j): bits(ask(fresh[c], k, p, d)) for k in KINDS
                for i, p in enumerate(POINTS) for j, d in enumerate(DIRS)} for c in (True, False)}
assert any(expected[True][key] != expected[False][key] for key in expected[True])

DURATION = float(sys.argv[1])
stop = time.monotonic() + DURATION
# Even while no assignment is in progress; read with the interpreter lock held.
state = {"generation": 0, "contract": True, "assignments": 0}
errors, counts = [], {"strict": 0, "raced": 0}
records = [options(contract=True), options(contract=False),
           options(contract=True, warm_points=1000), options(contract=False, warm_points=1000)]

def assigner():
    i = 0
    try:
        while time.monotonic() < stop:
            o = records[i % len(records)]
            state["generation"] += 1
            eq._options = o
            state["contract"] = o.contract
            state["generation"] += 1
            state["assignments"] += 1
            i += 1
            if i % 8 == 0:
                # Short quiet spells, so that on a busy machine some requests
                # still run between two assignments and are checked strictly.
                time.sleep(0.0005)
    except BaseException as e:
        errors.append(("assigner", repr(e)))

def worker(seed):
    rng = random.Random(seed)
    try:
        while time.monotonic() < stop:
            k = rng.choice(KINDS)
            i, j = rng.randrange(len(POINTS)), rng.randrange(len(DIRS))
            g0, c0 = state["generation"], state["contract"]
            got = bits(ask(eq, k, POINTS[i], DIRS[j]))
            g1 = state["generation"]
            if g0 == g1 and g0 % 2 == 0:
                counts["strict"] += 1
                if got != expected[c0][(k, i, j)]:
                    errors.append(("strict", k.name, i, j, c0))
            else:
                counts["raced"] += 1
                if got not in (expected[True][(k, i, j)], expected[False][(k, i, j)]):
                    errors.append(("raced", k.name, i, j))
    except BaseException as e:
        errors.append(("worker", repr(e)))

def call_worker(seed):
    # Each thread calls its own bound calls; they share the equation and its cache.
    rng = random.Random(seed)
    calls = {k: eq.buffer(np.array(POINTS[0]), k) for k in (W.VALUE, W.JACOBIAN, W.GRADIENT, W.HESSIAN)}
    try:
        while time.monotonic() < stop:
            k = rng.choice(list(calls))
            i = rng.randrange(len(POINTS))
            calls[k].x[:] = POINTS[i]
            g0, c0 = state["generation"], state["contract"]
            calls[k]()
            got = bits(read_call(calls[k], k))
            g1 = state["generation"]
            if g0 == g1 and g0 % 2 == 0:
                counts["strict"] += 1
                if got != expected[c0][(k, i, 0)]:
                    errors.append(("call strict", k.name, i, c0))
            elif got not in (expected[True][(k, i, 0)], expected[False][(k, i, 0)]):
                errors.append(("call raced", k.name, i))
    except BaseException as e:
        errors.append(("call worker", repr(e)))

sys.setswitchinterval(1e-5)
threads = [threading.Thread(target=assigner, daemon=True)]
threads += [threading.Thread(target=worker, args=(s,), daemon=True) for s in range(4)]
threads += [threading.Thread(target=call_worker, args=(s,), daemon=True) for s in range(10, 12)]
for t in threads:
    t.start()
for t in threads:
    t.join(timeout=DURATION + 20)
if any(t.is_alive() for t in threads):
    print("HANG", flush=True)
    import os
    os._exit(3)
print("assignments", state["assignments"], "strict", counts["strict"], "raced", counts["raced"])
print("errors", len(errors), errors[:10])
sys.exit(1 if errors else 0)
"""


def test_stress_requests_while_options_change():
    try:
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(STRESS_SCRIPT), "2.5", os.path.dirname(__file__)],
            capture_output=True,
            text=True,
            timeout=60,
            env=os.environ.copy(),
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"stress run did not finish within 60 s (deadlock?): {e.stdout!r} {e.stderr!r}")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    words = proc.stdout.split()
    assignments = int(words[words.index("assignments") + 1])
    strict = int(words[words.index("strict") + 1])
    assert assignments > 10 and strict > 10, proc.stdout
