"""Module surface: attributes, Error and errc, the enums, what is registered
(and in which order), class facts, and the interpreter-version gate."""
import enum
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import _kiv as kiv

ERRC = [
    ("short_point", "the point supplies fewer values than the expression has symbols"),
    ("wrong_arity", "the point supplies one value per symbol, and this one does not"),
    ("wrong_direction", "the direction supplies one value per symbol, and this one does not"),
    ("unknown_symbol", "no symbol of that name"),
    ("index_out_of_range", "the index does not name a symbol of this expression"),
    ("wrong_column_count", "wrong number of output columns"),
    ("no_arena", "no arena is current -- name symbols inside kiv::rt::equation()"),
    ("no_graph", "the expression has no graph (a bare literal names none)"),
    ("sealed_arena", "the arena already backs an equation, so its symbols are final"),
    ("not_univariate", "needs exactly one symbol"),
    ("unsupported_scalar", "an operation the sweep's scalar type does not define"),
    ("archive_io", "the file could not be read or written"),
    ("bad_archive", "not a kiv graph file, or a format this build does not read"),
    ("archive_corrupt", "the file's checksum or its structure does not hold"),
    ("archive_mismatch", "the file loads, but does not describe this equation"),
    ("jit_target", "the JIT could not bring up a target for this host"),
    ("jit_module", "the JIT could not take the emitted module"),
    ("jit_object", "the JIT could not link an object compiled earlier"),
    ("jit_verify", "the emitted module failed verification"),
    ("jit_lookup", "the compiled kernel has no such symbol"),
    ("bad_syntax", "not an expression this grammar accepts"),
    ("unknown_function", "no function of that name"),
    ("wrong_argument_count", "the function takes a different number of arguments"),
    ("no_device", "no OpenCL device with double precision answers the selector"),
    ("device_compile", "the device's compiler refused the emitted kernel"),
    ("device_launch", "the device could not run the kernel or move its columns"),
]

UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
         "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]


# ---- attributes ---------------------------------------------------------------

@pytest.mark.parametrize("name, value", [
    ("__doc__", "kiv's runtime expression graph, LLVM JIT and OpenCL device"),
    ("__version__", "1.3.1"),
    ("has_jit", True),
    ("has_opencl", False),
])
def test_module_attribute(name, value):
    got = getattr(kiv, name)
    assert got == value and type(got) is type(value)


def test_registration_order():
    # Later steps name the types of earlier ones, so the order is part of the design.
    expected = (["__version__", "has_jit", "has_opencl", "Error", "errc", "Expression",
                 "equation", "load", "var"] + UNARY + BINARY +
                ["select", "Backend", "VecLib", "Level", "Want", "Call", "_Options", "Equation",
                 "from_bytes", "_equation_from_pickle", "_column_colors",
                 "gradient", "jacobian", "hessian", "jvp", "vjp", "hvp", "_result_kinds"]
                + ["__all__"])  # kiv's own, set after the registration steps
    # __builtins__ appears once anything has run code with the module's namespace
    # as globals (the typing tests do).
    names = [n for n in vars(kiv) if n not in ("__name__", "__doc__", "__package__", "__loader__",
                                                 "__spec__", "__file__", "__builtins__")]
    assert names == expected


def test_equation_overloads_in_order():
    sigs = re.findall(r"^\d\. equation\((\w+): ([^,]+),", kiv.equation.__doc__, re.M)
    assert [s[0] for s in sigs] == ["source", "source", "model"]
    assert sigs[0][1] == "str" and "Sequence[str]" in sigs[1][1] and sigs[2][1] == "object"


# ---- Error ----------------------------------------------------------------------

def test_raised_error_carries_code_and_message():
    with pytest.raises(kiv.Error) as info:
        kiv.var("x")
    e = info.value
    assert isinstance(e, RuntimeError)
    assert e.code is kiv.errc.no_arena and e.code == 6
    assert str(e) == "no arena is current -- name symbols inside kiv::rt::equation()"
    assert e.args == (str(e),)


def test_error_type():
    assert kiv.Error.__bases__ == (RuntimeError,)
    assert kiv.Error.__name__ == "Error" and kiv.Error.__module__ == "_kiv"
    assert kiv.Error.__doc__ is None
    # Only errors raised by the module carry a code.
    assert not hasattr(kiv.Error("mine"), "code")


@pytest.mark.parametrize("source, code", [
    ("x +", kiv.errc.bad_syntax),
    ("nosuch(x)", kiv.errc.unknown_function),
    ("sin(x, y)", kiv.errc.wrong_argument_count),
])
def test_every_refusal_is_translated(source, code):
    with pytest.raises(kiv.Error) as info:
        kiv.equation(source)
    assert info.value.code is code and str(info.value) == ERRC[code][1]


# ---- enums ------------------------------------------------------------------------

def test_errc_members():
    assert issubclass(kiv.errc, enum.IntEnum)
    assert kiv.errc.__doc__ == "Why kiv refused; Error.code carries one."
    assert [(m.name, m.value, m.__doc__) for m in kiv.errc] == [
        (name, i, message) for i, (name, message) in enumerate(ERRC)]
    assert kiv.errc(13).name == "archive_corrupt"


@pytest.mark.parametrize("name, doc, members", [
    ("Backend", "Whether an equation compiles its graph.", ["INTERPRET", "COMPILE", "ADAPT", "DEVICE"]),
    ("VecLib", "Which vector math library a lane may call.", ["NONE", "AUTO", "LIBMVEC"]),
    ("Level", "LLVM's -O0 to -O3, for the IR pipeline and for codegen.", ["O0", "O1", "O2", "O3"]),
    ("Want", "Which blocks a bound call fills.",
     ["VALUE", "JACOBIAN", "HESSIAN", "HVP", "VJP", "JVP", "GRADIENT"]),
])
def test_enum(name, doc, members):
    e = getattr(kiv, name)
    assert issubclass(e, enum.IntEnum) and e.__doc__ == doc
    assert [(m.name, m.value) for m in e] == [(n, i) for i, n in enumerate(members)]
    # Members stay inside their enum.
    assert not any(hasattr(kiv, m) for m in members)


def test_enum_arguments_take_members_only():
    eq = kiv.equation("x * y")
    assert eq.nodes(kiv.Want.VALUE) == eq.nodes(want=kiv.Want.VALUE)
    with pytest.raises(TypeError):
        eq.nodes(0)


# ---- registration facts -------------------------------------------------------------

def test_operation_functions():
    for name in UNARY:
        assert re.match(rf"{name}\(x: _kiv.Expression\) -> _kiv.Expression", getattr(kiv, name).__doc__)
    for name in BINARY:
        assert re.match(rf"{name}\(x: _kiv.Expression, y: _kiv.Expression\) -> _kiv.Expression",
                        getattr(kiv, name).__doc__)
    for absent in ("lt", "le", "constant", "seed", "sub", "gt", "eq"):
        assert not hasattr(kiv, absent)
    # The module's max is not Python's.
    import builtins
    assert kiv.max is not builtins.max and builtins.max(1, 2) == 2


@pytest.mark.parametrize("cls", ["Expression", "_Options"])
def test_unhashable(cls):
    obj = kiv.Expression(1.0) if cls == "Expression" else kiv._Options()
    with pytest.raises(TypeError, match="unhashable"):
        hash(obj)


@pytest.mark.parametrize("cls", ["Equation", "Call"])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(kiv, cls)()


def test_dynamic_attributes_on_equation_only():
    eq = kiv.equation("x")
    eq.note = [1, 2]
    assert eq.note == [1, 2]
    with pytest.raises(AttributeError):
        kiv.Expression(1.0).note = 1


def test_implicit_conversion_of_numbers_in_module_functions():
    assert repr(kiv.sin(0.5)) == repr(kiv.Expression(0.479425538604203))
    assert repr(kiv.select(kiv.Expression(1.0), 1, 2.0)) == "Expression(1)"


# ---- version gate -------------------------------------------------------------------

GATE_SCRIPT = r"""
import importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)
spec = importlib.util.spec_from_file_location("_kiv", sys.argv[1])
try:
    module = importlib.util.module_from_spec(spec)
except ImportError as e:
    sys.stdout.write("REFUSED\n" + str(e) + "\n" + ("_kiv" in sys.modules and "MODULE" or "NOMODULE"))
else:
    sys.stdout.write("LOADED")
sys.stdout.write("\n@@" + sys.version)
"""


def other_interpreters():
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    root = pathlib.Path(root or pathlib.Path.home() / ".pyenv")
    found = []
    for d in sorted((root / "versions").glob("3.*")):
        exe = d / "bin" / "python3"
        if exe.exists() and not d.name.startswith("3.13"):
            found.append(pytest.param(exe, id=d.name))
    return found


@pytest.mark.skipif(not other_interpreters(), reason="no other Python version on this machine")
@pytest.mark.parametrize("python", other_interpreters() or [None])
def test_version_gate_refuses_other_interpreters(python):
    out = subprocess.run([str(python), "-c", GATE_SCRIPT, kiv.__file__],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    body, version = out.stdout.split("\n@@")
    assert not version.startswith("3.13")
    # The version string may span lines, so the message sits between the first
    # and the last line.
    status, rest = body.split("\n", 1)
    assert status == "REFUSED"
    message, module = rest.rsplit("\n", 1)
    assert message == ("Python version mismatch: module was compiled for Python 3.13, but the "
                       f"interpreter version is incompatible: {version}.")
    assert module == "NOMODULE"
