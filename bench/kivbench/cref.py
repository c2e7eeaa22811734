"""Hand-written C references: compiled once with gcc, called through ctypes on NumPy buffers."""
from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np

from .systems import Unavailable

C_DIR = Path(__file__).resolve().parent.parent / "c"
BUILD_DIR = Path(__file__).resolve().parent.parent / ".build"
CC = os.environ.get("KIV_BENCH_CC", "gcc")
# No -ffast-math: the references must round as the C standard says. The default
# dialect (gnu17) lets gcc fuse a*b+c into one FMA, as kiv does with `contract` on.
CFLAGS = ["-O3", "-march=native", "-fPIC", "-shared", "-Wall", "-Wextra"]

_libs: dict[str, ctypes.CDLL | Unavailable] = {}


def compiler_version() -> str:
    try:
        out = subprocess.run([CC, "--version"], capture_output=True, text=True, check=True)
        return out.stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError) as exc:
        return f"not available ({exc})"


def flags() -> str:
    return " ".join([CC] + CFLAGS + ["-lm"])


def build_all() -> dict[str, str]:
    """Compile every bench/c/*.c that is out of date; returns name -> error for failures."""
    errors = {}
    for src in sorted(C_DIR.glob("*.c")):
        try:
            load(src.stem)
        except Unavailable as exc:
            errors[src.stem] = str(exc)
    return errors


def load(name: str) -> ctypes.CDLL:
    """The shared object of bench/c/NAME.c, compiled first when it is missing or stale."""
    cached = _libs.get(name)
    if isinstance(cached, Unavailable):
        raise cached
    if cached is not None:
        return cached
    src = C_DIR / f"{name}.c"
    out = BUILD_DIR / f"{name}.so"
    try:
        if shutil.which(CC) is None:
            raise Unavailable(f"no C compiler {CC!r} on PATH")
        if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
            BUILD_DIR.mkdir(parents=True, exist_ok=True)
            proc = subprocess.run([CC, *CFLAGS, "-o", str(out), str(src), "-lm"],
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                raise Unavailable(f"{CC} failed on {src.name}: {proc.stderr.strip()[:400]}")
        lib = ctypes.CDLL(str(out))
    except Unavailable as exc:
        _libs[name] = exc
        raise
    except OSError as exc:
        err = Unavailable(f"cannot load {out.name}: {exc}")
        _libs[name] = err
        raise err from None
    _libs[name] = lib
    return lib


def ptr(a: np.ndarray) -> ctypes.c_void_p:
    """Data pointer of a C-contiguous float64 array (the caller keeps the array alive)."""
    assert a.dtype == np.float64 and a.flags.c_contiguous
    return ctypes.c_void_p(a.ctypes.data)
