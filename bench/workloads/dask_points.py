"""Workload 14: values over 10^8 points on a Dask cluster, against one process.

The ~50-operation function of workload 2 over 10^8 points (10^6 in quick mode),
interpreted and with a compiled kernel:

- one process, one call over all the points, with the `threads` option at 1 and at 2;
- `kiv.dask.apply(eq, X)` on a `distributed.LocalCluster` of 2 worker processes with
  one thread each (on loopback), X a Dask array of shape (4, n) chunked along the points.

The points are made chunk by chunk from seeded generators, the same chunks in both:
in this process for the one-process rows, and on the workers (persisted before the
clock starts) for the cluster. Each system's result is reduced to one sum per chunk
outside the clock for the one-process rows, and on the workers for the cluster
(summing is about 1 ns a point; only the sums travel back), so agreement is bit for bit.
Also measured on the cluster: the per-chunk overhead (the wall time per chunk of a
stream of 1-point chunks, and the round trip of a single 1-point chunk) and the size of
`eq.to_bytes()`, which is what travels to each worker.
"""
from __future__ import annotations

import logging
import os
import shutil
import tempfile

import numpy as np

from kivbench import systems, timing
from kivbench.agree import Tolerance
from kivbench.results import Bench, Figure, Metric, WorkloadResult, measure, ratio
from workloads import batch_values

ID = "dask_points"
TITLE = "14. Dask: 10^8 points on 2 worker processes against one process"
TOL = Tolerance(rtol=0.0, atol=0.0)
WORKERS = 2
TINY_CHUNKS = 200


def chunk_points(i: int, size: int) -> np.ndarray:
    """Chunk i of the points: its own seeded generator, so any process makes the same chunk."""
    return batch_values.points(size, seed=1_000_003 + i)


def block_sum(b: np.ndarray) -> np.ndarray:
    return np.array([b.sum()])


class Cluster:
    """A LocalCluster of single-threaded worker processes, started on first use."""

    def __init__(self):
        self.client = None
        self.cluster = None
        self.failed: systems.Unavailable | None = None
        self.scratch = ""

    def get(self):
        if self.failed:
            raise self.failed
        if self.client is None:
            try:
                distributed = systems._import("distributed")
                self.scratch = tempfile.mkdtemp(prefix="kiv-bench-dask-")
                self.cluster = distributed.LocalCluster(
                    n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=None, local_directory=self.scratch, silence_logs=logging.ERROR)
                self.client = distributed.Client(self.cluster)
            except systems.Unavailable as exc:
                self.failed = exc
                raise
            except Exception as exc:  # noqa: BLE001 - reported as the reason
                self.failed = systems.Unavailable(f"no LocalCluster: {type(exc).__name__}: {exc}")
                raise self.failed from None
        return self.client

    def close(self):
        for thing in (self.client, self.cluster):
            if thing is not None:
                try:
                    thing.close()
                except Exception:  # noqa: BLE001 - closing is best effort
                    pass
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)


def _dask_points(client, chunks: int, size: int):
    """The points as a Dask array made and persisted on the workers."""
    dask = systems._import("dask")
    da = systems._import("dask.array")
    distributed = systems._import("distributed")
    parts = [da.from_delayed(dask.delayed(chunk_points)(i, size), shape=(len(batch_values.SYMBOLS), size),
                             dtype=float) for i in range(chunks)]
    X = client.persist(da.concatenate(parts, axis=1))
    distributed.wait(X)
    return X


def setups(X: np.ndarray, chunks: int, size: int, compiled: bool, cluster: Cluster) -> dict:
    n = chunks * size
    out = {}

    def equation(threads):
        kiv = systems.kiv()
        eq = kiv.equation(batch_values.FORMULA)
        if threads is not None:
            if not hasattr(kiv._Options, "threads"):
                if threads != 1:
                    raise systems.Unavailable("kiv has no _Options.threads yet")
            else:
                eq._options.threads = threads
        if compiled:
            systems.kiv_compiled(eq, kiv.Want.VALUE, points=size)
        return eq

    def sums(values: np.ndarray) -> np.ndarray:
        return values.reshape(chunks, size).sum(axis=1)

    def local(threads):
        def setup():
            eq = equation(threads)
            note = f"one call over {n:,} points"
            if not hasattr(systems.kiv()._Options, "threads"):
                note += "; kiv has no threads option yet: one thread"
            return Bench(lambda: eq(X), result=sums, kiv_options=systems.kiv_options(eq), note=note)
        return setup
    out["kiv, 1 thread"] = local(1)
    out["kiv, 2 threads"] = local(2)

    def on_cluster():
        kiv = systems.kiv()
        kdask = systems._import("kiv.dask")
        apply = systems.kiv_feature(kdask, "apply")
        client = cluster.get()
        eq = equation(1)
        values = {}
        to_bytes = getattr(eq, "to_bytes", None)
        if to_bytes is not None:
            values["bytes"] = len(to_bytes())
        Xd = _dask_points(client, chunks, size)

        def run():
            R = apply(eq, Xd, want=kiv.Want.VALUE)
            return R.map_blocks(block_sum, chunks=((1,) * R.numblocks[0],), dtype=float).compute()

        tiny = _dask_points(client, TINY_CHUNKS, 1)
        one = tiny[:, :1]
        stream = timing.compare({"stream": lambda: apply(eq, tiny, want=kiv.Want.VALUE).compute(),
                                 "one": lambda: apply(eq, one, want=kiv.Want.VALUE).compute()},
                                timing.QUICK)
        values["chunk_overhead"] = stream["stream"].median / TINY_CHUNKS
        values["round_trip"] = stream["one"].median
        return Bench(run, values=values, kiv_options=systems.kiv_options(eq),
                     note=f"{WORKERS} worker processes x 1 thread, {chunks} chunks of {size:,} points")
    out[f"kiv.dask, {WORKERS} workers"] = on_cluster
    return out


def run(ctx) -> WorkloadResult:
    chunks, size = (10, 10**5) if ctx.quick else (100, 10**6)
    n = chunks * size
    res = WorkloadResult(
        id=ID, title=TITLE, description=(__doc__ or "").split("\n", 1)[1].strip().replace("\n", " "),
        tolerance=TOL.describe() + " (bit for bit), on the sum of each chunk",
        metrics=[Metric("per_point", "time per point", "s"), Metric("rate", "points per second", "1/s", "higher"),
                 Metric("chunk_overhead", "per chunk, stream of 1-point chunks", "s", better=""),
                 Metric("round_trip", "one 1-point chunk, round trip", "s", better=""),
                 Metric("bytes", "eq.to_bytes()", "B", better="")],
        plot_metric="per_point")
    ctx.log(f"{ID}: making {n:,} points")
    X = np.concatenate([chunk_points(i, size) for i in range(chunks)], axis=1)
    cluster = Cluster()
    try:
        for backend in ("interpreter", "kernel"):
            ctx.log(f"{ID}: {backend}, {n:,} points")
            cases = measure({"points": n, "backend": backend}, setups(X, chunks, size, backend == "kernel", cluster),
                            ["kiv, 1 thread"], TOL, ctx.profile, per=n, log=ctx.log)
            for c in cases:
                if "per_point" in c.values:
                    c.values["rate"] = 1.0 / c.values["per_point"]
            res.cases += cases
    finally:
        cluster.close()
    del X
    for backend in ("interpreter", "kernel"):
        p = {"points": n, "backend": backend}
        one = res.value("kiv, 1 thread", p, "time")
        for system in ("kiv, 2 threads", f"kiv.dask, {WORKERS} workers"):
            r = ratio(one, res.value(system, p, "time"))
            res.figures.append(Figure(f"{backend}, {n:,} points: 1 thread / {system}", r, "x"))
    size_b = res.value(f"kiv.dask, {WORKERS} workers", {"points": n, "backend": "interpreter"}, "bytes")
    res.figures.append(Figure("eq.to_bytes() of the ~50-operation function (what travels to each worker)",
                              size_b, "B"))
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    res.notes.append(f"Like workload 13, this one uses more than one thread ({cpus} CPUs available). "
                     "The cluster's figures exclude starting it and making the points on the workers.")
    return res
