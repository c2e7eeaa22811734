"""A real notebook run (nbconvert's executor and an IPython kernel): what a
person sees of expressions, equations small and large, and kiv.plot."""
import pathlib
import shutil

import pytest

nbformat = pytest.importorskip("nbformat")
pytest.importorskip("nbconvert")
pytest.importorskip("ipykernel")
pytest.importorskip("matplotlib")
from nbconvert.preprocessors import ExecutePreprocessor  # noqa: E402

NOTEBOOK = pathlib.Path(__file__).parents[2] / "examples" / "notebooks" / "tour.ipynb"


def _outputs(cell, mime):
    return [o["data"][mime] for o in cell.get("outputs", []) if mime in o.get("data", {})]


def test_the_notebook_runs_and_shows_what_each_object_is(tmp_path):
    nb = nbformat.read(NOTEBOOK, as_version=4)
    ExecutePreprocessor(timeout=120, kernel_name="python3").preprocess(nb, {"metadata": {"path": str(tmp_path)}})
    small, big, hessian, jacobian = (c for c in nb.cells if c.cell_type == "code")
    assert _outputs(small, "text/html") == ["<code>x*sin(y) + 1</code>"]
    if shutil.which("dot"):
        assert "<svg" in _outputs(small, "image/svg+xml")[0]
        line = _outputs(big, "image/svg+xml")[0]
        assert line.index("not drawn") < line.index("10000 symbols") and len(line) < 1000
    assert "x0000, x0001" in _outputs(big, "text/plain")[0] and "10000 symbols" in _outputs(big, "text/plain")[0]
    assert _outputs(hessian, "image/png") and _outputs(jacobian, "image/png")
