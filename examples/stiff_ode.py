"""Integrate the stiff Robertson chemical kinetics problem with SciPy's BDF
method, giving it kiv's exact Jacobian."""
import numpy as np
from scipy.integrate import solve_ivp

import kiv

def robertson():
    a, b, c = kiv.symbols("y", 3)       # y0, y1, y2: the order of SciPy's state vector
    return [-0.04 * a + 1e4 * b * c, 0.04 * a - 1e4 * b * c - 3e7 * b**2, 3e7 * b**2]


rhs = kiv.equation(robertson)
print(rhs, "symbols", rhs.symbols)

solution = solve_ivp(
    lambda t, y: rhs(y),
    (0.0, 1e5),
    [1.0, 0.0, 0.0],
    method="BDF",
    jac=lambda t, y: rhs.jacobian(y)[1],
    rtol=1e-8,
    atol=1e-10,
)
a, b, c = solution.y[:, -1]
print(f"{solution.status=} after {solution.nfev} evaluations and {solution.njev} Jacobians")
print(f"y(1e5) = {a:.6f}, {b:.3e}, {c:.6f}; mass {a + b + c:.12f}")
assert solution.success and abs(a + b + c - 1.0) < 1e-8
