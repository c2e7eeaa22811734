#pragma once
// An Expression as a formula for notebooks: Jupyter shows _repr_html_, while
// repr() keeps its fixed form with the node number. (kiv's own.)
#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

#include "kiv/builder.hpp"
#include "py/expression.hpp"

namespace kiv::py {

// The node as infix text in the grammar's notation (kiv.equation reads it
// back), each shared subexpression written where it is used, cut with "…" at
// about `limit` bytes.
std::string formula(rt::Arena& arena, rt::NodeId root, std::size_t limit);

// _repr_html_: the formula, HTML-escaped, in a <code> element.
pybind11::str expression_html(const PyExpression& self);

}  // namespace kiv::py
