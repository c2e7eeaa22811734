"""kiv's runtime expression graph, LLVM JIT and OpenCL device"""

# Type information for the extension module _kiv. Members appear in the order
# the module registers them; tests/python/test_typing.py holds the two together.
# Installed as the stub-only package _kiv-stubs (PEP 561).

import enum
import os
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Final, NoReturn, SupportsFloat, SupportsIndex, TypeAlias, overload

import numpy as np
import numpy.typing as npt

_Array: TypeAlias = npt.NDArray[np.float64]
# One output at a flat point gives a float; several outputs or a point axis give an array.
_Result: TypeAlias = float | _Array
# Wherever an Expression is expected, a float or an int (bool included) converts to a literal.
_ExprLike: TypeAlias = Expression | float
_Number: TypeAlias = SupportsFloat | SupportsIndex
_Text: TypeAlias = str | bytes | bytearray
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
# A point: a dict by symbol name (scalars or one-dimensional columns), or an array of
# shape (nsym,) for one point or (nsym, n) for n points.
_Point: TypeAlias = dict[str, Any] | npt.ArrayLike
# What a model returns: one output, or a list or tuple of outputs.
_Outputs: TypeAlias = _ExprLike | Sequence[_ExprLike]
_Bool: TypeAlias = bool | np.bool
# A scipy.sparse.csr_array (SciPy ships no type information for mypy to read).
_CsrArray: TypeAlias = Any

__version__: Final[str]
has_jit: Final[bool]
has_opencl: Final[bool]

class Error(RuntimeError):
    """Raised when kiv refuses an operation; `code` tells why."""

    code: errc
    """The reason, an `errc` member (only on errors raised by kiv itself)."""

class errc(enum.IntEnum):
    """Why kiv refused; Error.code carries one."""

    short_point = 0
    """the point supplies fewer values than the expression has symbols"""
    wrong_arity = 1
    """the point supplies one value per symbol, and this one does not"""
    wrong_direction = 2
    """the direction supplies one value per symbol, and this one does not"""
    unknown_symbol = 3
    """no symbol of that name"""
    index_out_of_range = 4
    """the index does not name a symbol of this expression"""
    wrong_column_count = 5
    """wrong number of output columns"""
    no_arena = 6
    """no arena is current -- name symbols inside kiv::rt::equation()"""
    no_graph = 7
    """the expression has no graph (a bare literal names none)"""
    sealed_arena = 8
    """the arena already backs an equation, so its symbols are final"""
    not_univariate = 9
    """needs exactly one symbol"""
    unsupported_scalar = 10
    """an operation the sweep's scalar type does not define"""
    archive_io = 11
    """the file could not be read or written"""
    bad_archive = 12
    """not a kiv graph file, or a format this build does not read"""
    archive_corrupt = 13
    """the file's checksum or its structure does not hold"""
    archive_mismatch = 14
    """the file loads, but does not describe this equation"""
    jit_target = 15
    """the JIT could not bring up a target for this host"""
    jit_module = 16
    """the JIT could not take the emitted module"""
    jit_object = 17
    """the JIT could not link an object compiled earlier"""
    jit_verify = 18
    """the emitted module failed verification"""
    jit_lookup = 19
    """the compiled kernel has no such symbol"""
    bad_syntax = 20
    """not an expression this grammar accepts"""
    unknown_function = 21
    """no function of that name"""
    wrong_argument_count = 22
    """the function takes a different number of arguments"""
    no_device = 23
    """no OpenCL device with double precision answers the selector"""
    device_compile = 24
    """the device's compiler refused the emitted kernel"""
    device_launch = 25
    """the device could not run the kernel or move its columns"""

class Expression:
    """A literal number or a node of the graph a model is building; combine with operators."""

    def __init__(self, value: _Number) -> None:
        """A literal expression holding `value`."""
    def __repr__(self) -> str: ...
    @overload
    def __add__(self, other: Expression, /) -> Expression:
        """Sum node."""
    @overload
    def __add__(self, other: _Number, /) -> Expression: ...
    @overload
    def __radd__(self, other: Expression, /) -> Expression: ...
    @overload
    def __radd__(self, other: _Number, /) -> Expression: ...
    @overload
    def __sub__(self, other: Expression, /) -> Expression:
        """Difference, built as self + (-other)."""
    @overload
    def __sub__(self, other: _Number, /) -> Expression: ...
    @overload
    def __rsub__(self, other: Expression, /) -> Expression: ...
    @overload
    def __rsub__(self, other: _Number, /) -> Expression: ...
    @overload
    def __mul__(self, other: Expression, /) -> Expression:
        """Product node."""
    @overload
    def __mul__(self, other: _Number, /) -> Expression: ...
    @overload
    def __rmul__(self, other: Expression, /) -> Expression: ...
    @overload
    def __rmul__(self, other: _Number, /) -> Expression: ...
    @overload
    def __truediv__(self, other: Expression, /) -> Expression:
        """Quotient node."""
    @overload
    def __truediv__(self, other: _Number, /) -> Expression: ...
    @overload
    def __rtruediv__(self, other: Expression, /) -> Expression: ...
    @overload
    def __rtruediv__(self, other: _Number, /) -> Expression: ...
    @overload
    def __pow__(self, other: Expression, /) -> Expression:
        """Power node (two arguments only)."""
    @overload
    def __pow__(self, other: _Number, /) -> Expression: ...
    @overload
    def __rpow__(self, other: Expression, /) -> Expression: ...
    @overload
    def __rpow__(self, other: _Number, /) -> Expression: ...
    @overload
    def __lt__(self, other: Expression, /) -> Expression:
        """Comparison node: 1.0 where true, 0.0 where false; feed it to select()."""
    @overload
    def __lt__(self, other: _Number, /) -> Expression: ...
    @overload
    def __le__(self, other: Expression, /) -> Expression:
        """Comparison node: 1.0 where true, 0.0 where false; feed it to select()."""
    @overload
    def __le__(self, other: _Number, /) -> Expression: ...
    @overload
    def __gt__(self, other: Expression, /) -> Expression:
        """Comparison node: 1.0 where true, 0.0 where false; feed it to select()."""
    @overload
    def __gt__(self, other: _Number, /) -> Expression: ...
    @overload
    def __ge__(self, other: Expression, /) -> Expression:
        """Comparison node: 1.0 where true, 0.0 where false; feed it to select()."""
    @overload
    def __ge__(self, other: _Number, /) -> Expression: ...
    # == and != build expressions, not truth values.
    @overload  # type: ignore[override]
    def __eq__(self, other: Expression, /) -> Expression:
        """Equality as an expression: 1.0 where equal, else 0.0 (NaN is never equal)."""
    @overload
    def __eq__(self, other: _Number, /) -> Expression: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @overload  # type: ignore[override]
    def __ne__(self, other: Expression, /) -> Expression:
        """Inequality as an expression: 1.0 where different, else 0.0."""
    @overload
    def __ne__(self, other: _Number, /) -> Expression: ...
    def __neg__(self) -> Expression: ...
    def __abs__(self) -> Expression: ...
    def __bool__(self) -> NoReturn:
        """Always raises TypeError: an expression has no truth value; use select()."""
    def _repr_html_(self) -> str:
        """kiv's own: the expression as a formula in the grammar's notation, for notebooks (about 400 bytes at most)."""
    # kiv's own: NumPy's ufuncs. Over an object array NumPy calls these on each element;
    # on an Expression it calls __array_ufunc__. The numpy.<name> ufunc is the kiv
    # operation (arcsin is asin, fabs is abs, conjugate is the expression itself).
    def fabs(self) -> Expression:
        """numpy.fabs of each element: abs(self)."""
    def sin(self) -> Expression:
        """numpy.sin of each element: sin(self)."""
    def cos(self) -> Expression:
        """numpy.cos of each element: cos(self)."""
    def tan(self) -> Expression:
        """numpy.tan of each element: tan(self)."""
    def exp(self) -> Expression:
        """numpy.exp of each element: exp(self)."""
    def log(self) -> Expression:
        """numpy.log of each element: log(self)."""
    def log10(self) -> Expression:
        """numpy.log10 of each element: log10(self)."""
    def sqrt(self) -> Expression:
        """numpy.sqrt of each element: sqrt(self)."""
    def cbrt(self) -> Expression:
        """numpy.cbrt of each element: cbrt(self)."""
    def arcsin(self) -> Expression:
        """numpy.arcsin of each element: asin(self)."""
    def arccos(self) -> Expression:
        """numpy.arccos of each element: acos(self)."""
    def arctan(self) -> Expression:
        """numpy.arctan of each element: atan(self)."""
    def sinh(self) -> Expression:
        """numpy.sinh of each element: sinh(self)."""
    def cosh(self) -> Expression:
        """numpy.cosh of each element: cosh(self)."""
    def tanh(self) -> Expression:
        """numpy.tanh of each element: tanh(self)."""
    def arcsinh(self) -> Expression:
        """numpy.arcsinh of each element: asinh(self)."""
    def arccosh(self) -> Expression:
        """numpy.arccosh of each element: acosh(self)."""
    def arctanh(self) -> Expression:
        """numpy.arctanh of each element: atanh(self)."""
    def conjugate(self) -> Expression:
        """numpy.conjugate of each element: the expression itself, a real number."""
    def arctan2(self, other: _ExprLike) -> Expression:
        """numpy.arctan2 of each element: atan2(self, other)."""
    def hypot(self, other: _ExprLike) -> Expression:
        """numpy.hypot of each element: hypot(self, other)."""
    # NumPy's ufuncs without a kiv operation: each raises TypeError, its note saying what to write instead.
    def log1p(self) -> NoReturn:
        """numpy.log1p: refused (TypeError)."""
    def expm1(self) -> NoReturn:
        """numpy.expm1: refused (TypeError)."""
    def exp2(self) -> NoReturn:
        """numpy.exp2: refused (TypeError)."""
    def log2(self) -> NoReturn:
        """numpy.log2: refused (TypeError)."""
    def degrees(self) -> NoReturn:
        """numpy.degrees: refused (TypeError)."""
    def rad2deg(self) -> NoReturn:
        """numpy.rad2deg: refused (TypeError)."""
    def radians(self) -> NoReturn:
        """numpy.radians: refused (TypeError)."""
    def deg2rad(self) -> NoReturn:
        """numpy.deg2rad: refused (TypeError)."""
    def __floor__(self) -> NoReturn:
        """numpy.floor: refused (TypeError)."""
    def __ceil__(self) -> NoReturn:
        """numpy.ceil: refused (TypeError)."""
    def __trunc__(self) -> NoReturn:
        """numpy.trunc: refused (TypeError)."""
    def rint(self) -> NoReturn:
        """numpy.rint: refused (TypeError)."""
    def fmod(self, other: object) -> NoReturn:
        """numpy.fmod: refused (TypeError)."""
    def logical_xor(self, other: object) -> NoReturn:
        """numpy.logical_xor: refused (TypeError)."""
    def bit_count(self) -> NoReturn:
        """numpy.bitwise_count: refused (TypeError)."""
    def __array_ufunc__(self, ufunc: np.ufunc, method: str, *args: Any, **kwargs: Any) -> Any:
        """A NumPy ufunc with an Expression operand: the kiv operation, elementwise over arrays;
        TypeError (with a note) for a ufunc kiv has no operation for."""

@overload
def equation(source: _Text, cache: _Path | None = None, remember: bool = False) -> Equation:
    """Equation of one source text (one output); `cache` names a graph file to reuse or write."""

@overload
def equation(source: Sequence[_Text], cache: _Path | None = None, remember: bool = False) -> Equation:
    """Equation of several source texts, one output each, in order."""

@overload
def equation(model: Callable[[], _Outputs], cache: _Path | None = None, remember: bool = False) -> Equation:
    """Equation of a model: a no-argument callable that calls var() and returns its outputs."""

def load(path: _Path, remember: bool = False) -> Equation:
    """The equation stored in a graph file."""

def var(name: _Text) -> Expression:
    """The symbol `name`; only inside a model run by equation()."""

def neg(x: _ExprLike) -> Expression:
    """-x"""

def abs(x: _ExprLike) -> Expression:
    """|x|"""

def sign(x: _ExprLike) -> Expression:
    """1.0, -1.0, or 0.0 (NaN for NaN)."""

def sin(x: _ExprLike) -> Expression:
    """Sine."""

def cos(x: _ExprLike) -> Expression:
    """Cosine."""

def exp(x: _ExprLike) -> Expression:
    """Exponential."""

def tan(x: _ExprLike) -> Expression:
    """Tangent."""

def log(x: _ExprLike) -> Expression:
    """Natural logarithm."""

def log10(x: _ExprLike) -> Expression:
    """Base-10 logarithm."""

def sqrt(x: _ExprLike) -> Expression:
    """Square root."""

def cbrt(x: _ExprLike) -> Expression:
    """Cube root."""

def asin(x: _ExprLike) -> Expression:
    """Arc sine."""

def acos(x: _ExprLike) -> Expression:
    """Arc cosine."""

def atan(x: _ExprLike) -> Expression:
    """Arc tangent."""

def sinh(x: _ExprLike) -> Expression:
    """Hyperbolic sine."""

def cosh(x: _ExprLike) -> Expression:
    """Hyperbolic cosine."""

def tanh(x: _ExprLike) -> Expression:
    """Hyperbolic tangent."""

def asinh(x: _ExprLike) -> Expression:
    """Inverse hyperbolic sine."""

def acosh(x: _ExprLike) -> Expression:
    """Inverse hyperbolic cosine."""

def atanh(x: _ExprLike) -> Expression:
    """Inverse hyperbolic tangent."""

def erf(x: _ExprLike) -> Expression:
    """Error function."""

def add(x: _ExprLike, y: _ExprLike) -> Expression:
    """x + y"""

def mul(x: _ExprLike, y: _ExprLike) -> Expression:
    """x * y"""

def div(x: _ExprLike, y: _ExprLike) -> Expression:
    """x / y"""

def pow(x: _ExprLike, y: _ExprLike) -> Expression:
    """x ** y"""

def atan2(x: _ExprLike, y: _ExprLike) -> Expression:
    """Angle of the point (y, x): arc tangent of x / y in the right quadrant, as math.atan2(x, y)."""

def hypot(x: _ExprLike, y: _ExprLike) -> Expression:
    """sqrt(x*x + y*y) without overflow."""

def max(x: _ExprLike, y: _ExprLike) -> Expression:
    """The larger of x and y."""

def min(x: _ExprLike, y: _ExprLike) -> Expression:
    """The smaller of x and y."""

def select(cond: _ExprLike, if_true: _ExprLike, if_false: _ExprLike) -> Expression:
    """if_true where cond is non-zero or NaN, else if_false."""

class Backend(enum.IntEnum):
    """Whether an equation compiles its graph."""

    INTERPRET = 0
    COMPILE = 1
    ADAPT = 2
    DEVICE = 3

class VecLib(enum.IntEnum):
    """Which vector math library a lane may call."""

    NONE = 0
    AUTO = 1
    LIBMVEC = 2

class Level(enum.IntEnum):
    """LLVM's -O0 to -O3, for the IR pipeline and for codegen."""

    O0 = 0
    O1 = 1
    O2 = 2
    O3 = 3

class Want(enum.IntEnum):
    """Which blocks a bound call fills."""

    VALUE = 0
    JACOBIAN = 1
    HESSIAN = 2
    HVP = 3
    VJP = 4
    JVP = 5
    GRADIENT = 6

class Call:
    """A bound call made by Equation.buffer: write into `x`, call, read the result arrays."""

    def __repr__(self) -> str: ...
    def __call__(self) -> None:
        """Evaluate at the current contents of `x`, overwriting the result arrays in place."""
    @property
    def x(self) -> _Array:
        """The bound input array, shape (nsym,) or (nsym, n); write new points into it."""
    @property
    def value(self) -> _Result:
        """Values, shape (m,), (n,) or (m, n); a float for one output at one flat point."""
    @property
    def jacobian(self) -> _Array:
        """Jacobian (m, nsym[, n]), or gradient (nsym[, n]) for one output."""
    @property
    def hessian(self) -> _Array:
        """Hessian (nsym, nsym[, n]) of a HESSIAN call."""

class _Options:
    """How an equation computes: backend, expected points and code-generation settings."""

    def __init__(self) -> None:
        """All defaults: INTERPRET, points 1, lanes None, O3 / O1, contract on."""
    @property
    def backend(self) -> Backend:
        """INTERPRET, COMPILE (in the background at once), ADAPT (after warm_points) or DEVICE."""
    @backend.setter
    def backend(self, value: Backend) -> None: ...
    @property
    def points(self) -> int:
        """Points a call is expected to carry; 7 or fewer with lanes None compiles one lane."""
    @points.setter
    def points(self, value: SupportsIndex) -> None: ...
    @property
    def lanes(self) -> int | None:
        """Points a kernel processes together, or None for unstated; at least 1."""
    @lanes.setter
    def lanes(self, value: SupportsIndex | None) -> None: ...
    @property
    def warm_points(self) -> int:
        """ADAPT: points a result kind evaluates before it is compiled."""
    @warm_points.setter
    def warm_points(self, value: SupportsIndex) -> None: ...
    @property
    def hot_points(self) -> int:
        """Passed to the JIT with every compilation."""
    @hot_points.setter
    def hot_points(self, value: SupportsIndex) -> None: ...
    @property
    def time_passes(self) -> bool:
        """Let the JIT report the time of each compiler pass."""
    @time_passes.setter
    def time_passes(self, value: _Bool) -> None: ...
    @property
    def retain_object(self) -> bool:
        """Keep each kernel's object code, so that saved graph files carry kernels."""
    @retain_object.setter
    def retain_object(self, value: _Bool) -> None: ...
    @property
    def cache_dir(self) -> str:
        """Directory passed to the JIT; not saved in graph files."""
    @cache_dir.setter
    def cache_dir(self, value: _Text) -> None: ...
    @property
    def device(self) -> str:
        """OpenCL device selector passed to the JIT; not saved in graph files."""
    @device.setter
    def device(self, value: _Text) -> None: ...
    def __eq__(self, other: _Options) -> bool:  # type: ignore[override]
        """True when every field is equal."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def opt_level(self) -> Level:
        """Optimisation level of the IR pipeline."""
    @opt_level.setter
    def opt_level(self, value: Level) -> None: ...
    @property
    def codegen_level(self) -> Level:
        """Optimisation level of code generation."""
    @codegen_level.setter
    def codegen_level(self, value: Level) -> None: ...
    @property
    def slp(self) -> bool:
        """Let the JIT vectorise straight-line code."""
    @slp.setter
    def slp(self, value: _Bool) -> None: ...
    @property
    def loop_vectorize(self) -> bool:
        """Let the JIT vectorise loops."""
    @loop_vectorize.setter
    def loop_vectorize(self, value: _Bool) -> None: ...
    @property
    def veclib(self) -> VecLib:
        """Which vector math library a lane may call."""
    @veclib.setter
    def veclib(self, value: VecLib) -> None: ...
    @property
    def contract(self) -> bool:
        """Fuse a product into the sum that consumes it (one rounding)."""
    @contract.setter
    def contract(self, value: _Bool) -> None: ...
    # kiv's own addition.
    @property
    def threads(self) -> int | None:
        """Threads a batch sweep may split across; None: the CPUs this process may use."""
    @threads.setter
    def threads(self, value: int | None) -> None: ...
    # kiv's own addition.
    @property
    def compile_timeout(self) -> float | None:
        """Seconds a compiler process may take to start or to answer one piece; None: no bound."""
    @compile_timeout.setter
    def compile_timeout(self, value: float | None) -> None: ...

class Equation:
    """Outputs over named symbols, made by equation() or load(); evaluates and differentiates."""

    def __repr__(self) -> str: ...
    def __call__(self, x: _Point) -> _Result:
        """Same as evaluate(x)."""
    def evaluate(self, x: _Point) -> _Result:
        """Values: a float (one output, flat point), else shape (m,), (n,) or (m, n)."""
    def jacobian(self, x: _Point) -> tuple[_Result, _Array]:
        """(value, Jacobian (m, nsym[, n])); the m axis is dropped for one output."""
    def gradient(self, x: _Point) -> _Array:
        """Jacobian alone: (nsym[, n]) for one output, else (m, nsym[, n])."""
    def hessian(self, x: _Point) -> tuple[_Result, _Array, _Array]:
        """(value, gradient (nsym[, n]), Hessian (nsym, nsym[, n])); m leads each for m outputs."""
    def jvp(self, x: _Point, v: _Point) -> tuple[_Result, _Array]:
        """(value, J @ v of shape (m[, n])); zero-dimensional for one output at a flat point."""
    def vjp(self, x: _Point, w: npt.ArrayLike) -> tuple[_Result, _Array]:
        """(value, w @ J of shape (nsym[, n])); w has one weight per output."""
    def hvp(self, x: _Point, v: _Point) -> tuple[_Result, _Array, _Array]:
        """(value, gradient, H @ v), each vector (nsym[, n]); one-output equations only."""
    def buffer(self, x: npt.ArrayLike, want: Want = Want.JACOBIAN) -> Call:
        """Bind the points x, shape (nsym,) or (nsym, n), to a reusable Call computing `want`."""
    def to_dot(self, all: bool = False) -> str:
        """Graphviz text of the Jacobian program; `all` also draws nodes no output reaches."""
    def nodes(self, want: Want = Want.JACOBIAN) -> int:
        """Steps per point of the program for `want`."""
    def save(self, path: _Path) -> None:
        """Write the equation, its derivative plans and compiled kernels to a graph file."""
    def verify(self, path: _Path) -> None:
        """Raise Error unless the graph file loads and describes this equation."""
    @property
    def loaded(self) -> bool:
        """True when the equation came from a graph file."""
    @property
    def symbols(self) -> list[str]:
        """Symbol names in the order of point arrays (sorted by name)."""
    @property
    def arity(self) -> int:
        """Number of symbols (nsym)."""
    @property
    def outputs(self) -> int:
        """Number of outputs (m)."""
    @property
    def uses_kernel(self) -> bool:
        """True when Jacobian requests run a compiled kernel."""
    @property
    def device_status(self) -> str | None:
        """None; raises Error(no_device) under the DEVICE backend."""
    @property
    def hessian_colors(self) -> int:
        """Number of colours of the first output's compressed Hessian."""
    def wait_for_kernel(self, want: Want = Want.JACOBIAN) -> bool:
        """Wait for the background compilation of `want`; True when a kernel is in use."""
    @property
    def _options(self) -> _Options:
        """The equation's own options, changed in place; assigning a new record resets its programs."""
    @_options.setter
    def _options(self, value: _Options) -> None: ...
    # kiv's own additions: sparse results as SciPy arrays, at the cost of their non-zeros.
    def jacobian_sparsity(self) -> _CsrArray:
        """csr_array (m, nsym) with a 1 at every structural non-zero of the Jacobian."""
    def hessian_sparsity(self) -> _CsrArray:
        """csr_array (nsym, nsym), both triangles, of the Hessian's structural non-zeros; one output only."""
    def sparse_jacobian(self, x: _Point, out: _CsrArray | None = None) -> _CsrArray:
        """The Jacobian at one point as a float64 csr_array of jacobian_sparsity()'s pattern;
        with out (an earlier result of this method of this equation) its data is filled in place."""
    def sparse_hessian(self, x: _Point, out: _CsrArray | None = None) -> _CsrArray:
        """The Hessian at one point as a float64 csr_array of hessian_sparsity()'s pattern;
        with out (an earlier result of this method of this equation) its data is filled in place."""
    def _repr_svg_(self) -> str | None:
        """kiv's own: the Jacobian program drawn by Graphviz for notebooks; None without dot."""
    # kiv's own additions: equations that travel.
    def to_bytes(self) -> bytes:
        """The graph-file bytes save() writes, kept in memory."""
    def __reduce__(self) -> tuple[Callable[[tuple[object, ...]], Equation], tuple[tuple[object, ...]]]:
        """Pickling and copying, through to_bytes() and the settings files do not carry."""

# kiv's own additions: equations that travel.
def from_bytes(data: bytes | bytearray | memoryview, remember: bool = False) -> Equation:
    """The equation of graph-file bytes (to_bytes(), or a file's contents), checked as load() checks a file."""

def _equation_from_pickle(state: tuple[object, ...]) -> Equation:
    """The equation of a pickled Equation's state; refuses another version (bad_archive)."""

# kiv's own, for kiv.plot: the column colouring Hessian plans are made with, of
# an n x n pattern in compressed rows.
def _column_colors(indptr: npt.ArrayLike, indices: npt.ArrayLike) -> npt.NDArray[np.int64]:
    """kiv's own: one colour per column, no two columns of a colour sharing a row."""
# kiv's own additions: derivatives as expressions, inside a model (outside one they raise
# Error(no_arena), as var does). wrt lists symbols (Expressions of var or symbols), in the
# order the results follow; directions and weights are held constant.
def gradient(expr: _ExprLike, wrt: Sequence[Expression]) -> list[Expression]:
    """d expr / d wrt[j], for each j: the nodes of the equation's own gradient program."""

def jacobian(exprs: Sequence[_ExprLike], wrt: Sequence[Expression]) -> list[list[Expression]]:
    """Row i: the gradient of exprs[i]."""

def hessian(expr: _ExprLike, wrt: Sequence[Expression]) -> list[list[Expression]]:
    """Row j: the gradient of the gradient's entry j; symmetric (an entry below the diagonal is the one above)."""

def jvp(exprs: Sequence[_ExprLike], wrt: Sequence[Expression], v: Sequence[_ExprLike]) -> list[Expression]:
    """Entry i: the sum over j of d exprs[i] / d wrt[j] * v[j] (Equation.jvp's product)."""

def vjp(exprs: Sequence[_ExprLike], wrt: Sequence[Expression], w: Sequence[_ExprLike]) -> list[Expression]:
    """Entry j: the sum over i of w[i] * d exprs[i] / d wrt[j] (Equation.vjp's product)."""

def hvp(expr: _ExprLike, wrt: Sequence[Expression], v: Sequence[_ExprLike]) -> list[Expression]:
    """Entry j: the sum over k of d² expr / d wrt[j] d wrt[k] * v[k] (Equation.hvp's product)."""
# kiv's own, private: one dict per result kind, in Want order, from the module's
# table of kinds: "want" (Want), "method" (the Equation method that answers it),
# "seeds" (None, "direction" or "weights"), "call" (whether a bound Call runs it)
# and "dask" (whether kiv.dask.apply maps it).
_result_kinds: Final[tuple[dict[str, Any], ...]]

# kiv's own: the public names but abs, max, min and pow, which stay Python's under `import *`.
__all__ = [
    "Backend", "Call", "Equation", "Error", "Expression", "Level", "VecLib", "Want", "acos",
    "acosh", "add", "asin", "asinh", "atan", "atan2", "atanh", "cbrt", "cos", "cosh", "div",
    "equation", "erf", "errc", "exp", "from_bytes", "gradient", "has_jit", "has_opencl", "hessian", "hvp", "hypot",
    "jacobian", "jvp", "load", "log", "log10", "mul", "neg", "select", "sign", "sin", "sinh", "sqrt", "tan", "tanh",
    "var", "vjp",
]
