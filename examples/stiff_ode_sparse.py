"""Integrate the Brusselator (1-D reaction-diffusion, 2N unknowns) with SciPy's
BDF method and kiv's sparse Jacobian: a csr_array refilled in place at every
Jacobian evaluation. Run with the number of grid points N (default 50)."""
import sys

import numpy as np
from scipy.integrate import solve_ivp

import kiv

N = int(sys.argv[1]) if len(sys.argv) > 1 else 50
ALPHA = 1.0 / 50.0


def brusselator():
    y = kiv.symbols("y", 2 * N)         # y0..: name order is index order
    c = ALPHA * (N + 1) ** 2
    out = []
    for i in range(N):
        u, v = y[2 * i], y[2 * i + 1]
        ul = y[2 * i - 2] if i > 0 else 1.0
        ur = y[2 * i + 2] if i + 1 < N else 1.0
        vl = y[2 * i - 1] if i > 0 else 3.0
        vr = y[2 * i + 3] if i + 1 < N else 3.0
        uuv = u * u * v
        out.append(1.0 + uuv - 4.0 * u + c * (ul - 2.0 * u + ur))
        out.append(3.0 * u - uuv + c * (vl - 2.0 * v + vr))
    return out


rhs = kiv.equation(brusselator)
x = np.arange(1, N + 1) / (N + 1)
y0 = np.empty(2 * N)
y0[0::2] = 1.0 + np.sin(2.0 * np.pi * x)
y0[1::2] = 3.0

J = rhs.sparse_jacobian(y0)
print(f"{2 * N} unknowns, Jacobian {J.shape} with {J.nnz} stored entries")


def solve(jac, sparsity):
    return solve_ivp(lambda t, y: rhs(y), (0.0, 10.0), y0, method="BDF", jac=jac, jac_sparsity=sparsity,
                     rtol=1e-6, atol=1e-8)


sparse = solve(lambda t, y: rhs.sparse_jacobian(y, out=J), rhs.jacobian_sparsity())
print(f"sparse: {sparse.status=} after {sparse.nfev} evaluations and {sparse.njev} Jacobians")
assert sparse.success
if N <= 50:
    dense = solve(lambda t, y: rhs.jacobian(y)[1], None)
    assert np.allclose(sparse.y[:, -1], dense.y[:, -1], rtol=1e-5, atol=1e-7)
    print("the same solution as with the dense Jacobian")
