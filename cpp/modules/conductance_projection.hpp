// The stock conductance projection `Exponential` of the reference networks built on brainpy's
// own parts (groupnet, balancenet): one class of this name per module.
#pragma once

#include "common/pybind.hpp"

namespace conductance_projection {

/// Creates the class `Exponential` on `bp.Projection` (read from the module global `bp` now)
/// and binds it in `m`.
py::object define_exponential(py::module_ &m);

}  // namespace conductance_projection
