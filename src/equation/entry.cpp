/*
 * Turns source texts, a Python callable or a graph file into an equation object. Texts and models
 * both fill a fresh arena, gather their outputs as node numbers through collect_roots and end in
 * make_equation, which turns to the cache file when a path is given. A graph file is read by
 * archive::load_checked instead and needs no arena from here.
 */
#include "equation/entry.hpp"

#include <charconv>

#include "archive/archive.hpp"
#include "equation/equation.hpp"
#include "equation/files.hpp"
#include "kiv/lib/text.hpp"
#include "py/expression.hpp"
#include "kiv/refuse.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Expr;

// A literal text must read as a whole double.
double read_literal(const std::string& text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // from_chars stops at the first character it cannot use, so 1.5x leaves ptr on the x and is
    // refused; 1e999 is refused through the out-of-range error code.
    if (ec != std::errc() || ptr != end || text.empty()) refuse(errc::bad_syntax);
    return v;
}

// Converts one parse result into expression values with the same combinators
// Python code uses, so folding, rewriting and hash-consing apply alike.
Expr convert(const rt::text::Parsed& parsed, rt::Arena& arena) {
    std::vector<Expr> names;
    names.reserve(parsed.names.size());
    for (const std::string& name : parsed.names) {
        // Names are entered before any node is converted, in the parser's order and whether or not
        // a node uses them. A symbol the arena does not accept becomes a failed expression here,
        // not a refusal.
        const rt::NodeId n = arena.symbol(name);
        names.push_back(n == rt::kNoNode ? Expr::failed(errc::sealed_arena) : Expr::graph(&arena, n));
    }
    std::vector<Expr> v;
    v.reserve(parsed.nodes.size());
    for (std::size_t i = 0; i < parsed.nodes.size(); ++i) {
        const auto& e = parsed.nodes[i];
        if (e.op >= rt::op_count) refuse(errc::bad_syntax);
        const auto op = static_cast<rt::Op>(e.op);
        // While node i is converted, v holds exactly i values, so an operand must have a lower
        // number: node 2 may use 0 and 1, but a 2 is refused before it indexes past the end. This
        // also rules out cycles.
        auto arg = [&](std::uint32_t k) -> const Expr& {
            if (k >= i) refuse(errc::bad_syntax);
            return v[k];
        };
        switch (rt::arity(op)) {
            case 0:
                if (e.leaf == 1 && e.index < names.size())
                    v.push_back(names[e.index]);
                else if (e.leaf == 2 && e.index < parsed.literals.size())
                    v.push_back(Expr::lit(read_literal(parsed.literals[e.index])));
                else
                    refuse(errc::bad_syntax);
                break;
            case 1: v.push_back(rt::unary(op, arg(e.a))); break;
            case 2: v.push_back(rt::binary(op, arg(e.a), arg(e.b))); break;
            default: v.push_back(rt::select(arg(e.a), arg(e.b), arg(e.c))); break;
        }
    }
    if (v.empty() || parsed.root >= v.size()) refuse(errc::bad_syntax);
    return v[parsed.root];
}

}  // namespace

pyb::object make_equation(rt::ArenaPtr arena, std::vector<rt::NodeId> roots, const OptionalPath& cache,
                          bool remember) {
    if (cache) return equation_with_reuse(std::move(arena), std::move(roots), *cache, remember);
    return pyb::cast(std::make_unique<PyEquation>(std::move(arena), std::move(roots), remember));
}

pyb::object equation_from_texts(const std::vector<std::string>& sources, const OptionalPath& cache,
                                bool remember) {
    auto arena = std::make_shared<rt::Arena>();
    pyb::list outputs;
    for (const std::string& source : sources) {
        auto parsed = rt::text::parse(source);
        if (!parsed) refuse(parsed.error());
        outputs.append(pyb::cast(PyExpression{convert(*parsed, *arena), arena}));
    }
    auto roots = collect_roots(outputs, *arena);
    return make_equation(std::move(arena), std::move(roots), cache, remember);
}

pyb::object equation_from_model(pyb::object model, const OptionalPath& cache, bool remember) {
    auto arena = std::make_shared<rt::Arena>();
    pyb::object returned;
    {
        // The scope covers the model's call alone: it ends before the roots are collected, and
        // also when the model throws.
        rt::ArenaScope scope(arena);
        returned = model();
    }
    auto roots = collect_roots(returned, *arena);
    pyb::object eq = make_equation(arena, std::move(roots), cache, remember);
    for (const char* attr : {"__name__", "__qualname__", "__doc__", "__module__"}) {
        PyObject* value = PyObject_GetAttrString(model.ptr(), attr);
        // A callable may lack some of these, as a functools.partial has no __name__. The pending
        // Python error must be cleared, or later interpreter calls would run with it set.
        if (!value) {
            PyErr_Clear();
            continue;
        }
        auto owned = pyb::reinterpret_steal<pyb::object>(value);
        if (PyObject_SetAttrString(eq.ptr(), attr, owned.ptr()) != 0) PyErr_Clear();
    }
    return eq;
}

pyb::object load_equation(const std::filesystem::path& path, bool remember) {
    auto record = archive::load_checked(path);
    if (!record) refuse(record.error());
    return pyb::cast(std::make_unique<PyEquation>(*record, remember));
}

}  // namespace kiv::py
