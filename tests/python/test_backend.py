"""Compile options and the backend policy: the _Options record and its
conversions; when a result kind runs interpreted and when on a kernel (INTERPRET,
ADAPT counting, COMPILE, DEVICE, the _options view against assignment); kernels
answering bit for bit as the interpreter over every operation, point count,
lane width and contraction setting; vector math; pass timing; the on-disk object
cache; memory of dropped kernels; exit with compilations and sweeps in flight."""
import gc
import itertools
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import _kiv as kiv

W = kiv.Want
B = kiv.Backend
NAN, INF = float("nan"), float("inf")
ALL_KINDS = list(W)
SEVERAL_OUTPUT_KINDS = [W.VALUE, W.JACOBIAN, W.GRADIENT, W.JVP, W.VJP]


def options(**fields):
    o = kiv._Options()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


FIELDS = ["backend", "points", "lanes", "warm_points", "hot_points", "time_passes", "retain_object",
          "cache_dir", "device", "opt_level", "codegen_level", "slp", "loop_vectorize", "veclib", "contract",
          "threads", "compile_timeout"]


def copy_of(o):
    return options(**{f: getattr(o, f) for f in FIELDS})


def code_of(fn, *args):
    with pytest.raises(kiv.Error) as info:
        fn(*args)
    return info.value.code


def flat(result):
    """A request's result as a list of float64 arrays (tuples flattened)."""
    parts = result if isinstance(result, tuple) else (result,)
    return [np.asarray(p, dtype=np.float64) for p in parts]


def assert_same(got, want, what=""):
    """Bit for bit, the sign and payload of every NaN included."""
    got, want = flat(got), flat(want)
    assert len(got) == len(want), what
    for k, (g, w) in enumerate(zip(got, want)):
        assert g.shape == w.shape, (what, k)
        gb, wb = g.view(np.uint64), w.view(np.uint64)
        bad = gb != wb
        if bad.any():
            at = tuple(np.argwhere(bad)[0])
            raise AssertionError(f"{what} part {k} at {at}: kernel {int(gb[at]):#018x} "
                                 f"interpreter {int(wb[at]):#018x} ({bad.sum()} differ)")


def run_child(code, *args, timeout=300):
    """Runs code in a fresh interpreter that imports this same _kiv."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kiv.__file__), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def big_model(size=400):
    """A long chain: compiling it takes far longer than a few Python statements."""
    def model():
        x, y = kiv.var("x"), kiv.var("y")
        acc = x
        for i in range(size):
            acc = kiv.sin(acc * y + float(i)) + kiv.exp(kiv.cos(acc))
        return acc
    return model


# ---- _Options ------------------------------------------------------------------------------

DEFAULTS = [
    ("backend", B.INTERPRET), ("points", 1), ("lanes", None), ("warm_points", 65536),
    ("hot_points", 1048576), ("time_passes", False), ("retain_object", True), ("cache_dir", ""),
    ("device", ""), ("opt_level", kiv.Level.O3), ("codegen_level", kiv.Level.O1), ("slp", False),
    ("loop_vectorize", False), ("veclib", kiv.VecLib.NONE), ("contract", True), ("threads", None),
    ("compile_timeout", 60.0),
]


def test_defaults():
    o = kiv._Options()
    assert [(f, getattr(o, f)) for f, _ in DEFAULTS] == DEFAULTS
    for f, v in DEFAULTS:
        assert type(getattr(o, f)) is type(v), f


# One value per field that differs from the default.
CHANGED = [
    ("backend", B.ADAPT), ("points", 2), ("lanes", 1), ("warm_points", 65535), ("hot_points", 0),
    ("time_passes", True), ("retain_object", False), ("cache_dir", "/tmp/k"), ("device", "gpu"),
    ("opt_level", kiv.Level.O2), ("codegen_level", kiv.Level.O0), ("slp", True),
    ("loop_vectorize", True), ("veclib", kiv.VecLib.AUTO), ("contract", False), ("threads", 2),
    ("compile_timeout", 2.5),
]


def test_changed_table_covers_every_field():
    assert sorted(f for f, _ in CHANGED) == sorted(FIELDS) == sorted(f for f, _ in DEFAULTS)


@pytest.mark.parametrize("field, value", CHANGED, ids=[f for f, _ in CHANGED])
def test_any_single_field_breaks_equality(field, value):
    a, b = kiv._Options(), kiv._Options()
    assert a == b
    setattr(b, field, value)
    assert getattr(b, field) == value
    assert not (a == b) and not (b == a) and a != b
    setattr(a, field, value)
    assert a == b


def test_options_are_not_hashable():
    with pytest.raises(TypeError):
        hash(kiv._Options())


def test_lanes():
    o = kiv._Options()
    o.lanes = 4
    assert o.lanes == 4
    with pytest.raises(ValueError, match="^lanes: a stated width is at least 1$"):
        o.lanes = 0
    assert o.lanes == 4  # a refused write keeps the old width
    with pytest.raises(TypeError):
        o.lanes = 2 ** 32
    assert o.lanes == 4
    o.lanes = 2 ** 32 - 1
    assert o.lanes == 2 ** 32 - 1
    o.lanes = None
    assert o.lanes is None
    assert o == kiv._Options()


def test_threads():
    o = kiv._Options()
    o.threads = 3
    with pytest.raises(ValueError, match="^threads: a stated count is at least 1$"):
        o.threads = 0
    assert o.threads == 3  # a refused write keeps the old count
    with pytest.raises(TypeError):
        o.threads = -1
    o.threads = None
    assert o.threads is None and o == kiv._Options()


def test_compile_timeout():
    o = kiv._Options()
    for refused in (0.0, -1.0, float("nan")):
        with pytest.raises(ValueError, match="^compile_timeout: a stated bound is a positive number of seconds$"):
            o.compile_timeout = refused
    assert o.compile_timeout == 60.0  # a refused write keeps the old bound
    o.compile_timeout = None
    assert o.compile_timeout is None
    o.compile_timeout = float("inf")
    assert o.compile_timeout == float("inf")
    o.compile_timeout = 2
    assert o.compile_timeout == 2.0


@pytest.mark.parametrize("field, value, stored", [
    ("points", True, 1), ("points", 2, 2), ("points", np.uint64(2 ** 64 - 1), 2 ** 64 - 1),
    ("warm_points", 0, 0), ("hot_points", 2 ** 64 - 1, 2 ** 64 - 1),
    ("slp", np.bool_(True), True), ("contract", np.bool_(False), False), ("time_passes", 5, True),
    ("retain_object", 0, False), ("loop_vectorize", None, False),
], ids=repr)
def test_conversions_accepted(field, value, stored):
    o = kiv._Options()
    setattr(o, field, value)
    assert getattr(o, field) == stored and type(getattr(o, field)) is type(stored)


@pytest.mark.parametrize("field, value", [
    ("points", 2.0), ("points", -1), ("points", 2 ** 64), ("warm_points", "7"), ("hot_points", None),
    ("slp", [1]), ("contract", "yes"), ("time_passes", [0]),
    ("backend", 1), ("backend", kiv.Level.O1), ("veclib", 2), ("veclib", kiv.Level.O2),
    ("opt_level", 3), ("codegen_level", B.COMPILE), ("cache_dir", 3),
], ids=repr)
def test_conversions_refused(field, value):
    o = kiv._Options()
    before = getattr(o, field)
    with pytest.raises(TypeError):
        setattr(o, field, value)
    assert getattr(o, field) == before


# ---- the policy ---------------------------------------------------------------------------

def sine():
    return kiv.sin(kiv.var("x"))


def vector_math(**fields):
    return options(lanes=4, veclib=kiv.VecLib.LIBMVEC, **fields)


@pytest.fixture(scope="module")
def probe():
    """A point where the vector sine of libmvec differs from the platform's scalar
    sine. Evaluating sin there tells a kernel built with vector math from the
    interpreter, which is how these tests see which of the two answered."""
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.COMPILE)
    assert eq.wait_for_kernel(W.VALUE)
    xs = np.linspace(-20.0, 20.0, 4001)[None, :]
    found = np.nonzero(eq(xs) != kiv.equation(sine)(xs))[0]
    if found.size == 0:
        pytest.skip("no vector math library whose sine differs from the scalar one")
    x = float(xs[0, found[0]])
    interpreted = kiv.equation(sine)([x])
    kernel = eq([x])
    assert interpreted != kernel
    return x, interpreted, kernel


def test_interpret_default_never_uses_a_kernel():
    eq = kiv.equation(sine)
    assert eq._options.backend == B.INTERPRET
    eq(np.arange(100000.0)[None, :])
    eq.hessian([1.0])
    assert eq.uses_kernel is False
    assert eq.wait_for_kernel() is False
    assert [eq.wait_for_kernel(k) for k in ALL_KINDS] == [False] * 7
    assert eq.device_status is None


def test_adapt_one_point_at_a_time(probe):
    x, interpreted, kernel = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.ADAPT, warm_points=100)
    for i in range(99):
        assert eq([x]) == interpreted, i
    assert eq.wait_for_kernel(W.VALUE) is False  # 99 points: not warm, nothing to wait for
    assert eq([x]) == interpreted  # the 100th starts the compilation but runs interpreted
    assert eq.wait_for_kernel(W.VALUE) is True
    assert eq([x]) == kernel
    assert eq({"x": x}) == kernel
    # Counting is per kind: JACOBIAN (asked at its build by the assignment) has
    # not counted a single point and waits for nothing.
    assert eq.wait_for_kernel(W.JACOBIAN) is False
    assert eq.uses_kernel is False


def test_adapt_counts_per_kind(probe):
    x, interpreted, kernel = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.ADAPT, warm_points=100)
    for _ in range(98):
        eq([x])
    many = np.full((1, 500), x)
    for request in (eq.jacobian, eq.gradient, eq.hessian):
        request(many)
    eq.jvp(many, many)
    eq.vjp(many, many)
    eq.hvp(many, many)
    assert eq.wait_for_kernel(W.JACOBIAN) is True and eq.uses_kernel is True
    assert eq.jacobian([x])[0] == kernel
    # Other kinds did not add to VALUE's count: it stands at 98.
    assert eq.wait_for_kernel(W.VALUE) is False
    assert eq([x]) == interpreted
    assert eq.wait_for_kernel(W.VALUE) is False
    assert eq([x]) == interpreted  # the 100th VALUE point
    assert eq.wait_for_kernel(W.VALUE) is True
    assert eq([x]) == kernel


def test_bound_call_counts_its_points_and_picks_up_the_kernel(probe):
    # A Call's runs count toward ADAPT like any request, and the run after the
    # kernel is ready uses it.
    x, interpreted, kernel = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.ADAPT, warm_points=3)
    call = eq.buffer(np.array([x]), W.VALUE)
    for _ in range(3):
        call()
        assert call.value == interpreted
    assert eq.wait_for_kernel(W.VALUE) is True
    call()
    assert call.value == kernel


def test_threads_calling_while_the_kernel_swaps_in(probe):
    # Calls of one equation from several threads while its compilation
    # finishes: every answer is the interpreter's or the kernel's, never a mix
    # or garbage, and once the kernel is in every Call uses it.
    x, interpreted, kernel = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.COMPILE)
    seen = [set() for _ in range(4)]
    last = [None] * len(seen)
    ready = threading.Event()

    def work(k):
        call = eq.buffer(np.array([x]), W.VALUE)
        batch = eq.buffer(np.full((1, 9), x), W.JACOBIAN)
        while not ready.is_set():
            call()
            batch()
            seen[k].add(call.value)
            seen[k].update(batch.value.tolist())
        call()
        batch()
        last[k] = {call.value, *batch.value.tolist()}

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(seen))]
    for t in threads:
        t.start()
    assert eq.wait_for_kernel(W.VALUE) and eq.wait_for_kernel(W.JACOBIAN)
    ready.set()
    for t in threads:
        t.join()
    assert set().union(*seen) <= {interpreted, kernel}
    assert last == [{kernel}] * len(seen)


@pytest.mark.parametrize("batches, warm", [
    ([200], True), ([99], False), ([99, 1], True), ([50, 49], False), ([0, 0, 99], False), ([60, 40], True),
], ids=str)
def test_adapt_counts_every_point_of_a_batch(probe, batches, warm):
    x, interpreted, kernel = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.ADAPT, warm_points=100)
    for n in batches:
        got = eq(np.full((1, n), x))
        assert got.shape == (n,) and (got == interpreted).all()  # the crossing batch runs interpreted
    assert eq.wait_for_kernel(W.VALUE) is warm
    assert eq([x]) == (kernel if warm else interpreted)


def test_adapt_with_no_warm_points_compiles_at_the_first_request():
    eq = kiv.equation(sine)
    eq._options = options(backend=B.ADAPT, warm_points=0)  # builds JACOBIAN, which starts compiling
    assert eq.wait_for_kernel(W.JACOBIAN) is True
    assert eq.wait_for_kernel(W.HESSIAN) is True


def test_adapt_counts_again_after_an_assignment(probe):
    x, interpreted, kernel = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.ADAPT, warm_points=100)
    eq(np.full((1, 100), x))
    assert eq.wait_for_kernel(W.VALUE) is True
    eq._options = vector_math(backend=B.ADAPT, warm_points=100, opt_level=kiv.Level.O2)
    assert eq([x]) == interpreted  # the kernel went with the reset, and so did the count
    assert eq.wait_for_kernel(W.VALUE) is False
    eq(np.full((1, 98), x))
    assert eq.wait_for_kernel(W.VALUE) is False
    eq([x])
    assert eq.wait_for_kernel(W.VALUE) is True
    assert eq([x]) == kernel


def test_adapt_that_never_warms_stays_interpreted(probe):
    x, interpreted, _ = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.ADAPT, warm_points=2 ** 64 - 1)
    eq(np.full((1, 100000), x))
    assert [eq.wait_for_kernel(k) for k in ALL_KINDS] == [False] * 7
    assert eq([x]) == interpreted


def test_compile_starts_at_the_first_request_and_installs_without_waiting(probe):
    x, interpreted, kernel = probe
    eq = kiv.equation(sine)
    view = eq._options
    for f, v in [("backend", B.COMPILE), ("lanes", 4), ("veclib", kiv.VecLib.LIBMVEC)]:
        setattr(view, f, v)  # through the view: no program exists yet, none is built
    value, _ = eq.jacobian([x])
    assert value == interpreted  # the first request runs interpreted while its kernel compiles
    # Nothing but requests from here on: a later request collects the kernel.
    give_up = time.monotonic() + 120  # against a hang only; nothing is timed
    while value == interpreted and time.monotonic() < give_up:
        value, _ = eq.jacobian([x])
    assert value == kernel
    assert eq.uses_kernel is True and eq.wait_for_kernel() is True


def test_compile_first_jacobian_request():
    eq = kiv.equation(big_model(50))
    eq._options.backend = B.COMPILE  # through the view: nothing is built or compiled yet
    point = {"x": 0.25, "y": -0.5}
    first = eq.jacobian(point)
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True
    assert_same(eq.jacobian(point), first)


def test_device_runs_interpreted(probe):
    x, interpreted, _ = probe
    eq = kiv.equation(sine)
    eq._options = vector_math(backend=B.DEVICE)
    assert code_of(lambda: eq.device_status) == kiv.errc.no_device
    assert eq([x]) == interpreted
    assert eq.jacobian([x])[0] == interpreted
    assert eq.uses_kernel is False
    assert [eq.wait_for_kernel(k) for k in ALL_KINDS] == [False] * 7
    assert code_of(lambda: eq.device_status) == kiv.errc.no_device
    eq._options = options(backend=B.COMPILE)
    assert eq.device_status is None


def test_effective_lanes():
    # Unstated lanes with few expected points mean one lane: scalar calls only,
    # so vector math cannot change a result. With more points the host's width is
    # used, and stated lanes are kept however few the points.
    xs = np.linspace(-20.0, 20.0, 4001)[None, :]
    interpreted = kiv.equation(sine)(xs)
    differs = {}
    for lanes, points in [(None, 1), (None, 7), (None, 8), (4, 1), (1, 1000)]:
        eq = kiv.equation(sine)
        eq._options = options(backend=B.COMPILE, lanes=lanes, points=points, veclib=kiv.VecLib.LIBMVEC)
        assert eq.wait_for_kernel(W.VALUE)
        differs[lanes, points] = bool((eq(xs) != interpreted).any())
    if not differs[4, 1]:
        pytest.skip("no vector math library whose sine differs from the scalar one")
    assert differs == {(None, 1): False, (None, 7): False, (None, 8): True, (4, 1): True, (1, 1000): False}


def test_options_view_changes_the_backend_without_reset():
    eq = kiv.equation(big_model(5))
    eq.jacobian([0.5, 0.25])  # builds the interpreted JACOBIAN program
    view = eq._options
    view.backend = B.COMPILE
    assert eq._options.backend == B.COMPILE
    # The JACOBIAN program was kept, so nothing compiles it; VALUE, built now, compiles.
    assert eq.wait_for_kernel(W.JACOBIAN) is False
    assert eq.wait_for_kernel(W.VALUE) is True
    assert eq.uses_kernel is False


def test_options_assignment():
    point = [0.5, 0.25]
    eq = kiv.equation(big_model())
    view = eq._options
    record = options(backend=B.COMPILE)
    eq._options = record
    assert view.backend == B.COMPILE  # the view reads the equation's own record
    record.backend = B.DEVICE
    assert eq._options.backend == B.COMPILE  # assignment copied the fields
    eq.jacobian(point)
    assert eq.wait_for_kernel() is True
    assert eq.wait_for_kernel(W.VALUE) is True

    eq._options = copy_of(eq._options)  # equal: every program and kernel stays
    assert eq.uses_kernel is True

    eq._options = options(backend=B.COMPILE, contract=False)  # different: everything is dropped
    assert eq.uses_kernel is False  # the new JACOBIAN kernel compiles in the background
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True
    assert eq._options.contract is False and view.contract is False
    plain = kiv.equation(big_model())
    plain._options = options(contract=False)
    assert_same(eq.jacobian(point), plain.jacobian(point))

    eq._options = options()  # back to interpreting: kernels dropped, nothing compiles
    assert eq.uses_kernel is False and eq.wait_for_kernel() is False
    assert [eq.wait_for_kernel(k) for k in SEVERAL_OUTPUT_KINDS] == [False] * 5


@pytest.mark.parametrize("backend, compiles", [(B.COMPILE, True), (B.ADAPT, False), (B.DEVICE, False)],
                         ids=["COMPILE", "ADAPT", "DEVICE"])
def test_assignment_starts_compiling_the_jacobian_under_compile(capfd, backend, compiles):
    eq = kiv.equation(sine)
    eq._options = options(backend=backend, time_passes=True)
    # Waiting starts nothing here (the program is built, ADAPT is not warm): a
    # kernel, and the timing its compilation printed, come only from a
    # compilation the assignment started.
    assert eq.wait_for_kernel() is compiles
    assert ("Pass execution timing report" in capfd.readouterr().err) is compiles
    assert eq.uses_kernel is compiles


def test_options_view_keeps_its_equation_alive():
    eq = kiv.equation(sine)
    alive = weakref.ref(eq)
    view = eq._options
    del eq
    gc.collect()
    assert alive() is not None
    view.backend = B.COMPILE
    assert alive()._options.backend == B.COMPILE
    del view
    gc.collect()
    assert alive() is None


# ---- kernels against the interpreter, bit for bit -------------------------------------------

UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
         "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]
COMPARE = [lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b,
           lambda a, b: a == b, lambda a, b: a != b]
SYMBOLS = ("x", "y", "z")

# Most arguments are kept inside the functions' domains, so that most results are
# ordinary numbers: NaN everywhere would compare equal and prove nothing.
_wide = lambda a: kiv.hypot(a, 1.0)  # noqa: E731
_unit = kiv.tanh
_small = lambda a: kiv.atan(a) * 3.0  # noqa: E731
GUARD = {"log": _wide, "log10": _wide, "sqrt": _wide, "acosh": _wide, "asin": _unit, "acos": _unit,
         "atanh": _unit, "exp": _small, "sinh": _small, "cosh": _small, "tan": _small}


def finite_sum(terms, outputs):
    """Spreads terms over the outputs, each a weighted sum; a term that is NaN or
    infinite at a point counts as 0 there rather than swamping its sum (its
    derivatives still reach the sum)."""
    sums = [kiv.Expression(0.0)] * outputs
    for i, t in enumerate(terms):
        sums[i % outputs] = sums[i % outputs] + kiv.select(kiv.abs(t) < 1e300, t, 0.0) * (1.0 + i / 16)
    return sums[0] if outputs == 1 else sums


def every_operation(outputs):
    """Each unary function, binary function, comparison and select, with and
    without guarded arguments."""
    def model():
        x, y, z = (kiv.var(s) for s in SYMBOLS)
        terms, wild = [], []
        for i, name in enumerate(UNARY):
            a = (x, y, z)[i % 3] * (0.5 + i / 8) + (y, z, x)[i % 3]
            if name in GUARD:
                terms.append(getattr(kiv, name)(GUARD[name](a)))
                wild.append(getattr(kiv, name)(a))
            else:
                terms.append(getattr(kiv, name)(a))
        for i, name in enumerate(BINARY):
            a, b = (x, y, z)[i % 3], (y - 0.25, z * x, x + 1.5)[i % 3]
            (wild if name == "pow" else terms).append(getattr(kiv, name)(a, b))
        terms.append(kiv.pow(kiv.hypot(x, 0.5), kiv.sin(y) * 3.0))
        for i, cmp in enumerate(COMPARE):
            c = cmp((x, y, z)[i % 3], (z, x, y)[i % 3])
            terms.append(c * y + z)
            terms.append(kiv.select(c, x * z, kiv.neg(y)))
        terms.append(kiv.select(x, y, z))  # a plain value as the condition
        # Out of their domains functions give NaNs, derivatives too: those terms
        # get an output of their own where there are two.
        assert outputs in (1, 2)
        if outputs == 1:
            return finite_sum(terms + wild, 1)
        return [finite_sum(terms, 1), finite_sum(wild, 1)]
    return model


def random_program(seed, outputs, size=24):
    def model():
        rng = random.Random(seed)
        pool = [kiv.var(s) for s in SYMBOLS] + [kiv.Expression(rng.choice([0.5, -1.25, 2.0, 3.0]))]

        def pick():  # mostly recent nodes, so the program is deep rather than wide
            return pool[-1 - min(int(rng.expovariate(0.3)), len(pool) - 1)]

        for _ in range(size):
            r = rng.random()
            if r < 0.45:
                name = rng.choice(UNARY)
                a = pick()
                if name in GUARD and rng.random() < 0.8:
                    a = GUARD[name](a)
                pool.append(getattr(kiv, name)(a))
            elif r < 0.8:
                name = rng.choice(BINARY)
                a, b = pick(), pick()
                if name == "pow" and rng.random() < 0.8:
                    a, b = kiv.hypot(a, 0.5), kiv.sin(b) * 3.0
                pool.append(getattr(kiv, name)(a, b))
            elif r < 0.9:
                pool.append(rng.choice(COMPARE)(pick(), pick()) * pick() + pick())
            else:
                pool.append(kiv.select(rng.choice(COMPARE)(pick(), pick()), pick(), pick()))
        return finite_sum(pool[4:], outputs)
    return model


def program(name, outputs):
    return every_operation(outputs) if name == "every" else random_program(name, outputs)


PAYLOAD_NAN = np.array([0xFFF8_0000_0000_0123], dtype=np.uint64).view(np.float64)[0]
SPECIALS = [0.0, -0.0, 5e-324, -2.5e-310, 2.2250738585072014e-308, INF, -INF, NAN, -NAN, PAYLOAD_NAN, 1e308,
            -1.7976931348623157e308, 1e-300, -1e-320, 1.0, -1.0]


def points(rows, n=1000, seed=7):
    """Ordinary values with special ones among the first points (which the short
    point counts use) and scattered through the rest."""
    rng = np.random.default_rng(seed + rows)
    x = rng.normal(0.0, 1.5, (rows, n))
    for j in range(1, 13, 2):
        x[j % rows, j] = SPECIALS[(j // 2 + seed) % len(SPECIALS)]
    scatter = rng.random((rows, n)) < 0.06
    x[scatter] = rng.choice(SPECIALS, scatter.sum())
    return x


X, V = points(3, seed=1), points(3, seed=2)
WEIGHTS = points(2, seed=3)


def request(eq, kind, n):
    """The request of one kind over the first n points (n None: one flat point)."""
    cut = (lambda a: a[:, 0]) if n is None else (lambda a: a[:, :n])
    x, v, w = cut(X), cut(V), cut(WEIGHTS[:eq.outputs])
    return {
        W.VALUE: lambda: eq(x), W.JACOBIAN: lambda: eq.jacobian(x), W.GRADIENT: lambda: eq.gradient(x),
        W.HESSIAN: lambda: eq.hessian(x), W.HVP: lambda: eq.hvp(x, v), W.JVP: lambda: eq.jvp(x, v),
        W.VJP: lambda: eq.vjp(x, w),
    }[kind]()


_references = {}


def reference(name, outputs, contract):
    key = (name, outputs, contract)
    if key not in _references:
        eq = kiv.equation(program(name, outputs))
        eq._options = options(contract=contract)
        _references[key] = eq
    return _references[key]


WIDTHS = [1, 2, 3, 4, 8, None]
POINT_COUNTS = [None, 0, 1, 3, 8, 13, 1000]
L = kiv.Level
# (opt_level, codegen_level, slp, loop_vectorize): the optimiser folds negations
# into fused and plain arithmetic at every level but O0/O0.
CODEGEN = [(L.O3, L.O1, False, False), (L.O0, L.O0, False, False), (L.O1, L.O2, False, False),
           (L.O2, L.O3, True, False), (L.O3, L.O3, True, True), (L.O1, L.O1, False, True)]
# Every width with contraction on and off, each on the program with every
# operation and on one random program; the code generation settings take turns.
IDENTITY_CASES = [(name, width, contract, codegen)
                  for ((width, contract), name), codegen in zip(
                      zip(itertools.product(WIDTHS, (True, False)), itertools.count(1)),
                      itertools.cycle(CODEGEN))
                  for name in ("every", name)]


@pytest.mark.parametrize("name, width, contract, codegen", IDENTITY_CASES,
                         ids=[f"{n}-w{w}-{'fma' if c else 'plain'}-{g[0].name}{g[1].name}"
                              f"{'-slp' if g[2] else ''}{'-lv' if g[3] else ''}"
                              for n, w, c, g in IDENTITY_CASES])
def test_kernel_equals_interpreter(name, width, contract, codegen):
    opt, cg, slp, loop_vectorize = codegen
    # Several outputs for the first-order kinds; the second-order ones want one.
    for outputs, kinds in [(2, SEVERAL_OUTPUT_KINDS), (1, [W.HESSIAN, W.HVP])]:
        eq = kiv.equation(program(name, outputs))
        eq._options = options(backend=B.COMPILE, contract=contract, lanes=width,
                              points=1000 if width is None else 1, opt_level=opt, codegen_level=cg,
                              slp=slp, loop_vectorize=loop_vectorize)
        ref = reference(name, outputs, contract)
        for kind in kinds:
            assert eq.wait_for_kernel(kind), kind
        for kind in kinds:
            for n in POINT_COUNTS:
                assert_same(request(eq, kind, n), request(ref, kind, n), f"{kind.name} n={n}")


def test_identity_cases_compare_ordinary_numbers():
    # The comparisons mean little where nearly everything is NaN.
    for name in sorted({case[0] for case in IDENTITY_CASES}, key=str):
        for outputs, kinds in [(2, SEVERAL_OUTPUT_KINDS), (1, [W.HESSIAN, W.HVP])]:
            ref = reference(name, outputs, True)
            for kind in kinds:
                for k, part in enumerate(flat(request(ref, kind, 1000))):
                    finite = np.isfinite(part).sum()
                    assert finite >= 0.05 * part.size, (name, outputs, kind.name, k, finite / part.size)


# ---- vector math ----------------------------------------------------------------------------

MATH = [("sin", 1), ("cos", 1), ("tan", 1), ("exp", 1), ("log", 1), ("log10", 1), ("cbrt", 1),
        ("asin", 1), ("acos", 1), ("atan", 1), ("sinh", 1), ("cosh", 1), ("tanh", 1), ("asinh", 1),
        ("acosh", 1), ("atanh", 1), ("erf", 1), ("pow", 2), ("atan2", 2), ("hypot", 2)]


def one_function_per_output():
    x, y = kiv.var("x"), kiv.var("y")
    return [getattr(kiv, f)(x) if arity == 1 else getattr(kiv, f)(x, y) for f, arity in MATH]


def ulps(a, b):
    """Distance in units in the last place, for finite doubles of one sign."""
    ia, ib = a.view(np.int64), b.view(np.int64)
    ia = np.where(ia < 0, np.int64(-2 ** 63) - ia, ia)
    ib = np.where(ib < 0, np.int64(-2 ** 63) - ib, ib)
    return np.abs(ia - ib)


@pytest.mark.parametrize("veclib, lanes, points", [
    (kiv.VecLib.LIBMVEC, 2, 1), (kiv.VecLib.LIBMVEC, 4, 1), (kiv.VecLib.LIBMVEC, 8, 1),
    (kiv.VecLib.LIBMVEC, None, 1000), (kiv.VecLib.AUTO, 4, 1),
], ids=str)
def test_vector_math_within_a_few_ulp(probe, veclib, lanes, points):
    rng = np.random.default_rng(11)
    # Each function's domain: acosh wants x >= 1, the arc functions |x| <= 1.
    x = np.concatenate([rng.uniform(-1, 1, 500), rng.uniform(1, 30, 500), [0.0, -0.0, 1.0, -1.0, NAN, INF]])
    y = rng.uniform(-4, 4, x.size)
    ref = kiv.equation(one_function_per_output)
    eq = kiv.equation(one_function_per_output)
    eq._options = options(backend=B.COMPILE, veclib=veclib, lanes=lanes, points=points)
    assert eq.wait_for_kernel(W.VALUE)
    differ = 0
    for n in (1, 3, 13, x.size):
        got, want = eq(np.stack([x, y])[:, :n]), ref(np.stack([x, y])[:, :n])
        for k, (f, _) in enumerate(MATH):
            g, w = got[k], want[k]
            assert (np.isnan(g) == np.isnan(w)).all(), f
            assert (np.isinf(g) == np.isinf(w)).all() and (g[np.isinf(g)] == w[np.isinf(w)]).all(), f
            finite = np.isfinite(w)
            # Signs agree except where the true value is within an ulp or two of zero.
            same_sign = np.signbit(g[finite]) == np.signbit(w[finite])
            assert (same_sign | (np.abs(w[finite]) < 1e-300)).all(), f
            d = ulps(g[finite], w[finite])
            assert d.max(initial=0) <= 6, (f, n, int(d.max()), x[:n][finite][d.argmax()])
            differ += int((d > 0).sum())
    # LIBMVEC asked for by name is used (the probe found it on this host).
    assert differ > 0 or veclib == kiv.VecLib.AUTO


# ---- pass timing, the object cache, memory, exit ---------------------------------------------

COMPILE_AND_PRINT = """
    import sys, numpy as np, _kiv as kiv
    eq = kiv.equation(lambda: kiv.sin(kiv.var("x")) * kiv.exp(kiv.var("y")) + kiv.hypot(kiv.var("x"), 2.0))
    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    o.time_passes = sys.argv[1] == "1"
    o.cache_dir = sys.argv[2]
    o.lanes = 4
    eq._options = o
    ok = all(eq.wait_for_kernel(k) for k in (kiv.Want.VALUE, kiv.Want.JACOBIAN))
    x = np.random.default_rng(5).normal(0, 3, (2, 37))
    x[0, 3], x[1, 4] = float("inf"), -0.0
    value, jac = eq.jacobian(x)
    print(ok, np.concatenate([value.ravel(), jac.ravel()]).tobytes().hex())
"""


def test_time_passes_reports_on_stderr():
    on = run_child(COMPILE_AND_PRINT, 1, "")
    off = run_child(COMPILE_AND_PRINT, 0, "")
    assert on.returncode == 0 and off.returncode == 0, on.stderr + off.stderr
    assert "Pass execution timing report" in on.stderr
    assert off.stderr == ""
    assert on.stdout.split()[0] == off.stdout.split()[0] == "True"
    assert on.stdout == off.stdout


def test_cache_dir_spares_a_second_process_its_compilation(tmp_path):
    cache = tmp_path / "objects"
    first = run_child(COMPILE_AND_PRINT, 1, cache)
    assert first.returncode == 0, first.stderr
    assert first.stdout.startswith("True ")
    assert "Pass execution timing report" in first.stderr
    files = sorted(p for p in cache.iterdir() if not p.name.startswith("."))
    assert len(files) == 2  # one object per kind compiled
    stamp = {p: p.read_bytes() for p in files}

    # Pass timing is printed by compilations only: the second process compiles nothing.
    second = run_child(COMPILE_AND_PRINT, 1, cache)
    assert second.returncode == 0, second.stderr
    assert "Pass execution timing report" not in second.stderr
    assert second.stdout == first.stdout
    assert {p: p.read_bytes() for p in files} == stamp

    # An altered cached object is not used: the kind compiles afresh, same results.
    blob = bytearray(files[0].read_bytes())
    blob[len(blob) // 2] ^= 0x40
    files[0].write_bytes(bytes(blob))
    third = run_child(COMPILE_AND_PRINT, 1, cache)
    assert third.returncode == 0, third.stderr
    assert "Pass execution timing report" in third.stderr
    assert third.stdout == first.stdout

    # Another directory shares nothing.
    fourth = run_child(COMPILE_AND_PRINT, 1, tmp_path / "elsewhere")
    assert "Pass execution timing report" in fourth.stderr and fourth.stdout == first.stdout


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.measures_memory
def test_dropped_kernels_free_their_memory():
    def model_of(c):
        def model():
            x, y = kiv.var("x"), kiv.var("y")
            acc = x * c
            for _ in range(8):
                acc = kiv.sin(acc) * y + kiv.exp(acc * 0.5) + c
            return acc
        return model

    def cycle(i):
        eq = kiv.equation(model_of(float(i)))
        eq._options = options(backend=B.COMPILE, opt_level=kiv.Level.O0, codegen_level=kiv.Level.O0)
        assert eq.wait_for_kernel()
        eq.jacobian([0.5, 0.25])

    for i in range(40):  # let the allocators and the JIT reach their working size
        cycle(i)
    gc.collect()
    before = rss_bytes()
    for i in range(40, 340):
        cycle(i)
    gc.collect()
    grown = rss_bytes() - before
    # Each of these equations kept alive with its kernel costs about 50 kB, so 300
    # of them would show as some 15 MB; dropped, they leave allocator noise.
    assert grown < 4 * 2 ** 20, grown


EXIT_IN_FLIGHT = """
    import sys, threading, numpy as np, _kiv as kiv

    def model():
        acc = kiv.var("x")
        for i in range(600):
            acc = kiv.sin(acc * kiv.var("y") + float(i)) + kiv.exp(kiv.cos(acc))
        return acc

    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    kept = kiv.equation(model)
    kept._options = o                 # starts compiling the JACOBIAN kernel
    dropped = kiv.equation(model)
    dropped._options = o              # queues another
    dropped([0.5, 0.25])              # and its VALUE kernel
    del dropped

    def computing(eq, started):
        x = np.full((2, 100000), 0.5)
        eq(x)
        started.wait()
        while True:
            eq(x)
            eq.jacobian([0.5, 0.25])

    if sys.argv[1] == "waiting":
        # Daemon threads blocked in wait_for_kernel while the interpreter exits.
        for kind in (kiv.Want.VALUE, kiv.Want.GRADIENT):
            threading.Thread(target=kept.wait_for_kernel, args=(kind,), daemon=True).start()
    elif sys.argv[1] == "computing":
        # Daemon threads in the middle of sweeps, interpreted and on a kernel.
        small = kiv.equation(lambda: kiv.sin(kiv.var("x")) * kiv.exp(kiv.var("y")))
        on_kernel = kiv.equation(lambda: kiv.sin(kiv.var("x")) * kiv.exp(kiv.var("y")))
        on_kernel._options = o
        assert on_kernel.wait_for_kernel(kiv.Want.VALUE) and on_kernel.wait_for_kernel()
        started = threading.Barrier(5)
        for eq in (small, small, on_kernel, on_kernel):
            threading.Thread(target=computing, args=(eq, started), daemon=True).start()
        started.wait()
    print("leaving")
"""


@pytest.mark.parametrize("how", ["plain", "waiting", "computing"])
def test_exit_with_work_in_flight(how):
    for _ in range(3 if how == "computing" else 1):  # the threads' timing varies from run to run
        done = run_child(EXIT_IN_FLIGHT, how, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "leaving\n"
        assert done.stderr == ""
