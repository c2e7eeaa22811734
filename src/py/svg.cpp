// How an Equation shows itself in a notebook: IPython asks every displayed
// object for _repr_svg_, so this must never raise and must stay cheap. Graphviz
// lays out programs up to draw_limit steps; a larger one shows a line saying so,
// the reason first, and without Graphviz's dot the text repr is shown (None).
#include <string>

#include <fmt/format.h>

#include "py/introspection.hpp"
#include "py/text.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// dot's layout grows faster than linearly; a few hundred nodes draw in well
// under a second and are still readable.
constexpr std::uint64_t draw_limit = 400;
constexpr double dot_timeout_seconds = 10.0;

pyb::object svg_line(const std::string& text) {
    pyb::object escaped = pyb::module_::import("html").attr("escape")(decoded(text));
    return pyb::str(R"(<svg xmlns="http://www.w3.org/2000/svg" width="760" height="30">)"
                    R"(<text x="4" y="20" font-family="Helvetica" font-size="13">{}</text></svg>)")
        .format(escaped);
}

}  // namespace

pyb::object equation_svg(PyEquation& eq) {
    try {
        pyb::object dot = pyb::module_::import("shutil").attr("which")("dot");
        if (dot.is_none()) return pyb::none();
        const auto steps = program_steps(eq, rt::Want::Jacobian);
        if (steps > draw_limit)
            return svg_line(fmt::format("not drawn: {} steps, more than the {} drawn here (to_dot() gives the "
                                        "whole program); {}",
                                        steps, draw_limit, equation_repr(eq)));
        pyb::object done = pyb::module_::import("subprocess").attr("run")(
            pyb::make_tuple(dot, "-Tsvg"), pyb::arg("input") = decoded(equation_dot(eq, false)),
            pyb::arg("capture_output") = true, pyb::arg("text") = true,
            pyb::arg("timeout") = dot_timeout_seconds);
        if (done.attr("returncode").cast<int>() != 0) return pyb::none();
        return done.attr("stdout");
    } catch (const std::exception&) {
        // A failed drawing falls back to the text repr; the notebook never sees an error.
        PyErr_Clear();
        return pyb::none();
    }
}

}  // namespace kiv::py
