"""Sparse Jacobians and Hessians as scipy.sparse.csr_array: the same values as the
dense methods bit for bit on a table of structures, results written in place
through out=, the arrays out= refuses, and a size whose dense Hessian could not
exist."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import _kiv as kiv

E = kiv.errc


def build(outputs, nsym):
    def model():
        return outputs([kiv.var(f"x{i:03d}") for i in range(nsym)])
    return kiv.equation(model)


def rosenbrock(x):
    t = 0.0
    for i in range(len(x) - 1):
        d = x[i + 1] - x[i] * x[i]
        t = t + 100.0 * d * d + (1.0 - x[i]) * (1.0 - x[i])
    return t


def quartic(x):
    t = 0.0
    for i in range(len(x) - 2):
        s = x[i] + x[i + 1] + x[i + 2]
        t = t + s * s * s * s
    return t


def arrow(x):
    t = 0.0
    for i in range(1, len(x)):
        t = t + x[0] * x[i] + kiv.sin(x[i])
    return t


def dense(x):
    s = 0.0
    for v in x:
        s = s + v
    return kiv.exp(s) / (1.0 + x[0] * x[0])


# name, outputs over the symbols, symbol count, outputs count
STRUCTURES = [
    ("diagonal", lambda x: sum((kiv.exp(v) for v in x), 0.0), 7, 1),
    ("tridiagonal", rosenbrock, 9, 1),
    ("banded", quartic, 10, 1),
    ("arrow", arrow, 8, 1),
    ("dense", dense, 6, 1),
    ("select", lambda x: kiv.select(x[0] < x[1], x[0] * x[2], x[1] * x[1]) + x[3], 4, 1),
    ("several_outputs", lambda x: [x[0] * x[1], kiv.sin(x[2]) + x[1], x[3] / x[0]], 4, 3),
    ("constant_outputs", lambda x: [x[1] * x[1], 2.0, x[0] - x[0]], 3, 3),
    ("constant_single", lambda x: 3.0 + 0.0 * x[0], 2, 1),
    ("no_symbols", lambda x: [1.0, 2.0], 0, 2),
]


def same_bits(a, b):
    return np.array_equal(np.asarray(a, np.float64).view(np.uint64), np.asarray(b, np.float64).view(np.uint64))


def check_against_dense(S, D, pattern):
    """S holds exactly the pattern's entries, each D's element bit for bit, and D is
    0 everywhere else."""
    assert isinstance(S, sp.csr_array) and S.dtype == np.float64 and S.shape == D.shape
    assert np.array_equal(S.indptr, pattern.indptr) and np.array_equal(S.indices, pattern.indices)
    assert S.has_sorted_indices
    rows = np.repeat(np.arange(S.shape[0]), np.diff(S.indptr))
    assert same_bits(S.data, D[rows, S.indices])
    rest = D.copy()
    rest[rows, S.indices] = 0.0
    assert not rest.any()


def points(nsym):
    rng = np.random.default_rng(nsym)
    # One generic point and one where many entries are exactly 0.
    return [rng.uniform(-1.5, 1.5, nsym), np.zeros(nsym)]


@pytest.mark.parametrize("outputs, nsym, nout", [s[1:] for s in STRUCTURES], ids=[s[0] for s in STRUCTURES])
def test_sparse_results_equal_the_dense_ones(outputs, nsym, nout):
    eq = build(outputs, nsym)
    J_pattern = eq.jacobian_sparsity()
    assert J_pattern.shape == (nout, nsym) and np.all(J_pattern.data == 1.0)
    for x in points(nsym):
        J = eq.jacobian(x)[1].reshape(nout, nsym)
        check_against_dense(eq.sparse_jacobian(x), J, J_pattern)
        if nout != 1:
            continue
        H_pattern = eq.hessian_sparsity()
        check_against_dense(eq.sparse_hessian(x), eq.hessian(x)[2], H_pattern)
        assert (H_pattern != H_pattern.T).nnz == 0
        assert eq.sparse_hessian(x).nnz == H_pattern.nnz  # structural zeros stay stored


# Large enough that a one-point kernel leaves out, for a sparse result, the
# steps only the value (and for a Hessian the gradient) need.
KERNEL_CASES = [
    ("tridiagonal", rosenbrock, 300, 1),
    ("banded", quartic, 200, 1),
    ("several_outputs", lambda x: [sum((kiv.sin(v) * v * v for v in x), 0.0), kiv.exp(x[0] * x[1]) + x[2],
                                   *(a * b for a, b in zip(x[3:], x[4:]))], 300, 298),
]


@pytest.mark.parametrize("outputs, nsym, nout", [s[1:] for s in KERNEL_CASES], ids=[s[0] for s in KERNEL_CASES])
def test_kernels_give_the_interpreters_results(outputs, nsym, nout):
    interpreted, compiled = build(outputs, nsym), build(outputs, nsym)
    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    compiled._options = o
    kinds = [kiv.Want.JACOBIAN] + ([kiv.Want.HESSIAN] if nout == 1 else [])
    for kind in kinds:
        assert compiled.wait_for_kernel(kind)
    for x in points(nsym):
        assert same_bits(compiled.sparse_jacobian(x).data, interpreted.sparse_jacobian(x).data)
        for a, b in zip(compiled.jacobian(x), interpreted.jacobian(x)):
            assert same_bits(a, b)
        if nout == 1:
            assert same_bits(compiled.sparse_hessian(x).data, interpreted.sparse_hessian(x).data)
            for a, b in zip(compiled.hessian(x), interpreted.hessian(x)):
                assert same_bits(a, b)


def test_loaded_equation_gives_the_same_sparse_results(tmp_path):
    eq = build(rosenbrock, 6)
    x = np.linspace(-1.0, 1.0, 6)
    eq.save(tmp_path / "r.kivg")
    back = kiv.load(tmp_path / "r.kivg")
    for method in ("sparse_jacobian", "sparse_hessian"):
        a, b = getattr(eq, method)(x), getattr(back, method)(x)
        assert np.array_equal(a.indptr, b.indptr) and np.array_equal(a.indices, b.indices)
        assert same_bits(a.data, b.data)


@pytest.mark.parametrize("method", ["sparse_jacobian", "sparse_hessian"])
def test_out_is_filled_in_place(method):
    eq = build(rosenbrock, 12)
    call = getattr(eq, method)
    x0, x1 = points(12)[0], np.linspace(-1.0, 2.0, 12)
    out = call(x0)
    address = out.data.ctypes.data
    indices, indptr = out.indices, out.indptr
    saved = indices.copy(), indptr.copy()
    assert call(x1, out=out) is out
    assert out.data.ctypes.data == address
    assert out.indices is indices and out.indptr is indptr
    assert np.array_equal(indices, saved[0]) and np.array_equal(indptr, saved[1])
    assert same_bits(out.data, call(x1).data)
    # Two results alive at once keep their own values.
    other = call(x0)
    call(x1, out=out)
    assert same_bits(other.data, call(x0).data) and not same_bits(other.data, out.data)


def _replaced(attr, make):
    def change(S):
        setattr(S, attr, make(getattr(S, attr)))
        return S
    return change


# name, what is passed as out= (from the equation, a Hessian of 5 symbols), error
REFUSED_OUT = [
    ("dense array", lambda eq, o: eq.hessian(np.ones(5))[2], TypeError),
    ("csr_matrix", lambda eq, o: sp.csr_matrix(eq.sparse_hessian(np.ones(5))), TypeError),
    ("float32 data", lambda eq, o: _replaced("data", lambda d: d.astype(np.float32))(eq.sparse_hessian(np.ones(5))),
     TypeError),
    ("short data", lambda eq, o: _replaced("data", lambda d: d[:-1].copy())(eq.sparse_hessian(np.ones(5))),
     ValueError),
    ("strided data", lambda eq, o: _replaced("data", lambda d: np.repeat(d, 2)[::2])(eq.sparse_hessian(np.ones(5))),
     ValueError),
    ("read-only data", lambda eq, o: _replaced("data", lambda d: np.frombuffer(d.tobytes()))(
        eq.sparse_hessian(np.ones(5))), ValueError),
    ("indices replaced", lambda eq, o: _replaced("indices", np.copy)(eq.sparse_hessian(np.ones(5))), ValueError),
    ("indptr replaced", lambda eq, o: _replaced("indptr", np.copy)(eq.sparse_hessian(np.ones(5))), ValueError),
    ("the sparsity pattern", lambda eq, o: eq.hessian_sparsity(), ValueError),
    ("a sparse Jacobian", lambda eq, o: eq.sparse_jacobian(np.ones(5)), ValueError),
    ("another equation, same pattern", lambda eq, o: o["same"].sparse_hessian(np.ones(5)), ValueError),
    ("another equation, other pattern", lambda eq, o: o["other"].sparse_hessian(np.ones(5)), ValueError),
]


@pytest.mark.parametrize("make, error", [r[1:] for r in REFUSED_OUT], ids=[r[0] for r in REFUSED_OUT])
def test_out_of_another_kind_is_refused(make, error):
    eq = build(rosenbrock, 5)
    others = {"same": build(rosenbrock, 5), "other": build(quartic, 5)}
    out = make(eq, others)
    values = (lambda: out.data) if sp.issparse(out) else (lambda: out)
    before = values().copy()
    with pytest.raises(error, match="out"):
        eq.sparse_hessian(np.full(5, 2.0), out=out)
    assert same_bits(values(), before)  # untouched


P2 = np.ones((4, 2))
REFUSALS = [
    ("hessian_sparsity of two outputs", lambda eq: eq.hessian_sparsity(), E.not_univariate),
    ("sparse_hessian of two outputs reads no argument", lambda eq: eq.sparse_hessian(object()), E.not_univariate),
    ("sparse_jacobian at two points", lambda eq: eq.sparse_jacobian(P2), E.wrong_column_count),
    ("sparse_jacobian at no point", lambda eq: eq.sparse_jacobian(np.ones((4, 0))), E.wrong_column_count),
    ("sparse_jacobian of too few values", lambda eq: eq.sparse_jacobian(np.ones(3)), E.wrong_arity),
    ("sparse_jacobian by an unknown name", lambda eq: eq.sparse_jacobian({"x000": 1, "x001": 1, "x002": 1, "q": 1}),
     E.unknown_symbol),
]


@pytest.mark.parametrize("fn, code", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(fn, code):
    eq = build(lambda x: [x[0] * x[1], x[2] + x[3]], 4)
    with pytest.raises(kiv.Error) as info:
        fn(eq)
    assert info.value.code == code


def test_one_point_with_a_point_axis_and_by_name():
    eq = build(quartic, 4)
    x = np.array([0.5, -1.0, 2.0, 0.25])
    ref = eq.sparse_hessian(x)
    by_name = {f"x{i:03d}": v for i, v in enumerate(x)}
    for point in (x[:, None], by_name):
        assert same_bits(eq.sparse_hessian(point).data, ref.data)


def _child(code, timeout=120):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_scipy_is_imported_on_first_use():
    out = _child("""
        import sys
        import _kiv as kiv
        eq = kiv.equation(lambda: kiv.var("x") * kiv.var("y"))
        before = "scipy.sparse" in sys.modules
        eq.jacobian_sparsity()
        print(before, "scipy.sparse" in sys.modules)
    """)
    assert out.split() == ["False", "True"]


@pytest.mark.measures_memory  # an address-space limit: the sanitizers reserve terabytes of shadow
def test_a_hessian_too_large_to_be_dense():
    # n = 10^5: the dense Hessian would take 80 GB; under a 2 GB address-space
    # limit the recording, the plans and the sparse Hessian must fit.
    out = _child("""
        import resource
        import numpy as np
        import scipy.sparse
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import _kiv as kiv
        n = 100_000
        eq = kiv.equation(" + ".join(
            f"100*(x{i + 1:06d} - x{i:06d}^2)^2 + (1 - x{i:06d})^2" for i in range(n - 1)))
        x = np.full(n, 1.5)
        H = eq.sparse_hessian(x)
        i = np.arange(1, n - 1)
        diag = H.diagonal()
        # d2/dx_i^2 of the chain at a constant point: 1200 x^2 - 400 x + 2 + 200
        assert np.allclose(diag[i], 1200 * 1.5**2 - 400 * 1.5 + 2 + 200)
        print(H.shape, H.nnz)
    """)
    assert out.split() == ["(100000,", "100000)", str(3 * 100_000 - 2)]
