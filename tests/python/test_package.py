"""The pure-Python package `kiv` over the compiled module."""

import builtins
import subprocess
import sys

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
