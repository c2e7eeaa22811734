"""Agreement checks: every system must compute the same numbers before it is timed."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Tolerance:
    """|a - r| <= atol + rtol * |r| element by element, r the reference system's result."""
    rtol: float
    atol: float

    def describe(self) -> str:
        return f"|a - r| <= {self.atol:g} + {self.rtol:g}*|r| elementwise"


def relative_error(result, reference, tol: Tolerance) -> float:
    """Largest error in units of the tolerance (<= 1 agrees); inf for a shape or NaN mismatch."""
    a = np.asarray(result, dtype=np.float64)
    r = np.asarray(reference, dtype=np.float64)
    if a.shape != r.shape:
        try:
            a = a.reshape(r.shape)
        except ValueError:
            return float("inf")
    a, r = a.reshape(-1), r.reshape(-1)
    worst = 0.0
    # In chunks, so that comparing two dense 10^4 x 10^4 Hessians needs no extra gigabytes.
    for start in range(0, a.size, _CHUNK):
        ca, cr = a[start:start + _CHUNK], r[start:start + _CHUNK]
        if np.array_equal(ca, cr):          # the usual case for exact zeros; NaNs fall through
            continue
        if np.any(np.isnan(ca) != np.isnan(cr)):
            return float("inf")
        with np.errstate(invalid="ignore", divide="ignore"):
            err = np.abs(ca - cr)
            err /= tol.atol + tol.rtol * np.abs(cr)
        same = ca == cr
        err[same] = 0.0                     # equal infinities (inf - inf is NaN)
        err[~same & (np.isinf(ca) | np.isinf(cr))] = np.inf
        # What is left as NaN is NaN in both results: they agree there.
        worst = max(worst, float(np.nanmax(err)) if not np.all(np.isnan(err)) else 0.0)
    return worst


_CHUNK = 1 << 22


def check(results: dict[str, object], reference: str, tol: Tolerance) -> dict[str, float]:
    """Error of every system's result against the reference system's, in tolerance units."""
    ref = results[reference]
    return {name: relative_error(res, ref, tol) for name, res in results.items()}
