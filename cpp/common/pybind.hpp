// Included first by every translation unit that talks to Python.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

/// Helpers over the C API, beside pybind11's (in a namespace of their own: C has a `::raise`).
namespace pyutil {

/// Takes ownership of a new reference from the C API, raising its pending error when null.
inline py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

/// Raises `type(message)` as a Python exception.
[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

/// `a < b` and the other comparisons, `op` being Py_LT, Py_LE, ...: the result as Python gives it
/// (an array for arrays; pybind11's own `<` on objects returns a C++ bool). For `+ - * /` and
/// unary `-`, pybind11's operators on objects are Python's.
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

/// `format(value, "")`: the text form an f-string gives.
inline py::object format(py::handle value) { return steal(PyObject_Format(value.ptr(), py::str("").ptr())); }

/// An integer argument (any object with __index__, numpy integers included); anything else
/// is a TypeError naming `name`, a value beyond 64 bits an OverflowError.
inline int64_t index_arg(py::handle value, const char *name, bool allow_bool) {
    if ((!allow_bool && PyBool_Check(value.ptr())) || !PyIndex_Check(value.ptr()))
        raise(PyExc_TypeError, std::string(name) + " must be an integer, not '" + Py_TYPE(value.ptr())->tp_name + "'");
    const long long n = PyLong_AsLongLong(steal(PyNumber_Index(value.ptr())).ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

}  // namespace pyutil
