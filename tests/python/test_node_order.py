"""Node numbering and results, pinned against digests of an earlier build.

Node numbers are visible in reprs, `to_dot` and graph files, so the order in
which the arena, the expression layer, the text conversion and the derivative
rules append nodes is part of what a file and a user see. For each equation
below, every result kind's program is built on a fresh equation and the graph
file saved right after: its bytes hold every node in order. A second digest
covers the results of every kind, bit for bit, at points that reach NaN,
infinities and signed zeros, on the one-point path and on the eight lanes.

The table uses every operation and every derived operator (-, ==, !=, >, >=),
from text and from Python operators. A digest that changes means that nodes
are appended in another order or that a result changed bit for bit.
"""
from __future__ import annotations

import hashlib

import numpy as np
import pytest

import _kiv as kiv
from requests_by_kind import DIRECTION, POINTS

UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin", "acos",
         "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]

TEXTS = {f"{f}": f"{f}(x*y + z/8) * y" for f in UNARY} | {
    "add": "add(x, y*z)",
    "mul": "mul(x, sin(y)) + z",
    "div": "div(x, y + z)",
    "pow": "pow(x, y) * z",
    "atan2": "atan2(x*z, y)",
    "hypot": "hypot(x, y*z)",
    "max": "max(x, y*z)",
    "min": "min(x*z, y)",
    "lt": "(x < y) * z",
    "le": "(x <= y*z) + z",
    "gt": "(x > y) * z",
    "ge": "(x >= y) + z",
    "eq": "(x == y) * z",
    "ne": "(x != y*z) + z",
    "sub": "x - y*z",
    "sub literals": "2 - x + (y - 2.5) * z",
    "select": "select(x < y, x*z, sin(y))",
    "select folded": "select(x, y, y) + select(1, z, x) + select(0, z, x)",
    "rewrites": "(x / y) * y + 0 * z + x / x + x ** 1 + x ** 0 + x ** 2 + -(-z) * 1",
    "mixed": "exp(-x*x) * cos(y) / (1 + z*z) + x ** 0.5 - log(y) * z",
}


def model_operators():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return (2.0 - x) * (x - 2.5) + (3 > x) * (x >= 1) + (1 == y) - (x != z) + abs(-x) * x ** y + 2 ** z / x


def model_functions():
    x, y, z = kiv.var("z"), kiv.var("y"), kiv.var("x")
    return kiv.select(x > y, kiv.max(x, 2), kiv.atan2(y, z)) + kiv.hypot(z, 1.5) * kiv.erf(y) - kiv.pow(x, z)


SOURCES = dict(TEXTS) | {
    "two outputs": ["x*y + z", "hypot(x, y) ** 2 - z", "3.0"],
    "model operators": model_operators,
    "model functions": model_functions,
}


KINDS = list(kiv.Want)


def make(source):
    return kiv.equation(source)


def node_digest(source, tmp_path) -> str:
    h = hashlib.sha256()
    for want in KINDS:
        eq = make(source)
        try:
            eq.nodes(want)
        except kiv.Error as e:
            h.update(f"{want.name} refused {e.code.name}".encode())
            continue
        path = tmp_path / f"{want.name}.kiv"
        eq.save(path)
        h.update(path.read_bytes())
        h.update(eq.to_dot(all=True).encode())
    return h.hexdigest()[:16]


def value_digest(source) -> str:
    h = hashlib.sha256()

    def put(result):
        for r in result if isinstance(result, tuple) else (result,):
            h.update(np.ascontiguousarray(np.asarray(r, dtype=np.float64)).tobytes())

    eq = make(source)
    nout = eq.outputs
    weights = np.linspace(0.5, 1.5, nout)
    for point in [POINTS[:, 0], POINTS[:, 2], POINTS[:, 5], POINTS]:
        direction = DIRECTION if point.ndim == 1 else np.repeat(DIRECTION[:, None], point.shape[1], axis=1)
        w = weights if point.ndim == 1 else np.repeat(weights[:, None], point.shape[1], axis=1)
        put(eq.evaluate(point))
        put(eq.jacobian(point))
        put(eq.gradient(point))
        put(eq.jvp(point, direction))
        put(eq.vjp(point, w))
        if nout == 1:
            put(eq.hvp(point, direction))
            put(eq.hessian(point))
        elif point.ndim == 1:
            put(eq.hessian(point))
    return h.hexdigest()[:16]


# name: (nodes, values)
GOLDEN = {
    "neg": ("3886d1fc2079a359", "012fdbfacaaa65ba"),
    "abs": ("9c4c244035271b62", "52782c04c92335eb"),
    "sign": ("12206498f66277f5", "6a4ec7dcbfd704bd"),
    "sin": ("57b65421d1b4ddfa", "e8d6c760c4425371"),
    "cos": ("a197b30e8b75cce5", "79f540f4f87c3191"),
    "exp": ("1a9690ca99049fa0", "3048a1d3da65c946"),
    "tan": ("227f35c7c06c5540", "0a62c3014b2b1f53"),
    "log": ("0646d949e761df0e", "786077f802aea302"),
    "log10": ("51a3b175765da962", "4a4bebe6baa874b4"),
    "sqrt": ("509fd20b83ef38e1", "1b68f13828cd6744"),
    "cbrt": ("e52c28f7218b80dc", "3db567d41f7e9258"),
    "asin": ("39cbd375f9851adc", "bf3f88a497fa669e"),
    "acos": ("3f6d465b1da38aed", "4800161d94ab45e2"),
    "atan": ("fcf28c72be31902b", "25270132fd82dfd1"),
    "sinh": ("4a58d2313ae23a38", "a4e06ae078c76628"),
    "cosh": ("54a344f9a61647bf", "0f7f224f65197b0b"),
    "tanh": ("dcb4ac4304b2fda8", "92bc8e20f68afbc8"),
    "asinh": ("bd2ea54473f8bc0e", "0c2caebfd1453d39"),
    "acosh": ("b86da269efe2953a", "c5e91566aa197641"),
    "atanh": ("dfa1c2f47dbe3e69", "b197680cf93b3ab5"),
    "erf": ("bba5a88826dbd557", "3fccabc0a53d57a8"),
    "add": ("021b6a6ac463ba79", "e55de098edc215c7"),
    "mul": ("abc8dd7124cc1de4", "f73a17e5504975a8"),
    "div": ("95b3cad46bc97231", "1f36e52c1d0863bd"),
    "pow": ("fbb9db1675408263", "5bcad07a2939518d"),
    "atan2": ("d103cc4772322b7c", "42df4debae769cc4"),
    "hypot": ("defac75400c55e10", "fb56f5b1f96f333a"),
    "max": ("a1d3dda43800b86f", "386bdab011ac11f6"),
    "min": ("3fa9410134738fdd", "ce08e9a8227b743c"),
    "lt": ("990ade4483a26092", "fe3994ba265527d7"),
    "le": ("f7c82ba0cd03d444", "62436cfad0e8e27e"),
    "gt": ("4beb5ff8ed5502e6", "3c8c4596f4638df1"),
    "ge": ("cbfc2899de1eef51", "cf2b4ebb7822d619"),
    "eq": ("c6354dbf914fafa0", "e0e93f055373539d"),
    "ne": ("949f6342e03681b9", "f7eef1fac69b6213"),
    "sub": ("8e5380b9bb629525", "dd083a59c1815cfb"),
    "sub literals": ("91aa5b03148b5fa7", "2f847c7d64a3f7e0"),
    "select": ("d4863634cc925cda", "a6fe550b5f725e67"),
    "select folded": ("da1fb8d71dedcc51", "6d7c0f11b7a8dce2"),
    "rewrites": ("969769c019bcf104", "fd7e01554a4d5013"),
    "mixed": ("30107552004e4ff6", "a1ac613384fc6475"),
    "two outputs": ("3fb725fe688a507d", "5897ab1b195ada07"),
    "model operators": ("42468c9d425cddef", "0b7484d0d25f1c6b"),
    "model functions": ("793320cacf0acb81", "fd6fad07f9c404f6"),
}


@pytest.mark.parametrize("name", list(SOURCES))
def test_nodes_and_results_match_the_recorded_digests(name, tmp_path):
    source = SOURCES[name]
    assert (node_digest(source, tmp_path), value_digest(source)) == GOLDEN[name]


def test_the_table_uses_every_operation(tmp_path):
    seen = set()
    for source in SOURCES.values():
        eq = make(source)
        for want in KINDS:
            try:
                eq.nodes(want)
            except kiv.Error:
                pass
        for line in eq.to_dot(all=True).splitlines():
            if 'label="' in line:
                seen.add(line.split('label="')[1].split('"')[0].split(": ", 1)[-1])
    labels = {"-", "abs", "sign", "+", "*", "/", "pow", "atan2", "hypot", "max", "min", "<", "<=", "select"}
    assert labels | set(UNARY[3:]) <= seen
