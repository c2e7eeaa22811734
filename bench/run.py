#!/usr/bin/env python3
"""Run kiv's benchmark suite and write bench/results/latest.json, bench/RESULTS.md and latest.png.

    python bench/run.py [--quick] [--only ID[,ID...]]

Run it with the benchmark virtualenv (`make bench` sets it up); a peer that cannot
be imported there is reported as not available.
"""
from __future__ import annotations

import argparse
import datetime
import os
import platform
import subprocess
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# Every system runs on one thread, as kiv does; XLA reads this when jax is first imported.
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false")
os.environ.setdefault("NUMEXPR_MAX_THREADS", "1")
# NumPy's OpenBLAS pool would otherwise keep threads spinning beside the measurements.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from kivbench import cref, report, systems  # noqa: E402
from kivbench.context import Context  # noqa: E402
from kivbench.results import WorkloadResult  # noqa: E402
from kivbench.timing import FULL, QUICK  # noqa: E402
import workloads  # noqa: E402


def _cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _load() -> str:
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "?"


def _git_commit() -> str:
    try:
        out = subprocess.run(["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10)
        return out.stdout.strip() or "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def machine(mode: str) -> dict:
    try:
        kiv = systems.kiv()
        kiv_path, has_jit = kiv.__file__, bool(getattr(kiv, "has_jit", False))
    except systems.Unavailable as exc:
        kiv_path, has_jit = f"not available ({exc})", False
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "mode": mode,
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "affinity": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "?",
        "load_start": _load(),
        "python": platform.python_version(),
        "platform": platform.platform(),
        "commit": _git_commit(),
        "c_compiler": cref.compiler_version(),
        "c_flags": cref.flags(),
        "versions": systems.versions(),
        "kiv_path": kiv_path,
        "kiv_has_jit": has_jit,
        "env": {k: os.environ.get(k) for k in ("XLA_FLAGS", "NUMEXPR_MAX_THREADS",
                                                "OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE",
                                                "OMP_NUM_THREADS")},
    }


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke run: fewer rounds and smaller sizes (a few minutes)")
    ap.add_argument("--only", default="", help="comma-separated workload ids: "
                    + ", ".join(w.ID for w in workloads.ALL))
    ap.add_argument("--json", default=str(HERE / "results" / "latest.json"))
    ap.add_argument("--markdown", default=str(HERE / "RESULTS.md"))
    ap.add_argument("--plot", default=str(HERE / "results" / "latest.png"))
    args = ap.parse_args(argv)

    mode = "quick" if args.quick else "full"
    ctx = Context(quick=args.quick, profile=QUICK if args.quick else FULL)
    selected = [w for w in workloads.ALL if not args.only or w.ID in args.only.split(",")]
    if not selected:
        ap.error(f"no workload matches {args.only!r}")

    start = time.perf_counter()
    meta = machine(mode)
    ctx.log(f"kiv benchmarks, {mode} mode, on {meta['cpu']} ({meta['cores']} cores)")
    for name, err in cref.build_all().items():
        ctx.log(f"C reference {name} not available: {err}")

    results: list[WorkloadResult] = []
    for w in selected:
        t0 = time.perf_counter()
        try:
            res = w.run(ctx)
        except Exception as exc:  # noqa: BLE001 - one broken workload must not hide the others
            ctx.log(traceback.format_exc())
            res = WorkloadResult(id=w.ID, title=w.TITLE, description="", tolerance="–", metrics=[],
                                 notes=[f"the workload failed: {type(exc).__name__}: {exc}"])
        systems.release_casadi_buffers()
        res.seconds = time.perf_counter() - t0
        ctx.log(f"{w.ID}: done in {res.seconds:.1f} s")
        results.append(res)

    meta["load_end"] = _load()
    meta["seconds"] = time.perf_counter() - start
    report.write_json(Path(args.json), meta, results)
    Path(args.markdown).write_text(report.markdown(meta, results))
    err = report.write_plot(Path(args.plot), meta, results)
    if err:
        ctx.log(f"no plot: {err}")
    ctx.log(f"wrote {args.json}, {args.markdown}" + ("" if err else f", {args.plot}"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
