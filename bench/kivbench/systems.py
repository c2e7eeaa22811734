"""The systems under test: kiv, its peers and the hand-written C references.

A peer that cannot be imported (its install failed, or it is missing from the
environment) is reported as not available with the reason, never skipped silently.
"""
from __future__ import annotations

import importlib
import sys
from pathlib import Path
from typing import Any


class Unavailable(Exception):
    """A system or feature that cannot be measured here; the message says why."""


_loaded: dict[str, Any] = {}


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
        log = Path(sys.prefix) / "failed" / f"{name.split('.')[0]}.log"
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


def versions() -> dict[str, str]:
    out: dict[str, str] = {}
    for name, attr in [("_kiv", "__version__"), ("numpy", "__version__"), ("casadi", "__version__"),
                       ("jax", "__version__"), ("jaxlib", "__version__"), ("symengine", "__version__"),
                       ("numexpr", "__version__"), ("matplotlib", "__version__")]:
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
        eq._options.backend = k.Backend.COMPILE
        eq._options.points = int(points)
        ok = eq.wait_for_kernel(want)
    except AttributeError as exc:
        raise Unavailable(f"kiv has no compiled backend yet: {exc}") from None
    if not ok:
        raise Unavailable("wait_for_kernel returned False: no compiled kernel" + timeout_note)
