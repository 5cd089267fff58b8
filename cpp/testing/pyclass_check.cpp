// _pyclass_check: a small module that exercises the class layer for the test suite.
#include "common/pybind.hpp"
#include "pyclass/pyclass.hpp"

using pyclass::arg;
using pyclass::Call;

namespace {

/// make_class(base) builds the same class on any Python base, so tests can check super().
/// The module is the function's closure.
py::object make_class(const Call &c) {
    // The closure is the module object that the init code below passes in. The borrow checks no
    // type, so this cast holds only while make_class is registered with a module as its closure.
    auto mod = py::reinterpret_borrow<py::module_>(c.closure());
    // Each call builds a new class and binds it as the module's Demo, replacing the previous
    // binding; callers should keep the returned class.
    return pyclass::ClassBuilder(mod, "Demo", py::make_tuple(c["base"]), "A demo class.")
        .def("__init__", {arg("self"), arg("a"), arg("b") = 2, pyclass::star_args("args"), pyclass::star_kwargs("kwargs")},
             [](const Call &f) {
                 // Runs first, so the base is initialised before attributes are set on the
                 // instance. It forwards no arguments: a base whose __init__ requires some raises
                 // here, before a or b is stored.
                 f.super().attr("__init__")();
                 py::handle self = f.self();
                 // Demo(1, 3, 4, k=5) stores a=1, b=3, args=(4,) and kwargs={"k": 5}; Demo(1)
                 // stores b=2, an empty tuple and an empty dict.
                 self.attr("a") = f["a"];
                 self.attr("b") = f["b"];
                 self.attr("args") = f["args"];
                 self.attr("kwargs") = f["kwargs"];
                 // Python raises TypeError if __init__ returns anything but None.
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
}

/// lookup_global(globals, name), as bodies reach it through Call::global.
py::object lookup(const Call &c) {
    // py::str converts as str() does, so the name 5 looks up "5". The temporary string lives until
    // the full expression ends, which keeps the c_str() pointer valid during the lookup.
    return pyclass::lookup_global(c["globals"], py::str(c["name"]).cast<std::string>().c_str());
}

/// A function f() whose globals are the dict handed in.
py::object function_in(const Call &c) {
    // An unchecked borrow; it relies on the require_exact(&PyDict_Type) in this function's
    // registration.
    return pyclass::make_function(py::reinterpret_borrow<py::dict>(c["globals"]), "f", "f", {},
                                  [](const Call &) { return py::none(); });
}

/// held(x=default: annotation), returning (x, closure); x must be exactly exact_type.
py::object holding(const Call &c) {
    pyclass::Param x = arg("x");
    if (!c["exact_type"].is_none()) {
        // Must precede the cast below, which would otherwise read any object as a type structure.
        if (!PyType_Check(c["exact_type"].ptr())) pyutil::raise(PyExc_TypeError, "exact_type must be a type");
        x.require_exact(reinterpret_cast<PyTypeObject *>(c["exact_type"].ptr()));
    }
    // With exact_type=int and annotation="n", the signature shows "n" while calls still require an
    // int; with annotation None, int itself is shown.
    if (!c["annotation"].is_none()) x.annotate(py::reinterpret_borrow<py::object>(c["annotation"]));
    // Calls Param's operator= for py::object, which sets only the default and keeps the name,
    // annotation and exact type. x is therefore never a required parameter: an omitted default
    // becomes None.
    x = py::reinterpret_borrow<py::object>(c["default"]);
    // A closure of None is passed on as the None object, not as null, so held can put it in its
    // result tuple.
    return pyclass::make_function(
        c.globals(), "held", "held", {x}, [](const Call &f) { return py::make_tuple(f["x"], f.closure()); }, nullptr,
        py::object(), py::reinterpret_borrow<py::object>(c["closure"]));
}

}  // namespace

PYBIND11_MODULE(_pyclass_check, m) {
    m.doc() = "Classes and functions made with the class layer, for its tests.";
    m.attr("VALUE") = 1;

    // After VALUE = 5 is assigned on the module, read_value() returns 5, because the body looks
    // the name up on each call.
    pyclass::def_function(m, "read_value", {}, [](const Call &c) { return c.global("VALUE"); },
                          "Returns the module global VALUE as it is now.");
    // Uses make_function because def_function takes no closure. Module and function refer to each
    // other; holding the module in the closure rather than in a C++ capture lets the garbage
    // collector see that cycle.
    m.attr("make_class") = pyclass::make_function(m.attr("__dict__"), "make_class", "make_class", {arg("base")},
                                                  make_class, "Builds class Demo on base.", py::object(), m);

    // Functions made at run time from parts the tests hand in.
    pyclass::def_function(m, "lookup", {arg("globals"), arg("name")}, lookup, "lookup_global(globals, name).");
    pyclass::def_function(m, "function_in", {arg("globals").require_exact(&PyDict_Type)}, function_in,
                          "A function f() whose globals are the dict `globals`.");
    pyclass::def_function(m, "holding",
                          {arg("default") = py::none(), arg("annotation") = py::none(), arg("closure") = py::none(),
                           arg("exact_type") = py::none()},
                          holding,
                          "held(x=default: annotation), returning (x, closure); x must be exactly exact_type.\n"
                          "None stands for no annotation and no exact type.");
}
