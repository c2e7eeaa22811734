#pragma once
// Native work without the interpreter lock.
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <thread>

namespace kiv::py {

// Takes the interpreter lock back. CPython 3.13 ends a thread that asks for it
// while the interpreter finalizes (a daemon thread still computing at exit)
// with pthread_exit. Its unwinding would abort the process at the first
// noexcept frame (pybind11's gil_scoped_release is one) or free Python objects
// without the lock on the way up. The thread parks here instead, holding
// nothing, as later CPython versions do themselves, and the process ends
// around it.
inline void take_gil_back(PyThreadState* saved) {
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {  // only the thread's forced unwinding can arrive here
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

// Runs work() with the interpreter lock released and takes the lock back
// afterwards, also when work() throws (the exception then propagates).
template <class Work>
void without_gil(Work&& work) {
    PyThreadState* saved = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    take_gil_back(saved);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv::py
