"""The warning about symbols numbered without zero padding (kiv's own): an
equation whose numbered symbols sort against their numbers (x10 before x2)
warns at the first point it reads as a list or an array, once per equation;
dictionaries, padded names and names whose numbers sort as they count never
warn."""
import warnings

import numpy as np
import pytest

import kiv


def _sum_of(names):
    return kiv.equation(lambda: sum((i + 1) * kiv.var(n) for i, n in enumerate(names)))


def _points(f):
    n = f.arity
    return {"list": list(range(n)), "array": np.arange(float(n)), "batch": np.ones((n, 3)),
            "dict": {s: 1.0 for s in f.symbols}, "dict of arrays": {s: np.ones(3) for s in f.symbols}}


# (case, symbol names, point kind, warnings from two calls)
CASES = [
    ("unpadded, list", [f"x{i}" for i in range(12)], "list", 1),
    ("unpadded, array", [f"x{i}" for i in range(12)], "array", 1),
    ("unpadded, batch", [f"x{i}" for i in range(12)], "batch", 1),
    ("unpadded, dict", [f"x{i}" for i in range(12)], "dict", 0),
    ("unpadded, dict of arrays", [f"x{i}" for i in range(12)], "dict of arrays", 0),
    ("padded", [f"x{i:02d}" for i in range(12)], "list", 0),
    ("one digit only", [f"x{i}" for i in range(10)], "list", 0),
    ("numbers that sort as they count", ["x1", "x10", "x100"], "array", 0),
    ("different prefixes", ["a2", "b10", "c1"], "list", 0),
    ("no numbers", ["x", "y", "z"], "list", 0),
]


@pytest.mark.parametrize("case,names,kind,expected", CASES, ids=[c[0] for c in CASES])
def test_warns_once_per_equation_for_list_and_array_points(case, names, kind, expected):
    f = _sum_of(names)
    point = _points(f)[kind]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f(point)
        f.gradient(point)
    assert len(caught) == expected, [str(w.message) for w in caught]
    if expected:
        (w,) = caught
        assert w.category is UserWarning and w.filename == __file__
        text = str(w.message)
        assert "x11 before x2" in text and 'kiv.symbols("x", n)' in text and "dictionary" in text


def test_a_warning_made_an_error_refuses_the_call():
    f = _sum_of([f"x{i}" for i in range(12)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            f(list(range(12)))
