"""Writes the seed corpora of the harnesses into a directory (one folder per
harness): graph files saved from varied equations, texts of the grammar, and
byte strings that decode to typical point arguments."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

GRAMMAR = [
    "x", "2", "2.5", ".5", "5.", "1e-3", "2.5E+10", "1e308", "1e-400", "x + y * z", "(x + y) * z",
    "-x ** 2", "2 ** -x", "2**3**2", "x ^ y ^ z", "+-+-x", "a < b", "(a < b) < c", "a == b", "a != b",
    "a >= b", "a <= b", "a > b", "sin(x)", "atan2(y, x,)", "select(x > 0, sqrt(x), 0)",
    "hypot(x, y) ** 2", "max(min(a, b), c)", "pow(x, 0.5)", "log(exp(x))", "x * 1", "x - x", "0 * x",
    "x / 0", "  x\t+\ny\r", "_a_1 * B2", "sin", "sin + cos", "erf(acosh(cosh(x)))",
    "((((x))))", "-(-(-(x)))", "x @ y", "1e999", "sin(x, y)", "foo(x)", "x ** ", "(x", "x)", "",
    "\u00e9 + x", "x\x00", "sign(x) * abs(x) + neg(y) + cbrt(z) + log10(w)",
] + common.SEED_TEXTS["all_ops"] + common.SEED_TEXTS["wide"]


def main(root):
    os.makedirs(root, exist_ok=True)

    # Graph files: every mode byte layout the harness knows (see graph_file.py).
    d = os.path.join(root, "graph_file")
    os.makedirs(d, exist_ok=True)
    for name, eq in common.seed_equations().items():
        path = os.path.join(d, name + ".kivg")
        eq.save(path)
        with open(path, "rb") as f:
            image = f.read()
        os.unlink(path)
        for mode in (0, 1, 2, 0x82, 0x0a, 0x0e, 0x06):
            with open(os.path.join(d, f"{name}-{mode:02x}"), "wb") as f:
                f.write(bytes([mode]) + image)

    d = os.path.join(root, "grammar")
    os.makedirs(d, exist_ok=True)
    for i, text in enumerate(GRAMMAR):
        for mode in (0, 1, 2):
            body = text.encode("utf-8", "surrogatepass")
            if mode == 2:
                body = body + b";" + b"x*y"
            with open(os.path.join(d, f"t{i:03d}-{mode}"), "wb") as f:
                f.write(bytes([mode]) + body)

    # Points: the harness decodes any bytes; a few spread-out starting points help.
    d = os.path.join(root, "points")
    os.makedirs(d, exist_ok=True)
    for i in range(32):
        with open(os.path.join(d, f"p{i:02d}"), "wb") as f:
            f.write(bytes([i * 8 % 256, i, 255 - i]) + os.urandom(60))


if __name__ == "__main__":
    main(sys.argv[1])
