"""kiv: expression graphs with symbolic first and second derivatives.

The engine is the compiled module ``_kiv``; this package re-exports its public
names and holds kiv's own Python-level additions, one module each.
"""

import _kiv
from _kiv import *  # noqa: F401,F403
from _kiv import abs, max, min, pow  # noqa: F401  (as kiv.abs etc., never by *)

# `from kiv import *` must not shadow Python's own abs, max, min and pow.
_BUILTIN_NAMES = frozenset({"abs", "max", "min", "pow"})
__all__ = sorted(n for n in dir(_kiv) if not n.startswith("_") and n not in _BUILTIN_NAMES)
__version__ = getattr(_kiv, "__version__", None)
