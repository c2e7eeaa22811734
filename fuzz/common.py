"""Shared set-up of the fuzz harnesses: the expected refusals, the graph file
layout (enough of it to reseal a mutated file), and the libFuzzer entry.

Each harness runs in a Python process with the sanitizer and libFuzzer runtime
preloaded (scripts/fuzz.sh), imports the instrumented _kiv from build/fuzz and
hands its TestOneInput to atheris. A Python exception that escapes TestOneInput
is a finding: atheris reports it as a crash and saves the input.
"""
import os
import struct
import sys
import zlib

import atheris

# The instrumented module, unless the caller already put another one first.
_BUILD = os.environ.get("KIV_FUZZ_BUILD",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "fuzz"))
sys.path.insert(0, os.path.abspath(_BUILD))

import numpy as np  # noqa: E402

import _kiv  # noqa: E402

E = _kiv.errc


def check_error(exc, allowed):
    """An Error is a clear refusal only when it carries one of the codes this
    reader may give; anything else is re-raised as a finding."""
    if isinstance(exc, _kiv.Error) and getattr(exc, "code", None) in allowed:
        return
    raise exc


# ---- graph files ------------------------------------------------------------
# Container: magic, kind, version, schema, scalar size/kind, model_nodes (u32 at
# 26), model_digest (u64 at 30), CRC-32 (u32 at 38) over everything else,
# payload length (u64 at 42), payload at 50.
HEADER = 50
_NODES_AT, _DIGEST_AT, _CRC_AT, _LEN_AT = 26, 30, 38, 42


def reseal_crc(image):
    """Length and checksum made right again, so a mutation reaches the payload reader."""
    b = bytearray(image)
    if len(b) < HEADER:
        return bytes(b)
    struct.pack_into("<Q", b, _LEN_AT, len(b) - HEADER)
    crc = zlib.crc32(bytes(b[:_CRC_AT]) + bytes(b[_LEN_AT:]))
    struct.pack_into("<I", b, _CRC_AT, crc)
    return bytes(b)


class _Short(Exception):
    pass


class _Payload:
    """Reads the payload as far as model_nodes: enough to recompute the header's
    model digest. Gives up (raises _Short) where the bytes run out."""

    def __init__(self, data):
        self.d, self.at = data, 0

    def take(self, n):
        if n > len(self.d) - self.at:
            raise _Short
        out = self.d[self.at:self.at + n]
        self.at += n
        return out

    def u(self, n):
        return int.from_bytes(self.take(n), "little")

    def string(self):
        return self.take(self.u(8))

    def vec(self, size):
        n = self.u(8)
        if n > (len(self.d) - self.at) // size:
            raise _Short
        self.take(n * size)

    def strings(self):
        n = self.u(8)
        if n > (len(self.d) - self.at) // 8:
            raise _Short
        return [self.string() for _ in range(n)]

    def parse(self):
        labels = self.strings()
        names = self.strings()
        n = self.u(8)
        if n > (len(self.d) - self.at) // 25:
            raise _Short
        nodes = [self.take(25) for _ in range(n)]
        self.vec(4)                                           # roots
        self.vec(4), self.vec(4), self.vec(8), self.vec(4)    # jacobian
        self.take(8 + 4)
        nh = self.u(8)
        if nh > (len(self.d) - self.at) // 8:
            raise _Short
        for _ in range(nh):
            self.take(4), self.vec(4), self.vec(4), self.vec(8), self.vec(8), self.vec(8), self.take(4)
        self.take(4), self.vec(4), self.vec(4)               # hvp
        self.vec(4), self.vec(4), self.vec(4), self.vec(4)   # vjp, jvp
        self.take(37)                                         # options
        model_nodes = self.u(4)
        return labels, names, nodes, model_nodes


def model_digest(labels, names, nodes, count, table):
    """FNV-1a over the names, their count, the model node count and the model
    nodes, with operation bytes translated through the stored label table."""
    h = 0xCBF29CE484222325

    def feed(bs):
        nonlocal h
        for byte in bs:
            h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF

    for name in names:
        feed(name)
        feed(struct.pack("<I", len(name) & 0xFFFFFFFF))
    feed(struct.pack("<I", len(names) & 0xFFFFFFFF))
    feed(struct.pack("<Q", count))
    for node in nodes[:count]:
        op = node[0]
        if op < len(labels) and labels[op] in table:
            op = table[labels[op]]
        feed(bytes([op]) + node[1:])
    return h


def reseal_all(image, table):
    """Header model_nodes and digest taken from the (mutated) payload, then the
    checksum: the mutation now reaches validation and the graph builder."""
    b = bytearray(image)
    if len(b) < HEADER:
        return bytes(b)
    try:
        labels, names, nodes, model_nodes = _Payload(bytes(b[HEADER:])).parse()
    except _Short:
        return reseal_crc(b)
    struct.pack_into("<I", b, _NODES_AT, model_nodes)
    struct.pack_into("<Q", b, _DIGEST_AT, model_digest(labels, names, nodes, model_nodes, table))
    return reseal_crc(b)


def label_table(image):
    """Label -> operation code, from a file this build wrote (table in code order)."""
    labels = _Payload(image[HEADER:]).strings()
    return {label: code for code, label in enumerate(labels)}


# ---- running -----------------------------------------------------------------

def main(test_one_input):
    atheris.Setup(sys.argv, test_one_input, internal_libfuzzer=False)
    atheris.Fuzz()


# ---- seed equations -------------------------------------------------------------
# Small but varied: one and several outputs, no symbols, more symbols than the
# point reader keeps inline, every operation, and equations whose files carry
# compiled kernels (their object code is retained and authenticated).

SEED_TEXTS = {
    "one": ["sin(x) * x + 1"],
    "several": ["x*y + z", "hypot(x, y) ** 2", "select(x < y, exp(z), log(y))"],
    "constant": ["2.5"],
    "wide": [" + ".join(f"s{i:02d}*s{(i + 1) % 20:02d}" for i in range(20))],
    "all_ops": ["neg(abs(x)) + sign(y) + cos(x)*tan(y) + log10(x) + sqrt(y) + cbrt(x) "
                "+ asin(x) + acos(y) + atan(x) + sinh(y) + cosh(x) + tanh(y) + asinh(x) "
                "+ acosh(y) + atanh(x) + erf(y) + add(x, y) * mul(x, y) - div(x, y) "
                "+ pow(x, y) + atan2(x, y) + max(x, y) - min(x, y) + (x <= y) + (x != y) "
                "+ (x == y) + (x > y) + (x >= y) + x ^ 2 ** -y"],
}


def seed_source(name):
    """What equation() takes for a seed: one text, or a list of several."""
    texts = SEED_TEXTS[name]
    return texts if len(texts) > 1 else texts[0]


def seed_equations():
    """name -> a fresh equation, with the kernels it is to carry already compiled."""
    out = {name: _kiv.equation(seed_source(name)) for name in SEED_TEXTS}
    for name in ("one", "several"):
        eq = _kiv.equation(seed_source(name))
        o = _kiv._Options()
        o.backend = _kiv.Backend.COMPILE
        eq._options = o
        x = np.full(len(eq.symbols), 0.5)
        for want, run in ((_kiv.Want.VALUE, eq.evaluate), (_kiv.Want.JACOBIAN, eq.jacobian)):
            run(x)
            eq.wait_for_kernel(want)
        if eq.outputs == 1:
            eq.hessian(x)
            eq.wait_for_kernel(_kiv.Want.HESSIAN)
        out[name + "_kernels"] = eq
    return out
