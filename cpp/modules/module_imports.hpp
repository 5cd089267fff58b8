// Module-level imports as the import statements of a Python module body perform them, so a
// missing module or name fails the module's import with the interpreter's own ImportError.
#pragma once

#include "common/pybind.hpp"

#include <initializer_list>
#include <string>

namespace module_imports {

/// `import name`, or `import a.b as x` (which binds the submodule): returns the module `name`.
inline py::object import_module(py::module_ &m, const char *name) {
    py::object builtins_import = py::module_::import("builtins").attr("__import__");
    builtins_import(name, m.attr("__dict__"), py::none(), py::tuple(), 0);
    return py::module_::import("sys").attr("modules")[name];
}

/// `from module import name`: a submodule of that name is imported as the statement does;
/// a missing name raises ImportError.
inline py::object import_name(py::module_ &m, const char *module, const char *name) {
    py::object builtins_import = py::module_::import("builtins").attr("__import__");
    py::object mod = builtins_import(module, m.attr("__dict__"), py::none(), py::make_tuple(name), 0);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            "cannot import name '" + std::string(name) + "' from '" + module + "'", "name"_a = module);
        PyErr_SetObject(PyExc_ImportError, err.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

/// One binding of a module body's import statements: `import module as global_name` when
/// `name` is null, else `from module import name as global_name`.
struct Binding {
    const char *global_name;
    const char *module;
    const char *name = nullptr;
};

/// Performs the imports in order, binding each result as a module global.
inline void bind(py::module_ &m, std::initializer_list<Binding> bindings) {
    for (const Binding &b : bindings)
        m.attr(b.global_name) = b.name ? import_name(m, b.module, b.name) : import_module(m, b.module);
}

}  // namespace module_imports
