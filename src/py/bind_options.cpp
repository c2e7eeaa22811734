// Class _Options: the compile options record with the codegen fields flattened.
#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "kiv/options.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

// The lambdas hold the member pointer by value, so they stay valid after this call returns. T
// comes from that pointer, so Python's value is converted to the field's own type before the
// setter runs. The getter hands back a copy: changing what was read does not change the options.
template <class Cls, class T>
void field(Cls& cls, const char* name, T jit::Options::*member) {
    cls.def_property(
        name, [member](const jit::Options& o) { return o.*member; },
        [member](jit::Options& o, T v) { o.*member = v; });
}

// The member pointer belongs to Codegen while the bound class is Options, so both lambdas go
// through o.codegen.
template <class Cls, class T>
void codegen_field(Cls& cls, const char* name, T jit::Codegen::*member) {
    cls.def_property(
        name, [member](const jit::Options& o) { return o.codegen.*member; },
        [member](jit::Options& o, T v) { o.codegen.*member = v; });
}

// A count stored as 0 when not stated: reads None then; None writes 0, and 0
// itself is refused.
template <class Cls, class Field>
void stated_count(Cls& cls, const char* name, Field field, const char* refusal) {
    // field returns a mutable reference used for reading and writing alike, which is why the
    // getter takes a non-const Options. Setting 4 stores 4 and reads 4; None stores 0 and reads
    // None; 0 throws before the write, so the old count stays.
    cls.def_property(
        name,
        [field](jit::Options& o) -> std::optional<std::uint32_t> {
            if (field(o) == 0) return std::nullopt;
            return field(o);
        },
        [field, refusal](jit::Options& o, std::optional<std::uint32_t> v) {
            if (v && *v == 0) throw pyb::value_error(refusal);
            field(o) = v.value_or(0);
        });
}

}  // namespace

void register_options(pyb::module_& m) {
    pyb::class_<jit::Options> cls(m, "_Options");
    cls.def(pyb::init<>());
    field(cls, "backend", &jit::Options::backend);
    field(cls, "points", &jit::Options::points);
    // width_ sits two levels below Options, out of reach of a single member pointer, so an
    // accessor is passed.
    stated_count(cls, "lanes", [](jit::Options& o) -> std::uint32_t& { return o.codegen.lanes.width_; },
                 "lanes: a stated width is at least 1");
    field(cls, "warm_points", &jit::Options::warm_points);
    field(cls, "hot_points", &jit::Options::hot_points);
    field(cls, "time_passes", &jit::Options::time_passes);
    field(cls, "retain_object", &jit::Options::retain_object);
    field(cls, "cache_dir", &jit::Options::cache_dir);
    field(cls, "device", &jit::Options::device);
    // With __eq__ defined and no __hash__, pybind11 sets __hash__ to None, so these records cannot
    // be dictionary keys.
    cls.def("__eq__", [](const jit::Options& a, const jit::Options& b) { return a == b; }, pyb::arg("other"));
    codegen_field(cls, "opt_level", &jit::Codegen::opt_level);
    codegen_field(cls, "codegen_level", &jit::Codegen::codegen_level);
    codegen_field(cls, "slp", &jit::Codegen::slp);
    codegen_field(cls, "loop_vectorize", &jit::Codegen::loop_vectorize);
    codegen_field(cls, "veclib", &jit::Codegen::veclib);
    codegen_field(cls, "contract", &jit::Codegen::contract);
    stated_count(cls, "threads", [](jit::Options& o) -> std::uint32_t& { return o.threads; },
                 "threads: a stated count is at least 1");
    // Stored as 0 when there is no bound: reads None then, and None writes 0.
    cls.def_property(
        "compile_timeout",
        [](const jit::Options& o) -> std::optional<double> {
            if (o.compile_timeout == 0.0) return std::nullopt;
            return o.compile_timeout;
        },
        [](jit::Options& o, std::optional<double> v) {
            // Written as a negation so that NaN, for which *v > 0.0 is false, is refused along
            // with 0 and negative numbers. Infinity passes.
            if (v && !(*v > 0.0))
                throw pyb::value_error("compile_timeout: a stated bound is a positive number of seconds");
            o.compile_timeout = v.value_or(0.0);
        });
}

}  // namespace kiv::py
