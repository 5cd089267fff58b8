// _pyclass_check: a small module that exercises the class layer for the test suite.
#include "common/pybind.hpp"
#include "pyclass/pyclass.hpp"

using pyclass::arg;
using pyclass::Call;

// Registers two Python functions: one reads a module global, the other builds a class on whatever
// base it is handed. The class's methods are lambdas that take their bound arguments from a Call.
// `__init__` stores a and b on the instance; total reads both back and twice reads a, so these two
// need `__init__` to have run first.
PYBIND11_MODULE(_pyclass_check, m) {
    m.doc() = "Classes and functions made with the class layer, for its tests.";
    m.attr("VALUE") = 1;

    // The lookup happens inside the body, so rebinding VALUE in the module changes what the next
    // call returns.
    pyclass::def_function(m, "read_value", {}, [](const Call &c) { return c.global("VALUE"); },
                          "Returns the module global VALUE as it is now.");

    // make_class(base) builds the same class on any Python base, so tests can check super().
    pyclass::def_function(m, "make_class", {arg("base")}, [m](const Call &c) mutable {
        // finish() binds the class as the global Demo, so a second make_class call rebinds that
        // name. The lambda is mutable because ClassBuilder takes the captured module by non-const
        // reference.
        return pyclass::ClassBuilder(m, "Demo", py::make_tuple(c["base"]), "A demo class.")
            .def("__init__", {arg("self"), arg("a"), arg("b") = 2, pyclass::star_args("args"), pyclass::star_kwargs("kwargs")},
                 [](const Call &f) {
                     // Runs before any attribute is set, so a base whose `__setattr__` relies on
                     // its own `__init__` is ready. No arguments are passed on, so the base must
                     // accept none.
                     f.super().attr("__init__")();
                     py::handle self = f.self();
                     self.attr("a") = f["a"];
                     self.attr("b") = f["b"];
                     // Demo(1, 5, 7, k=8) stores a=1, b=5, args=(7,) and kwargs={'k': 8}; Demo(1)
                     // leaves b=2 and both collections empty.
                     self.attr("args") = f["args"];
                     self.attr("kwargs") = f["kwargs"];
                     // Python raises TypeError if `__init__` returns anything but None.
                     return py::none();
                 },
                 "Stores a, b and the extra arguments.", py::str("None"))
            .def("update", {arg("self"), arg("x") = py::none()},
                 [](const Call &f) { return py::make_tuple(f.self(), f["x"]); }, "Returns (self, x).")
            .def("name_of", {arg("self"), arg("method").require_exact(&PyUnicode_Type)},
                 [](const Call &f) { return py::reinterpret_borrow<py::object>(f["method"]); },
                 "Returns method, which must be exactly a str.")
            .def("labelled",
                 {arg("self"), arg("method").require_exact(&PyUnicode_Type).annotate(py::str("str")) = "exp_auto",
                  arg("size").annotate(py::str("Union[int, Sequence[int]]")) = 1},
                 [](const Call &f) { return py::make_tuple(f["method"], f["size"]); },
                 "Returns (method, size); method must be exactly a str, its annotation is the text 'str'.")
            .def("twice", {arg("self")}, [](const Call &f) { return f.self().attr("update")(f.self().attr("a")); },
                 "Calls update(a) through the instance, so a subclass's update is used.")
            .def("tagged", {arg("self")}, [](const Call &f) { return py::make_tuple(f.closure(), f.self()); },
                 "Returns (closure, self).", py::object(), py::str("the closure"))
            .property("total", [](const Call &f) { return py::object(f.self().attr("a") + f.self().attr("b")); },
                      "Sum of a and b.")
            .finish();
    });
}
