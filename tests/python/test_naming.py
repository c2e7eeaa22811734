"""Naming symbols in any order (the cases of bench/workloads/naming.py at a
small size): whatever the order, the symbols are in name order, each var node
keeps the number it was made with and stands for its own name, and the
equation answers, saves and reloads the same."""
import importlib.util
import pathlib
import re

import pytest

import kiv

_path = pathlib.Path(__file__).parents[2] / "bench" / "workloads" / "naming.py"
_spec = importlib.util.spec_from_file_location("naming_workload", _path)
naming = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(naming)


@pytest.mark.parametrize("order", naming.ORDERS)
def test_any_naming_order_gives_the_ordered_equation(order):
    named = naming.names(order, 600)
    f = naming.equation_of(kiv, named)
    assert f.symbols == sorted(named)
    # Var nodes are numbered in the order the model named them, and each is drawn with its own name.
    labels = dict(re.findall(r'n(\d+) \[label="\d+: ([^"]+)", shape=box', f.to_dot(all=True)))
    assert [labels[str(i)] for i in range(len(named))] == named
    point = {name: float(i) for i, name in enumerate(f.symbols)}
    expected = point[named[0]] + point[named[-1]]
    assert f(point) == f([point[s] for s in f.symbols]) == expected
    g = kiv.from_bytes(f.to_bytes())
    assert g.symbols == f.symbols and g(point) == expected and g.to_bytes() == f.to_bytes()


def test_names_set_aside_show_their_own_name_inside_the_model():
    seen = []

    def model():
        z, a = kiv.var("z"), kiv.var("a")  # a sorts first: it waits until the names are settled
        seen.extend([repr(a), repr(z), a._repr_html_()])
        return a * z

    kiv.equation(model)
    assert seen == ["Expression(a)", "Expression(z)", "<code>a</code>"]
