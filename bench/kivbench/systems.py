"""The systems under test: kiv, its peers and the hand-written C references.

A peer that cannot be imported (its install failed, or it is missing from the
environment) is reported as not available with the reason, never skipped silently.
"""
from __future__ import annotations

import importlib
import sys
import tempfile
from pathlib import Path
from typing import Any


class Unavailable(Exception):
    """A system or feature that cannot be measured here; the message says why."""


_loaded: dict[str, Any] = {}
# Modules that come with another requirement of bench/requirements.txt.
_REQUIREMENT = {"distributed": "dask", "jaxlib": "jax"}


def _import(name: str):
    if name in _loaded:
        mod = _loaded[name]
        if isinstance(mod, Unavailable):
            raise mod
        return mod
    try:
        mod = importlib.import_module(name)
    except Exception as exc:  # ImportError, or a broken binary wheel
        reason = f"import {name} failed: {type(exc).__name__}: {exc}"
        # bench/setup.sh keeps the log of a failed install: its last line says why.
        top = name.split(".")[0]
        log = Path(sys.prefix) / "failed" / f"{_REQUIREMENT.get(top, top)}.log"
        if log.exists():
            tail = [ln for ln in log.read_text(errors="replace").splitlines() if ln.strip()][-1:]
            reason += f"; pip install failed: {' '.join(tail)[:300]}"
        err = Unavailable(reason)
        _loaded[name] = err
        raise err from None
    _loaded[name] = mod
    return mod


def kiv():
    return _import("_kiv")


def numpy():
    return _import("numpy")


def casadi():
    return _import("casadi")


def symengine():
    return _import("symengine")


def numexpr():
    ne = _import("numexpr")
    # One thread: kiv and every other system here run on one core.
    ne.set_num_threads(1)
    return ne


def jax():
    """(jax, jax.numpy) with 64-bit floats, so results are comparable with float64 systems."""
    j = _import("jax")
    if not j.config.read("jax_enable_x64"):
        j.config.update("jax_enable_x64", True)
    return j, _import("jax.numpy")


def scipy_sparse():
    return _import("scipy.sparse")


def versions() -> dict[str, str]:
    out: dict[str, str] = {}
    for name, attr in [("_kiv", "__version__"), ("numpy", "__version__"), ("casadi", "__version__"),
                       ("jax", "__version__"), ("jaxlib", "__version__"), ("symengine", "__version__"),
                       ("numexpr", "__version__"), ("scipy", "__version__"), ("dask", "__version__"),
                       ("distributed", "__version__"), ("matplotlib", "__version__")]:
        try:
            out[name.lstrip("_")] = str(getattr(_import(name), attr))
        except Unavailable as exc:
            out[name.lstrip("_")] = f"not available ({exc})"
    return out


# ---- kiv helpers ----------------------------------------------------------------

_OPTION_FIELDS = ("backend", "points", "lanes", "warm_points", "hot_points", "time_passes",
                  "retain_object", "cache_dir", "opt_level", "codegen_level", "slp",
                  "loop_vectorize", "veclib", "contract")


def kiv_options(eq) -> dict[str, Any]:
    """The equation's options as plain values, for the record of each result."""
    opts = eq._options
    out = {}
    for f in _OPTION_FIELDS:
        v = getattr(opts, f, None)
        out[f] = v.name if hasattr(v, "name") else v
    return out


def kiv_compiled(eq, want, points: int, timeout_note: str = "") -> None:
    """Switch a fresh equation to COMPILE and wait for the kernel of `want`.

    The options are written through the `_options` view before the first request,
    so no other kind's compilation is started (assigning a record would start the
    Jacobian's). Raises Unavailable when no kernel appears.
    """
    k = kiv()
    if not getattr(k, "has_jit", False):
        raise Unavailable("kiv was built without the JIT (has_jit is False)")
    try:
        # Only when they differ: an equation that already has a kernel keeps it.
        if eq._options.backend != k.Backend.COMPILE:
            eq._options.backend = k.Backend.COMPILE
        if eq._options.points != int(points):
            eq._options.points = int(points)
        ok = eq.wait_for_kernel(want)
    except AttributeError as exc:
        raise Unavailable(f"kiv has no compiled backend yet: {exc}") from None
    if not ok:
        raise Unavailable("wait_for_kernel returned False: no compiled kernel" + timeout_note)


# ---- CasADi's fastest documented paths ------------------------------------------

# The C references' flags. Without "flags" the shell JIT compiles with none, that is -O0.
CASADI_JIT_FLAGS = ["-O3", "-march=native"]
_jit_dir: tempfile.TemporaryDirectory | None = None


def casadi_jit_options() -> dict:
    """Function options that compile it with CasADi's shell JIT (gcc, CASADI_JIT_FLAGS).

    The JIT writes its C file and library into a scratch directory of this process,
    not into the directory the suite was started from.
    """
    global _jit_dir
    if _jit_dir is None:
        _jit_dir = tempfile.TemporaryDirectory(prefix="kiv-bench-casadi-")
    return {"jit": True, "compiler": "shell",
            "jit_options": {"flags": list(CASADI_JIT_FLAGS), "directory": _jit_dir.name + "/",
                            "verbose": False}}


def casadi_buffer(F, args):
    """Binds `args` and fresh result arrays to F.buffer(): CasADi's minimal-overhead call.

    Each argument must be a C-contiguous float64 array holding the input's nonzeros in
    column-major order; the caller may rewrite it in place. Returns the callable that
    runs one evaluation and the result arrays, one per output, which every call overwrites.
    """
    import numpy as np
    fb, evaluate = F.buffer()
    for i, a in enumerate(args):
        if not (isinstance(a, np.ndarray) and a.dtype == np.float64 and a.flags.c_contiguous):
            raise TypeError("casadi_buffer needs C-contiguous float64 arrays")
        fb.set_arg(i, memoryview(a))
    outs = [np.zeros(F.nnz_out(i)) for i in range(F.n_out())]
    for i, o in enumerate(outs):
        fb.set_res(i, memoryview(o))
    _bound.append((fb, evaluate, list(args), outs))
    return evaluate, outs


# CasADi reads and writes the bound arrays through raw pointers, so every buffer and
# its arrays stay referenced until the workload that made them has finished.
_bound: list[Any] = []


def release_casadi_buffers() -> None:
    _bound.clear()


def casadi_csc(sparsity, nz):
    """A copy of CasADi's nonzeros `nz` (column-compressed, in the order of `sparsity`) as a
    SciPy csc_array: the bound result array is overwritten by the next call."""
    import numpy as np
    sp = scipy_sparse()
    return sp.csc_array((nz.copy(), np.asarray(sparsity.row()), np.asarray(sparsity.colind())),
                        shape=(sparsity.size1(), sparsity.size2()))


def casadi_map_jit(F, n: int):
    """F evaluated at n points as one compiled Function: F.map(n) (serial) inside a
    Function with the shell JIT, so that the loop over the points is compiled too.

    Inputs and outputs of F must be scalars; each becomes a 1 x n row.
    """
    ca = casadi()
    M = F.map(n)
    args = [ca.MX.sym(F.name_in(i), 1, n) for i in range(F.n_in())]
    outs = M(*args)
    outs = list(outs) if isinstance(outs, (list, tuple)) else [outs]
    return ca.Function(F.name() + "_map", args, outs, casadi_jit_options())


def kiv_feature(obj, name: str):
    """obj.name, or Unavailable when this kiv does not have that member yet."""
    member = getattr(obj, name, None)
    if member is None:
        owner = obj.__name__ if isinstance(obj, type(sys)) else type(obj).__name__
        raise Unavailable(f"kiv has no {owner}.{name} yet")
    return member
