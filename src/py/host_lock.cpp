// How the engine lets go of the interpreter lock: while a sweep runs, while
// the last-value cache computes and while it waits for a kernel.
#include "equation/host_lock.hpp"
#include "py/gil.hpp"
#include "py/register.hpp"

namespace kiv::py {

namespace {

class GilRelease final : public rt::HostLock {
public:
    void released(void (*work)(void*), void* context) const override {
        without_gil([&] { work(context); });
    }
    // Runs the signal handlers: Ctrl-C raises KeyboardInterrupt.
    void check_interrupts() const override {
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
};

const GilRelease gil_release;

}  // namespace

void install_gil_release() { rt::install_host_lock(&gil_release); }

}  // namespace kiv::py
