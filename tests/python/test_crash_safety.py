"""Graph files under SIGKILL: a process killed at any moment while it saves an
equation (with or without stored kernels) or rewrites a cache file leaves at the
path either the old file, byte for byte, or the complete new one; the temporary
files a killed writer leaves beside it are never taken for the file, do not
stop a later save, and are removed by the next write that completes.

Each scenario runs in one driver process (a fresh interpreter with this _kiv)
that prepares the equations once and then, round after round, forks a writer,
waits until the writer says through a pipe that it is about to write, sleeps a
random delay and kills it. The delays cover the whole write, and the leftovers
tell which phase each kill hit: before the temporary file exists, while it is
being written, after it is complete but before the rename, after the rename.
"""
import json
import os
import subprocess
import sys

import pytest

import _kiv as kiv

# Shared by the driver and this process, so both build the very same graphs.
MODELS = r'''
import _kiv as kiv

STEPS = 3000  # about 2.6 MB per file: the write itself takes a millisecond or more


def chain(scale):
    def model():
        x, y = kiv.var("x"), kiv.var("y")
        e = x
        for i in range(STEPS):
            e = kiv.sin(e) * scale + y * (i % 7)
        return e
    return model


OLD, NEW = chain(0.25), chain(0.75)
POINT = [0.3, 0.2]


def answers(eq):
    return [float(eq(POINT)), eq.gradient(POINT).tolist()]
'''
exec(MODELS, globals())

DRIVER = r'''
import ctypes, json, os, random, select, signal, struct, sys, time, warnings

# The compiler's threads are idle when a writer is forked, and the writer only
# saves and leaves through os._exit.
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
args = json.loads(sys.argv[1])
scenario, target, rounds = args["scenario"], args["target"], args["rounds"]
rng = random.Random(args["seed"])
folder, base = os.path.split(target)
prefix = "." + base + ".tmp."

old_eq = kiv.equation(OLD)
new_eq = kiv.equation(NEW)
want = answers(new_eq)
old_path = os.path.join(folder, "old.ref")
old_eq.save(old_path)
if scenario == "save-kernels":
    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    new_eq._options = o
    new_eq(POINT)
    assert new_eq.wait_for_kernel(kiv.Want.VALUE)
    assert answers(new_eq) == want  # the kernel answers bit for bit as the interpreter did
with open(old_path, "rb") as f:
    old = f.read()


def write():
    if scenario == "cache":
        eq = kiv.equation(NEW, cache=target)
        assert not eq.loaded
    else:
        new_eq.save(target)


def leftovers():
    return sorted(n for n in os.listdir(folder) if n.startswith(prefix))


# Changes in the folder, as inotify reports them: the moments at which a writer
# creates its temporary file, has written it and renames it.
IN_MODIFY, IN_MOVED_TO, IN_CREATE = 0x2, 0x80, 0x100
libc = ctypes.CDLL(None, use_errno=True)
watcher = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
assert watcher >= 0 and libc.inotify_add_watch(watcher, folder.encode(), IN_MODIFY | IN_MOVED_TO | IN_CREATE) >= 0


def events():
    out = []
    try:
        data = os.read(watcher, 1 << 16)
    except BlockingIOError:
        return out
    at = 0
    while at < len(data):
        _, mask, _, size = struct.unpack_from("iIII", data, at)
        out.append((mask, data[at + 16:at + 16 + size].rstrip(b"\0").decode()))
        at += 16 + size
    return out


def note(ready, moments, start, done_r):
    now = time.perf_counter() - start
    if watcher in ready:
        for mask, name in events():
            if name.startswith(prefix):
                if mask & IN_CREATE:
                    moments.setdefault("open", now)
                if mask & IN_MODIFY:
                    moments.setdefault("written", now)
            elif name == base and mask & IN_MOVED_TO:
                moments.setdefault("renamed", now)
    if done_r in ready and os.read(done_r, 1) == b"d":
        moments["done"] = now


def one_round(delay, after=None):
    """Puts the old file in place, forks a writer and kills it `delay` seconds
    after it is ready, or after the folder event `after` ("open", "written" or
    "renamed") when one is named; None lets it finish. Returns what is at the target,
    the leftover names and, for a finished write, the moments (seconds after
    ready) at which the temporary file appeared, was written and was renamed,
    and the writer was done."""
    with open(target, "wb") as f:
        f.write(old)
    while events():
        pass
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.close(done_r)
            os.write(ready_w, b"r")
            write()
            os.write(done_w, b"d")
        finally:
            os._exit(0)  # no exit handlers: they belong to the driver
    os.close(ready_w)
    os.close(done_w)
    assert os.read(ready_r, 1) == b"r"
    start = time.perf_counter()
    moments = {}
    if delay is None:
        # Note when the folder changes until the writer is done.
        while "done" not in moments:
            note(select.select([done_r, watcher], [], [])[0], moments, start, done_r)
    else:
        if after:
            while after not in moments and "done" not in moments:
                ready, _, _ = select.select([done_r, watcher], [], [], 60)
                assert ready, "writer stuck"
                note(ready, moments, start, done_r)
        time.sleep(delay)
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if delay is None:
        assert status == 0, status
    os.close(ready_r)
    os.close(done_r)
    with open(target, "rb") as f:
        got = f.read()
    return got, leftovers(), moments


# Uninterrupted writes: the new file as it must be, and when each phase of the
# write begins.
new, names, _ = one_round(None)
assert new != old and names == []
check = kiv.load(target)
check.verify(target)
assert answers(check) == want
assert (check._options.backend == kiv.Backend.COMPILE) == (scenario == "save-kernels")
watched = []
for _ in range(5):
    got, names, moments = one_round(None)
    assert got == new and names == [] and moments.keys() == {"open", "written", "renamed", "done"}, moments
    watched.append(moments)


def median(of):
    seen = sorted(of(m) for m in watched)
    return seen[len(seen) // 2]


# How long each phase lasts in a watched write.
KEYS = ["open", "written", "renamed", "done"]
# Events that arrive together read as one moment: no phase is taken shorter
# than half a millisecond.
lasts = [median(lambda m: m[KEYS[0]])] + [
    max(median(lambda m, j=j: m[KEYS[j + 1]] - m[KEYS[j]]), 5e-4) for j in range(3)]
phases = {"before": 0, "writing": 0, "written": 0, "renamed": 0}
PHASE = list(phases)
outcome = {"old": 0, "new": 0}
torn, left, kept = [], [], []
# Hard links to the last three leftovers, so that they survive the writers that
# remove them and the test can put them back.
stash = os.path.join(folder, "kept")
os.mkdir(stash)


def aims():
    for k in range(rounds):
        yield k % 5
    # A phase hit fewer than twice gets more kills: the write itself is short
    # and easily missed on a busy machine.
    for _ in range(rounds):
        short = [j for j, name in enumerate(PHASE) if phases[name] < 2]
        if not short:
            return
        yield short[0]


for aim in aims():
    # A kill aimed at a phase waits for the folder event that begins it and
    # then a random part of the phase's length; every fifth kill is a plain
    # random delay over the whole call.
    if aim == 4:
        after, delay = None, rng.uniform(0.0, 1.1 * median(lambda m: m["done"]))
    else:
        # The write is short next to the time it takes to notice its start,
        # so kills aimed at it come early in it.
        after, delay = ([None] + KEYS)[aim], rng.uniform(0.0, lasts[aim] * (0.3 if aim == 1 else 1.0))
    earlier = leftovers()
    got, names, _ = one_round(delay, after)
    # Only a writer whose file took the target's place removes what dead
    # writers left; a writer killed before that removes nothing.
    if got != new:
        assert set(earlier) <= set(names), (earlier, names)
    names = [n for n in names if n not in earlier]  # this round's
    sizes = [os.path.getsize(os.path.join(folder, n)) for n in names]
    if got == old:
        outcome["old"] += 1
    elif got == new:
        outcome["new"] += 1
    else:
        torn.append(len(got))
        continue
    assert len(names) <= 1, names
    if names:
        hit = "written" if sizes[0] == len(new) else "writing"
        left.append({"name": names[0], "size": sizes[0], "target": "old" if got == old else "new"})
        # A complete temporary file is a valid file of the new equation; it
        # still never became the file at the target by itself.
        if sizes[0] == len(new):
            with open(os.path.join(folder, names[0]), "rb") as f:
                assert f.read() == new
        # The last three stay for the checks after the run.
        os.link(os.path.join(folder, names[0]), os.path.join(stash, names[0]))
        kept.append(names[0])
        if len(kept) > 3:
            os.unlink(os.path.join(stash, kept.pop(0)))
    else:
        hit = "renamed" if got == new else "before"
    phases[hit] += 1

report["lasts"] = lasts
report["size"] = len(new)
report["phases"] = phases
report["outcome"] = outcome
report["torn"] = torn
report["leftovers"] = left
report["want"] = want
'''


def drive(scenario, target, rounds, seed):
    code = MODELS + "\nreport = {}\n" + DRIVER + "\nprint('REPORT' + json.dumps(report))\n"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kiv.__file__), env.get("PYTHONPATH")]))
    arg = json.dumps({"scenario": scenario, "target": str(target), "rounds": rounds, "seed": seed})
    done = subprocess.run([sys.executable, "-c", code, arg], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    line = [s for s in done.stdout.splitlines() if s.startswith("REPORT")][-1]
    return json.loads(line[len("REPORT"):])


@pytest.mark.parametrize("scenario, rounds", [("save", 60), ("save-kernels", 45), ("cache", 45)])
def test_killed_write_leaves_the_old_file_or_the_complete_new_one(tmp_path, scenario, rounds):
    target = tmp_path / "eq.kivg"
    report = drive(scenario, target, rounds, seed=int.from_bytes(os.urandom(4), "little"))
    print(json.dumps({k: report[k] for k in ("lasts", "size", "phases", "outcome", "torn")}))
    assert report["torn"] == [], report
    # Every phase of the write was hit at least once.
    assert all(n > 0 for n in report["phases"].values()), report

    # What the killed writers left: hidden temporary files named after the
    # target and the writer, partly or completely written.
    prefix = ".eq.kivg.tmp."
    assert all(l["name"].startswith(prefix) and 0 <= l["size"] <= report["size"] for l in report["leftovers"])
    present = sorted(n for n in os.listdir(tmp_path) if n.startswith(prefix))
    assert sorted(os.listdir(tmp_path)) == sorted(["eq.kivg", "old.ref", "kept", *present])
    # The driver kept the last three; those a later writer removed come back
    # under their own names, as their writers left them.
    kept = sorted(os.listdir(tmp_path / "kept"))
    assert kept
    for n in kept:
        if n not in present:
            os.link(tmp_path / "kept" / n, tmp_path / n)

    # The last kill left the old file or a complete new one.
    old = (tmp_path / "old.ref").read_bytes()
    if target.read_bytes() != old:
        kiv.load(target).verify(target)
        assert answers(kiv.load(target)) == report["want"]

    # Whatever lies beside it, the file read is the one at the path: the old
    # one loads as itself and a cache read finds it stale and rewrites it.
    target.write_bytes(old)
    assert answers(kiv.load(target)) == answers(kiv.load(tmp_path / "old.ref"))
    assert not kiv.equation(NEW, cache=target).loaded
    # That write, complete, removed what the dead writers left.
    assert sorted(os.listdir(tmp_path)) == ["eq.kivg", "kept", "old.ref"]
    again = kiv.equation(NEW, cache=target)
    assert again.loaded and answers(again) == report["want"]
    # And a later save to the path still works.
    kiv.equation(NEW).save(target)
    kiv.load(target).verify(target)
    assert answers(kiv.load(target)) == report["want"]
