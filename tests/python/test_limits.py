"""Resource limits: expressions a million operations deep and texts nested a
million levels deep go through every stage without exhausting the native stack,
and making and dropping a hundred thousand equations keeps memory flat.

The deep cases run in a child process whose stack is cut to 1 MiB (and, where a
thread runs them, in a thread with a 1 MiB stack), so that recursion anywhere
fails loudly instead of hiding in a big default stack.
"""
import json
import math
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import _kiv as kiv

STACK = 1 << 20

HARNESS = r'''
import json, math, os, sys, threading
import numpy as np
import _kiv as kiv


def run(where):
    report, failure = {}, []

    def call():
        try:
            main(report)
        except BaseException as e:  # reported to the parent with its traceback
            import traceback
            failure.append(traceback.format_exc())

    if where == "thread":
        threading.stack_size(STACK)
        t = threading.Thread(target=call)
        t.start()
        t.join()
    else:
        call()
    if failure:
        sys.stderr.write(failure[0])
        sys.exit(1)
    print("REPORT" + json.dumps(report))
'''


def small_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (STACK, STACK))


def in_small_stack(body, where, prelude="", timeout=300):
    """Runs `def main(report): body` after the module-level `prelude` in a child
    with a 1 MiB stack, in its main thread or in a thread of that size; returns
    the report."""
    code = (f"STACK = {STACK}\n" + HARNESS + prelude + "\ndef main(report):\n" + textwrap.indent(textwrap.dedent(body), "    ")
            + f"\nrun({where!r})\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kiv.__file__), env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=small_stack)
    assert done.returncode >= 0, f"child killed by signal {-done.returncode} (stack overflow?)\n{done.stderr[-3000:]}"
    assert done.returncode == 0, done.stderr[-3000:]
    line = [s for s in done.stdout.splitlines() if s.startswith("REPORT")][-1]
    return json.loads(line[len("REPORT"):])


def test_the_child_really_has_a_small_stack():
    report = in_small_stack("""
        import resource, threading
        report["limit"] = resource.getrlimit(resource.RLIMIT_STACK)[0]
        report["thread"] = threading.stack_size()
    """, "thread")
    assert report == {"limit": STACK, "thread": STACK}


# ---- a million operations deep ---------------------------------------------------------------

def test_chain_of_a_million_operations(tmp_path):
    # e <- e*x + y, half a million times: every node sits on the one path from
    # the output down to x, and so do the derivative nodes built from it. The
    # directional and second-order products are left to the shorter chain
    # below, where they cost seconds rather than minutes.
    steps = 500_000
    report = in_small_stack(f"""
        steps = {steps}
        def model():
            x, y = kiv.var("x"), kiv.var("y")
            e = x
            for _ in range(steps):
                e = e * x + y
            report["expression"] = repr(e)
            return e
        eq = kiv.equation(model)
        p = [0.5, 0.25]
        # The same recurrence in floats, with its forward derivatives.
        x, y = p
        e, dx, dy = x, 1.0, 0.0
        for _ in range(steps):
            e, dx, dy = e * x + y, dx * x + e, dy * x + 1.0
        report["want"] = [e, dx, dy]
        report["value"] = eq(p)
        report["gradient"] = eq.gradient(p).tolist()
        value, jac = eq.jacobian(p)
        report["jacobian"] = [value, jac.tolist()]
        report["nodes"] = eq.nodes(kiv.Want.VALUE)
        report["repr"] = repr(eq)
        report["dot"] = len(eq.to_dot())
        path = {str(tmp_path / "deep.kivg")!r}
        eq.save(path)
        back = kiv.load(path)
        back.verify(path)
        eq.verify(path)
        report["loaded"] = [back(p), back.gradient(p).tolist()]
        report["columns"] = back(np.array([[0.5, -0.5], [0.25, 0.25]])).tolist()
    """, "thread")
    value, dx, dy = report["want"]
    assert report["value"] == pytest.approx(value, rel=1e-12)
    assert report["gradient"] == pytest.approx([dx, dy], rel=1e-9)
    assert report["jacobian"][0] == report["value"] and report["jacobian"][1] == report["gradient"]
    assert report["nodes"] >= steps  # a product and a sum may be one fused step
    assert report["repr"] == "<kiv.Equation (x, y) -> 1 output>"
    assert report["expression"].startswith("Expression(+ #")
    assert report["dot"] > 1_000_000
    assert report["loaded"] == [report["value"], report["gradient"]]
    # At x = -0.5 the fixed point is y / (1 - x).
    assert report["columns"] == pytest.approx([value, 0.25 / 1.5], rel=1e-12)


# One round of a chain through every operation; run on kiv expressions and on
# floats (the same formula), with values kept in the domains of all of them.
EVERY_KIND = r'''
class Floats:
    sin, cos, exp, tan, log, log10, sqrt, atan = math.sin, math.cos, math.exp, math.tan, math.log, math.log10, math.sqrt, math.atan
    asin, acos, sinh, cosh, tanh, asinh, acosh, atanh, erf = math.asin, math.acos, math.sinh, math.cosh, math.tanh, math.asinh, math.acosh, math.atanh, math.erf
    atan2, hypot, pow = math.atan2, math.hypot, math.pow
    cbrt = math.cbrt
    abs = abs
    max = lambda a, b: a if a > b else b
    min = lambda a, b: a if a < b else b
    neg = lambda a: -a
    sign = lambda a: (a > 0) - (a < 0)
    select = lambda c, t, f: t if c else f


def step(F, e, y):
    a = F.tanh(F.sin(e) + F.cos(y * e)) * 0.9
    b = F.asin(a) + F.acos(a * 0.5) + F.atan(a) + F.atanh(a * 0.5)
    c = F.sqrt(1 + a * a) + F.cbrt(a) + F.log(2 + a) + F.log10(3 + a) - F.exp(-a * a)
    d = F.sinh(a) + F.cosh(a) + F.asinh(a) + F.acosh(2 + a) + F.erf(a) + F.neg(F.tan(a * 0.5))
    f = (F.pow(1.5 + a, 0.7) + F.atan2(a, 1 + y * y) + F.hypot(a, y) + F.max(a, y) - F.min(a, -y)
         + F.abs(a) * F.sign(a) + a / (2 + y * y) - (a ** 3))
    g = F.select(a < y, b, c) + F.select(y <= a, d, f) + (a > y) * 0.5 - (a >= y) * 0.25 + (a == y) + (a != y)
    return F.tanh(g * 0.1 + a * 0.5) - y * 0.1
'''


def test_chain_through_every_operation(tmp_path):
    # In the main thread, whose stack is the process limit; the other deep
    # cases run in threads.
    report = in_small_stack(f"""
        rounds = 1_600  # about 100 000 operations
        def model():
            e, y = kiv.var("x"), kiv.var("y")
            for _ in range(rounds):
                e = step(kiv, e, y)
            return e
        def floats(x, y):
            for _ in range(rounds):
                x = step(Floats, x, y)
            return x
        eq = kiv.equation(model)
        p = [0.3, 0.2]
        report["want"] = floats(*p)
        h = 1e-6
        report["fd"] = [(floats(p[0] + h, p[1]) - floats(p[0] - h, p[1])) / (2 * h),
                        (floats(p[0], p[1] + h) - floats(p[0], p[1] - h)) / (2 * h)]
        report["value"] = eq(p)
        report["gradient"] = eq.gradient(p).tolist()
        value, grad, hess = eq.hessian(p)
        report["hessian"] = [value, grad.tolist(), hess.tolist()]
        report["hvp"] = eq.hvp(p, [1.0, -1.0])[2].tolist()
        report["jvp"] = eq.jvp(p, [1.0, -1.0])[1].tolist()
        path = {str(tmp_path / "every.kivg")!r}
        eq.save(path)
        back = kiv.load(path)
        back.verify(path)
        report["loaded"] = [back(p), back.gradient(p).tolist(), back.hessian(p)[2].tolist()]
        report["dot"] = len(eq.to_dot(True))
        # The last-value cache and its dependency indexes over the same depth.
        rem = kiv.equation(model, remember=True)
        report["remember"] = [[rem(q), rem.gradient(q).tolist(), eq(q), eq.gradient(q).tolist()]
                              for q in (p, [0.3, 0.25], [0.3, 0.25], p)]
    """, "main", prelude=EVERY_KIND)
    assert report["value"] == pytest.approx(report["want"], rel=1e-12)
    assert report["gradient"] == pytest.approx(report["fd"], rel=1e-5, abs=1e-8)
    value, grad, hess = report["hessian"]
    assert value == report["value"] and grad == report["gradient"]
    assert hess[0][1] == pytest.approx(hess[1][0], rel=1e-12, abs=1e-15)
    assert report["hvp"] == pytest.approx([hess[0][0] - hess[0][1], hess[1][0] - hess[1][1]], rel=1e-9, abs=1e-12)
    assert report["jvp"] == pytest.approx(grad[0] - grad[1], rel=1e-9, abs=1e-12)
    assert report["loaded"] == [value, grad, hess]
    assert report["dot"] > 100_000
    assert all(r[:2] == r[2:] for r in report["remember"])


# ---- deeply nested text ------------------------------------------------------------------------

# Shared with the child, which builds the texts itself.
TEXT_CASES = r'''
N = 1_000_000

# name: (text, point, value, gradient); None: the chain of sines worked out below
TEXTS = {
    "parentheses": ("(" * N + "x" + ")" * N, [1.5], 1.5, [1.0]),
    "parentheses around every operand": ("(" * (N // 2) + "x" + "+x)" * (N // 2), [1.5], 1.5 * (N // 2 + 1),
                                         [N // 2 + 1.0]),
    "unary minus": ("-" * N + "x", [1.5], 1.5, [1.0]),
    "unary minus, odd": ("-" * (N + 1) + "x", [1.5], -1.5, [-1.0]),
    "alternating signs": ("-+" * (N // 2) + "x", [1.5], 1.5, [1.0]),
    "minus and parentheses": ("-(" * (N // 2) + "x" + ")" * (N // 2), [1.5], 1.5, [1.0]),
    "sum chain": ("+".join(["x", "y"] * (N // 2)), [1.5, 0.25], 1.75 * (N // 2), [N / 2, N / 2]),
    "right-nested sum": ("x+(" * (N // 2) + "y" + ")" * (N // 2), [1.5, 0.25], 1.5 * (N // 2) + 0.25,
                         [N / 2, 1.0]),
    "difference chain": ("-".join(["x"] * N), [1.5], 1.5 * (2 - N), [2.0 - N]),
    "nested calls": ("sin(" * (N // 4) + "x" + ")" * (N // 4), [0.5], None, None),
    "power tower": ("x**" * (N // 4) + "1", [1.0], 1.0, [1.0]),
    # (x < y) is 0 here, (0 < y) is 1, (1 < y) is 0 again, and so on.
    "nested comparisons": ("(" * (N // 4) + "x" + "<y)" * (N // 4), [1.5, 0.25], 1.0, [0.0, 0.0]),
}
'''
exec(TEXT_CASES, globals())


def sin_chain(x, n):
    d = 1.0
    for _ in range(n):
        x, d = math.sin(x), d * math.cos(x)
    return x, d


@pytest.mark.parametrize("where", ["main", "thread"])
def test_deeply_nested_text(where):
    # Each text is parsed, built, evaluated and differentiated, all in one child.
    report = in_small_stack("""
        for name, (text, p, _, _) in TEXTS.items():
            eq = kiv.equation(text)
            report[name] = [eq(p), eq.gradient(p).tolist(), eq.nodes(kiv.Want.VALUE), repr(eq)]
    """, where, prelude=TEXT_CASES)
    value, slope = sin_chain(0.5, N // 4)
    for name, (_, p, want, grad) in TEXTS.items():
        if want is None:
            want, grad = value, [slope]
        got, got_grad, steps, text = report[name]
        assert got == pytest.approx(want, rel=1e-12), name
        assert got_grad == pytest.approx(grad, rel=1e-9, abs=1e-300), name
        assert steps >= 1 and text.startswith("<kiv.Equation (x"), name


# ---- memory over many equations ----------------------------------------------------------------

MANY = r'''
import gc, threading
import numpy as np


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def model():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return [x * kiv.sin(y) + z ** 2, kiv.hypot(x, z)]


P = {"x": 0.5, "y": 1.5, "z": -0.25}
XY = [0.5, 1.5]
A = np.array([[0.5, 0.1], [1.5, 2.0], [-0.25, 0.3]])


def one(i):
    """One small equation, made in one of ten ways, used a little and dropped."""
    k = i % 10
    if k == 0:
        e = kiv.equation(f"x*y + sin(z)*{i % 97}")
    elif k == 1:
        e = kiv.equation(model)
        e(P)
    elif k == 2:
        e = kiv.equation(["x*y", "exp(x)/(1+z*z)"])
        e.jacobian(A)
    elif k == 3:
        e = kiv.equation(f"x**2*y - z/{1 + i % 7}")
        e.gradient(P)
        e.hessian(P)
    elif k == 4:
        e = kiv.equation(lambda: kiv.var("x") * kiv.var("y"))
        e.hvp(XY, [1.0, 0.0])
        e.vjp(XY, [1.0])
    elif k == 5:
        e = kiv.equation("atan2(x, y) + select(x < y, x, y)", remember=True)
        e(XY)
        e.gradient(XY)
    elif k == 6:
        e = kiv.equation(model)
        e.jvp(P, P)
        e.hessian(P)
    elif k == 7:
        c = kiv.equation(model).buffer(A)
        c()
        c.jacobian
    elif k == 8:
        kiv.load(SAVED).gradient(P)
    else:
        e = kiv.equation(model, cache=SAVED)
        assert e.loaded
        e.hessian(P)


def batch(start, count):
    for i in range(start, start + count):
        if i % 50 == 0:
            # Thread-local scratch must go with its thread.
            t = threading.Thread(target=one, args=(i,))
            t.start()
            t.join()
        else:
            one(i)
    gc.collect()
    return rss()
'''


@pytest.mark.measures_memory
def test_making_and_dropping_many_equations_keeps_memory_flat(tmp_path):
    report = in_small_stack(f"""
        global SAVED
        SAVED = {str(tmp_path / "small.kivg")!r}
        kiv.equation(model).save(SAVED)
        BATCH = 50_000
        start = batch(0, 10_000)  # warm-up: allocator pools, pybind11 and NumPy caches
        first = batch(10_000, BATCH)
        second = batch(10_000 + BATCH, BATCH)
        # The same measurement sees 200 bytes kept per equation of a batch.
        kept = [bytearray(200) for _ in range(BATCH)]
        control = rss()
        report["growth"] = [first - start, second - first, control - second]
    """, "main", prelude=MANY)
    first, second, control = report["growth"]
    print(f"RSS growth per batch of 50 000: {first} B, {second} B; control {control} B")
    assert control > 10_000_000  # the bound below would catch 200 bytes per equation
    assert first < 5_000_000 and second < 5_000_000, report
