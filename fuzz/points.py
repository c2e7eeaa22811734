"""Fuzzes the point, direction and weight readers behind every Equation method
and bound calls. The fuzz bytes are decoded into a Python object (dicts,
sequences, NumPy arrays of any dtype, shape, order and strides, scalars and
objects whose conversions misbehave) rather than handed over raw.
"""
import warnings

import atheris

import common
from common import E, _kiv, np

warnings.simplefilter("ignore")  # complex-to-real casts warn; only errors matter


class Boom(Exception):
    """Raised by the misbehaving objects below; passing it through is correct."""


# not_univariate: hvp of an equation with several outputs.
POINT_ERRORS = {E.wrong_arity, E.unknown_symbol, E.wrong_direction, E.wrong_column_count, E.not_univariate}
EXPECTED = (TypeError, ValueError, OverflowError, Boom)

EQS = [
    _kiv.equation("x*y + sin(x)"),
    _kiv.equation(["x*y + z", "hypot(x, y)", "exp(z)"]),
    _kiv.equation("2.5"),
    _kiv.equation(" + ".join(f"s{i:02d}*s{(i + 1) % 20:02d}" for i in range(20))),
    _kiv.equation([" + ".join(f"t{i:02d}" for i in range(17)), "t00 * t16"]),
    _kiv.equation("x*y + sin(x)", remember=True),
    _kiv.equation(["x*y + z", "hypot(x, y)"], remember=True),
]
DTYPES = [np.float64, np.float32, np.float16, np.int8, np.int64, np.uint64, np.bool_, np.complex128,
          object, "U3", "S3", "M8[s]", "m8[s]", ">f8", "<i2", np.longdouble, "V8", [("a", "f8")]]
WANTS = list(_kiv.Want)
FLOATS = [0.0, -0.0, 1.0, 0.5, -1e308, 1e-320, float("inf"), float("-inf"), float("nan")]
NAMES_EXTRA = ["", "q", "x ", "\u00e9", "s99", "xx"]


class BadFloat:
    def __float__(self):
        raise Boom


class BadIndex:
    def __index__(self):
        raise Boom


class BadArray:
    def __array__(self, dtype=None, copy=None):
        raise Boom


class LyingSeq:
    """Claims a length it does not have."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError
        return 1.0


class BadKey(str):
    """Hashes like a symbol name but refuses to compare: lookups meet it."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        raise Boom


class Dict(dict):
    """A dict subclass whose own lookup would lie."""

    def __getitem__(self, key):
        return 1.0


def scalar(fdp):
    k = fdp.ConsumeIntInRange(0, 9)
    if k == 0:
        return fdp.PickValueInList(FLOATS)
    if k == 1:
        return fdp.ConsumeRegularFloat()
    if k == 2:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 140))
    if k == 3:
        return fdp.ConsumeBool()
    if k == 4:
        return np.float32(fdp.ConsumeRegularFloat())
    if k == 5:
        return np.int64(fdp.ConsumeIntInRange(-2**63, 2**63 - 1))
    if k == 6:
        return fdp.PickValueInList([None, "1.5", b"2", BadFloat(), BadIndex(), complex(1, 2)])
    if k == 7:
        return fdp.ConsumeRegularFloat() * 1.0
    return float(fdp.ConsumeIntInRange(-3, 3))


def array(fdp, nsym):
    ndim = fdp.ConsumeIntInRange(0, 3)
    shape = tuple(fdp.PickValueInList([nsym, nsym, 0, 1, 2, 9, nsym + 1, max(nsym - 1, 0)])
                  for _ in range(ndim))
    size = int(np.prod(shape)) if shape else 1
    dtype = fdp.PickValueInList(DTYPES)
    raw = fdp.ConsumeBytes(8 * min(size, 64))
    base = np.frombuffer(raw + bytes(8 * size), dtype=np.float64, count=size).copy()
    try:
        a = base.reshape(shape).astype(dtype)
    except (TypeError, ValueError):
        a = base.reshape(shape)
    how = fdp.ConsumeIntInRange(0, 7)
    if how == 1 and a.ndim >= 2:
        a = a.T
    elif how == 2:
        a = np.asfortranarray(a)
    elif how == 3 and a.ndim >= 1:
        a = np.repeat(a, 2, axis=-1)[..., ::2]  # strided view, same shape
    elif how == 4:
        a = a.copy()
        a.flags.writeable = False
    elif how == 5 and a.dtype == np.float64 and a.size:
        buf = bytearray(a.size * 8 + 1)
        b = np.frombuffer(buf, dtype=np.float64, offset=1, count=a.size)  # misaligned
        a = b.reshape(a.shape)
    elif how == 6 and a.ndim >= 1:
        a = a[::-1]
    elif how == 7 and a.ndim == 1 and a.size:
        a = np.broadcast_to(a[:1], a.shape)  # zero stride
    return a


def value(fdp, nsym, names, depth=0):
    k = fdp.ConsumeIntInRange(0, 7 if depth < 2 else 2)
    if k == 0:
        return scalar(fdp)
    if k <= 3:
        return array(fdp, nsym)
    if k == 4:
        n = fdp.PickValueInList([nsym, nsym, 0, 1, nsym + 1])
        seq = [value(fdp, nsym, names, depth + 1) for _ in range(n)]
        return tuple(seq) if fdp.ConsumeBool() else seq
    if k == 5:
        d = {}
        for name in names:
            if fdp.ConsumeIntInRange(0, 7):
                d[name] = value(fdp, nsym, names, depth + 1)
        for _ in range(fdp.ConsumeIntInRange(0, 2)):
            key = fdp.PickValueInList(NAMES_EXTRA + [1, b"x", None, (1,)] +
                                      ([BadKey(names[0])] if names else []))
            d[key] = value(fdp, nsym, names, depth + 1)
        return Dict(d) if fdp.ConsumeIntInRange(0, 7) == 0 else d
    if k == 6:
        return fdp.PickValueInList([BadArray(), LyingSeq(nsym), LyingSeq(nsym + 3), "xy", b"\x00" * 8,
                                    bytearray(8 * nsym), memoryview(bytes(8 * nsym)), iter([1.0] * nsym)])
    return {name: scalar(fdp) for name in names}  # the fast form


def point(fdp, eq, n_axis=None):
    return value(fdp, len(eq.symbols), eq.symbols)


def check_result(eq, x, got):
    """A strided, misaligned or non-float array must give what its C-ordered
    float64 copy gives."""
    if not isinstance(x, np.ndarray):
        return
    try:
        y = np.array(x, dtype=np.float64, order="C")
    except (TypeError, ValueError):
        return
    want = eq.evaluate(y)
    if not np.array_equal(np.asarray(got), np.asarray(want), equal_nan=True):
        raise AssertionError(f"evaluate({x!r}) = {got!r}, but {want!r} for its float64 copy")


def call(fdp, eq):
    nsym = len(eq.symbols)
    m = fdp.ConsumeIntInRange(0, 8)
    x = point(fdp, eq)
    if m == 0:
        check_result(eq, x, eq.evaluate(x))
    elif m == 1:
        eq.gradient(x)
    elif m == 2:
        eq.jacobian(x)
    elif m == 3:
        eq.hessian(x)
    elif m == 4:
        eq.hvp(x, point(fdp, eq))
    elif m == 5:
        eq.jvp(x, point(fdp, eq))
    elif m == 6:
        eq.vjp(x, value(fdp, eq.outputs, [f"w{i}" for i in range(eq.outputs)]))
    elif m == 7:
        eq(x)
    else:
        c = eq.buffer(x, fdp.PickValueInList(WANTS))
        c()
        c.x, c.value, c.jacobian, c.hessian
        if isinstance(c.x, np.ndarray) and c.x.size and nsym:
            c.x[...] = fdp.ConsumeRegularFloat()  # the bound input is live
            c()


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    eq = fdp.PickValueInList(EQS)
    try:
        call(fdp, eq)
    except _kiv.Error as e:
        common.check_error(e, POINT_ERRORS)
    except EXPECTED:
        pass


if __name__ == "__main__":
    common.main(TestOneInput)
