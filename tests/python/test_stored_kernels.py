"""Stored kernels run only for the program they were compiled from: kernel bytes
moved from one graph file of this user into another (the record beside them
rewritten to pass every check the module makes on it, the file re-packed so its
checksum holds) are never adopted, for another program, another kind, other
code-generation settings or another lane width, and every answer is the
equation's own, bit for bit."""
import zlib

import numpy as np
import pytest

import _kiv as kiv
from requests_by_kind import ask, bits, options

W = kiv.Want

# ---- the objects of a graph file --------------------------------------------------------
# Container header: 50 bytes, payload length (u64) at 42, CRC-32 (u32) at 38 over
# every other byte. The payload's sections, in order, down to its last one,
# `objects`: what each holds, as (kind, item size).
HEADER, CRC_AT, LENGTH_AT = 50, 38, 42
BEFORE_OBJECTS = [
    ("strings", 0),                                              # operation labels
    ("strings", 0),                                              # symbols
    ("items", 25),                                               # nodes
    ("items", 4),                                                # roots
    ("items", 4), ("items", 4), ("items", 8), ("items", 4), ("bytes", 12),  # Jacobian plan
    ("hessians", 0),
    ("bytes", 4), ("items", 4), ("items", 4),                    # hvp
    ("items", 4), ("items", 4), ("items", 4), ("items", 4),      # vjp, jvp
    ("bytes", 37 + 4),                                           # options, model_nodes
]
HESSIAN_PLAN = [("bytes", 4), ("items", 4), ("items", 4), ("items", 8), ("items", 8), ("items", 8), ("bytes", 4)]
CODEGEN_SIZE = 10


class Cursor:
    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def uint(self, n):
        v = int.from_bytes(self.data[self.at:self.at + n], "little")
        self.at += n
        return v

    def take(self, n):
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def skip(self, sections):
        for kind, size in sections:
            if kind == "bytes":
                self.take(size)
            elif kind == "items":
                self.take(size * self.uint(8))
            elif kind == "strings":
                for _ in range(self.uint(8)):
                    self.take(self.uint(8))
            else:
                for _ in range(self.uint(8)):
                    self.skip(HESSIAN_PLAN)


def objects_at(image):
    c = Cursor(image, HEADER)
    c.skip(BEFORE_OBJECTS)
    return c.at


def stored_kernels(image):
    """The `objects` of a graph file, each a dict of its fields (bytes as stored)."""
    c = Cursor(image, objects_at(image))
    out = []
    for _ in range(c.uint(8)):
        entry = {"want": c.uint(1), "symbol": c.take(c.uint(8)), "host": c.take(c.uint(8)),
                 "digest": c.uint(8), "codegen": c.take(CODEGEN_SIZE)}
        entry["code"] = c.take(c.uint(8))
        out.append(entry)
    assert c.at == len(image), "payload not consumed exactly"
    return out


def with_kernels(image, kernels):
    """The file with its `objects` replaced, length and checksum made to hold again."""
    def text(b):
        return len(b).to_bytes(8, "little") + b

    body = bytearray(len(kernels).to_bytes(8, "little"))
    for k in kernels:
        body += bytes([k["want"]]) + text(k["symbol"]) + text(k["host"]) + k["digest"].to_bytes(8, "little")
        body += k["codegen"] + text(k["code"])
    out = bytearray(image[:objects_at(image)]) + body
    out[LENGTH_AT:LENGTH_AT + 8] = (len(out) - HEADER).to_bytes(8, "little")
    out[CRC_AT:CRC_AT + 4] = zlib.crc32(bytes(out[:CRC_AT]) + bytes(out[CRC_AT + 4:])).to_bytes(4, "little")
    return bytes(out)


# ---- equations, files and transplants ------------------------------------------------------

X = np.array([[0.1, 2.0, -1.5, 0.75], [3.0, -0.5, 0.25, 1.0]])


def saved_with_kernels(path, source, kinds, **fields):
    """`source` compiled (COMPILE, these options) for `kinds`, then saved to path."""
    eq = kiv.equation(source)
    eq._options = options(backend=kiv.Backend.COMPILE, **fields)
    for kind in kinds:
        ask(eq, kind, *point_args(eq))
        assert eq.wait_for_kernel(kind), kind
    eq.save(path)
    return path.read_bytes()


def point_args(eq):
    """A point (several of them), a direction and output weights for any request."""
    x = X[:len(eq.symbols)]
    return x, np.ones_like(x), np.ones((eq.outputs, x.shape[1]))


def transplant(into, donor, kind, donor_kind=None):
    """`into` whose stored kernel of `kind` now carries the code (and the symbol
    it defines) of the donor's kernel of `donor_kind`; the rest of the record,
    which the module checks, stays that of `into`."""
    donor_kind = kind if donor_kind is None else donor_kind
    target = stored_kernels(into)
    given = {k["want"]: k for k in stored_kernels(donor)}[int(donor_kind)]
    for k in target:
        if k["want"] == int(kind):
            k["symbol"], k["code"] = given["symbol"], given["code"]
            break
    else:
        raise AssertionError(f"no kernel of {kind} to replace")
    return with_kernels(into, target)


def adopted(path, kind):
    """Whether a loaded file's kernel of `kind` is adopted: under ADAPT with a
    threshold never reached nothing compiles, so a kernel means adoption."""
    probe = kiv.load(path)
    probe._options.backend = kiv.Backend.ADAPT
    probe._options.warm_points = 10 ** 12
    return probe.wait_for_kernel(kind)


# what -> (the file's equation and options, the donor's equation and options,
# the kind whose kernel is replaced, the donor's kind)
CASES = {
    "another program": (("x + y", {}), ("x * y", {}), W.VALUE, W.VALUE),
    "contraction on for one off": (("x*10 - 1", {"contract": False}), ("x*10 - 1", {"contract": True}),
                                   W.VALUE, W.VALUE),
    "eight lanes for one": (("sin(x) * y + exp(x*y)", {}), ("sin(x) * y + exp(x*y)", {"lanes": 8}),
                            W.VALUE, W.VALUE),
    "another kind of the same shape": (("sin(x) * x", {}), ("sin(x) * x", {}), W.VJP, W.JVP),
    "optimised otherwise": (("hypot(x, y) * x", {}), ("hypot(x, y) * x", {"opt_level": kiv.Level.O1}),
                            W.JACOBIAN, W.JACOBIAN),
}


@pytest.mark.parametrize("case", list(CASES))
def test_transplanted_kernels_are_never_adopted(tmp_path, case):
    (source, fields), (donor_source, donor_fields), kind, donor_kind = CASES[case]
    into = saved_with_kernels(tmp_path / "into.kivg", source, {kind}, **fields)
    donor = saved_with_kernels(tmp_path / "donor.kivg", donor_source, {donor_kind}, **donor_fields)
    forged = tmp_path / "forged.kivg"
    forged.write_bytes(transplant(into, donor, kind, donor_kind))
    kiv.load(forged).verify(forged)  # a well-formed file of this equation

    # The control: the file's own kernel, moved through the same re-packing, is adopted.
    assert adopted(tmp_path / "into.kivg", kind)
    own = tmp_path / "own.kivg"
    own.write_bytes(transplant(into, into, kind))
    assert adopted(own, kind)
    assert not adopted(forged, kind)

    # Every answer is the equation's own: interpreted at once, and from the
    # kernel compiled afresh.
    reference = kiv.equation(source)
    reference._options = options(**fields)
    want = bits(ask(reference, kind, *point_args(reference)))
    eq = kiv.load(forged)
    assert bits(ask(eq, kind, *point_args(eq))) == want
    assert eq.wait_for_kernel(kind)
    assert bits(ask(eq, kind, *point_args(eq))) == want


def test_the_transplants_would_answer_otherwise():
    """The donors' kernels compute something else where it matters: what a
    transplant that was adopted would have answered."""
    assert kiv.equation("x + y")([2.0, 3.0]) == 5.0
    assert kiv.equation("x * y")([2.0, 3.0]) == 6.0
    fused, plain = kiv.equation("x*10 - 1"), kiv.equation("x*10 - 1")
    plain._options = options(contract=False)
    assert plain([0.1]) == 0.0 and fused([0.1]) == 5.551115123125783e-17
