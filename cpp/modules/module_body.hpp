// An extension module whose body runs as a Python module body does: every time the module is
// created (its first import, a new import after its removal from sys.modules or after a failed
// import), with an exception of the body reaching the import statement unchanged. pybind11's
// PYBIND11_MODULE runs its body once per process and wraps errors in ImportError, which suits
// modules that only define things, not one whose import performs a run. (The interpreter never
// executes an extension module twice, so `importlib.reload` returns the module as it is.)
#pragma once

#include "common/pybind.hpp"

#include <pybind11/detail/exception_translation.h>

namespace module_body {

/// The module's execution slot: runs `body` on the module object, turning a C++ error into the
/// pending Python exception.
inline int exec(PyObject *module, void (*body)(py::module_ &)) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

}  // namespace module_body

#ifdef Py_mod_multiple_interpreters
#define ORVALIS_MODULE_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define ORVALIS_MODULE_INTERPRETERS_SLOT
#endif

/// `ORVALIS_MODULE_BODY(name, m) { ... }` defines the module `name` (a macro naming it is
/// expanded first) with the block as its body (multi-phase initialisation without module state).
#define ORVALIS_MODULE_BODY(name, variable)                                                                      \
    static void PYBIND11_CONCAT(orvalis_body_, name)(py::module_ &);                                             \
    static int PYBIND11_CONCAT(orvalis_exec_, name)(PyObject * m) {                                              \
        return module_body::exec(m, &PYBIND11_CONCAT(orvalis_body_, name));                                      \
    }                                                                                                            \
    static PyModuleDef_Slot PYBIND11_CONCAT(orvalis_slots_, name)[] = {                                          \
        {Py_mod_exec, reinterpret_cast<void *>(&PYBIND11_CONCAT(orvalis_exec_, name))},                          \
        ORVALIS_MODULE_INTERPRETERS_SLOT{0, nullptr}};                                                           \
    static PyModuleDef PYBIND11_CONCAT(orvalis_def_, name) = {PyModuleDef_HEAD_INIT,                             \
                                                              PYBIND11_TOSTRING(name),                           \
                                                              nullptr,                                           \
                                                              0,                                                 \
                                                              nullptr,                                           \
                                                              PYBIND11_CONCAT(orvalis_slots_, name),             \
                                                              nullptr,                                           \
                                                              nullptr,                                           \
                                                              nullptr};                                          \
    PYBIND11_PLUGIN_IMPL(name) {                                                                                 \
        PYBIND11_CHECK_PYTHON_VERSION                                                                            \
        return PyModuleDef_Init(&PYBIND11_CONCAT(orvalis_def_, name));                                           \
    }                                                                                                            \
    static void PYBIND11_CONCAT(orvalis_body_, name)(py::module_ & variable)
