"""Minimise the extended Rosenbrock function with SciPy, using kiv's gradient
and its sparse Hessian (computed compressed, one gradient per colour)."""
import numpy as np
from scipy.optimize import minimize

import kiv

N = 20


def rosenbrock():
    x = kiv.symbols("x", N)             # x00 .. x19: name order is index order
    return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(N - 1))


f = kiv.equation(rosenbrock)
print(f"{f}: Hessian in {f.hessian_colors} colours instead of {f.arity} gradients")

x0 = np.full(N, -1.2)
result = minimize(f, x0, jac=f.gradient, hess=lambda x: f.hessian(x)[2], method="trust-exact")
print(f"converged: {result.success} after {result.nit} iterations, f = {result.fun:.3e}")
assert result.success and np.allclose(result.x, 1.0, atol=1e-6)
