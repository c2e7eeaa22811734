#include "equation/equation.hpp"

#include <fmt/format.h>

#include "archive/record.hpp"
#include "py/expression.hpp"
#include "kiv/refuse.hpp"
#include "py/text.hpp"

namespace pyb = pybind11;

namespace kiv::py {

PyEquation::PyEquation(rt::ArenaPtr a, std::vector<rt::NodeId> outputs, bool remember)
    : Caching(remember), arena(std::move(a)), roots(std::move(outputs)) {
    make_symbol_table();
    model_nodes = static_cast<std::uint32_t>(arena->size());
}

PyEquation::PyEquation(const archive::EquationArchive& record, bool remember)
    : Caching(remember),
      arena(std::make_shared<rt::Arena>(record.symbols, record.nodes)),
      roots(record.roots),
      jacobian(record.jacobian),
      hessians(record.hessians),
      options(record.options),
      objects(record.objects),
      model_nodes(record.model_nodes),
      loaded(true) {
    // A file may leave the Hessian plans out; then they are built on first need
    // like those of a new equation, rather than read as plans of no entries.
    if (hessians->size() != roots.size()) hessians.reset();
    options.cache_dir.clear();
    options.device.clear();
    make_symbol_table();
}

PyEquation::~PyEquation() = default;

void PyEquation::make_symbol_table() {
    names = arena->names;
    keys.reserve(names.size());
    pyb::tuple t(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* s = decoded(names[i]).release().ptr();
        PyUnicode_InternInPlace(&s);
        auto key = pyb::reinterpret_steal<pyb::object>(s);
        t[i] = key;
        keys.push_back(std::move(key));
    }
    key_tuple = std::move(t);
}

const rt::detail::JacobianPattern& PyEquation::jacobian_plan() {
    if (!jacobian) jacobian = rt::detail::jacobian_pattern(*arena, roots);
    return *jacobian;
}

const std::vector<rt::detail::HessianPlan>& PyEquation::hessian_plans() {
    if (!hessians) {
        std::vector<rt::detail::HessianPlan> plans;
        plans.reserve(roots.size());
        for (rt::NodeId r : roots) plans.push_back(rt::detail::hessian_plan(*arena, r));
        hessians = std::move(plans);
    }
    return *hessians;
}

namespace {

// The cast error of one output, raised as a TypeError that names the output and
// its type. pybind11 would throw its own cast errors, and the one for None is
// the "try the next overload" signal: the model would be called a second time.
const PyExpression& expression_of(pyb::handle item, std::size_t index) {
    try {
        return item.cast<const PyExpression&>();
    } catch (const pyb::cast_error&) {
    } catch (const pyb::reference_cast_error&) {
    }
    throw pyb::type_error(fmt::format("Unable to cast Python instance of type {} to Expression (output {})",
                                      pyb::str(pyb::type::handle_of(item)).cast<std::string>(), index));
}

}  // namespace

std::vector<rt::NodeId> collect_roots(pyb::handle obj, rt::Arena& arena) {
    pyb::tuple items;
    if (pyb::isinstance<pyb::list>(obj) || pyb::isinstance<pyb::tuple>(obj))
        items = pyb::tuple(pyb::reinterpret_borrow<pyb::object>(obj));
    else
        items = pyb::make_tuple(obj);
    if (items.empty()) refuse(errc::no_graph);
    std::vector<rt::NodeId> out;
    out.reserve(items.size());
    for (pyb::handle item : items) {
        const PyExpression& e = expression_of(item, out.size());
        if (e.expr.is_failed()) refuse(errc::no_arena);
        if (e.expr.is_graph() && e.expr.arena != &arena) refuse(errc::no_graph);
        out.push_back(rt::node_in(arena, e.expr));
    }
    return out;
}

}  // namespace kiv::py
