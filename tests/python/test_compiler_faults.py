"""A compiler process that misbehaves costs one compilation and a bounded
time: one that never greets, never answers, stops halfway through a frame or
is stopped is killed once `compile_timeout` has passed; one whose object
arrives damaged is refused at once. Either way the kind stays interpreted and
answers as before, the process is gone, nothing is cached, and the next
compilation works. The stand-in (standin_compiler.py) is found as the real
compiler process is, beside the library, in a test installation."""
import inspect
import json
import os
import shutil
import stat
import sys

import pytest

import _kiv as kiv
from test_compiler_process import finish, gone, start_child

BOUND = 5.0  # seconds: the stand-in's real compiler must greet within it, sanitized or not

FAULTS = {  # fault -> whether it ends by the bound
    "never greets": True,
    "greets and never answers": True,
    "sends a frame header, then nothing": True,
    "stopped mid-compile": True,
    "64 zeroed bytes": False,
    "a few flipped bits": False,
    "a damaged ELF header with a fresh checksum": False,
}

FAULTY = r'''
bound, cache, marker = float(sys.argv[1]), sys.argv[2], sys.argv[3]
x = [0.5, 0.25]
def bits(eq):
    value, gradient = eq.jacobian(x)     # the JACOBIAN kind alone, which compiles
    return float(value).hex(), gradient.tobytes()
started = time.monotonic()
eq = compiling(30, compile_timeout=bound, cache_dir=cache)   # on the stand-in
ok = eq.wait_for_kernel()
took = time.monotonic() - started
with open(marker) as f:
    pids = [int(p) for p in f.read().split()]
deadline = time.monotonic() + 10
while time.monotonic() < deadline and not all(gone(p) for p in pids):
    time.sleep(0.05)
report = dict(ok=ok, took=took, kernel=eq.uses_kernel, same=bits(eq) == bits(kiv.equation(chain(30))),
              gone=all(gone(p) for p in pids), cached=os.listdir(cache))
# The next compilation, on a new compiler process, works; so does the same
# program afresh, cached this time.
again = compiling(30, 1.0, cache_dir=cache)
afresh = compiling(30, cache_dir=cache)
report.update(again=again.wait_for_kernel() and bits(again) == bits(kiv.equation(chain(30, 1.0))),
              afresh=afresh.wait_for_kernel() and bits(afresh) == bits(kiv.equation(chain(30))),
              cached_after=len(os.listdir(cache)))
say(**report)
'''

GONE = inspect.getsource(gone)  # the children ask it too


def loaded_file(prefix):
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split(maxsplit=5)[-1].strip()
            if os.path.basename(path).startswith(prefix):
                return path
    raise AssertionError(f"{prefix} is not loaded")


def place(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


@pytest.fixture(scope="module")
def installation(tmp_path_factory):
    """_kiv and libkiv.so.1 as installed (the library at the same place
    relative to the module), with the stand-in in place of kiv-jit; returns
    the module's directory and the library's."""
    root = tmp_path_factory.mktemp("installed")
    module = os.path.realpath(kiv.__file__)
    library = os.path.realpath(loaded_file("libkiv.so"))
    libdir = root / os.path.relpath(os.path.dirname(library), os.path.dirname(module))
    place(module, str(root / os.path.basename(module)))
    place(library, str(libdir / "libkiv.so.1"))
    place(os.path.join(os.path.dirname(library), "kiv-jit"), str(libdir / "kiv-jit.real"))
    standin = libdir / "kiv-jit"
    with open(os.path.join(os.path.dirname(__file__), "standin_compiler.py")) as f:
        standin.write_text(f"#!{sys.executable}\n" + f.read())
    standin.chmod(standin.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return root, libdir


def test_a_misbehaving_compiler_process_costs_one_compilation_and_a_bounded_time(installation, tmp_path,
                                                                                   monkeypatch):
    root, libdir = installation
    children = {}
    for i, fault in enumerate(FAULTS):
        cache, marker = tmp_path / f"cache{i}", tmp_path / f"marker{i}"
        cache.mkdir(mode=0o700)
        # Read when the library loads (the stand-in has the environment of
        # that moment); the library is the test installation's even where the
        # module would find another by an absolute run path.
        monkeypatch.setenv("KIV_STANDIN_FAULT", fault)
        monkeypatch.setenv("KIV_STANDIN_MARKER", str(marker))
        search = [str(libdir), os.environ.get("LD_LIBRARY_PATH")]
        monkeypatch.setenv("LD_LIBRARY_PATH", os.pathsep.join(filter(None, search)))
        children[fault] = start_child(GONE + FAULTY, BOUND, cache, marker, module_dir=str(root))
    for fault, child in children.items():
        out, err = finish(child, 180, fault)
        assert child.returncode == 0, f"{fault}:\n{err[-3000:]}"
        report = json.loads(out)
        by_bound = FAULTS[fault]
        assert report["ok"] is False and report["kernel"] is False and report["same"], (fault, report)
        # Killed at the bound, not before and not long after; damage is refused at once.
        if by_bound:
            assert BOUND - 0.1 <= report["took"] < BOUND + 20, (fault, report)
        else:
            assert report["took"] < BOUND, (fault, report)
        assert report["gone"] and report["cached"] == [], (fault, report)
        assert report["again"] and report["afresh"] and report["cached_after"] == 2, (fault, report)
