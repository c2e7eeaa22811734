"""Workload 5: building a graph of about 10^6 nodes from Python.

The same construction runs in kiv, CasADi SX and SymEngine: T terms sin(c_i x + y)
with distinct constants c_i, summed pairwise (a balanced tree, so no system meets a
chain 10^6 deep). That is 5 nodes per term (constant, product, sum, sine, tree sum),
the count used for every system's rate whatever its own representation. Each build
runs in a fresh process, so bytes per node is the growth of the resident set.
"""
from __future__ import annotations

import gc
import json
import time

from kivbench import child as child_process
from kivbench import systems, timing
from kivbench.results import ERROR, NOT_AVAILABLE, OK, TIMEOUT, Case, Metric, WorkloadResult

ID = "construction"
TITLE = "5. Construction of a 10^6-node graph from Python"
NODES_PER_TERM = 5


def build(sin, x, y, terms: int):
    parts = [sin(x * (1.0 + i * 1e-7) + y) for i in range(terms)]
    while len(parts) > 1:
        paired = [parts[i] + parts[i + 1] for i in range(0, len(parts) - 1, 2)]
        if len(parts) % 2:
            paired.append(parts[-1])
        parts = paired
    return parts[0]


def _rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def _builder(system: str):
    if system == "kiv":
        kiv = systems.kiv()
        return lambda terms: kiv.equation(lambda: build(kiv.sin, kiv.var("x"), kiv.var("y"), terms))
    if system == "CasADi SX":
        ca = systems.casadi()
        return lambda terms: build(ca.sin, ca.SX.sym("x"), ca.SX.sym("y"), terms)
    if system == "SymEngine":
        se = systems.symengine()
        x, y = se.symbols("x y")
        return lambda terms: build(se.sin, x, y, terms)
    raise ValueError(system)


def child(system: str, terms: int) -> None:
    """Runs in a fresh process: one warm-up build, then one measured build; prints JSON."""
    try:
        make = _builder(system)
    except systems.Unavailable as exc:
        print(json.dumps({"status": NOT_AVAILABLE, "reason": str(exc)}))
        return
    make(1000)          # warm-up: imports, first-use set-up
    gc.collect()
    before = _rss()
    t0 = time.perf_counter()
    graph = make(terms)
    seconds = time.perf_counter() - t0
    gc.collect()
    grown = _rss() - before
    own = None
    if system == "CasADi SX":
        import casadi as ca
        own = ca.Function("f", ca.symvar(graph), [graph]).n_nodes()
    del graph
    print(json.dumps({"status": OK, "seconds": seconds, "bytes": grown, "own_nodes": own}))


def _run_child(system: str, terms: int, timeout: float) -> dict:
    stdout, failed = child_process.run(
        f"from workloads.construction import child; child({system!r}, {terms})", first_line=timeout)
    lines = [line for line in stdout.splitlines() if line.startswith("{")]
    if not lines:
        return {"status": TIMEOUT if "within" in failed else ERROR, "reason": failed or "no output"}
    return json.loads(lines[-1])


def run(ctx) -> WorkloadResult:
    terms = 10_000 if ctx.quick else 200_000
    nodes = NODES_PER_TERM * terms
    reps = 3
    res = WorkloadResult(
        id=ID, title=TITLE,
        description=f"{terms:,} terms sin(c_i x + y) summed pairwise: {nodes:,} nodes. "
                    "Each figure is the median of 3 builds, each in a fresh process after a warm-up build. "
                    "kiv's build is `equation(model)`, so it includes making the equation.",
        tolerance="not applicable (no numbers are computed)",
        metrics=[Metric("rate", "nodes per second", "1/s", better="higher"),
                 Metric("bytes", "bytes per node", "B", better="lower")])
    for system in ("kiv", "CasADi SX", "SymEngine"):
        ctx.log(f"{ID}: {system}, {nodes:,} nodes")
        runs = [_run_child(system, terms, timeout=60 if ctx.quick else 300) for _ in range(reps)]
        case = Case(system=system, params={"nodes": nodes})
        good = [r for r in runs if r["status"] == OK]
        if not good:
            case.status, case.reason = runs[0]["status"], runs[0].get("reason", "")
        else:
            secs = timing.median([r["seconds"] for r in good])
            case.values = {"rate": nodes / secs, "bytes": timing.median([r["bytes"] for r in good]) / nodes,
                           "time": secs}
            case.timing = {"median_s": secs, "rounds": len(good), "samples": [r["seconds"] for r in good]}
            if good[0].get("own_nodes"):
                case.note = f"its own node count is {good[0]['own_nodes']:,}"
        res.cases.append(case)
    res.notes.append("Bytes per node is the resident-set growth over the build divided by the node count; "
                     "it includes allocator slack and whatever Python objects the system keeps.")
    return res
