// The stock conductance projection `Exponential` of the reference networks built on brainpy's
// own parts (groupnet, balancenet): one class of this name per module.
#pragma once

#include "common/pybind.hpp"
#include "pyclass/pyclass.hpp"

namespace conductance_projection {

/// Creates the class `Exponential` on `bp.Projection` (read from the module global `bp` now)
/// and binds it in `m`.
py::object define_exponential(py::module_ &m);

/// One projection of a network constructor `c`: `Exponential(self.<pre>, self.<post>,
/// delay=0.0, prob=connect_prob, g_max=g_max, tau=tau, E=E, method=method,
/// allow_multi_conn=allow_multi_conn)`, with `Exponential` read from the module globals now.
/// `g_max` goes through as given (an integer weight stays an integer).
py::object connect(const pyclass::Call &c, const char *pre, const char *post, py::object g_max, double tau,
                   double E);

}  // namespace conductance_projection
