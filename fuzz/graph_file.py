"""Fuzzes the graph file reader: load, verify and the cache file of equation().

Input: one mode byte, then the file image. Mode bits:
  0-1  0: the bytes as they are; 1: length and CRC resealed; 2, 3: also the
       header's model node count and digest recomputed from the payload, so
       mutations get past the container and the consistency check and reach
       validation and the graph builder
  2-3  0: load; 1: load(remember=True); 2: verify against a seed equation;
       3: equation(text, cache=path) of a seed equation
  4-6  which seed equation verify and the cache use
  7    keep the options stored in the file (kernel adoption, background
       compilation, waited for before the input ends); otherwise the loaded
       equation is interpreted
"""
import os
import tempfile

import common
from common import E, _kiv, np

FILE_ERRORS = {E.archive_io, E.bad_archive, E.archive_corrupt}
REFS = common.seed_equations()
NAMES = sorted(REFS)
TABLE = None
DIR = tempfile.mkdtemp(prefix="kiv-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
PATH = os.path.join(DIR, "f.kivg")
INTERPRET = _kiv._Options()


def _table():
    global TABLE
    if TABLE is None:
        p = os.path.join(DIR, "t.kivg")
        REFS["one"].save(p)
        TABLE = common.label_table(open(p, "rb").read())
    return TABLE


def exercise(eq):
    """A loaded equation has passed validation: every request must now work."""
    nsym, nout = len(eq.symbols), eq.outputs
    repr(eq), eq.to_dot(False), eq.to_dot(True), eq.nodes(_kiv.Want.VALUE)
    for x in (np.linspace(0.25, 0.75, nsym), np.linspace(0.1, 0.9, nsym * 9).reshape(nsym, 9)):
        eq(x)
        eq.gradient(x)
        eq.jacobian(x)
        v = np.ones_like(x)
        eq.jvp(x, v)
        w = np.ones((nout,) + x.shape[1:])
        eq.vjp(x, w)
        if nout == 1:
            eq.hvp(x, v)
            eq.hessian(x)
    if nout == 1:
        eq.hessian_colors
    eq.buffer(np.full(nsym, 0.5), _kiv.Want.JACOBIAN)()


def TestOneInput(data):
    if not data:
        return
    mode, image = data[0], data[1:]
    fix = mode & 3
    if fix == 1:
        image = common.reseal_crc(image)
    elif fix >= 2:
        image = common.reseal_all(image, _table())
    with open(PATH, "wb") as f:
        f.write(image)
    op = (mode >> 2) & 3
    ref = NAMES[((mode >> 4) & 7) % len(NAMES)]
    try:
        if op == 2:
            REFS[ref].verify(PATH)
            return
        if op == 3:
            eq = _kiv.equation(common.seed_source(ref.removesuffix("_kernels")), cache=PATH)
        else:
            eq = _kiv.load(PATH, remember=(op == 1))
    except _kiv.Error as e:
        common.check_error(e, FILE_ERRORS | ({E.archive_mismatch} if op == 2 else set()))
        return
    if not mode & 0x80:
        eq._options = INTERPRET
    exercise(eq)
    drain(eq)


def drain(eq):
    """Waits for every compilation this input started, so that all the work it
    caused (linking its kernels included) happens while it runs: a crash is
    then saved as this input, which reproduces it, and none is left to run
    while the fuzzer exits. Under COMPILE every kind asked for ends with a
    kernel: a failed compilation of a validated program is a finding too."""
    W = _kiv.Want
    kinds = [W.VALUE, W.GRADIENT, W.JACOBIAN, W.JVP, W.VJP] + ([W.HVP, W.HESSIAN] if eq.outputs == 1 else [])
    compiled = {k.name: eq.wait_for_kernel(k) for k in kinds}
    if eq._options.backend == _kiv.Backend.COMPILE and not all(compiled.values()):
        raise AssertionError(f"compilations failed: {compiled}")


if __name__ == "__main__":
    _table()
    common.main(TestOneInput)
