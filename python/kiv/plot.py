"""Pictures of an equation's derivative structure (matplotlib: ``pip install kiv[plot]``).

``sparsity(eq)`` draws the Hessian's (or the Jacobian's) structural non-zeros,
each coloured by the column group it is computed with: columns that share no
row can be computed by one gradient sweep, so the number of colours is the
number of sweeps one Hessian costs (``eq.hessian_colors``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal

import numpy as np

import _kiv

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["column_colors", "sparsity"]


def column_colors(pattern: Any) -> np.ndarray:
    """The colouring of the columns of a sparse pattern that kiv's Hessians are
    computed with (in C++, in time linear in the pattern's entries): two columns
    that have a non-zero in a common row never share a colour (for a symmetric
    Hessian pattern, a distance-2 colouring; its number of colours is
    ``eq.hessian_colors``)."""
    csr = pattern.tocsr()
    nrows, ncols = csr.shape
    # The colouring reads a square pattern: a Jacobian's is padded with empty rows.
    indptr = np.concatenate([csr.indptr, np.full(max(0, ncols - nrows), csr.indptr[-1])]).astype(np.int64)
    return _kiv._column_colors(indptr, csr.indices.astype(np.int64))[:ncols]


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
    palette = cmap(np.arange(cmap.N))
    ax.scatter(coo.col, coo.row, c=palette[colors[coo.col] % len(palette)], s=size ** 2, marker="s", linewidths=0)
    ax.set_xlim(-0.5, pattern.shape[1] - 0.5)
    ax.set_ylim(pattern.shape[0] - 0.5, -0.5)
    ax.set_aspect("equal")
    symbols = list(getattr(eq, "symbols", []))
    if 0 < len(symbols) <= 20:
        ax.set_xticks(range(len(symbols)), symbols, rotation=90)
        if kind == "hessian":
            ax.set_yticks(range(len(symbols)), symbols)
    if kind == "jacobian":
        # Rows are outputs: whole-number ticks, numbered as eq(x) numbers them.
        from matplotlib.ticker import MaxNLocator

        ax.yaxis.set_major_locator(MaxNLocator(integer=True, min_n_ticks=1))
        ax.set_ylabel("output")
    what = "Hessian" if kind == "hessian" else "Jacobian"
    ax.set_title(f"{what}: {coo.nnz} non-zeros, {ncolors} column colours")
    return ax
