"""Evaluate models over a million points, interpreted and with compiled kernels,
and show where a kernel pays: arithmetic runs faster compiled, while a model
made of sin, exp and tanh spends its time in libm's scalar functions either way
unless the kernel may call vector math (veclib=LIBMVEC), whose results differ
from the interpreter's by a few units in the last place."""
import time

import numpy as np

import kiv

N = 1_000_000


def arithmetic():
    x, y, z, w = kiv.symbols("x", 4)
    return (x * y - z) * (x + w) / (1 + w * w) + x * x * y - 3 * z * w


def math_heavy():
    x, y, z, w = kiv.symbols("x", 4)
    r = kiv.hypot(x - z, y - w)
    return kiv.exp(-r * r) * kiv.cos(3 * x) + kiv.tanh(x * y - z) / (1 + w * w)


def best_of(f, points, runs=3):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        out = f(points)
        best = min(best, time.perf_counter() - t)
    return best, out


def kernel(model, veclib):
    f = kiv.equation(model)
    options = kiv._Options()
    options.backend = kiv.Backend.COMPILE
    options.points = N
    options.veclib = veclib
    f._options = options
    f(points[:, :1])                    # starts compiling VALUE, answers interpreted
    assert f.wait_for_kernel(kiv.Want.VALUE)
    return f


def ulps(a, exact):
    """Distance in units in the last place of `exact`."""
    return np.abs(a - exact) / np.spacing(np.abs(exact))


points = np.random.default_rng(0).random((4, N))
print(f"{N} points, best of 3, ns per point:")
print(f"{'model':<12}{'interpreter':>13}{'kernel':>9}{'LIBMVEC':>10}   kernel accuracy")
for model in (arithmetic, math_heavy):
    t_interp, interpreted = best_of(kiv.equation(model), points)
    t_kernel, compiled = best_of(kernel(model, kiv.VecLib.NONE), points)
    t_vec, vectorised = best_of(kernel(model, kiv.VecLib.LIBMVEC), points)
    # The default kernel computes the interpreter's bits; vector math need not.
    assert np.array_equal(interpreted, compiled)
    # Ulps of a result near zero magnify the error of the terms that cancelled
    # there, so state the relative error and the share of points within 4 ulp.
    rel = (np.abs(vectorised - interpreted) / np.abs(interpreted)).max()
    close = (ulps(vectorised, interpreted) <= 4).mean()
    print(f"{model.__name__:<12}{1e9 * t_interp / N:>13.1f}{1e9 * t_kernel / N:>9.1f}{1e9 * t_vec / N:>10.1f}"
          f"   default: bit for bit; LIBMVEC: relative error at most {rel:.1e}, {100 * close:.2f} % within 4 ulp")
print("The kernel pays where the work is arithmetic; where it is sin, exp and tanh,\n"
      "the default kernel calls the same scalar libm as the interpreter (same bits,\n"
      "little gain), and vector math buys the speed at the accuracy shown.")
