"""kiv: expression graphs with symbolic first and second derivatives.

Symbols are ordered by name, not by the order a model names them in: ``x10``
sorts before ``x2``, so a point written in index order over ``x0 .. x11`` is
read wrongly. ``kiv.symbols("x", 12)`` names ``x00 .. x11``, whose name order is
their index order::

    >>> import kiv
    >>> f = kiv.equation(lambda: sum((i + 1) * x for i, x in enumerate(kiv.symbols("x", 12))))
    >>> f.symbols[:3], f([0, 0, 1] + [0] * 9)
    (['x00', 'x01', 'x02'], 3.0)

In text, every name that is not a function call is a symbol: ``"sin(pi*x)"``
has the symbols ``pi`` and ``x``. Write ``kiv.pi`` (a float) in a model, or the
number in the text.

The engine is the compiled module ``_kiv``; this package re-exports its public
names and holds kiv's own Python-level additions: ``symbols``, ``pi``, ``e``
and ``kiv.plot`` (matplotlib, ``pip install kiv[plot]``).
"""

import math as _math
import operator as _operator

import _kiv
from _kiv import *  # noqa: F401,F403
from _kiv import _Options as _Options, abs as abs, max as max, min as min, pow as pow  # noqa: F401  (never by *)

pi: float = _math.pi
e: float = _math.e


def symbols(prefix: str, n: int) -> list[_kiv.Expression]:
    """The symbols ``prefix0 .. prefix{n-1}``, zero-padded to one width so that
    their name order (the order of a point) is their index order. Call it inside
    a model, like ``var``."""
    n = _operator.index(n)  # refuses floats such as 3.0, as range() does
    if n < 0:
        raise ValueError(f"symbols: n must be at least 0, not {n}")
    width = len(str(n - 1)) if n > 1 else 1
    return [_kiv.var(f"{prefix}{i:0{width}d}") for i in range(n)]


# `from kiv import *` must not shadow Python's own abs, max, min and pow:
# _kiv's own __all__ leaves them out. (Written so that mypy follows it too.)
from _kiv import __all__ as __all__  # noqa: E402

__all__ = __all__.copy()  # _kiv's list stays as it is
__all__ += ["e", "pi", "symbols"]
__version__: str = _kiv.__version__
