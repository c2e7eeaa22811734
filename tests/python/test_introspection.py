"""Equation.__repr__, Equation.nodes and Equation.to_dot (with the real Graphviz)."""

import gc
import html
import json
import math
import re
import shutil
import subprocess

import pytest

import _kiv as kiv

W = kiv.Want


def options(contract):
    o = kiv._Options()
    o.contract = contract
    return o


# ------------------------------------------------------------------- repr

REPRS = [
    ("x and y, one output", lambda: kiv.var("x") * kiv.var("y"), "<kiv.Equation (x, y) -> 1 output>"),
    ("two outputs", lambda: [kiv.var("x"), kiv.var("x") * kiv.var("y")],
     "<kiv.Equation (x, y) -> 2 outputs>"),
    ("names in name order", lambda: kiv.var("b") + kiv.var("a") + kiv.var("c"),
     "<kiv.Equation (a, b, c) -> 1 output>"),
    ("no symbols, three outputs", lambda: [kiv.Expression(1.0)] * 3, "<kiv.Equation () -> 3 outputs>"),
    ("no symbols, one output", lambda: kiv.Expression(2.5), "<kiv.Equation () -> 1 output>"),
    ("names shown as they are", lambda: kiv.var("ä b") * kiv.var('q"'),
     "<kiv.Equation (q\", ä b) -> 1 output>"),
    # bytes that are not UTF-8 decode as the symbols list shows them
    ("names that are not UTF-8", lambda: kiv.var(b"a\xffb") * kiv.var("c"),
     "<kiv.Equation (a\udcffb, c) -> 1 output>"),
]


@pytest.mark.parametrize("model,text", [r[1:] for r in REPRS], ids=[r[0] for r in REPRS])
def test_equation_repr(model, text):
    assert repr(kiv.equation(model)) == text


def test_repr_of_source_equations():
    assert repr(kiv.equation(["x * y", "x + 1"])) == "<kiv.Equation (x, y) -> 2 outputs>"


# ------------------------------------------------------------------ nodes


def x():
    return kiv.var("x")


def xy_plus_z():
    return kiv.var("x") * kiv.var("y") + kiv.var("z")


def z_minus_xy():
    return kiv.var("z") - kiv.var("x") * kiv.var("y")


def product_used_twice():
    xy = kiv.var("x") * kiv.var("y")
    return [xy + kiv.var("z"), xy]


# (model, want, steps with contract on, steps with contract off)
NODE_COUNTS = [
    (x, W.VALUE, 1, 1),  # the symbol's own step
    (x, W.JACOBIAN, 2, 2),  # x and the constant 1
    (x, W.GRADIENT, 1, 1),
    (xy_plus_z, W.VALUE, 4, 5),  # x, y, z, fused step | x, y, *, z, +
    (xy_plus_z, W.JACOBIAN, 5, 6),  # ... and the constant entry 1
    (xy_plus_z, W.GRADIENT, 3, 3),  # y, x, 1
    (z_minus_xy, W.VALUE, 4, 6),  # negated fused step | *, neg, +
    (product_used_twice, W.VALUE, 5, 5),  # the product is an output: computed on its own too
    (lambda: kiv.Expression(2.0), W.VALUE, 1, 1),
    (lambda: kiv.Expression(2.0), W.GRADIENT, 0, 0),
]


@pytest.mark.parametrize("model,want,on,off", NODE_COUNTS,
                         ids=[f"{m.__name__}-{w.name}" for m, w, *_ in NODE_COUNTS])
def test_nodes_counts_steps(model, want, on, off):
    assert kiv.equation(model).nodes(want) == on
    plain = kiv.equation(model)
    plain._options = options(False)
    assert plain.nodes(want) == off
    # Reassigning the options drops the programs, so the count follows the setting.
    plain._options = options(True)
    assert plain.nodes(want) == on


def test_nodes_defaults_to_jacobian_and_checks_its_argument():
    eq = kiv.equation(xy_plus_z)
    assert eq.nodes() == eq.nodes(W.JACOBIAN) == eq.nodes(want=W.JACOBIAN) == 5
    with pytest.raises(TypeError):
        eq.nodes(2)
    with pytest.raises(kiv.Error) as err:
        kiv.equation(product_used_twice).nodes(W.HVP)
    assert err.value.code == kiv.errc.not_univariate


def test_options_view_changes_in_place_and_assignment_resets():
    eq = kiv.equation(xy_plus_z)
    assert eq.nodes(W.VALUE) == 4
    # Writing through the view changes the record but keeps built programs;
    # a kind built afterwards follows the new setting.
    eq._options.contract = False
    assert eq.nodes(W.VALUE) == 4 and eq.nodes(W.JACOBIAN) == 6
    # Assigning an equal record does nothing either.
    eq._options = eq._options
    eq._options = options(False)
    assert eq.nodes(W.VALUE) == 4
    # A different record drops every program.
    eq._options = kiv._Options()
    assert eq._options == kiv._Options()
    assert eq.nodes(W.VALUE) == 4 and eq.nodes(W.JACOBIAN) == 5
    eq._options = options(False)
    assert eq.nodes(W.VALUE) == 5 and eq.nodes(W.JACOBIAN) == 6
    with pytest.raises(TypeError):
        eq._options = 5
    assert eq.nodes(W.VALUE) == 5


def test_options_view_keeps_its_equation_alive():
    view = kiv.equation(xy_plus_z)._options
    gc.collect()
    view.contract = False
    assert view.contract is False and view.backend == kiv.Backend.INTERPRET


# ----------------------------------------------------------------- to_dot

NODE_LINE = re.compile(r'^  n(\d+) \[label="((?:[^"\\]|\\.)*)", shape=(\w+)(.*)\];$')
EDGE_LINE = re.compile(r"^  n(\d+) -> n(\d+)(?: \[(.*)\])?;$")


def unescape(label):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), label)


def parse(dot):
    """{index: (label, shape, extra attributes)} and [(operand, user, attributes)]."""
    lines = dot.splitlines()
    assert lines[0] == "digraph kiv {" and lines[-1] == "}"
    nodes, edges = {}, []
    for line in lines[1:-1]:
        if m := NODE_LINE.match(line):
            nodes[int(m[1])] = (unescape(m[2]), m[3], m[4])
        elif m := EDGE_LINE.match(line):
            edges.append((int(m[1]), int(m[2]), m[3] or ""))
    return nodes, edges


def by_label(nodes, label):
    """The first node showing `label`: the model's own, before any derivative node."""
    hits = [i for i, (lab, _, _) in nodes.items() if lab.split(": ", 1)[1] == label]
    assert hits, (label, nodes)
    return min(hits)


def test_to_dot_labels_shapes_and_edges():
    def model():
        x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
        return [x * 0.5 + 3.0, y / z, kiv.sin(x)]

    eq = kiv.equation(model)
    nodes, edges = parse(eq.to_dot())
    for i, (label, shape, _) in nodes.items():
        assert label.startswith(f"{i}: ")
        assert shape in ("doubleoctagon", "box", "ellipse")
    # Symbols are made first, so they are nodes 0, 1, 2.
    assert [nodes[i][0] for i in range(3)] == ["0: x", "1: y", "2: z"]
    assert all(nodes[i][1] == "box" for i in range(3))  # leaves that are no output
    div, sin, cos = by_label(nodes, "/"), by_label(nodes, "sin"), by_label(nodes, "cos")
    # Values and Jacobian entries are outputs: y/z, sin x, cos x, the entry 0.5.
    for i in (div, sin, cos, by_label(nodes, "0.5")):
        assert nodes[i][1] == "doubleoctagon"
    assert nodes[by_label(nodes, "3")][1] == "box"
    # Operand order shows on ordered operations only.
    assert (1, div, 'label="0"') in edges and (2, div, 'label="1"') in edges
    assert (0, sin, "") in edges
    for operand, user, attrs in edges:
        assert operand in nodes and user in nodes
        if nodes[user][0].endswith((": +", ": *")):
            assert "label" not in attrs


ORDERED = [(kiv.atan2, True), (kiv.pow, True), (kiv.hypot, False), (kiv.max, False), (kiv.min, False)]


@pytest.mark.parametrize("op,ordered", ORDERED, ids=[op.__name__ for op, _ in ORDERED])
def test_to_dot_marks_operand_order(op, ordered):
    eq = kiv.equation(lambda: op(kiv.var("a"), kiv.var("b")) + 0.0 * kiv.var("c"))
    nodes, edges = parse(eq.to_dot())
    user = by_label(nodes, op.__name__)
    into = sorted((o, attrs) for o, u, attrs in edges if u == user)
    if ordered:
        assert into == [(0, 'label="0"'), (1, 'label="1"')]
    else:
        assert into == [(0, ""), (1, "")]


def test_to_dot_select_and_comparison_are_ordered():
    def model():
        a, b = kiv.var("a"), kiv.var("b")  # nodes 0 and 1
        return kiv.select(b < a, kiv.var("c"), 2.0)

    nodes, edges = parse(kiv.equation(model).to_dot())
    lt, sel = by_label(nodes, "<"), by_label(nodes, "select")
    assert sorted((o, a) for o, u, a in edges if u == lt) == [(0, 'label="1"'), (1, 'label="0"')]
    assert sorted(a for o, u, a in edges if u == sel) == ['label="0"', 'label="1"', 'label="2"']


CONSTANTS = [(0.5, "0.5"), (2.0, "2"), (1e21, "1e+21"), (math.inf, "inf"), (-0.0, "-0"), (0.1, "0.1"),
             (1 / 3, "0.3333333333333333"), (-1e-300, "-1e-300"), (math.nan, "nan"), (-math.nan, "nan")]


@pytest.mark.parametrize("value,text", CONSTANTS, ids=[t for _, t in CONSTANTS])
def test_to_dot_constant_labels(value, text):
    # atan2 keeps its constant operand as it is (no folding into the product).
    eq = kiv.equation(lambda: kiv.atan2(kiv.var("x"), kiv.Expression(value)))
    nodes, _ = parse(eq.to_dot())
    assert nodes[1] == (f"1: {text}", "box", "")


def test_to_dot_of_a_constant_equation():
    nodes, edges = parse(kiv.equation(lambda: kiv.Expression(2.0)).to_dot())
    assert nodes == {0: ("0: 2", "doubleoctagon", "")} and edges == []
    # A constant that is no output is a box.
    nodes, _ = parse(kiv.equation(lambda: kiv.var("x") + 2.0).to_dot())
    assert nodes[1] == ("1: 2", "box", "")


@pytest.mark.parametrize("first", ["jvp", "hvp", "vjp"])
def test_to_dot_shows_seeds_built_by_other_kinds(first):
    eq = kiv.equation(lambda: kiv.var("x") * kiv.var("y") + kiv.sin(kiv.var("x")))
    if first == "vjp":
        eq.vjp([1.0, 2.0], [1.0])
        seeds = {"v[0]"}
    else:
        getattr(eq, first)([1.0, 2.0], [1.0, 1.0])
        seeds = {"v[0]", "v[1]"}
    everything, _ = parse(eq.to_dot(all=True))
    shown = {lab.split(": ", 1)[1]: (i, shape) for i, (lab, shape, _) in everything.items()}
    assert seeds <= set(shown)
    assert all(shown[s][1] == "box" for s in seeds)
    # The Jacobian program reads no seed, so its own drawing has none.
    program, _ = parse(eq.to_dot())
    assert not any("v[" in lab for lab, _, _ in program.values())


def test_to_dot_scopes():
    def model():
        x, y = kiv.var("x"), kiv.var("y")
        return [x * y, kiv.exp(x) / y]

    eq = kiv.equation(model)
    eq.jvp([1.0, 2.0], [1.0, 0.0])  # nodes the Jacobian program does not need
    assert eq.to_dot() == eq.to_dot(all=False)
    program, p_edges = parse(eq.to_dot(all=False))
    everything, a_edges = parse(eq.to_dot(all=True))
    # All nodes, in index order, with the unneeded ones (the JVP's) set apart.
    assert sorted(everything) == list(range(len(everything)))
    assert set(program) < set(everything)
    for i, (label, shape, extra) in everything.items():
        if i in program:
            assert (label, shape) == program[i][:2] and "dashed" not in extra
        else:
            assert "dashed" in extra
    assert set(p_edges) <= set(a_edges)
    assert all(o in program and u in program for o, u, _ in p_edges)
    assert all(o in everything and u in everything for o, u, _ in a_edges)


@pytest.mark.parametrize("backend", ["INTERPRET", "COMPILE"])
def test_to_dot_draws_the_arena_as_it_was_when_the_program_was_cut(backend):
    # An interpreted program keeps no copy of the arena; what it draws is still
    # the arena of its cut, not the one later kinds have grown.
    eq = kiv.equation(lambda: kiv.var("x") * kiv.var("y") + kiv.sin(kiv.var("x")))
    o = kiv._Options()
    o.backend = getattr(kiv.Backend, backend)
    eq._options = o
    eq.jacobian([1.0, 2.0])
    before, steps = eq.to_dot(all=True), eq.nodes()
    eq.hvp([1.0, 2.0], [1.0, 1.0])
    assert eq.to_dot(all=True) == before and eq.nodes() == steps
    nodes, _ = parse(before)
    assert not any("v[" in label for label, _, _ in nodes.values())


def test_to_dot_builds_the_jacobian_program_whatever_was_asked():
    eq = kiv.equation(lambda: kiv.sin(kiv.var("x")))
    eq.evaluate([1.0])
    nodes, _ = parse(eq.to_dot())
    assert nodes[by_label(nodes, "cos")][1] == "doubleoctagon"
    assert eq.to_dot(all=2) == eq.to_dot(all=True)


# --------------------------------------------------- Graphviz on odd names

DOT = shutil.which("dot")
needs_dot = pytest.mark.skipif(DOT is None, reason="Graphviz dot is not installed")

ODD_NAMES = [
    'a"b', '"', "c\\d", "\\", "end\\", '\\"', "e\nf", "two\n\nlines\n", "{g}", "}", "h]; x [label=",
    "ünï→λ", "😀", "\\N", "\\l", "\\n", "<b>", " spaced ", "a;b", "-> n0", "//", "/*",
    "\r\t\x01\x7f", "x\x00y", "a&amp;b", "&#92;",
]
# Names whose every character Graphviz shows as itself (an "&" entity is the
# subject of its own test below).
PLAIN_TEXT = [n for n in ODD_NAMES if all(c == "\n" or c.isprintable() for c in n) and "&" not in n]


def run_dot(text, fmt):
    return subprocess.run([DOT, f"-T{fmt}"], input=text.encode("utf-8"), capture_output=True, timeout=30)


def odd_model(name):
    def model():
        s, t = kiv.var(name), kiv.var("t")
        return [s * 2.0 + kiv.sin(s), kiv.atan2(s, t)]
    return model


@needs_dot
@pytest.mark.parametrize("all_nodes", [False, True], ids=["program", "all"])
@pytest.mark.parametrize("name", ODD_NAMES, ids=repr)
def test_dot_accepts_any_symbol_name(name, all_nodes):
    eq = kiv.equation(odd_model(name))
    eq.jvp([1.0, 2.0], [0.5, 0.5])  # seeds and dead nodes for the "all" drawing
    text = eq.to_dot(all=all_nodes)
    canon = run_dot(text, "canon")
    assert canon.returncode == 0, canon.stderr
    assert b"syntax error" not in canon.stderr

    drawn = run_dot(text, "json")
    assert drawn.returncode == 0, drawn.stderr
    graph = json.loads(drawn.stdout)
    ours_nodes, ours_edges = parse(text)
    # Graphviz sees exactly the nodes and edges written: no label leaked into the syntax.
    assert len(text.splitlines()) == 4 + len(ours_nodes) + len(ours_edges)
    assert sorted(o["name"] for o in graph["objects"]) == sorted(f"n{i}" for i in ours_nodes)
    assert len(graph.get("edges", [])) == len(ours_edges)
    if name in PLAIN_TEXT:
        # The symbol's node (made first, node 0) shows the name itself.
        node = next(o for o in graph["objects"] if o["name"] == "n0")
        shown = [op["text"] for op in node["_ldraw_"] if op["op"] == "T"]
        assert shown == [line for line in f"0: {name}".split("\n") if line]


@needs_dot
def test_dot_accepts_all_odd_names_in_one_graph():
    def model():
        return sum(kiv.var(n) * (i + 1.0) for i, n in enumerate(ODD_NAMES)) / kiv.var("t")

    eq = kiv.equation(model)
    assert eq.symbols == sorted(ODD_NAMES + ["t"])
    for all_nodes in (False, True):
        text = eq.to_dot(all=all_nodes)
        result = run_dot(text, "canon")
        assert result.returncode == 0, result.stderr
        nodes, _ = parse(text)
        labels = {lab.split(": ", 1)[1] for lab, _, _ in nodes.values()}
        assert set(PLAIN_TEXT) <= labels


@needs_dot
@pytest.mark.parametrize("name", ["<b>&amp;", "a&lt;b", "&#92;"], ids=repr)
def test_dot_shows_entity_like_names_literally(name):
    eq = kiv.equation(odd_model(name))
    graph = json.loads(run_dot(eq.to_dot(), "json").stdout)
    node = next(o for o in graph["objects"] if o["name"] == "n0")
    assert [op["text"] for op in node["_ldraw_"] if op["op"] == "T"] == [f"0: {name}"]


# ---- notebooks (kiv's own) ---------------------------------------------------------

def _symbols(prefix, n):
    return [kiv.var(f"{prefix}{i:0{len(str(n - 1))}d}") for i in range(n)]


FORMULAS = [
    # (model of x, y, z; the formula a notebook shows)
    (lambda x, y, z: x * kiv.sin(y) + 1, "x*sin(y) + 1"),
    (lambda x, y, z: x - (y + z), "x - (y + z)"),
    (lambda x, y, z: (x - y) - z, "x - y - z"),
    (lambda x, y, z: -(x ** 3), "-x**3"),
    (lambda x, y, z: (-x) ** 3, "(-x)**3"),
    (lambda x, y, z: x ** (y ** z), "x**y**z"),
    (lambda x, y, z: (x ** y) ** z, "(x**y)**z"),
    (lambda x, y, z: x / (y * z), "x/(y*z)"),
    (lambda x, y, z: x * -2.5, "x*-2.5"),
    (lambda x, y, z: kiv.select(x < y, kiv.atan2(y, x), kiv.hypot(x, z)), "select(x < y, atan2(y, x), hypot(x, z))"),
]


@pytest.mark.parametrize("model,text", FORMULAS, ids=[f[1] for f in FORMULAS])
def test_expression_shows_a_formula_that_reads_back(model, text):
    shown = []

    def outer():
        x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
        e = model(x, y, z)
        shown.append(e._repr_html_())
        return e + 0 * (x + y + z)

    f = kiv.equation(outer)
    assert shown == [f"<code>{html.escape(text)}</code>"]
    point = {"x": 0.7, "y": 1.3, "z": 0.4}
    assert kiv.equation(text + " + 0*(x + y + z)")(point) == f(point)


def test_formula_is_bounded_and_repr_keeps_its_form():
    seen = []

    def model():
        x = kiv.var("x")
        chain = x
        for i in range(2000):
            chain = kiv.sin(chain) + i
        wide = sum(_symbols("w", 500))
        seen.extend([chain._repr_html_(), wide._repr_html_(), repr(chain)])
        return chain + wide

    kiv.equation(model)
    deep, wide, text = seen
    assert "…" in deep and len(deep) < 1000 and "…" in wide and len(wide) < 1000
    assert re.fullmatch(r"Expression\(\+ #\d+\)", text)
    assert kiv.Expression(2.5)._repr_html_() == "<code>2.5</code>"


def test_equation_repr_abbreviates_long_symbol_lists_only():
    small = kiv.equation(lambda: sum(_symbols("x", 16)))
    assert repr(small) == "<kiv.Equation ({}) -> 1 output>".format(", ".join(small.symbols))
    big = kiv.equation(lambda: [sum(_symbols("x", 10000)), kiv.var("y")])
    assert repr(big) == ("<kiv.Equation (x0000, x0001, x0002, x0003, x0004, x0005, ..., x9998, x9999, y; "
                         "10001 symbols) -> 2 outputs>")
    if shutil.which("dot"):
        line = big._repr_svg_()
        assert line.index("not drawn") < line.index("kiv.Equation") and len(line) < 1000
