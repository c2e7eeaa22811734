"""One compile-time measurement in a fresh process, for sizes the full run skips.

    PYTHONPATH=build/dev:python .venv-bench/bin/python bench/compile_probe.py random STEPS
    PYTHONPATH=build/dev:python .venv-bench/bin/python bench/compile_probe.py hessian N

`random STEPS`: a random program of workload 9 (all operations and selects),
compiled as a VALUE kernel; `hessian N`: the chained Rosenbrock HESSIAN program
of n symbols. Prints one JSON line: seconds to compile, instructions.
"""

import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from kivbench import systems  # noqa: E402
from workloads import compile_time, sparse_scale  # noqa: E402


def main() -> None:
    kind, size = sys.argv[1], int(sys.argv[2])
    kiv = systems.kiv()
    # A first compilation starts the compiler processes outside the timing.
    compile_time._compile(compile_time._random_equation(50, 999), kiv.Want.VALUE, False)
    if kind == "hessian":
        eq = sparse_scale._kiv_equation("chained Rosenbrock", size, False)
        out = compile_time._compile(eq, kiv.Want.HESSIAN, False)
        out["instructions"] = eq.nodes(kiv.Want.HESSIAN)
    else:
        out = compile_time._measure_random(size, 1000, record=False)
    out["kind"], out["size"] = kind, size
    print(json.dumps(out))


if __name__ == "__main__":
    main()
