// The soft-data exports: `EINet.dump` of the reference networks (simulate under a constant
// input) and `SNN.dump` of the classifier (simulate on input spikes); both save the per-step
// records as .npy files and pickle a probe's connection description.
#pragma once

#include "common/pybind.hpp"
#include "pyclass/pyclass.hpp"

namespace soft_data {

/// Runs `runner`, a new `bp.DSRunner` over `network`, once with `inputs` (`run(inputs=...)`),
/// continuing the network's simulated time: the first export of a network starts at the
/// runner's own start, each later one where the previous completed run of an export ended.
/// The network's refractory bookkeeping (`t_last_spike`) is kept in that time, so a runner
/// whose clock restarted at 0 would hold every recently fired neuron silent.
/// When the run fails for any reason, an interrupt included, the network's variables are put
/// back as they were before it, the clock does not move and the error goes on (an interrupt
/// that JAX reports from a host callback as KeyboardInterrupt).
void run_on_clock(py::handle network, py::handle runner, py::handle inputs);

/// `dump(self, download_path, inpE, nStep, jit=True)`, shared by both variants.
pyclass::Params dump_params();

/// E/I variant (balancenet): eight monitors, four arrays that join `E` and `I` side by side,
/// always compiled.
py::object dump_ei(const pyclass::Call &c);
extern const char *const kDumpEIDoc;

/// Excitatory-only variant (groupnet, kernelnet): three monitors of `E` and `E2E`, compiled
/// as `jit` asks.
py::object dump_excitatory(const pyclass::Call &c);
extern const char *const kDumpExcitatoryDoc;

/// `dump(self, download_path, inpS, jit=True)` of the spiking classifier.
pyclass::Params classifier_dump_params();

/// The classifier's export (clsrun): eight uncompiled steps on input spikes, the records of
/// `i`, `r`, `o` and of the projections onto `r` and `o` laid into the 16384-wide index
/// blocks, and the description of netprobe's probe `BrainpyBase(self, 0.0)`.
py::object dump_classifier(const pyclass::Call &c);
extern const char *const kDumpClassifierDoc;

}  // namespace soft_data
