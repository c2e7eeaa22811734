"""Threads sharing one equation: every answer equals the single-threaded one.

The work runs in a child process (stress_threads.py) so that a deadlock is a
timeout here rather than a frozen test run. Under the thread-sanitizer build
the same script runs with the race detector loaded (make test-tsan).
"""

import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("stress_threads.py")
SECONDS = os.environ.get("KIV_STRESS_SECONDS", "3")


def test_threads_build_sweep_assign_wait_and_call_at_once():
    try:
        proc = subprocess.run(
            [sys.executable, str(SCRIPT), SECONDS],
            capture_output=True,
            text=True,
            timeout=float(SECONDS) * 20 + 120,
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"threads did not finish (deadlock?): {e.stdout!r} {e.stderr!r}")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    words = proc.stdout.split()
    figures = {k: int(words[words.index(k) + 1]) for k in ("rounds", "sweeps", "assignments", "waits", "calls")}
    # Each activity really overlapped the others at least a little.
    assert all(v > 0 for v in figures.values()), proc.stdout

