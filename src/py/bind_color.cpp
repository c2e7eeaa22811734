// _column_colors (kiv's own, for kiv.plot): the companion library's column
// colouring, the one every Hessian plan is made with, of a pattern in
// compressed rows. Colouring in Python took seconds at a few thousand columns.
#include <cstdint>

#include <pybind11/numpy.h>

#include "kiv/lib/color.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// indptr: n + 1 row starts into indices, the columns of each row; a column at
// or beyond n is ignored, as the library ignores it.
pyb::array_t<std::int64_t> column_colors(const pyb::array_t<std::int64_t, pyb::array::forcecast>& indptr,
                                         const pyb::array_t<std::int64_t, pyb::array::forcecast>& indices) {
    if (indptr.ndim() != 1 || indptr.size() < 1 || indices.ndim() != 1)
        throw pyb::value_error("indptr holds n + 1 row starts and indices the columns of the rows");
    const auto rows = indptr.unchecked<1>();
    const auto cols = indices.unchecked<1>();
    rt::CsrPattern p;
    p.row_start.assign(1, 0);
    p.cols.reserve(static_cast<std::size_t>(cols.shape(0)));
    for (pyb::ssize_t k = 0; k < cols.shape(0); ++k)
        p.cols.push_back(cols(k) < 0 || cols(k) > 0xFFFFFFFELL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cols(k)));
    for (pyb::ssize_t r = 1; r < rows.shape(0); ++r) {
        const std::int64_t at = rows(r);
        if (at < rows(r - 1) || at > cols.shape(0)) throw pyb::value_error("indptr does not ascend within indices");
        p.row_start.push_back(static_cast<std::uint64_t>(at));
    }
    const rt::Coloring c = rt::color_columns(p);
    pyb::array_t<std::int64_t> out(static_cast<pyb::ssize_t>(c.color.size()));
    auto o = out.mutable_unchecked<1>();
    for (std::size_t j = 0; j < c.color.size(); ++j) o(static_cast<pyb::ssize_t>(j)) = static_cast<std::int64_t>(c.color[j]);
    return out;
}

}  // namespace

void register_color(pyb::module_& m) {
    m.def("_column_colors", &column_colors, pyb::arg("indptr"), pyb::arg("indices"));
}

}  // namespace kiv::py
