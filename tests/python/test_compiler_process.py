"""The background compiler never holds the process hostage: a process leaves at
once and cleanly by every route while a large compilation runs (its compiler
process goes with it), Ctrl-C interrupts wait_for_kernel while the compilation
goes on, a forked child compiles on its own, and a FIFO planted in the object
cache never blocks a compilation. Each scenario runs in a child interpreter
with a time limit, so a hang fails the test instead of freezing the run."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _kiv as kiv

# Shared by every child: a model whose JACOBIAN program has about 14 steps per
# link of the chain (30,000 links compile in 1.4 s on a fast core, several
# seconds on a slow one), the compiler processes of this process, and a
# report line.
PRELUDE = r'''
import json, os, signal, sys, time
import numpy as np
import _kiv as kiv


def chain(links, shift=0.0):
    def model():
        acc = kiv.var("x")
        for i in range(links):
            acc = kiv.sin(acc * kiv.var("y") + float(i) + shift) + kiv.exp(kiv.cos(acc))
        return acc
    return model


def compiling(links, shift=0.0, **fields):
    """An equation of the chain whose JACOBIAN kernel is being compiled."""
    eq = kiv.equation(chain(links, shift))
    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    for name, value in fields.items():
        setattr(o, name, value)
    eq._options = o
    return eq


def children(pid="self"):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def named(pid):
    try:
        with open(f"/proc/{pid}/comm") as c:
            return c.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


def compiler_processes():
    """kiv-jit processes, each the child of a guard that is a child of this process."""
    return [pid for guard in children() if named(guard) == "kiv-jit-guard"
            for pid in children(guard) if named(pid) == "kiv-jit"]


def say(**fields):
    print(json.dumps(fields), flush=True)
'''


def start_child(body, *args, module_dir=None):
    """A child interpreter with this _kiv (or the one in `module_dir`) running
    PRELUDE + body, leading a process group of its own as a shell's job does."""
    env = dict(os.environ)
    first = module_dir or os.path.dirname(kiv.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [first, env.get("PYTHONPATH")]))
    # A fatal signal is the point of some children: no sanitizer report, no core file.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":handle_segv=0:handle_abort=0"
    code = PRELUDE + "\nimport resource\nresource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n" + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def finish(child, timeout, what="the child"):
    """What the child wrote; a child that hangs is killed with everything it
    started (which may hold its pipes) and fails the test."""
    try:
        return child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise AssertionError(f"{what} hung for {timeout} s")


def run_child(body, *args, timeout=120):
    child = start_child(body, *args)
    out, err = finish(child, timeout)
    assert child.returncode == 0, err
    return [json.loads(line) for line in out.splitlines()]


def gone(pid):
    """Whether a process has ended (a zombie waiting for init counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


# ---- leaving while a compilation runs -----------------------------------------------------

LEAVE = r'''
import ctypes, threading
route, links, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
libc = ctypes.CDLL(None)
eq = compiling(links)                    # the JACOBIAN kernel compiles from now on
eq([0.5, 0.25])                          # and the VALUE kernel too
# A daemon thread in wait_for_kernel while the process leaves.
threading.Thread(target=eq.wait_for_kernel, daemon=True).start()
time.sleep(delay)
say(processes=compiler_processes())
if route == "sys.exit":
    sys.exit(0)
elif route == "exit()":
    libc.exit(0)
elif route == "os._exit":
    os._exit(0)
elif route == "SIGSEGV":
    getattr(libc, "raise")(signal.SIGSEGV)
elif route == "SIGABRT":
    libc.abort()
# "end": the script ends.
'''

# route -> the exit status it must leave with
ROUTES = {"end": 0, "sys.exit": 0, "exit()": 0, "os._exit": 0, "SIGSEGV": -signal.SIGSEGV,
          "SIGABRT": -signal.SIGABRT}
# A program that compiles for many seconds, and one that finishes, and is
# linked, around the moment the process leaves.
SIZES = [30000, 200]


@pytest.mark.parametrize("route", list(ROUTES))
def test_leaving_while_compiling_is_prompt_and_clean(route):
    rng = random.Random(f"{route}-{os.getpid()}")
    for round in range(6):
        links = SIZES[round % 2]
        delay = rng.uniform(0.0, 0.4)
        what = f"{route}, {links} links, leaving after {delay:.3f} s"
        child = start_child(LEAVE, route, links, delay)
        line = child.stdout.readline()
        left = time.monotonic()
        out, err = finish(child, 60, what)
        took = time.monotonic() - left
        assert line, f"{what}: left before it was ready\n{err[-3000:]}"
        assert child.returncode == ROUTES[route], f"{what}: status {child.returncode}\n{err[-3000:]}"
        assert err == "" and out == "", f"{what}:\n{err[-3000:]}"
        # At once: not after the compilation, which takes many seconds for the long chain.
        assert took < 2.0, f"{what}: took {took:.2f} s"
        processes = json.loads(line)["processes"]
        deadline = time.monotonic() + 5
        while not all(gone(p) for p in processes) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert all(gone(p) for p in processes), f"{what}: the compiler process outlived its parent"


# ---- Ctrl-C -----------------------------------------------------------------------------

INTERRUPTED = r'''
eq = compiling(30000)
reference = kiv.equation(chain(30000))
say(state="waiting")
try:
    eq.wait_for_kernel()
    say(state="finished before the interrupt")
except KeyboardInterrupt:
    say(state="interrupted", at=time.monotonic())
# The compilation went on meanwhile.
done = eq.wait_for_kernel()
x = np.array([[0.5, 0.1], [0.25, -0.3]])
same = [a.tobytes() for a in eq.jacobian(x)] == [a.tobytes() for a in reference.jacobian(x)]
say(state="done", kernel=done, same=same)
'''


def test_ctrl_c_interrupts_wait_for_kernel_and_the_compilation_goes_on():
    # Ctrl-C at a terminal reaches the whole foreground process group: the
    # compiler process too.
    child = start_child(INTERRUPTED)
    assert json.loads(child.stdout.readline())["state"] == "waiting"
    time.sleep(0.3)
    sent = time.monotonic()
    os.killpg(child.pid, signal.SIGINT)
    out, err = finish(child, 120)
    assert child.returncode == 0, err
    interrupted, done = [json.loads(line) for line in out.splitlines()]
    assert interrupted["state"] == "interrupted"
    assert interrupted["at"] - sent < 0.25, interrupted["at"] - sent
    assert done == {"state": "done", "kernel": True, "same": True}


# ---- job control and the program's own children --------------------------------------------

SUSPENDED = r"""
# A program that handles Ctrl-Z itself: its process group is told to stop, it does not.
signal.signal(signal.SIGTSTP, lambda *_: None)
eq = compiling(30000)
while not compiler_processes():
    time.sleep(0.01)
say(state="compiling")
time.sleep(0.5)
# Sent to the compiler processes themselves, job-control signals are ignored too.
for pid in compiler_processes():
    for sig in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
        os.kill(pid, sig)
time.sleep(0.3)
def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"
stopped = [pid for pid in compiler_processes() if state(pid) == "T"]
say(stopped=stopped, kernel=eq.wait_for_kernel())
"""


def test_ctrl_z_in_a_program_that_handles_it_does_not_stop_the_compiler():
    child = start_child(SUSPENDED)
    assert json.loads(child.stdout.readline())["state"] == "compiling"
    os.killpg(child.pid, signal.SIGTSTP)  # Ctrl-Z: the terminal's foreground process group
    out, err = finish(child, 120)
    assert child.returncode == 0, err
    assert json.loads(out) == {"stopped": [], "kernel": True}


WAITING = r"""
eq = compiling(30000)
while not compiler_processes():
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    os._exit(7)
got, status = os.wait()                 # the program's own child, not a compiler process
mine = got == pid and os.waitstatus_to_exitcode(status) == 7
for p in compiler_processes():           # ended from outside, and not yet reaped by kiv
    os.kill(p, signal.SIGKILL)
time.sleep(0.3)
try:
    other = os.wait()
except ChildProcessError:
    other = None
say(mine=mine, other=other, kernel=eq.wait_for_kernel(), next=compiling(40, 1.0).wait_for_kernel())
"""


def test_the_programs_wait_never_reaps_a_compiler_process():
    [report] = run_child(WAITING)
    assert report == {"mine": True, "other": None, "kernel": False, "next": True}


# ---- fork ---------------------------------------------------------------------------------

FORKED = r'''
import multiprocessing, warnings
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
POINT = [0.5, 0.25]


def compiled_answer(shift):
    """In a child: a new equation compiles on the child's own compiler."""
    eq = compiling(20, shift)
    reference = kiv.equation(chain(20, shift))
    ok = eq.wait_for_kernel()
    return ok, eq.jacobian(POINT)[1].tobytes() == reference.jacobian(POINT)[1].tobytes()


ready = compiling(20)
assert ready.wait_for_kernel()
pending = compiling(30000)               # still compiling in this process at the fork
pid = os.fork()
if pid == 0:
    status = 1
    try:
        started = time.monotonic()
        inherited = pending.wait_for_kernel()   # fails here, promptly: it goes on in the parent
        waited = time.monotonic() - started
        fresh = compiled_answer(1.0)
        old = ready.uses_kernel and ready.jacobian(POINT)[1].tobytes() == kiv.equation(chain(20)).jacobian(POINT)[1].tobytes()
        say(inherited=inherited, quick=waited < 2.0, fresh=fresh, old=old, processes=len(compiler_processes()))
        status = 0
    finally:
        os._exit(status)
_, status = os.waitpid(pid, 0)
say(child_status=status, parent=pending.wait_for_kernel())
with multiprocessing.get_context("fork").Pool(2) as pool:
    say(pool=pool.map(compiled_answer, [2.0, 3.0, 4.0]))
'''


def test_a_forked_child_compiles_on_its_own():
    child, parent, pool = run_child(FORKED, timeout=180)
    assert child == {"inherited": False, "quick": True, "fresh": [True, True], "old": True, "processes": 1}
    assert parent == {"child_status": 0, "parent": True}
    assert pool == {"pool": [[True, True]] * 3}


# ---- the object cache -------------------------------------------------------------------------

PLANTED = r'''
cache = sys.argv[1]
first = compiling(30, cache_dir=cache)
assert first.wait_for_kernel()
names = [os.path.join(cache, n) for n in os.listdir(cache)]
assert names
for name in names:
    os.unlink(name)
    os.mkfifo(name, 0o600)
again = compiling(30, cache_dir=cache)
ok = again.wait_for_kernel()
x = [0.5, 0.25]
say(ok=ok, same=again.jacobian(x)[1].tobytes() == kiv.equation(chain(30)).jacobian(x)[1].tobytes())
'''


def test_a_fifo_in_the_object_cache_never_blocks(tmp_path):
    assert run_child(PLANTED, tmp_path / "objects", timeout=60) == [{"ok": True, "same": True}]


# ---- the environment ---------------------------------------------------------------------------

# Compiler processes start on background threads while Python changes os.environ
# as it likes: each new one (the last is killed after every compilation) must
# start, and with the environment of the moment the library was loaded.
CHANGING_ENVIRONMENT = r'''
import threading
stop = threading.Event()
def churn():
    i = 0
    while not stop.is_set():
        os.environ[f"KIV_LATE_{i % 97}"] = "x" * (i % 61)
        if i % 5 == 0:
            os.environ.pop(f"KIV_LATE_{(i * 7) % 97}", None)
        i += 1
t = threading.Thread(target=churn, daemon=True)
t.start()
seen = []
for k in range(6):
    ok = compiling(40, shift=float(k)).wait_for_kernel()
    for pid in compiler_processes():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                names = {v.split(b"=", 1)[0] for v in f.read().split(b"\0") if v}
        except (FileNotFoundError, ProcessLookupError):
            continue  # killed in an earlier round, not yet waited for
        seen.append([ok, b"KIV_EARLY" in names, any(n.startswith(b"KIV_LATE_") for n in names)])
        os.kill(pid, signal.SIGKILL)
stop.set()
t.join()
say(seen=seen)
'''


def test_compiler_processes_start_with_the_environment_of_the_load():
    os.environ["KIV_EARLY"] = "1"
    try:
        [report] = run_child(CHANGING_ENVIRONMENT, timeout=120)
    finally:
        del os.environ["KIV_EARLY"]
    assert report["seen"] and all(s == [True, True, False] for s in report["seen"])
