"""kiv.plot: the sparsity picture and the column colouring it shows."""
import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("matplotlib")
import matplotlib  # noqa: E402

matplotlib.use("Agg")

import kiv  # noqa: E402
from kiv import plot  # noqa: E402


def _valid(pattern, colors):
    """No two columns of one colour share a row."""
    csr = sp.csr_matrix(pattern)
    return all(len(set(colors[csr.indices[csr.indptr[r]:csr.indptr[r + 1]]])) == csr.indptr[r + 1] - csr.indptr[r]
               for r in range(csr.shape[0]))


@pytest.mark.parametrize("pattern,colours", [
    (sp.eye(6), 1),                                               # independent columns: one sweep
    (sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(8, 8)), 3),           # tridiagonal (chained Rosenbrock)
    (sp.csr_matrix(np.ones((4, 4))), 4),                          # dense
    (sp.csr_matrix(np.array([[1, 0, 1], [0, 1, 1]])), 2),         # a Jacobian: 2 outputs x 3 symbols
])
def test_column_colors_never_share_a_row(pattern, colours):
    colors = plot.column_colors(sp.csr_matrix(pattern))
    assert _valid(pattern, colors) and colors.max() + 1 == colours


class _Sparse:
    """An equation's sparsity methods (SciPy patterns), for the picture alone."""
    symbols = [f"x{i}" for i in range(8)]

    def hessian_sparsity(self):
        return sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(8, 8), format="csr")

    def jacobian_sparsity(self):
        return sp.csr_matrix(np.ones((2, 8)))


@pytest.mark.parametrize("kind,title", [("hessian", "Hessian: 22 non-zeros, 3 column colours"),
                                        ("jacobian", "Jacobian: 16 non-zeros, 8 column colours")])
def test_sparsity_draws_every_non_zero(kind, title):
    eq = _Sparse()
    ax = plot.sparsity(eq, kind)
    assert ax.get_title() == title
    assert len(ax.collections[0].get_offsets()) == int(title.split(": ")[1].split()[0])
    with pytest.raises(ValueError):
        plot.sparsity(eq, "gradient")


def test_the_picture_shows_as_many_colours_as_a_hessian_costs():
    # The chained Rosenbrock function: a tridiagonal Hessian, 3 colours whatever its size.
    def model():
        x = kiv.symbols("x", 12)
        return sum(100 * (b - a**2) ** 2 + (1 - a) ** 2 for a, b in zip(x, x[1:]))

    f = kiv.equation(model)
    ax = plot.sparsity(f)
    assert ax.get_title() == f"Hessian: 34 non-zeros, {f.hessian_colors} column colours"
    assert f.hessian_colors == 3
