// The enums Backend, VecLib, Level and Want.
#include <cctype>
#include <string>

#include <pybind11/native_enum.h>

#include "kiv/options.hpp"
#include "kiv/want.hpp"
#include "py/register.hpp"

namespace pyb = pybind11;

namespace kiv::py {

// Registers four enums on the module as Python IntEnum classes, so their members also act as ints.
// Three are spelled out value by value, while Want is filled from the table rt::want_names. It has
// to run before register_equation, whose want defaults turn Want::Jacobian into a Python object
// while they are declared.
void register_enums(pyb::module_& m) {
    pyb::native_enum<jit::Backend>(m, "Backend", "enum.IntEnum", "Whether an equation compiles its graph.")
        .value("INTERPRET", jit::Backend::Interpret)
        .value("COMPILE", jit::Backend::Compile)
        .value("ADAPT", jit::Backend::Adapt)
        .value("DEVICE", jit::Backend::Device)
        .finalize();
    pyb::native_enum<jit::VecLib>(m, "VecLib", "enum.IntEnum", "Which vector math library a lane may call.")
        .value("NONE", jit::VecLib::None)
        .value("AUTO", jit::VecLib::Auto)
        .value("LIBMVEC", jit::VecLib::Libmvec)
        .finalize();
    pyb::native_enum<jit::Level>(m, "Level", "enum.IntEnum",
                                 "LLVM's -O0 to -O3, for the IR pipeline and for codegen.")
        .value("O0", jit::Level::O0)
        .value("O1", jit::Level::O1)
        .value("O2", jit::Level::O2)
        .value("O3", jit::Level::O3)
        .finalize();

    pyb::native_enum<rt::Want> want(m, "Want", "enum.IntEnum", "Which blocks a bound call fills.");
    // Python names are the native names in upper case.
    static std::array<std::string, rt::want_count> upper;
    // The index doubles as the enumerator's value, so want_names must stay in the order of Want,
    // or a Python name would select another block.
    for (std::size_t i = 0; i < rt::want_count; ++i) {
        upper[i] = std::string(rt::want_names[i]);
        // toupper is undefined for a negative char, hence the unsigned cast first.
        for (char& ch : upper[i]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        want.value(upper[i].c_str(), static_cast<rt::Want>(i));
    }
    want.finalize();
}

}  // namespace kiv::py
