// kiv's own module functions: derivatives as expressions inside a model
// (gradient, jacobian, hessian, jvp, vjp, hvp), built into the model's arena.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/noted_error.hpp"
#include "py/expression.hpp"
#include "py/noted.hpp"
#include "py/register.hpp"
#include "rt/derive/expression_derivatives.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::NodeId;
using Nodes = std::vector<NodeId>;

// The arena of the running model: outside one these refuse as var does.
rt::ArenaPtr model_arena() {
    rt::ArenaPtr arena = rt::current_arena();
    if (!arena) refuse(errc::no_arena);
    return arena;
}

std::string repr_of(pyb::handle obj) { return pyb::repr(obj).cast<std::string>(); }

// The items of a list argument (a list, tuple, array or other sequence).
pyb::list items_of(pyb::handle seq, const std::string& what, const char* one) {
    // The check for one Expression comes first so that its note can show the repair: symbol x
    // passed bare as wrt gives "write [Expression(x)] for one symbol", with the ending taken from
    // one.
    if (pyb::isinstance<PyExpression>(seq))
        raise_noted(PyExc_TypeError, fmt::format("{} is a list, not one Expression", what),
                    fmt::format("write [{}]{}", repr_of(seq), one));
    // Text needs its own tests because str and bytes pass PySequence_Check, and "xy" would
    // otherwise be read as the two items "x" and "y". A set or a generator fails PySequence_Check
    // and is refused too.
    if (pyb::isinstance<pyb::str>(seq) || pyb::isinstance<pyb::bytes>(seq) || !PySequence_Check(seq.ptr()))
        raise_noted(PyExc_TypeError, fmt::format("{} is a list, not a {}", what, type_name(seq)),
                    fmt::format("{} is a list, tuple or array of expressions", what));
    // A list holds the items while they are read: an array makes each as it is read.
    return pyb::list(pyb::reinterpret_borrow<pyb::object>(seq));
}

// The expression of an argument: an Expression, or a number (anything with
// __float__ or __index__, as Expression(value) takes it).
rt::Expr expression_of(pyb::handle item, const std::string& where) {
    // Returned as it stands: whether it has failed or belongs to another model is left to node_of.
    if (pyb::isinstance<PyExpression>(item)) return item.cast<const PyExpression&>().expr;
    const bool text = pyb::isinstance<pyb::str>(item) || pyb::isinstance<pyb::bytes>(item);
    // Tested before the number conversion, so a nested list gets the note about which functions
    // take lists. Text is a sequence as well, but skips this note and is refused below.
    if (!text && PySequence_Check(item.ptr()))
        raise_noted(PyExc_TypeError, fmt::format("{} is a {}, not an expression", where, type_name(item)),
                    "kiv.gradient and kiv.hessian take one expression, kiv.jacobian, kiv.jvp and kiv.vjp "
                    "a list of them");
    // PyFloat_AsDouble returns -1.0 both for the number -1 and on failure, so only a pending
    // Python error tells them apart: -1 sets none and becomes a literal. Text gets -1.0 without a
    // conversion attempt.
    const double v = text ? -1.0 : PyFloat_AsDouble(item.ptr());
    if (text || (v == -1.0 && PyErr_Occurred())) {
        // The pending error is dropped before another is thrown in its place, so whatever the
        // conversion raised, the caller sees this TypeError with the argument's position.
        PyErr_Clear();
        throw pyb::type_error(fmt::format("{} is a {}, not an expression", where, type_name(item)));
    }
    return rt::Expr::lit(v);
}

// The node of an expression argument (a number becomes a constant).
NodeId node_of(rt::Arena& arena, pyb::handle item, const std::string& where) {
    const rt::Expr e = expression_of(item, where);
    // A failed expression carries its own error, which is raised here before a node is asked for.
    if (e.is_failed()) refuse(*e.error);
    // A node id only has meaning in its own arena: used in another it would pick an unrelated node
    // or none. Literals belong to no arena and pass.
    if (e.is_graph() && e.arena != &arena)
        refuse(errc::no_graph, where + " belongs to another model: derivatives are taken in the model that "
                                       "made the expression");
    return rt::node_in(arena, e);
}

// Items are named by position, so a bad third entry of exprs is reported as exprs[2]. An empty
// list gives no nodes and is not refused here.
Nodes nodes_of(rt::Arena& arena, pyb::handle seq, const char* name, const char* one) {
    Nodes out;
    const auto items = items_of(seq, name, one);
    for (std::size_t i = 0; i < items.size(); ++i)
        out.push_back(node_of(arena, items[i], fmt::format("{}[{}]", name, i)));
    return out;
}

// The var nodes of wrt, each a symbol of the model.
Nodes symbols_of(rt::Arena& arena, pyb::object wrt) {
    const auto items = items_of(wrt, "wrt", " for one symbol");
    Nodes out;
    for (std::size_t j = 0; j < items.size(); ++j) {
        const pyb::handle item = items[j];
        // node_of would accept a plain number and turn it into a constant, so anything but an
        // Expression is refused first.
        if (!pyb::isinstance<PyExpression>(item)) {
            std::string note = "wrt lists symbols: the expressions kiv.var and kiv.symbols return";
            if (pyb::isinstance<pyb::str>(item)) note += fmt::format(" (kiv.var({}) for this name)", repr_of(item));
            raise_noted(PyExc_TypeError, fmt::format("wrt[{}] is a {}, not a symbol", j, type_name(item)), note);
        }
        const rt::Expr& e = item.cast<const PyExpression&>().expr;
        // An Expression can also hold just a number, as Expression(2.0) does; it is refused before
        // node_of makes a constant of it.
        if (e.is_literal())
            raise_noted(PyExc_ValueError, fmt::format("wrt[{}] is {}, not a symbol", j, repr_of(item)),
                        "wrt lists symbols: the expressions kiv.var and kiv.symbols return");
        // node_of also refuses failed expressions and those of another model, so n is an id of
        // this arena when its op is read next.
        const NodeId n = node_of(arena, item, fmt::format("wrt[{}]", j));
        if (arena[n].op != rt::Op::var)
            raise_noted(PyExc_ValueError, fmt::format("wrt[{}] is {}, not a symbol", j, repr_of(item)),
                        "derivatives are taken with respect to symbols: the expressions kiv.var and kiv.symbols "
                        "return");
        // Order and duplicates are kept: [x, x] gives two entries, so positions still match those
        // of wrt and v.
        out.push_back(n);
    }
    return out;
}

// The arguments of one derivative function read in the running model's arena,
// and its nodes handed back as expressions (a list, or a list of rows).
struct InModel {
    // Set on construction, so a call outside a model is refused before any argument is looked at.
    rt::ArenaPtr arena = model_arena();

    pyb::list list(const Nodes& nodes) const {
        pyb::list out;
        // Each result holds the arena as its owner next to the node id, as repr and later
        // operators need both.
        for (NodeId n : nodes) out.append(pyb::cast(PyExpression{rt::Expr::graph(arena.get(), n), arena}));
        return out;
    }
    pyb::list rows(const rt::detail::NodeRows& rows) const {
        pyb::list out;
        for (const Nodes& row : rows) out.append(list(row));
        return out;
    }
    // Lists are caught here to give the caller's own note; a str goes on to node_of, which refuses
    // it as not an expression.
    NodeId one(pyb::object expr, const char* note) const {
        if (!pyb::isinstance<PyExpression>(expr) && PySequence_Check(expr.ptr()) && !pyb::isinstance<pyb::str>(expr))
            raise_noted(PyExc_TypeError, fmt::format("expr is one expression, not a {}", type_name(expr)), note);
        return node_of(*arena, expr, "expr");
    }
    Nodes many(pyb::object exprs) const { return nodes_of(*arena, exprs, "exprs", ": kiv.gradient takes one"); }
    Nodes wrt(pyb::object w) const { return symbols_of(*arena, w); }
    // Entries may be numbers or expressions. With three symbols in wrt, a v of two entries is
    // refused before any derivative is built.
    Nodes direction(pyb::handle v, std::size_t symbols) const {
        Nodes out = nodes_of(*arena, v, "v", "");
        if (out.size() != symbols)
            refuse(errc::wrong_direction,
                   fmt::format("v has {} entries and wrt {}: one value per symbol of wrt", out.size(), symbols));
        return out;
    }
};

pyb::list gradient(pyb::object expr, pyb::object wrt) {
    const InModel m;
    // Read before wrt, so when both arguments are bad the error is about expr.
    const NodeId f = m.one(expr, "kiv.jacobian(exprs, wrt) differentiates a list of expressions");
    return m.list(rt::detail::gradient_wrt(*m.arena, f, m.wrt(wrt)));
}

pyb::list jacobian(pyb::object exprs, pyb::object wrt) {
    const InModel m;
    const Nodes fs = m.many(exprs);
    return m.rows(rt::detail::jacobian_wrt(*m.arena, fs, m.wrt(wrt)));
}

pyb::list hessian(pyb::object expr, pyb::object wrt) {
    const InModel m;
    const NodeId f = m.one(expr, "kiv.hessian takes one expression: one call per expression");
    return m.rows(rt::detail::hessian_wrt(*m.arena, f, m.wrt(wrt)));
}

pyb::list jvp(pyb::object exprs, pyb::object wrt, pyb::object v) {
    const InModel m;
    const Nodes fs = m.many(exprs);
    // Kept in a variable because its size is also what v is checked against.
    const Nodes symbols = m.wrt(wrt);
    return m.list(rt::detail::jvp_wrt(*m.arena, fs, symbols, m.direction(v, symbols.size())));
}

pyb::list vjp(pyb::object exprs, pyb::object wrt, pyb::object w) {
    const InModel m;
    const Nodes fs = m.many(exprs);
    const Nodes symbols = m.wrt(wrt);
    const Nodes weights = nodes_of(*m.arena, w, "w", "");
    // Weights pair with the expressions, not the symbols: two expressions and three symbols take
    // two weights, where jvp would take a v of three.
    if (weights.size() != fs.size())
        refuse(errc::wrong_arity, fmt::format("w has {} weights and exprs {} expressions: one weight per expression",
                                              weights.size(), fs.size()));
    return m.list(rt::detail::vjp_wrt(*m.arena, fs, symbols, weights));
}

pyb::list hvp(pyb::object expr, pyb::object wrt, pyb::object v) {
    const InModel m;
    const NodeId f = m.one(expr, "kiv.hvp takes one expression: one call per expression");
    const Nodes symbols = m.wrt(wrt);
    return m.list(rt::detail::hvp_wrt(*m.arena, f, symbols, m.direction(v, symbols.size())));
}

}  // namespace

// The argument names here are also the Python keywords, and the messages above use the same words,
// so a renaming has to cover both.
void register_derivatives(pyb::module_& m) {
    m.def("gradient", &gradient, pyb::arg("expr"), pyb::arg("wrt"));
    m.def("jacobian", &jacobian, pyb::arg("exprs"), pyb::arg("wrt"));
    m.def("hessian", &hessian, pyb::arg("expr"), pyb::arg("wrt"));
    m.def("jvp", &jvp, pyb::arg("exprs"), pyb::arg("wrt"), pyb::arg("v"));
    m.def("vjp", &vjp, pyb::arg("exprs"), pyb::arg("wrt"), pyb::arg("w"));
    m.def("hvp", &hvp, pyb::arg("expr"), pyb::arg("wrt"), pyb::arg("v"));
}

}  // namespace kiv::py
