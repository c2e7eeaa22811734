"""Running one measurement in a fresh Python process, with time limits."""
from __future__ import annotations

import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent.parent


def run(call: str, first_line: float, next_line: float | None = None,
        memory: int | None = None) -> tuple[str, str]:
    """Runs `call` (Python code, with bench/ importable) in a new process.

    The child reports one line per measurement. It must print its first line within
    `first_line` seconds and each later line within `next_line` seconds of the one
    before, or it is ended; the lines it printed are kept. Returns its standard output
    and, when it failed or ran out of time, the reason. The child works in a scratch
    directory (CasADi's shell JIT writes its C file and object there) and in its own
    process group, so that a time-out also ends the compilers it started. `memory`
    bounds the child's address space in bytes: past it an allocation fails in the
    child instead of pressing the whole machine.
    """
    cap = (f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory})); "
           if memory else "")
    code = f"{cap}import sys; sys.path.insert(0, {str(BENCH_DIR)!r}); {call}"
    lines: list[str] = []
    reason = ""
    with tempfile.TemporaryDirectory(prefix="kiv-bench-") as scratch:
        proc = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=scratch, start_new_session=True)
        assert proc.stdout is not None and proc.stderr is not None
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        limit = first_line
        deadline = time.monotonic() + limit
        buf = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.killpg(proc.pid, signal.SIGKILL)
                reason = f"no result within {limit:.0f} s"
                break
            if not sel.select(timeout=left):
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                lines.append(line.decode(errors="replace"))
                limit = next_line if next_line is not None else first_line
                deadline = time.monotonic() + limit
        sel.close()
        err = proc.stderr.read().decode(errors="replace")
        proc.wait()
    if not reason and proc.returncode != 0:
        reason = f"exit {proc.returncode}: {err.strip()[-300:]}"
    return "\n".join(lines), reason
