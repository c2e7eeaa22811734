"""The ten most common mistakes, each answered with the note that says what
went wrong. The exception and its message stay what they always were; the note
(PEP 678, shown under the traceback) adds the context."""
import numpy as np
import pytest

import kiv


def _xy():
    return kiv.equation("x * sin(y) + 1")


class _FakeSympyAdd:
    """Stands for a SymPy expression: what matters is the type's module."""


_FakeSympyAdd.__module__ = "sympy.core.add"


def _model_with_parameters(x, y):
    return x * y


# (mistake, call, exception, code or None, fragments the note must hold)
MISTAKES = [
    ("a misspelt symbol", lambda: _xy()({"x": 1.0, "yy": 2.0}), kiv.Error, kiv.errc.unknown_symbol,
     ["'yy' is not a symbol", "x, y", "Did you mean 'y'?"]),
    ("a symbol left out", lambda: _xy()({"x": 1.0}), kiv.Error, kiv.errc.wrong_arity,
     ["lacks y", "every symbol: x, y"]),
    ("points as rows instead of columns", lambda: _xy()(np.zeros((5, 2))), kiv.Error, kiv.errc.wrong_arity,
     ["shape (5, 2)", "(2,) for one point", "(2, n) for n points", "x, y"]),
    ("columns of different lengths", lambda: _xy()({"x": [1.0, 2.0], "y": [1.0, 2.0, 3.0]}), kiv.Error,
     kiv.errc.wrong_arity, ["different lengths (2 and 3)"]),
    ("a syntax error in text", lambda: kiv.equation("x * * y"), kiv.Error, kiv.errc.bad_syntax,
     ["at byte 4", "expected a number, a name, '(' or a sign; found '*'", "    x * * y\n        ^"]),
    ("an unknown function in text", lambda: kiv.equation("1 + sinn(x)"), kiv.Error, kiv.errc.unknown_function,
     ["at byte 4", "a function: neg, abs", "found 'sinn'"]),
    ("a wrong number of arguments in text", lambda: kiv.equation("atan2(y)"), kiv.Error,
     kiv.errc.wrong_argument_count, ["2 arguments for atan2", "found ')'"]),
    ("a model returning an array", lambda: kiv.equation(lambda: np.array(kiv.symbols("x", 3)) * 2), TypeError, None,
     ["output 0 is a <class 'numpy.ndarray'> of shape (3,)", "return list(a)"]),
    ("a model returning a dict", lambda: kiv.equation(lambda: {"f": kiv.var("x")}), TypeError, None,
     ["output 0 is a <class 'dict'>", "list(d.values())"]),
    ("a SymPy expression for a model", lambda: kiv.equation(_FakeSympyAdd()), TypeError, None,
     ["a function without arguments", "kiv.equation(str(expr))"]),
    ("a model with parameters", lambda: kiv.equation(_model_with_parameters), TypeError, None,
     ["a model takes no arguments", "kiv.symbols"]),
    ("keyword arguments for a point", lambda: _xy()(x=2.0, y=0.5), TypeError, None,
     ["f({'x': 2.0, 'y': 0.5})", "in the order ['x', 'y']", "(2, n)"]),
    ("var outside a model", lambda: kiv.var("x"), kiv.Error, kiv.errc.no_arena,
     ["while kiv.equation runs a model"]),
]


@pytest.mark.parametrize("mistake,call,exc,code,fragments", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mistake_carries_its_note(mistake, call, exc, code, fragments):
    with pytest.raises(exc) as info:
        call()
    if code is not None:
        assert info.value.code == code
        assert str(info.value) == code.__doc__  # the message stays exactly the code's
    notes = "\n".join(getattr(info.value, "__notes__", []))
    for fragment in fragments:
        assert fragment in notes, f"{mistake}: {fragment!r} not in the note:\n{notes}"


def test_notes_survive_odd_input():
    # Non-UTF-8 bytes, a long text, a key that is no string: still an Error with a note.
    cases = [
        (lambda: kiv.equation(b"x + \xff"), "at byte 4"),
        (lambda: kiv.equation("x + " * 500 + "*"), "...x + x + "),
        (lambda: _xy()({"x": 1.0, "y": 2.0, 3: 4.0}), "3 is not a symbol"),
        (lambda: kiv.equation(["x + y", "x +"]), "text 2 of 2"),
    ]
    for call, fragment in cases:
        with pytest.raises(kiv.Error) as info:
            call()
        assert fragment in "\n".join(info.value.__notes__)


def test_a_correct_call_carries_no_note_and_a_failing_model_is_unchanged():
    f = _xy()
    assert f([2.0, 0.5]) == f({"x": 2.0, "y": 0.5}) == f(x=[2.0, 0.5])  # x= names the point itself

    def model():
        raise TypeError("mine")

    with pytest.raises(TypeError, match="^mine$") as info:
        kiv.equation(model)
    assert not getattr(info.value, "__notes__", None)


def _two_outputs():
    return kiv.equation(["x*y", "x + y"])


_kept = []


def _reused_expression():
    kiv.equation(lambda: _kept.append(kiv.var("x") * 2) or _kept[-1])
    return kiv.equation(lambda: _kept[-1] + kiv.var("y"))


# Refusals whose message is fixed but whose code is older than its use: the
# note says what is really the matter.
MISLEADING = [
    ("sparse_hessian of two outputs", lambda: _two_outputs().sparse_hessian([1.0, 2.0]), kiv.errc.not_univariate,
     ["exactly one output", "means output"]),
    ("hessian_sparsity of two outputs", lambda: _two_outputs().hessian_sparsity(), kiv.errc.not_univariate,
     ["exactly one output"]),
    ("hessian of two outputs over points", lambda: _two_outputs().hessian(np.ones((2, 3))),
     kiv.errc.wrong_column_count, ["2 outputs come for one point at a time", "this point has 3"]),
    ("a bound Hessian of two outputs", lambda: _two_outputs().buffer(np.ones(2), kiv.Want.HESSIAN),
     kiv.errc.wrong_column_count, ["needs an equation of one output, and this one has 2"]),
    ("an expression from an earlier model", _reused_expression, kiv.errc.no_graph,
     ["belongs to another model's arena", "build it again inside this model"]),
    ("a model returning nothing", lambda: kiv.equation(lambda: []), kiv.errc.no_graph, ["returned an empty list"]),
]


@pytest.mark.parametrize("case,call,code,fragments", MISLEADING, ids=[m[0] for m in MISLEADING])
def test_misleading_message_gets_a_note(case, call, code, fragments):
    test_mistake_carries_its_note(case, call, kiv.Error, code, fragments)


def test_long_symbol_lists_are_abbreviated_in_notes():
    f = kiv.equation(lambda: sum(kiv.symbols("x", 1000)))
    with pytest.raises(kiv.Error) as info:
        f({"y": 1.0})
    note = info.value.__notes__[0]
    assert "x000, x001, x002, x003, x004, x005, ..., x997, x998, x999; 1000 symbols" in note
    assert len(note) < 200
