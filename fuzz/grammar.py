"""Fuzzes the text grammar: equation(text) and equation([texts]), then runs
what was built, so the graph made from the parse is exercised too.

Input: one mode byte, then the text. Mode 0: the bytes as they are; 1: decoded
as UTF-8 (invalid bytes become U+FFFD) and passed as str; 2: split at ';' into
a list of texts, one output each.
"""
import common
from common import E, _kiv, np

SYNTAX = {E.bad_syntax, E.unknown_function, E.wrong_argument_count}


def exercise(eq):
    nsym, nout = len(eq.symbols), eq.outputs
    x = np.linspace(0.25, 0.75, nsym)
    eq(x)
    eq(np.linspace(0.1, 0.9, nsym * 9).reshape(nsym, 9))
    eq({name: 0.5 for name in eq.symbols})
    eq.gradient(x)
    if nout == 1 and nsym <= 12:
        eq.hessian(x)


def TestOneInput(data):
    if not data:
        return
    mode, body = data[0] % 3, data[1:]
    if mode == 0:
        source = body
    elif mode == 1:
        source = body.decode("utf-8", "replace")
    else:
        source = [t.decode("utf-8", "replace") for t in body.split(b";")]
    try:
        eq = _kiv.equation(source)
    except _kiv.Error as e:
        common.check_error(e, SYNTAX)
        return
    exercise(eq)


if __name__ == "__main__":
    common.main(TestOneInput)
