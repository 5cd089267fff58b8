// Puts brainpy variables back as they were when a run fails: shared by the exports and the
// classifier's trainer.
#pragma once

#include "common/pybind.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace saved_variables {

/// The value that every variable of some brainpy objects (each one's `vars().unique()`) and
/// brainpy's global random generator hold when it is made.
///
/// While brainpy traces and compiles a run (a runner's loop, a compiled training step), it
/// replaces those values by JAX tracers and writes the results back only when the run
/// returns. An error or an interrupt on the way, even one raised while the compiled loop
/// executes, leaves the tracers there, and every later use of the object raises
/// UnexpectedTracerError. An uncompiled run that stops half-way leaves the state of the step
/// it reached. `restore()` undoes both.
class Snapshot {
public:
    explicit Snapshot(std::initializer_list<py::handle> owners) {
        for (py::handle owner : owners) {
            py::object variables = owner.attr("vars")().attr("unique")();
            for (py::handle v : variables.attr("values")()) keep(v);
        }
        keep(py::module_::import("brainpy.math").attr("random").attr("DEFAULT"));
    }

    /// Puts every value back, straight into the variables' storage, as brainpy does after a
    /// transformation: the value setter would refuse a value of another shape (the trainer's
    /// reset for another batch size). Called while an error is on its way, so it never raises:
    /// a value that cannot be put back stays as it is.
    void restore() const noexcept {
        for (const auto &[variable, value] : saved_) {
            if (PyObject_SetAttrString(variable.ptr(), "_value", value.ptr()) < 0) PyErr_Clear();
        }
    }

private:
    void keep(py::handle variable) {
        saved_.emplace_back(py::reinterpret_borrow<py::object>(variable), variable.attr("_value"));
    }

    std::vector<std::pair<py::object, py::object>> saved_;
};

/// Runs `call()`; when it raises anything, puts the variables of `owners` back as they were
/// and lets the error go on.
template <class F>
auto restoring_on_error(std::initializer_list<py::handle> owners, F &&call) -> decltype(call()) {
    const Snapshot before(owners);
    try {
        return call();
    } catch (...) {
        before.restore();
        throw;
    }
}

}  // namespace saved_variables
