"""Requests of an equation over a Dask array of points.

``apply(eq, X, want)`` maps one request over ``X`` of shape ``(nsym, n)``,
chunked along the points, and returns what the eager request returns for a
batched point (one array, or a tuple of arrays for JACOBIAN and HESSIAN), as
Dask arrays chunked along the point axis like ``X``.

The equation travels as its pickled bytes (its graph-file bytes and the
settings files do not carry), in one graph key that every chunk task depends
on: a worker receives it once, not once per chunk, and rebuilds the equation
once per process, kept under a digest of the bytes. A worker on the same host
adopts the kernels the bytes carry; elsewhere it compiles afresh.

Dask runs one chunk per worker thread already, so a rebuilt equation whose
``threads`` setting is not stated runs each chunk on its task's thread.
"""

import collections
import hashlib
import pickle
import threading

import dask
import dask.array as da
import numpy as np

import _kiv

__all__ = ["apply"]

# The kinds a chunk of points answers, and the method that answers each, as
# the module's table of result kinds states them.
_METHODS = {k["want"]: k["method"] for k in _kiv._result_kinds if k["dask"]}

# This process's rebuilt equations, by the digest of their bytes; the least
# recently used go first, so a long-lived worker does not keep every equation
# it ever saw.
_rebuilt: "collections.OrderedDict[str, _kiv.Equation]" = collections.OrderedDict()
_rebuilt_lock = threading.Lock()
_REBUILT_KEPT = 16


def _equation(digest, payload):
    with _rebuilt_lock:
        eq = _rebuilt.get(digest)
        if eq is None:
            eq = pickle.loads(payload)
            if eq._options.threads is None:
                eq._options.threads = 1
            _rebuilt[digest] = eq
            while len(_rebuilt) > _REBUILT_KEPT:
                _rebuilt.popitem(last=False)
        else:
            _rebuilt.move_to_end(digest)
        return eq


def _chunk(shipped, want, block):
    digest, payload = shipped
    eq = _equation(digest, payload)
    result = getattr(eq, _METHODS[want])(np.ascontiguousarray(block, dtype=np.float64))
    return result if isinstance(result, tuple) else (result,)


def apply(eq, X, want=_kiv.Want.VALUE):
    """The request ``want`` of ``eq`` at every point (column) of ``X``.

    HVP, VJP and JVP take a direction or weights besides the point and are
    refused here; map them with ``dask.array.map_blocks`` over a pickled
    equation instead.
    """
    if not isinstance(eq, _kiv.Equation):
        raise TypeError(f"kiv.dask.apply: expected an Equation, got {type(eq).__name__}")
    want = _kiv.Want(want)
    if want not in _METHODS:
        raise ValueError(f"kiv.dask.apply: {want.name} takes more than a point; use map_blocks")
    X = da.asarray(X)
    nsym = len(eq.symbols)
    if X.ndim != 2 or X.shape[0] != nsym:
        raise ValueError(f"kiv.dask.apply: X must have shape ({nsym}, n), got {X.shape}")
    if X.numblocks[0] != 1:
        X = X.rechunk({0: -1})
    X = X.astype(np.float64, copy=False)

    # The layout of each result, from the eager request at no points.
    empty = getattr(eq, _METHODS[want])(np.zeros((nsym, 0)))
    single = not isinstance(empty, tuple)
    templates = (empty,) if single else empty

    payload = pickle.dumps(eq, protocol=pickle.HIGHEST_PROTOCOL)
    digest = hashlib.sha256(payload).hexdigest()
    shipped = dask.delayed((digest, payload), name=f"kiv-equation-{digest}", pure=True)

    columns = X.chunks[1]
    parts = [[] for _ in templates]
    for block, width in zip(X.to_delayed().ravel(), columns):
        results = dask.delayed(_chunk, pure=True)(shipped, want, block)
        for k, template in enumerate(templates):
            parts[k].append(da.from_delayed(results[k], shape=template.shape[:-1] + (width,), dtype=np.float64))
    arrays = tuple(da.concatenate(p, axis=-1) if len(p) > 1 else p[0] for p in parts)
    if not columns:
        arrays = tuple(da.from_array(t) for t in templates)
    return arrays[0] if single else arrays
