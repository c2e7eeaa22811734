#include "py/requests.hpp"

#include <boost/container/small_vector.hpp>

#include "equation/kinds.hpp"
#include "py/points.hpp"
#include "py/results.hpp"
#include "py/slot.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

pyb::object run(PyEquation& eq, rt::Request& request, std::span<const double* const> inputs) {
    Results results(request);
    eq.run(request, inputs, results.pointers());
    return results.object();
}

PyTypeObject* equation_type = nullptr;
PyObject* registered_evaluate = nullptr;
PyObject* registered_call = nullptr;

// A point's value is the commonest request, and pybind11's overload
// resolution took about 90 ns of its 280. Calls of another form go to the
// registered functions, which answer them (and refuse them) as before.
PyObject* evaluate_fast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) == 2 && !kwnames)
        if (auto* eq = instance_of<PyEquation>(args[0], equation_type))
            return translated([&] { return answer(*eq, rt::Want::Value, args[1]).release().ptr(); });
    return PyObject_Vectorcall(registered_evaluate, args, nargsf, kwnames);
}

PyObject* call_fast(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 1 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0))
        if (auto* eq = instance_of<PyEquation>(self, equation_type))
            return translated([&] { return answer(*eq, rt::Want::Value, PyTuple_GET_ITEM(args, 0)).release().ptr(); });
    return call_registered(registered_call, self, args, kwargs);
}

PyMethodDef evaluate_def{"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate_fast)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

void speed_up_values(pyb::handle cls) {
    equation_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    registered_evaluate = registered(cls, "evaluate");
    // Its documentation and module stay pybind11's; the text lives as long as the method.
    static const std::string doc = pyb::str(pyb::handle(registered_evaluate).attr("__doc__"));
    evaluate_def.ml_doc = doc.c_str();
    // A method as pybind11 makes them: a builtin function bound by instancemethod.
    pyb::object module = pyb::handle(registered_evaluate).attr("__module__");
    pyb::object fn = pyb::reinterpret_steal<pyb::object>(PyCFunction_NewEx(&evaluate_def, nullptr, module.ptr()));
    if (!fn) throw pyb::error_already_set();
    pyb::object method = pyb::reinterpret_steal<pyb::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw pyb::error_already_set();
    cls.attr("evaluate") = method;
    registered_call = install_call_slot(cls, call_fast);
}

pyb::object answer(PyEquation& eq, rt::Want want, pyb::handle x, pyb::handle seeds) {
    const rt::Seeds kind_seeds = rt::kind(want).seeds;
    eq.check_kind(want);
    rt::detail::PointBatch p;
    rt::detail::read_point(x, eq.keys(), p);
    if (kind_seeds == rt::Seeds::none) {
        rt::Request request = eq.prepare(want, p.points, p.batched);
        return run(eq, request, {p.columns.data(), p.columns.size()});
    }
    rt::detail::PointBatch s;
    if (kind_seeds == rt::Seeds::weights)
        rt::detail::read_array_point(seeds, eq.outputs(), s);  // weights: never by name
    else
        rt::detail::read_point(seeds, eq.keys(), s);
    rt::Request request = eq.prepare(want, p.points, p.batched, s.points);
    // The point's columns, then the direction's or the weights'.
    boost::container::small_vector<const double*, 32> inputs(p.columns.begin(), p.columns.end());
    inputs.insert(inputs.end(), s.columns.begin(), s.columns.end());
    return run(eq, request, {inputs.data(), inputs.size()});
}

}  // namespace kiv::py
