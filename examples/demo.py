"""A tour of what kiv can do: build an equation, evaluate it at one point and at
a million points, and take its derivatives."""
import time

import numpy as np

import kiv

print(f"kiv {kiv.__version__}: {kiv.__doc__}")


def model():
    x, y = kiv.var("x"), kiv.var("y")
    return x * kiv.sin(y) + 1


f = kiv.equation(model)
print(f)
print("f(x=2, y=0.5)          =", f({"x": 2.0, "y": 0.5}))
print("gradient               =", f.gradient({"x": 2.0, "y": 0.5}))
value, grad, hess = f.hessian([2.0, 0.5])
print("hessian                =", hess.tolist(), f"({f.hessian_colors} colours)")

points = np.random.default_rng(0).random((2, 1_000_000))
t = time.perf_counter()
values = f(points)
print(f"one million points     : {values.shape}, {1e3 * (time.perf_counter() - t):.1f} ms")

g = kiv.equation(["x*y + z", "hypot(x, y) ** 2"])
print(g, "at (1, 2, 3):", g([1.0, 2.0, 3.0]))
print("jacobian               =", g.jacobian([1.0, 2.0, 3.0])[1].tolist())

rosen = kiv.equation("(1 - x)**2 + 100*(y - x**2)**2")
print("rosenbrock hvp at (1,1) along (1,0):", rosen.hvp([1.0, 1.0], [1.0, 0.0])[2])

# Numbered symbols: symbols sort by name (x10 before x2), so kiv.symbols pads
# the numbers and name order is index order.
h = kiv.equation(lambda: sum((i + 1) * x for i, x in enumerate(kiv.symbols("x", 12))))
print(h.symbols[:3], "... h at x02 = 1:", h([0, 0, 1] + [0] * 9))
