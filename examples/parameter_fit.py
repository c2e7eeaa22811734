"""Fit the four rates of a Lotka-Volterra predator-prey model to noisy counts
with SciPy's least_squares. The Jacobian of the residuals comes from forward
sensitivities, integrated by solve_ivp beside the populations:

    x' = a x - b x y              (prey)
    y' = -c y + d x y             (predators)
    S' = J_z S + J_p              (S = d(x, y) / d(a, b, c, d))

kiv.jacobian builds J_z and J_p as expressions inside the model, so the whole
10-state system is one kiv equation: one bound call per right-hand side."""
import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import least_squares

import kiv

RATES = np.array([1.0, 0.1, 1.5, 0.075])  # a, b, c, d of the counts below
START = np.array([10.0, 5.0])             # x(0), y(0)
TIMES = np.linspace(0.0, 15.0, 31)[1:]    # when the populations were counted


def populations(z, p):
    (x, y), (a, b, c, d) = z, p
    return [a * x - b * x * y, -c * y + d * x * y]


def with_sensitivities():
    p = kiv.symbols("p", 4)   # the rates: symbols of the model (first in name order)
    u = kiv.symbols("u", 10)  # the state: x, y, then S row by row
    z, S = u[:2], [u[2:6], u[6:]]
    f = populations(z, p)
    Jz, Jp = kiv.jacobian(f, z), kiv.jacobian(f, p)
    dS = [[Jz[i][0] * S[0][j] + Jz[i][1] * S[1][j] + Jp[i][j] for j in range(4)] for i in range(2)]
    return f + dS[0] + dS[1]


system = kiv.equation(with_sensitivities)
point = np.zeros(14)                         # rates, then state: the symbols in name order
rates, state = point[:4], point[4:]
call = system.buffer(point, kiv.Want.VALUE)  # evaluates at whatever point holds
value = call.value                           # the same array after every call


def derivative(t, u):
    state[...] = u
    call()
    return value.copy()                      # solve_ivp keeps it; the next call overwrites


def solve(p):
    rates[...] = p
    u0 = np.concatenate([START, np.zeros(8)])
    return solve_ivp(derivative, (0.0, TIMES[-1]), u0, t_eval=TIMES, rtol=1e-8, atol=1e-8).y


counts = solve(RATES)[:2] * (1 + 0.05 * np.random.default_rng(1).standard_normal((2, TIMES.size)))
last = {}


def trajectory(p):
    """The states at TIMES, kept for the Jacobian that least_squares asks for next."""
    if last.get("p") is None or not np.array_equal(last["p"], p):
        last.update(p=p.copy(), u=solve(p))
    return last["u"]


def residuals(p):
    return (trajectory(p)[:2] - counts).ravel()


def residual_jacobian(p):
    u = trajectory(p)
    return np.vstack([u[2:6].T, u[6:].T])    # d residual / d rate: prey rows, then predators


fit = least_squares(residuals, [0.8, 0.12, 1.2, 0.06], jac=residual_jacobian)
print(f"{system}: {system.nodes(kiv.Want.VALUE)} steps a right-hand side")
print(f"rates {np.round(fit.x, 4)} from {fit.nfev} fits (counted with {RATES})")
assert fit.success and np.allclose(fit.x, RATES, rtol=0.1)
