"""Minimise a chained Rosenbrock function of n variables with SciPy's
trust-constr method, the Hessian a csr_array that kiv refills in place: an
evaluation costs the sweeps of (colours + 1) gradients, not n^2 zeros. Run with
n (default 1,000; 10,000 and more work the same)."""
import sys
import time

import numpy as np
from scipy.optimize import minimize

import kiv

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000

start = time.perf_counter()
f = kiv.equation(" + ".join(f"100*(x{i + 1:07d} - x{i:07d}^2)^2 + (1 - x{i:07d})^2" for i in range(n - 1)))
x0 = np.full(n, 0.5)
H = f.sparse_hessian(x0)
print(f"n = {n}: Hessian {H.shape} with {H.nnz} entries in {f.hessian_colors} colours")

result = minimize(lambda x: f.jacobian(x), x0, jac=True, hess=lambda x: f.sparse_hessian(x, out=H),
                  method="trust-constr")
print(f"converged: {result.success} after {result.nit} iterations, f = {result.fun:.3e}, "
      f"{time.perf_counter() - start:.2f} s in all")
assert result.success and np.allclose(result.x, 1.0, atol=1e-4), result.message
