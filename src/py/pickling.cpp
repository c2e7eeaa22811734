// Equations that travel: their graph-file bytes in memory (to_bytes and
// from_bytes), and pickling and copying through those bytes. Registered after
// every other member and module function.
#include <cstdint>
#include <span>

#include <pybind11/stl.h>

#include "archive/entry.hpp"
#include "kiv/refuse.hpp"
#include "py/equation.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// The pickled form: a tag and a version first, so that a later build can read
// or refuse it, then what the graph bytes do not carry.
constexpr const char* kPickleTag = "kiv.Equation";
constexpr std::uint32_t kPickleVersion = 1;
constexpr std::size_t kPickleFields = 8;

pyb::bytes to_bytes(PyEquation& e) {
    const std::vector<std::uint8_t> image = archive::equation_image(e);
    return pyb::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

// Any contiguous bytes-like object.
pyb::object from_bytes(const pyb::object& data, bool remember) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw pyb::error_already_set();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const std::span<const std::uint8_t> image(static_cast<const std::uint8_t*>(view.buf),
                                              static_cast<std::size_t>(view.len));
    return PyEquation::wrap(archive::equation_from_image(image, remember));
}

pyb::tuple pickled_state(PyEquation& e, const pyb::object& self) {
    const jit::Options& o = e.options();
    pyb::object dict = pyb::getattr(self, "__dict__", pyb::dict());
    return pyb::make_tuple(kPickleTag, kPickleVersion, to_bytes(e), e.remembers(), o.cache_dir, o.device,
                           o.threads, pyb::dict(dict));
}

// The equation of a pickled state. Another tag, version or layout is another
// format, refused like a graph file of another format.
pyb::object from_pickled_state(const pyb::object& state) {
    if (!pyb::isinstance<pyb::tuple>(state)) refuse(errc::bad_archive);
    const auto t = pyb::reinterpret_borrow<pyb::tuple>(state);
    if (t.size() != kPickleFields || !pyb::isinstance<pyb::str>(t[0]) || t[0].cast<std::string>() != kPickleTag ||
        !pyb::isinstance<pyb::int_>(t[1]) || t[1].cast<pyb::int_>().not_equal(pyb::int_(kPickleVersion)))
        refuse(errc::bad_archive);
    if (!PyObject_CheckBuffer(t[2].ptr()) || !pyb::isinstance<pyb::bool_>(t[3]) || !pyb::isinstance<pyb::str>(t[4]) ||
        !pyb::isinstance<pyb::str>(t[5]) || !pyb::isinstance<pyb::int_>(t[6]) || !pyb::isinstance<pyb::dict>(t[7]))
        refuse(errc::bad_archive);
    // Values no equation could have had: a thread count past 32 bits, or a
    // directory name that a NUL would cut short.
    int overflow = 0;
    const long long threads = PyLong_AsLongLongAndOverflow(t[6].ptr(), &overflow);
    auto cache_dir = t[4].cast<std::string>();
    if (overflow != 0 || threads < 0 || threads > 0xFFFFFFFFLL || cache_dir.find('\0') != std::string::npos)
        refuse(errc::bad_archive);
    pyb::object eq = from_bytes(t[2], t[3].cast<bool>());
    jit::Options& o = eq.cast<PyEquation&>().options();
    o.cache_dir = std::move(cache_dir);
    o.device = t[5].cast<std::string>();
    o.threads = static_cast<std::uint32_t>(threads);
    for (auto [name, value] : t[7].cast<pyb::dict>())
        if (PyObject_SetAttr(eq.ptr(), name.ptr(), value.ptr()) != 0) throw pyb::error_already_set();
    return eq;
}

}  // namespace

void register_pickling(pyb::module_& m) {
    auto cls = pyb::reinterpret_borrow<pyb::class_<PyEquation>>(m.attr("Equation"));
    cls.def("to_bytes", &to_bytes);
    m.def("from_bytes", &from_bytes, pyb::arg("data"), pyb::arg("remember") = false);
    m.def("_equation_from_pickle", &from_pickled_state, pyb::arg("state"));
    // Through __reduce__, every protocol, copy.copy and copy.deepcopy alike.
    const pyb::object restore = m.attr("_equation_from_pickle");
    cls.def("__reduce__", [restore](pyb::object self) {
        return pyb::make_tuple(restore, pyb::make_tuple(pickled_state(self.cast<PyEquation&>(), self)));
    });
}

}  // namespace kiv::py
