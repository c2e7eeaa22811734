"""Evaluate a model over a million points with a compiled kernel: the equation
answers at once (interpreted) while LLVM compiles in the background."""
import time

import numpy as np

import _kiv as kiv


def model():
    x, y, z, w = (kiv.var(n) for n in "xyzw")
    r = kiv.hypot(x - z, y - w)
    return kiv.exp(-r * r) * kiv.cos(3 * x) + kiv.tanh(x * y - z) / (1 + w * w)


f = kiv.equation(model)
points = np.random.default_rng(0).random((4, 1_000_000))

t = time.perf_counter()
interpreted = f(points)
t_interp = time.perf_counter() - t

options = kiv._Options()
options.backend = kiv.Backend.COMPILE
options.points = points.shape[1]
f._options = options
f(points[:, :1])                       # starts compiling VALUE, answers interpreted
assert f.wait_for_kernel(kiv.Want.VALUE)
t = time.perf_counter()
compiled = f(points)
t_kernel = time.perf_counter() - t

print(f"interpreter: {1e3 * t_interp:.1f} ms, kernel: {1e3 * t_kernel:.1f} ms for {points.shape[1]} points")
same = np.array_equal(interpreted, compiled)
print("kernel and interpreter agree bit for bit:", same)
assert same
