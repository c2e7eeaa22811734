"""Pictures of an equation's derivative structure (matplotlib: ``pip install kiv[plot]``).

``sparsity(eq)`` draws the Hessian's (or the Jacobian's) structural non-zeros,
each coloured by the column group it is computed with: columns that share no
row can be computed by one gradient sweep, so the number of colours is the
number of sweeps one Hessian costs (``eq.hessian_colors``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal

import numpy as np

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["column_colors", "sparsity"]


def column_colors(pattern: Any) -> np.ndarray:
    """A greedy colouring of the columns of a sparse pattern, in column order:
    two columns that have a non-zero in a common row never share a colour (for a
    symmetric Hessian pattern, a distance-2 colouring)."""
    csc = pattern.tocsc()
    csr = pattern.tocsr()
    ncols = csc.shape[1]
    colors = np.full(ncols, -1, dtype=np.int64)
    for j in range(ncols):
        rows = csc.indices[csc.indptr[j]:csc.indptr[j + 1]]
        taken = {int(colors[k]) for r in rows for k in csr.indices[csr.indptr[r]:csr.indptr[r + 1]] if colors[k] >= 0}
        c = 0
        while c in taken:
            c += 1
        colors[j] = c
    return colors


def sparsity(eq: Any, kind: Literal["hessian", "jacobian"] = "hessian", *, ax: Axes | None = None,
             markersize: float | None = None) -> Axes:
    """Draw the sparsity pattern of ``eq``'s Hessian (first output) or Jacobian,
    each entry coloured by its column's colour; returns the matplotlib Axes."""
    import matplotlib.pyplot as plt

    if kind == "hessian":
        pattern = eq.hessian_sparsity()
    elif kind == "jacobian":
        pattern = eq.jacobian_sparsity()
    else:
        raise ValueError(f"kind is 'hessian' or 'jacobian', not {kind!r}")
    coo = pattern.tocoo()
    colors = column_colors(pattern)
    ncolors = int(colors.max()) + 1 if colors.size else 0
    if ax is None:
        _, ax = plt.subplots(figsize=(5, 5))
    cmap = plt.get_cmap("tab10" if ncolors <= 10 else "tab20")
    size = markersize if markersize is not None else max(2.0, 200.0 / max(1, *pattern.shape))
    ax.scatter(coo.col, coo.row, c=[cmap(int(colors[j]) % cmap.N) for j in coo.col], s=size ** 2, marker="s",
               linewidths=0)
    ax.set_xlim(-0.5, pattern.shape[1] - 0.5)
    ax.set_ylim(pattern.shape[0] - 0.5, -0.5)
    ax.set_aspect("equal")
    symbols = list(getattr(eq, "symbols", []))
    if 0 < len(symbols) <= 20:
        ax.set_xticks(range(len(symbols)), symbols, rotation=90)
        if kind == "hessian":
            ax.set_yticks(range(len(symbols)), symbols)
    what = "Hessian" if kind == "hessian" else "Jacobian"
    ax.set_title(f"{what}: {coo.nnz} non-zeros, {ncolors} column colours")
    return ax
