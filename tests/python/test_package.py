"""The pure-Python package `kiv` over the compiled module."""

import builtins
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _kiv
import kiv


def test_reexports_the_public_names():
    for name in dir(_kiv):
        if not name.startswith("_"):
            assert getattr(kiv, name) is getattr(_kiv, name), name


def test_star_import_keeps_python_builtins():
    # A separate interpreter: a star import here would leak into the test module.
    code = "from kiv import *\nassert max([3, 1, 2]) == 3 and min(2, 1) == 1 and abs(-2) == 2 and pow(2, 3) == 8\nprint(equation('x*2')([1.5]))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "3.0"
    for name in ("abs", "max", "min", "pow"):
        assert name not in kiv.__all__
        assert getattr(kiv, name) is getattr(_kiv, name)
        assert getattr(builtins, name) is not getattr(kiv, name)


def test_kiv_all_is_kivs_own_names_and_the_modules():
    assert set(_kiv.__all__) == {n for n in dir(_kiv) if not n.startswith("_")} - {"abs", "max", "min", "pow"}
    assert set(kiv.__all__) == set(_kiv.__all__) | {"symbols", "pi", "e"}
    assert (kiv.pi, kiv.e) == (3.141592653589793, 2.718281828459045)


@pytest.mark.parametrize("n,first,last", [(1, "x0", "x0"), (10, "x0", "x9"), (12, "x00", "x11"), (101, "x000", "x100")])
def test_symbols_sort_in_index_order(n, first, last):
    f = kiv.equation(lambda: sum((i + 1) * x for i, x in enumerate(kiv.symbols("x", n))))
    assert f.symbols == sorted(f.symbols) and (f.symbols[0], f.symbols[-1]) == (first, last)
    # A point written in index order is read in index order: a one at index k gives k + 1.
    point = np.zeros(n)
    point[n // 2] = 1.0
    assert f(point) == n // 2 + 1


def test_symbols_refuses_what_range_refuses():
    for n, exc in [(-1, ValueError), (2.0, TypeError)]:
        with pytest.raises(exc):
            kiv.equation(lambda: kiv.symbols("x", n))
    assert kiv.equation(lambda: [1.0, *kiv.symbols("x", 0)]).symbols == []


def test_equation_draws_itself_for_notebooks(monkeypatch):
    small = kiv.equation("x * sin(y) + 1")
    svg = small._repr_svg_()
    if shutil.which("dot"):
        assert svg.lstrip().startswith(("<?xml", "<svg")) and "</svg>" in svg
    else:
        assert svg is None
    # A program too large to lay out shows one line instead, at once.
    big = kiv.equation(lambda: sum(kiv.sin(x) for x in kiv.symbols("x", 300)))
    if shutil.which("dot"):
        assert "more than the 400 drawn here" in big._repr_svg_()
    # Without Graphviz the text repr stands in; the hook never raises.
    monkeypatch.setenv("PATH", "")
    assert small._repr_svg_() is None
