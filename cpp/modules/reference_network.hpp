// What the reference networks' `EINet` classes share: the constructor's parameters, and for
// the excitatory-only networks (groupnet, kernelnet) the refractory period and the step.
#pragma once

#include "common/pybind.hpp"
#include "pyclass/pyclass.hpp"

namespace reference_network {

/// `__init__(self, ne, ni, connect_prob, method, allow_multi_conn)`.
pyclass::Params init_params();

/// The refractory period of an excitatory-only network: five time steps plus 0.0001, read from
/// `bm.get_dt()` when the network is built, so a later change of the time step leaves it as
/// it is.
py::object refractory_period(const pyclass::Call &c);

/// `EINet.update(self, inpE)` of an excitatory-only network: `E2E` delivers what earlier steps'
/// spikes caused, then `E` takes the input; returns `E.spike`.
py::object update(const pyclass::Call &c);
pyclass::Params update_params();
extern const char *const kUpdateDoc;

}  // namespace reference_network
