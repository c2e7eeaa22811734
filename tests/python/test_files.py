"""Graph files: save and load round trips, verify, cache files reused across
processes and silently rebuilt, the error codes of damaged files, path forms,
stored kernels (adopted when authentic, compiled afresh when altered), what a
write may replace (special files refused, links written through, permissions
kept, dead writers' leftovers removed), reads that never wait or balloon, and
atomic replacement under SIGKILL."""
import json
import os
import pathlib
import pickle
import random
import socket
import stat
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import _kiv as kiv

E = kiv.errc
W = kiv.Want

# Models, points and the result collector, shared verbatim with the child
# processes so that both sides build the very same graphs.
SHARED = r'''
import numpy as np
import _kiv as kiv


def _parts():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    f = x * kiv.sin(y) + z ** 2
    g = kiv.exp(x * y) / (1 + z * z) - kiv.hypot(x, z)
    h = kiv.select(x < y, kiv.atan2(y, x), kiv.max(x, z) * kiv.log(1 + y * y))
    return f, g, h


def several():
    """Four outputs over x, y, z; the first one repeated."""
    f, g, h = _parts()
    return [f, g, h, f]


def several_plus():
    f, g, h = _parts()
    return [f, g, h, f, g * h]


def several_dup():
    # No new node: only the output list grows.
    f, g, h = _parts()
    return [f, g, h, f, g]


def several_swapped():
    # The same nodes in the same order; only the outputs are permuted.
    f, g, h = _parts()
    return [g, f, h, f]


def one():
    x, y, z = kiv.var("z"), kiv.var("y"), kiv.var("x")
    return kiv.sqrt(1 + x * x) * kiv.cos(y - z) + x * y * z - kiv.tanh(y) / (2 + kiv.abs(z))


_rng = np.random.default_rng(7)
X1 = np.array([0.7, -1.3, 2.1])
XN = _rng.uniform(-2.0, 2.0, size=(3, 13))
V1 = np.array([0.25, 1.5, -0.75])
VN = _rng.uniform(-1.0, 1.0, size=(3, 13))
W1 = np.array([1.0, -2.0, 0.5, 3.0, -1.5])
WN = _rng.uniform(-1.0, 1.0, size=(5, 13))

KINDS = ["evaluate", "jacobian", "hessian", "hvp", "vjp", "jvp", "gradient"]


def results(eq, kinds=KINDS):
    """Every requested kind at one flat point, at a batch of one point and at a
    batch of 13 points (where the kind allows it)."""
    m = eq.outputs
    out = {}
    for tag, x, v, w in (("one", X1, V1, W1[:m]), ("column", XN[:, :1], VN[:, :1], WN[:m, :1]),
                         ("many", XN, VN, WN[:m])):
        for kind in kinds:
            # hvp needs one output; the Hessians of several outputs come one point at a time.
            if m != 1 and (kind == "hvp" or (kind == "hessian" and tag == "many")):
                continue
            method = getattr(eq, kind)
            if kind in ("hvp", "jvp"):
                out[tag, kind] = method(x, v)
            elif kind == "vjp":
                out[tag, kind] = method(x, w)
            else:
                out[tag, kind] = method(x)
    return out
'''
exec(SHARED, globals())

WANT_OF = {"evaluate": W.VALUE, "jacobian": W.JACOBIAN, "hessian": W.HESSIAN, "hvp": W.HVP,
           "vjp": W.VJP, "jvp": W.JVP, "gradient": W.GRADIENT}


KINDS_OF = {"several": [k for k in KINDS if k != "hvp"], "one": KINDS}


# ---- comparing results bit for bit ---------------------------------------------------

def same_bits(a, b):
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same_bits(p, q) for p, q in zip(a, b))
    if isinstance(a, float):
        return type(b) is float and struct.pack("<d", a) == struct.pack("<d", b)
    return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
            and a.shape == b.shape and a.tobytes() == b.tobytes())


def assert_same(got, want):
    assert got.keys() == want.keys()
    differ = [k for k in want if not same_bits(got[k], want[k])]
    assert not differ, f"not bit-identical: {differ}"


# ---- child processes -----------------------------------------------------------------

def run_child(body, *args, timeout=120):
    """Runs the shared code plus body in a fresh interpreter with this _kiv;
    body may fill the dict `report`, which comes back decoded."""
    code = SHARED + "\nimport json, pickle, sys\nreport = {}\n" + textwrap.dedent(body) + \
        "\nprint('REPORT' + json.dumps(report))\n"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(kiv.__file__), env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    line = [s for s in done.stdout.splitlines() if s.startswith("REPORT")][-1]
    return json.loads(line[len("REPORT"):])


# ---- the file layout, read independently of the module ---------------------------------
# Container header: magic 8, kind 8, version 4 @16, schema 4 @20, scalar size @24,
# scalar kind @25, model nodes 4 @26, model digest 8 @30, CRC-32 4 @38, payload length
# 8 @42, payload @50. The CRC covers every byte but its own four.

HEADER = 50
CRC_AT = 38


def crc_of(image):
    return zlib.crc32(bytes(image[:CRC_AT]) + bytes(image[CRC_AT + 4:]))


def reseal(image):
    """The image with its checksum made to hold again."""
    image = bytearray(image)
    if len(image) >= HEADER:
        image[CRC_AT:CRC_AT + 4] = crc_of(image).to_bytes(4, "little")
    return bytes(image)


class Payload:
    """Offsets of the payload fields the tests alter or inspect; a vector or blob
    is (offset of its first item, item count)."""

    def __init__(self, image):
        self.image = bytes(image)
        self.pos = HEADER
        u = self.uint
        self.labels = [self.text(self.blob()) for _ in range(u(8))]
        self.symbols_at = self.pos
        self.symbols = [self.text(self.blob()) for _ in range(u(8))]
        self.nodes = u(8)
        self.nodes_at = self.pos
        self.pos += 25 * self.nodes
        self.roots = self.vec(4)
        self.jacobian_value, self.jacobian_partial = self.vec(4), self.vec(4)
        self.vec(8), self.vec(4), u(8), u(4)
        self.hessians_at = self.pos
        self.hessians = []
        for _ in range(u(8)):
            plan = {"value": u(4), "partial": self.vec(4), "compressed": self.vec(4)}
            self.vec(8), self.vec(8), self.vec(8), u(4)
            self.hessians.append(plan)
        self.hessians_end = self.pos
        u(4), self.vec(4), self.vec(4)                                       # hvp
        self.vec(4), self.vec(4), self.vec(4), self.vec(4)                   # vjp, jvp
        self.options_at = self.pos
        self.pos += 1 + 8 + 10 + 8 + 8 + 1 + 1
        self.model_nodes = u(4)
        self.objects = []
        for _ in range(u(8)):
            k = {"want": u(1), "symbol": self.blob(), "host": self.blob(), "digest": (self.pos, 8)}
            self.pos += 8 + 10
            k["code"] = self.blob()
            self.objects.append(k)
        assert self.pos == len(self.image), "payload not consumed exactly"

    def uint(self, n):
        v = int.from_bytes(self.image[self.pos:self.pos + n], "little")
        self.pos += n
        return v

    def blob(self):
        n = self.uint(8)
        at = self.pos
        self.pos += n
        return at, n

    def vec(self, size):
        n = self.uint(8)
        at = self.pos
        self.pos += n * size
        return at, n

    def text(self, blob):
        at, n = blob
        return self.image[at:at + n].decode()

    def ops(self):
        """The operation label of every node."""
        return [self.labels[self.image[self.nodes_at + 25 * i]] for i in range(self.nodes)]

    def seeded(self):
        """Whether each node is a seed or has one below it."""
        out = []
        for i, op in enumerate(self.ops()):
            at = self.nodes_at + 25 * i + 1
            operands = [int.from_bytes(self.image[at + 4 * k:at + 4 * k + 4], "little") for k in range(3)]
            out.append(op == "seed" or any(out[a] for a in operands if a != 0xFFFFFFFF))
        return out


# ---- fixtures --------------------------------------------------------------------------

def build(model, **kw):
    return kiv.equation(model, **kw)


def option_fields(o):
    names = ["backend", "points", "lanes", "warm_points", "hot_points", "time_passes", "retain_object",
             "cache_dir", "device", "opt_level", "codegen_level", "slp", "loop_vectorize", "veclib",
             "contract"]
    return {n: getattr(o, n) for n in names}


def custom_options(cache_dir):
    o = kiv._Options()
    # ADAPT with an unreachable threshold: a non-default backend that never compiles.
    o.backend = kiv.Backend.ADAPT
    o.warm_points = 10 ** 12
    o.points = 3
    o.lanes = 4
    o.hot_points = 77
    o.time_passes = True
    o.retain_object = False
    o.cache_dir = str(cache_dir)
    o.device = "cpu:0"
    o.opt_level = kiv.Level.O2
    o.codegen_level = kiv.Level.O3
    o.slp = True
    o.loop_vectorize = True
    o.veclib = kiv.VecLib.AUTO
    o.contract = False  # changes rounding of x*sin(y) + z**2, so a lost flag shows in the bits
    return o


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """`several` and `one`, saved with their interpreter results."""
    d = tmp_path_factory.mktemp("saved")
    out = {}
    for name, model in (("several", several), ("one", one)):
        eq = build(model)
        eq.save(d / f"{name}.kivg")  # before any request: the file a cache would hold
        out[name] = (d / f"{name}.kivg", results(eq))
    return out


# ---- round trips -----------------------------------------------------------------------

@pytest.mark.parametrize("remember", [False, True])
@pytest.mark.parametrize("model", [several, one], ids=["several", "one"])
def test_round_trip_is_bit_identical_with_options_restored(tmp_path, model, remember):
    eq = build(model)
    eq._options = custom_options(tmp_path)
    before = results(eq)
    p = tmp_path / "eq.kivg"
    eq.save(p)
    assert_same(results(eq), before)  # saving grows the arena but changes no result

    back = kiv.load(p, remember=remember)
    assert back.loaded and not eq.loaded
    assert back.symbols == eq.symbols == ["x", "y", "z"]
    assert (back.outputs, back.arity) == (eq.outputs, eq.arity)
    want = option_fields(custom_options(""))
    want["cache_dir"] = want["device"] = ""
    assert option_fields(back._options) == want
    assert_same(results(back), before)
    # Twice, so remembered values are served as well as computed.
    assert_same(results(back), before)


def test_round_trip_after_derivatives_and_of_a_reloaded_file(tmp_path, saved):
    path, ref = saved["several"]
    eq = build(several)
    results(eq)  # every kind built before saving: the arena holds more than the plans
    eq.save(tmp_path / "a.kivg")
    again = kiv.load(tmp_path / "a.kivg")
    again.save(tmp_path / "b.kivg")
    assert_same(results(kiv.load(tmp_path / "b.kivg")), ref)
    # A reloaded equation writes the file it was read from.
    assert (tmp_path / "b.kivg").read_bytes() == (tmp_path / "a.kivg").read_bytes()


def test_constant_only_and_symbol_only_equations_round_trip(tmp_path):
    for model, point in ((lambda: 2.5, []), (lambda: [kiv.var("b"), kiv.var("a")], [3.0, -1.0])):
        eq = build(model)
        eq.save(tmp_path / "e.kivg")
        back = kiv.load(tmp_path / "e.kivg")
        assert back.symbols == eq.symbols
        for kind in ("evaluate", "gradient", "hessian"):
            assert same_bits(getattr(back, kind)(point), getattr(eq, kind)(point)), kind


# ---- verify ----------------------------------------------------------------------------

@pytest.mark.parametrize("other", [one, several_plus, several_dup, several_swapped],
                         ids=["other model", "one more output", "output repeated", "outputs permuted"])
def test_verify_tells_this_equation_from_another(tmp_path, saved, other):
    path, _ = saved["several"]
    eq = build(several)
    eq.verify(path)
    eq.hessian(X1)  # derivative nodes do not belong to the definition
    eq.verify(path)
    kiv.load(path).verify(path)
    with pytest.raises(kiv.Error) as err:
        build(other).verify(path)
    assert err.value.code == E.archive_mismatch
    q = tmp_path / "other.kivg"
    build(other).save(q)
    with pytest.raises(kiv.Error) as err:
        eq.verify(q)
    assert err.value.code == E.archive_mismatch
    with pytest.raises(kiv.Error) as err:
        kiv.load(path).verify(q)
    assert err.value.code == E.archive_mismatch


# ---- damaged and foreign files -----------------------------------------------------------

def flip(at):
    def damage(image):
        b = bytearray(image)
        b[at(len(b))] ^= 0x20
        return bytes(b)
    return damage


def header_field(at, size, value):
    def damage(image):
        b = bytearray(image)
        b[at:at + size] = value(int.from_bytes(b[at:at + size], "little")).to_bytes(size, "little")
        return reseal(b)
    return damage


def relength(image):
    """The image with its payload length and checksum made to hold again."""
    b = bytearray(image)
    b[42:50] = (len(b) - HEADER).to_bytes(8, "little")
    return reseal(b)


def extra_byte(image):
    return relength(image + b"\0")


def huge_symbol_count(image):
    at = Payload(image).symbols_at
    b = bytearray(image)
    b[at:at + 8] = (1 << 62).to_bytes(8, "little")
    return reseal(b)


DAMAGE = [
    ("flipped payload byte", flip(lambda n: (HEADER + n) // 2), E.archive_corrupt),
    ("flipped last byte", flip(lambda n: n - 1), E.archive_corrupt),
    ("flipped checksum", flip(lambda n: CRC_AT), E.archive_corrupt),
    ("flipped digest", flip(lambda n: 33), E.archive_corrupt),
    ("truncated by one", lambda b: b[:-1], E.archive_corrupt),
    ("truncated to half", lambda b: b[:len(b) // 2], E.archive_corrupt),
    ("header only", lambda b: b[:HEADER], E.archive_corrupt),
    ("cut inside the header", lambda b: b[:20], E.archive_corrupt),
    ("magic byte only", lambda b: b[:1], E.archive_corrupt),
    ("empty", lambda b: b"", E.archive_corrupt),
    ("one byte added", lambda b: b + b"\0", E.archive_corrupt),
    ("one byte added, length and checksum fixed", extra_byte, E.archive_corrupt),
    ("wrong digest, checksum fixed", header_field(30, 8, lambda v: v ^ 1), E.archive_corrupt),
    ("wrong model node count, checksum fixed", header_field(26, 4, lambda v: v - 1), E.archive_corrupt),
    ("huge symbol count, checksum fixed", huge_symbol_count, E.archive_corrupt),
    ("version 4, checksum fixed", header_field(16, 4, lambda v: 4), E.bad_archive),
    ("another schema, checksum fixed", header_field(20, 4, lambda v: v ^ 0x10), E.bad_archive),
    ("scalar size 4, checksum fixed", header_field(24, 1, lambda v: 4), E.bad_archive),
    ("scalar kind 2, checksum fixed", header_field(25, 1, lambda v: 2), E.bad_archive),
    ("another kind tag", lambda b: b[:8] + b"kivgrapf" + b[16:], E.bad_archive),
    ("another magic", lambda b: b"\x89PNG" + b[4:], E.bad_archive),
    ("a text file", lambda b: b"x*y + z\n" * 40, E.bad_archive),
    ("one foreign byte", lambda b: b"{", E.bad_archive),
]


@pytest.mark.parametrize("damage, code", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_file_is_refused_by_load_verify_and_from_bytes(tmp_path, saved, damage, code):
    path, _ = saved["several"]
    p = tmp_path / "bad.kivg"
    p.write_bytes(damage(path.read_bytes()))
    with pytest.raises(kiv.Error) as err:
        kiv.load(p)
    assert err.value.code == code
    with pytest.raises(kiv.Error) as err:
        build(several).verify(p)
    assert err.value.code == code
    with pytest.raises(kiv.Error) as err:
        kiv.from_bytes(p.read_bytes())
    assert err.value.code == code


SEED_UNDER = ["output", "output over a seed", "Jacobian entry", "Hessian entry"]


@pytest.mark.parametrize("where", SEED_UNDER)
def test_seed_under_an_output_or_a_plan_is_corrupt(tmp_path, saved, where):
    # Seeds exist only above the model, for the products; the value, Jacobian and
    # Hessian programs have no seed columns to read.
    _, ref = saved["several"]
    eq = build(several)
    eq.jvp(X1, V1)
    good = tmp_path / "good.kivg"
    eq.save(good)
    image = good.read_bytes()
    p = Payload(image)
    seeded = p.seeded()
    assert any(seeded[:p.model_nodes]) is False and any(seeded)
    node = p.ops().index("seed")
    if where == "output over a seed":
        node = max(i for i, s in enumerate(seeded) if s and p.ops()[i] != "seed")
    at = {"Jacobian entry": p.jacobian_partial[0], "Hessian entry": p.hessians[0]["compressed"][0]}.get(
        where, p.roots[0])
    b = bytearray(image)
    b[at:at + 4] = node.to_bytes(4, "little")
    bad = tmp_path / "bad.kivg"
    bad.write_bytes(reseal(b))
    with pytest.raises(kiv.Error) as err:
        kiv.load(bad)
    assert err.value.code == E.archive_corrupt
    assert_same(results(kiv.load(good)), ref)
    rebuilt = build(several, cache=bad)
    assert not rebuilt.loaded
    assert_same(results(rebuilt), ref)


@pytest.mark.parametrize("name", ["several", "one"])
def test_file_without_hessian_plans_still_answers_hessians(tmp_path, saved, name):
    path, ref = saved[name]
    image = path.read_bytes()
    p = Payload(image)
    q = tmp_path / "no-plans.kivg"
    q.write_bytes(relength(image[:p.hessians_at] + bytes(8) + image[p.hessians_end:]))
    assert Payload(q.read_bytes()).hessians == []
    eq = kiv.load(q)
    eq.verify(path)
    # Rebuilt in the loaded arena, the plans find the nodes the file already holds.
    eq.save(tmp_path / "again.kivg")
    assert (tmp_path / "again.kivg").read_bytes() == image
    assert_same(results(kiv.load(q)), ref)


def test_checksum_is_zlib_crc32_of_all_but_its_own_bytes(saved):
    image = saved["several"][0].read_bytes()
    assert image[:16] == b"\x89KIV\r\n\x1a\nkivgraph"
    assert int.from_bytes(image[CRC_AT:CRC_AT + 4], "little") == crc_of(image)
    assert int.from_bytes(image[42:50], "little") == len(image) - HEADER
    p = Payload(image)
    assert p.symbols == ["x", "y", "z"] and p.roots[1] == 4 and p.objects == []
    assert len(p.hessians) == 4


# FIFOs are in test_fifos_are_refused_at_every_read_path_without_waiting, where
# a read that waits cannot hang the run.
@pytest.mark.parametrize("where", ["missing", "directory", "missing directory", "device", "empty path"])
def test_unreadable_paths_are_archive_io(tmp_path, where):
    p = {"missing": tmp_path / "none.kivg", "directory": tmp_path, "missing directory": tmp_path / "no" / "such.kivg",
         "device": "/dev/zero", "empty path": ""}[where]
    with pytest.raises(kiv.Error) as err:
        kiv.load(p)
    assert err.value.code == E.archive_io
    with pytest.raises(kiv.Error) as err:
        build(one).verify(p)
    assert err.value.code == E.archive_io


@pytest.mark.parametrize("where", ["missing directory", "existing directory", "empty path"])
def test_save_that_cannot_write_is_archive_io(tmp_path, where):
    p = {"missing directory": tmp_path / "no" / "x.kivg", "existing directory": tmp_path,
         "empty path": ""}[where]
    with pytest.raises(kiv.Error) as err:
        build(one).save(p)
    assert err.value.code == E.archive_io
    assert sorted(os.listdir(tmp_path)) == []  # no temporary file left behind


def test_fifos_are_refused_at_every_read_path_without_waiting(tmp_path):
    # In a child: a read that waited for a writer would hang it, not the run.
    report = run_child("""
        import os, stat
        folder = sys.argv[1]
        fifo = os.path.join(folder, "fifo.kivg")
        link = os.path.join(folder, "link.kivg")
        os.mkfifo(fifo)
        os.symlink("fifo.kivg", link)
        eq = kiv.equation(one)
        for name, p in (("fifo", fifo), ("link", link)):
            for what, call in (("load", lambda: kiv.load(p)), ("verify", lambda: eq.verify(p))):
                try:
                    call()
                    report[what + " " + name] = "read"
                except kiv.Error as e:
                    report[what + " " + name] = e.code.name
            report["cache " + name] = kiv.equation(one, cache=p).loaded
        report["left as they were"] = stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.readlink(link) == "fifo.kivg"
    """, tmp_path, timeout=60)
    assert report == {"load fifo": "archive_io", "verify fifo": "archive_io", "cache fifo": False,
                      "load link": "archive_io", "verify link": "archive_io", "cache link": False,
                      "left as they were": True}


# ---- what a write may replace ------------------------------------------------------------

def make_device(p):
    try:
        os.mknod(p, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # the numbers of /dev/null
    except PermissionError:
        pytest.skip("mknod is not permitted here")


def make_socket(p):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(os.path.relpath(p))  # relative: the absolute path may exceed the socket name limit


SPECIAL = {
    "device": make_device,
    "fifo": os.mkfifo,
    "socket": make_socket,
    "directory": os.mkdir,
    "link to a device": lambda p: (make_device(p.parent / "null"), os.symlink("null", p)),
}


def folder_state(folder):
    """What is at each name: type, device, inode and link text."""
    out = {}
    for n in os.listdir(folder):
        st = os.lstat(folder / n)
        out[n] = (st.st_mode, st.st_rdev, st.st_ino,
                  os.readlink(folder / n) if stat.S_ISLNK(st.st_mode) else None)
    return out


@pytest.mark.parametrize("kind", SPECIAL)
def test_save_and_cache_never_replace_a_special_file(tmp_path, monkeypatch, saved, kind):
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "eq.kivg"
    SPECIAL[kind](target)
    before = folder_state(tmp_path)
    with pytest.raises(kiv.Error) as err:
        build(one).save(target)
    assert err.value.code == E.archive_io
    assert folder_state(tmp_path) == before  # nothing replaced, no temporary file left
    # Reading a FIFO is covered in a child process above.
    if kind != "fifo":
        eq = build(one, cache=target)
        assert not eq.loaded
        assert_same(results(eq, ["evaluate"]), {k: v for k, v in saved["one"][1].items() if k[1] == "evaluate"})
        assert folder_state(tmp_path) == before


def link_chain(folder):
    (folder / "sub").mkdir()
    os.symlink("file.kivg", folder / "sub" / "l2")  # relative to its own folder
    os.symlink(folder / "sub" / "l2", folder / "l1")
    os.symlink("l1", folder / "eq.kivg")
    return folder / "sub" / "file.kivg"


def dangling(folder):
    (folder / "sub").mkdir()
    os.symlink("sub/new.kivg", folder / "eq.kivg")
    return folder / "sub" / "new.kivg"


# Each makes links at eq.kivg and returns the file they end in.
LINKS = {
    "link to a file": lambda d: (os.symlink("file.kivg", d / "eq.kivg"), d / "file.kivg")[1],
    "chain of links": link_chain,
    "dangling link": dangling,  # its target is created, as open() through it would
}


def links_in(folder):
    return {p: os.readlink(p) for p in folder.rglob("*") if p.is_symlink()}


@pytest.mark.parametrize("kind", LINKS)
def test_save_and_cache_write_through_links(tmp_path, saved, kind):
    target = tmp_path / "eq.kivg"
    final = LINKS[kind](tmp_path)
    if kind != "dangling link":
        final.write_bytes(b"an older file")
        os.chmod(final, 0o604)
    links = links_in(tmp_path)

    build(one).save(target)
    assert links_in(tmp_path) == links
    assert final.read_bytes() == saved["one"][0].read_bytes()
    build(one).verify(target)

    # A cache file of another equation, replaced through the links, then reused.
    assert not build(several, cache=target).loaded
    assert links_in(tmp_path) == links
    assert final.read_bytes() == saved["several"][0].read_bytes()
    assert build(several, cache=target).loaded
    if kind != "dangling link":
        assert stat.S_IMODE(os.stat(final).st_mode) == 0o604
    assert not [p for p in tmp_path.rglob(".*")]  # no temporary file left


def test_replaced_file_keeps_its_permission_bits(tmp_path):
    mask = os.umask(0o077)
    try:
        p = tmp_path / "eq.kivg"
        build(one).save(p)
        assert stat.S_IMODE(os.stat(p).st_mode) == 0o600  # a new file: the umask's
        for mode in (0o644, 0o604, 0o444):
            os.chmod(p, mode)
            build(several).save(p)
            assert stat.S_IMODE(os.stat(p).st_mode) == mode
            os.chmod(p, mode)
            assert not build(one, cache=p).loaded  # rewritten
            assert stat.S_IMODE(os.stat(p).st_mode) == mode
    finally:
        os.umask(mask)


def dead_pid():
    """The id of a process that has exited."""
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    return int(done.stdout)


@pytest.mark.parametrize("writer", ["save", "cache"])
def test_completed_write_removes_what_dead_writers_left(tmp_path, writer):
    dead = dead_pid()
    leftovers = {
        f".eq.kivg.tmp.{dead}.abcdefghij": False,        # a dead writer's: removed
        f".eq.kivg.tmp.{os.getpid()}.abcdefghij": True,  # a live one's
        f".eq.kivg.tmp.{dead}.abcdefghi": True,           # near misses of the pattern
        f".eq.kivg.tmp.{dead}.abcdefghij.x": True,
        f".eq.kivg.tmp.0{dead}.abcdefghij": True,
        f".other.kivg.tmp.{dead}.abcdefghij": True,       # another target's
    }
    for name in leftovers:
        (tmp_path / name).write_bytes(b"partial")
    target = tmp_path / "eq.kivg"
    if writer == "save":
        build(one).save(target)
    else:
        assert not build(one, cache=target).loaded
    assert sorted(os.listdir(tmp_path)) == sorted(["eq.kivg", *[n for n, kept in leftovers.items() if kept]])


def sparse_file(path, size, image):
    """A graph file of `size` bytes that is nearly all a hole, whose checksum
    holds: `image` up to its node count, a count of as many nodes as 8-byte items
    would fit in the rest, and zeros."""
    at = Payload(image).nodes_at - 8
    prefix = bytearray(image[:at])
    prefix[42:50] = (size - HEADER).to_bytes(8, "little")
    prefix += ((size - at - 8) // 8).to_bytes(8, "little")
    crc = zlib.crc32(bytes(prefix[:CRC_AT]))
    crc = zlib.crc32(bytes(prefix[CRC_AT + 4:]), crc)
    zeros = bytes(1 << 20)
    left = size - len(prefix)
    while left:
        crc = zlib.crc32(zeros[:min(left, len(zeros))], crc)
        left -= min(left, len(zeros))
    prefix[CRC_AT:CRC_AT + 4] = crc.to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(prefix)
        f.truncate(size)
    assert os.stat(path).st_blocks * 512 < 1 << 20


def test_sparse_oversized_file_is_refused_and_rebuilt(tmp_path, saved):
    path, ref = saved["several"]
    p = tmp_path / "sparse.kivg"
    sparse_file(p, 64 << 20, path.read_bytes())
    for call in (lambda: kiv.load(p), lambda: build(several).verify(p)):
        with pytest.raises(kiv.Error) as err:
            call()
        assert err.value.code == E.archive_corrupt
    eq = build(several, cache=p)
    assert not eq.loaded
    assert_same(results(eq), ref)
    assert p.read_bytes() == path.read_bytes()


def test_file_larger_than_its_header_says_is_refused_at_once(tmp_path, saved):
    # A small graph file grown into a 2 GiB sparse file: its header promises a
    # few kilobytes, and that is all reading it may cost.
    path, ref = saved["several"]
    p = tmp_path / "grown.kivg"
    p.write_bytes(path.read_bytes())
    os.truncate(p, 2 << 30)
    report = run_child("""
        import time
        def peak():
            with open("/proc/self/status") as f:
                return [int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:")][0]
        before, started = peak(), time.monotonic()
        report["codes"] = []
        for call in (lambda: kiv.load(sys.argv[1]), lambda: kiv.equation(several).verify(sys.argv[1])):
            try:
                call()
            except kiv.Error as e:
                report["codes"].append(e.code.name)
        report["loaded"] = kiv.equation(several, cache=sys.argv[1]).loaded
        report["took"], report["grew"] = time.monotonic() - started, peak() - before
    """, p, timeout=120)
    assert report["codes"] == ["archive_corrupt"] * 2 and report["loaded"] is False
    assert report["took"] < 5.0 and report["grew"] < 64 << 20, report
    assert p.read_bytes() == path.read_bytes()


@pytest.mark.skipif(bool(os.environ.get("KIV_SANITIZED")), reason="the sanitizers reserve the address space up front")
def test_cache_file_too_large_for_memory_is_rebuilt_silently(tmp_path, saved):
    path, _ = saved["several"]
    p = tmp_path / "sparse.kivg"
    sparse_file(p, 256 << 20, path.read_bytes())
    # With less address space to spare than the file's size, reading it fails
    # for want of memory: load may say so, a cache file is rebuilt.
    report = run_child("""
        import resource
        with open("/proc/self/status") as f:
            mapped = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (96 << 20), resource.RLIM_INFINITY))
        try:
            kiv.load(sys.argv[1])
            report["load"] = "loaded"
        except MemoryError:
            report["load"] = "MemoryError"
        except kiv.Error as e:
            report["load"] = e.code.name
        eq = kiv.equation(several, cache=sys.argv[1])
        report["loaded"] = eq.loaded
        report["value"] = eq(X1).tolist()
    """, p, timeout=120)
    assert report["load"] == "MemoryError"
    assert report["loaded"] is False
    assert report["value"] == build(several)(X1).tolist()
    assert p.read_bytes() == path.read_bytes()


# ---- path forms ------------------------------------------------------------------------

class FsPath:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


PATH_FORMS = {"str": str, "bytes": lambda p: os.fsencode(str(p)), "Path": pathlib.Path,
              "PathLike": lambda p: FsPath(str(p))}


@pytest.mark.parametrize("form", PATH_FORMS)
def test_path_forms_are_interchangeable(tmp_path, saved, form):
    _, ref = saved["one"]
    to = PATH_FORMS[form]
    p = tmp_path / "f.kivg"
    build(one).save(to(p))
    for other in PATH_FORMS.values():
        back = kiv.load(other(p))
        back.verify(to(p))
        assert_same(results(back, ["evaluate"]), {k: v for k, v in ref.items() if k[1] == "evaluate"})
    c = tmp_path / "c.kivg"
    assert not build(one, cache=to(c)).loaded
    for other in PATH_FORMS.values():
        assert build(one, cache=other(c)).loaded


@pytest.mark.parametrize("nul", ["a\0b.kivg", b"a\0b.kivg", FsPath("a\0b.kivg")], ids=["str", "bytes", "PathLike"])
def test_path_with_nul_is_a_type_error(tmp_path, nul):
    eq = build(one)
    with pytest.raises(TypeError):
        kiv.load(nul)
    with pytest.raises(TypeError):
        eq.save(nul)
    with pytest.raises(TypeError):
        eq.verify(nul)
    with pytest.raises(TypeError):
        build(one, cache=nul)


# ---- cache files -------------------------------------------------------------------------

def test_cache_is_written_then_reused_in_this_process_and_in_a_new_one(tmp_path, saved):
    _, ref = saved["several"]
    p = tmp_path / "cache.kivg"
    first = build(several, cache=p)
    assert not first.loaded and p.is_file()
    assert_same(results(first), ref)
    stat = os.stat(p)

    second = build(several, cache=p)
    assert second.loaded
    assert second.__name__ == "several" and second.__doc__ == several.__doc__
    assert_same(results(second), ref)
    now = os.stat(p)
    assert (now.st_ino, now.st_mtime_ns, now.st_size) == (stat.st_ino, stat.st_mtime_ns, stat.st_size)

    out = tmp_path / "child.pickle"
    report = run_child("""
        eq = kiv.equation(several, cache=sys.argv[1])
        report["loaded"] = eq.loaded
        with open(sys.argv[2], "wb") as f:
            pickle.dump(results(eq), f)
    """, p, out)
    assert report["loaded"] is True
    with open(out, "rb") as f:
        assert_same(pickle.load(f), ref)


def test_cache_written_by_another_process_is_reused_here(tmp_path, saved):
    _, ref = saved["one"]
    p = tmp_path / "cache.kivg"
    report = run_child("""
        report["loaded"] = kiv.equation(one, cache=sys.argv[1]).loaded
    """, p)
    assert report["loaded"] is False
    eq = build(one, cache=p, remember=True)
    assert eq.loaded
    assert_same(results(eq), ref)


def test_cache_of_source_texts_is_reused(tmp_path):
    texts = ["x*sin(y) + z**2", "hypot(x, z) - atan2(y, x)"]
    p = tmp_path / "texts.kivg"
    first = kiv.equation(texts, cache=p)
    assert not first.loaded
    again = kiv.equation(texts, cache=p)
    assert again.loaded
    assert_same(results(again), results(first))
    assert not kiv.equation(texts[0], cache=p).loaded
    assert kiv.equation(texts[0], cache=p).loaded


@pytest.mark.parametrize("writer", [one, several_plus, several_dup, several_swapped],
                         ids=["other model", "one more output", "output repeated", "outputs permuted"])
def test_cache_of_another_equation_is_replaced(tmp_path, saved, writer):
    _, ref = saved["several"]
    p = tmp_path / "cache.kivg"
    assert not build(writer, cache=p).loaded
    eq = build(several, cache=p)
    assert not eq.loaded
    assert_same(results(eq), ref)
    again = build(several, cache=p)
    assert again.loaded
    assert_same(results(again), ref)
    # And back: the other equation now finds ours and replaces it in turn.
    assert not build(writer, cache=p).loaded
    assert build(writer, cache=p).loaded


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_cache_is_silently_rebuilt(tmp_path, saved, damage):
    path, ref = saved["several"]
    p = tmp_path / "cache.kivg"
    p.write_bytes(damage(path.read_bytes()))
    eq = build(several, cache=p)
    assert not eq.loaded
    assert_same(results(eq), ref)
    assert p.read_bytes() == path.read_bytes()  # rewritten in full
    assert build(several, cache=p).loaded


@pytest.mark.parametrize("where", ["missing directory", "existing directory"])
def test_cache_that_cannot_be_written_still_gives_an_equation(tmp_path, saved, where):
    _, ref = saved["several"]
    p = {"missing directory": tmp_path / "no" / "cache.kivg", "existing directory": tmp_path}[where]
    for _ in range(2):
        eq = build(several, cache=p)
        assert not eq.loaded
        assert_same(results(eq), ref)
    assert sorted(os.listdir(tmp_path)) == []


# ---- stored kernels ------------------------------------------------------------------------

def compile_options():
    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    return o


@pytest.fixture(scope="module")
def kernel_files(tmp_path_factory, saved):
    """`several` and `one` compiled for every kind they answer, then saved; and the
    same equations saved without object code."""
    if not kiv.has_jit:
        pytest.skip("no JIT")
    d = tmp_path_factory.mktemp("kernels")
    out = {}
    for name, model in (("several", several), ("one", one)):
        eq = build(model)
        eq._options = compile_options()
        results(eq)
        for kind in KINDS_OF[name]:
            assert eq.wait_for_kernel(WANT_OF[kind]), kind
        _, ref = saved[name]
        assert_same(results(eq), ref)  # the kernels answer bit for bit as the interpreter did
        eq.save(d / f"{name}.kivg")
        bare = compile_options()
        bare.retain_object = False
        eq._options = bare  # drops the kernels; the new ones keep no object code
        for kind in KINDS_OF[name]:
            results(eq, [kind])
            assert eq.wait_for_kernel(WANT_OF[kind])
        eq.save(d / f"{name}-bare.kivg")
        out[name] = d / f"{name}.kivg"
        out[name + "-bare"] = d / f"{name}-bare.kivg"
    return out


def test_saved_kernels_are_in_the_file(kernel_files):
    for name in ("several", "one"):
        p = Payload(kernel_files[name].read_bytes())
        assert sorted(k["want"] for k in p.objects) == sorted(int(WANT_OF[k]) for k in KINDS_OF[name])
        assert all(k["code"][1] > 0 for k in p.objects)
        assert Payload(kernel_files[name + "-bare"].read_bytes()).objects == []


ADOPTED_BY_CHILD = """
    eq = kiv.load(sys.argv[1])
    report["backend"] = int(eq._options.backend)
    report["uses_kernel"] = eq.uses_kernel  # before any wait: only adoption can make it true
    with open(sys.argv[2], "wb") as f:
        pickle.dump(results(eq), f)
    # Under ADAPT with a threshold never reached nothing compiles, so a kernel
    # found at a kind's first request was adopted from the file.
    probe = kiv.load(sys.argv[1])
    probe._options.backend = kiv.Backend.ADAPT
    probe._options.warm_points = 10 ** 12
    report["adopted"] = {k: probe.wait_for_kernel(kiv.Want[k]) for k in sys.argv[3:]}
"""


@pytest.mark.parametrize("name", ["several", "one"])
def test_new_process_adopts_stored_kernels_at_once(tmp_path, kernel_files, saved, name):
    _, ref = saved[name]
    kinds = [WANT_OF[k].name for k in KINDS_OF[name]]
    out = tmp_path / "r.pickle"
    report = run_child(ADOPTED_BY_CHILD, kernel_files[name], out, *kinds)
    assert report["backend"] == int(kiv.Backend.COMPILE)
    assert report["uses_kernel"] is True
    assert report["adopted"] == {k: True for k in kinds}
    with open(out, "rb") as f:
        assert_same(pickle.load(f), ref)


def test_cache_file_with_kernels_brings_its_options_and_kernels(tmp_path, kernel_files, saved):
    p = tmp_path / "cache.kivg"
    p.write_bytes(kernel_files["one"].read_bytes())
    eq = build(one, cache=p)
    assert eq.loaded
    assert eq._options.backend == kiv.Backend.COMPILE
    assert eq.uses_kernel is True
    assert_same(results(eq), saved["one"][1])


def tamper_each(field, offset):
    def damage(image):
        p = Payload(image)
        b = bytearray(image)
        assert p.objects
        for k in p.objects:
            at, n = k[field]
            b[at + offset(n)] ^= 0x01
        return reseal(b)
    return damage


TAMPER = [
    ("code first byte", tamper_each("code", lambda n: 0)),
    ("code middle byte", tamper_each("code", lambda n: n // 2)),
    ("code last byte", tamper_each("code", lambda n: n - 1)),
    ("symbol", tamper_each("symbol", lambda n: n - 1)),
    ("host", tamper_each("host", lambda n: 0)),
    ("digest", tamper_each("digest", lambda n: 0)),
]


@pytest.mark.parametrize("tamper", [t[1] for t in TAMPER], ids=[t[0] for t in TAMPER])
def test_altered_kernels_are_compiled_afresh(tmp_path, kernel_files, saved, tamper):
    _, ref = saved["one"]
    p = tmp_path / "tampered.kivg"
    p.write_bytes(tamper(kernel_files["one"].read_bytes()))

    probe = kiv.load(p)
    probe._options.backend = kiv.Backend.ADAPT
    probe._options.warm_points = 10 ** 12
    assert [k for k in KINDS if probe.wait_for_kernel(WANT_OF[k])] == []

    # Nothing was adopted (the probe); whether the fresh compilation has ended
    # right after loading is a race with the compiler, so it is not asked.
    eq = kiv.load(p)
    assert eq.loaded
    assert eq.wait_for_kernel() is True
    assert eq.uses_kernel is True
    assert_same(results(eq), ref)
    assert [k for k in KINDS if not eq.wait_for_kernel(WANT_OF[k])] == []
    assert_same(results(eq), ref)


@pytest.mark.parametrize("change, adopted", [
    ({}, True),
    ({"warm_points": 5, "hot_points": 9, "time_passes": True}, True),  # not code-generation settings
    ({"lanes": 2}, False),
    ({"points": 8}, False),  # unstated lanes no longer mean one lane
    ({"opt_level": kiv.Level.O2}, False),
    ({"codegen_level": kiv.Level.O2}, False),
    ({"contract": False}, False),
    ({"slp": True}, False),
], ids=["same", "other settings", "lanes", "points", "opt_level", "codegen_level", "contract", "slp"])
def test_stored_kernel_matches_only_its_code_generation_settings(kernel_files, change, adopted):
    eq = kiv.load(kernel_files["one"])
    o = kiv._Options()
    o.backend = kiv.Backend.ADAPT
    o.warm_points = 10 ** 12
    for field, value in change.items():
        setattr(o, field, value)
    eq._options = o
    assert eq.wait_for_kernel(W.JACOBIAN) is adopted
    assert eq.wait_for_kernel(W.HVP) is adopted


def test_a_program_first_interpreted_is_stored_under_the_same_digest(tmp_path, kernel_files):
    # Cut while interpreting, without its snapshot of the arena; the options
    # changed in place then compile it, and its stored kernel must be known by
    # the digest an equation compiled from the start computes.
    eq = build(one)
    results(eq, ["jacobian", "hessian"])
    eq._options.backend = kiv.Backend.ADAPT
    eq._options.warm_points = 1
    results(eq, ["jacobian", "hessian"])
    assert eq.wait_for_kernel(W.JACOBIAN) and eq.wait_for_kernel(W.HESSIAN)
    eq.save(tmp_path / "later.kivg")
    for path in (tmp_path / "later.kivg", kernel_files["one"]):
        probe = kiv.load(path)
        o = kiv._Options()
        o.backend = kiv.Backend.ADAPT
        o.warm_points = 10 ** 12
        probe._options = o
        assert probe.wait_for_kernel(W.JACOBIAN) is True
        assert probe.wait_for_kernel(W.HESSIAN) is True


def test_file_without_object_code_compiles_afresh(kernel_files, saved):
    eq = kiv.load(kernel_files["one-bare"])
    assert eq.uses_kernel is False
    assert eq.wait_for_kernel() is True
    assert [k for k in KINDS if not eq.wait_for_kernel(WANT_OF[k])] == []
    assert_same(results(eq), saved["one"][1])


# ---- crash safety ----------------------------------------------------------------------------

def big_model(shift):
    def model():
        x, y = kiv.var("x"), kiv.var("y")
        e = x
        for i in range(20_000):
            e = e * 0.5 + y * (i + shift)
        return e
    return model


def test_killed_writer_leaves_the_old_file_or_the_new_one(tmp_path):
    # Two large equations whose files differ; the writer saves them in turn to one
    # path until it is killed, so every moment of a save gets interrupted sometime.
    refs = []
    for i, shift in enumerate((0.25, 0.75)):
        eq = build(big_model(shift))
        eq.save(tmp_path / f"ref{i}.kivg")
        refs.append((tmp_path / f"ref{i}.kivg").read_bytes())
    assert refs[0] != refs[1] and len(refs[0]) > 10 ** 6
    target = tmp_path / "out" / "target.kivg"
    target.parent.mkdir()

    report = run_child("""
        import os, random, signal, time
        refs = [open(p, "rb").read() for p in sys.argv[1:3]]
        eqs = [kiv.load(p) for p in sys.argv[1:3]]
        target = sys.argv[3]
        # The first save sets up what saving needs once per process, before any fork.
        eqs[0].save(target + ".warm")
        os.unlink(target + ".warm")
        rng = random.Random(int(sys.argv[4]))
        seen = {"absent": 0, "ref0": 0, "ref1": 0, "torn": 0, "gone again": 0}
        kills = 0
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            child = os.fork()
            if child == 0:
                i = rng.randrange(2)
                while True:
                    eqs[i].save(target)
                    i ^= 1
            time.sleep(rng.uniform(0.0, 0.08))
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            kills += 1
            try:
                got = open(target, "rb").read()
            except FileNotFoundError:
                # Absent only until the first save completes: a replacement never unlinks.
                seen["gone again" if seen["ref0"] + seen["ref1"] else "absent"] += 1
                continue
            if got == refs[0]:
                seen["ref0"] += 1
            elif got == refs[1]:
                seen["ref1"] += 1
            else:
                seen["torn"] += 1
        report["seen"] = seen
        report["kills"] = kills
        kiv.load(target).verify(target)
    """, tmp_path / "ref0.kivg", tmp_path / "ref1.kivg", target, random.randrange(1 << 30), timeout=60)
    seen = report["seen"]
    assert seen["torn"] == 0 and seen["gone again"] == 0, report
    assert report["kills"] >= 20, report
    assert seen["ref0"] > 0 and seen["ref1"] > 0, report
    kiv.load(target).verify(target)
    # Killed writers may leave their temporary files, but never under the target's name.
    assert all(n == "target.kivg" or n.startswith(".target.kivg.tmp.") for n in os.listdir(target.parent))
