// balancenet: the excitatory/inhibitory reference network `EINet` of refractory LIF neurons,
// joined all four ways by conductance projections, with its soft-data export.
#include "common/pybind.hpp"
#include "modules/conductance_projection.hpp"
#include "modules/module_body.hpp"
#include "modules/module_imports.hpp"
#include "modules/reference_network.hpp"
#include "modules/soft_data.hpp"
#include "pyclass/pyclass.hpp"

using pyclass::arg;
using pyclass::Call;

namespace {

// The constants quoted here repeat literals passed in population and init; nothing links them, so
// change both together.
const char *const kEINetDoc = R"(Excitatory/inhibitory network of refractory LIF neurons.

``E`` (``ne`` neurons) and ``I`` (``ni`` neurons) are ``bp.dyn.LifRef`` populations
(rest and reset -60, threshold -50, tau 20, refractory period 1, initial potentials drawn from
``Normal(-55, 2)``), joined by the conductance projections ``E2E`` and ``E2I`` (weight 0.6,
tau 5, reversal 0) and ``I2E`` and ``I2I`` (weight 6.7, tau 10, reversal -80), each with
connection probability ``connect_prob``.)";

/// The keywords that both populations share; each gets an initializer of its own.
py::object population(const Call &c, py::handle size) {
    py::object bp = c.global("bp");
    py::object lif_ref = bp.attr("dyn").attr("LifRef");
    // The mean of -55 lies midway between reset (-60) and threshold (-50), 2.5 standard deviations
    // from each, so nearly every neuron starts below threshold and at a different distance from
    // it.
    py::object initializer = bp.attr("init").attr("Normal")(-55.0, 2.0);
    return lif_ref(size, "V_rest"_a = -60.0, "V_th"_a = -50.0, "V_reset"_a = -60.0, "tau"_a = 20.0,
                   "tau_ref"_a = 1.0, "V_initializer"_a = initializer, "method"_a = c["method"]);
}

// Populations come before projections because connect is handed the names "E" and "I", source
// first, rather than the objects. The attribute names set here are the ones update looks up.
py::object init(const Call &c) {
    c.super().attr("__init__")();
    py::handle self = c.self();
    self.attr("neuron_scale") = 0.5;
    self.attr("E") = population(c, c["ne"]);
    self.attr("I") = population(c, c["ni"]);
    // The reversal of 0 lies above the -50 threshold, so this input excites.
    self.attr("E2E") = conductance_projection::connect(c, "E", "E", py::float_(0.6), 5.0, 0.0);
    self.attr("E2I") = conductance_projection::connect(c, "E", "I", py::float_(0.6), 5.0, 0.0);
    // The reversal of -80 lies below rest, so this input inhibits. At -60 the driving force is
    // only -20 against +60 for excitation; with the weights that gives 6.7 * -20 = -134 against
    // 0.6 * 60 = 36.
    self.attr("I2E") = conductance_projection::connect(c, "I", "E", py::float_(6.7), 10.0, -80.0);
    self.attr("I2I") = conductance_projection::connect(c, "I", "I", py::float_(6.7), 10.0, -80.0);
    // Python raises a TypeError when __init__ returns anything but None.
    return py::none();
}

/// One step: the projections deliver what earlier steps' spikes caused, then both
/// populations take the same input.
py::object update(const Call &c) {
    py::handle self = c.self();
    for (const char *proj : {"E2E", "E2I", "I2E", "I2I"}) self.attr(proj)();
    self.attr("E")(c["inpE"]);
    self.attr("I")(c["inpE"]);
    // Read after both populations have stepped, so the returned spikes belong to this step.
    py::object e_spike = self.attr("E").attr("spike");
    py::object i_spike = self.attr("I").attr("spike");
    return py::make_tuple(e_spike, i_spike);
}

}  // namespace

ORVALIS_MODULE_BODY(balancenet, m) {
    m.doc() = "Excitatory/inhibitory reference network EINet and its soft-data export.";
    // Module globals, bound in this order; code looks them up by name at every call.
    module_imports::bind(m, {
        {"random", "random"},
        {"warnings", "warnings"},
        {"Path", "pathlib", "Path"},
        {"bp", "brainpy"},
        {"jax", "jax"},
        {"np", "numpy"},
        {"bm", "brainpy", "math"},
        {"DynamicalSystem", "brainpy._src.dynsys", "DynamicalSystem"},
        {"Constant", "brainpy._src.initialize", "Constant"},
        {"OneInit", "brainpy._src.initialize", "OneInit"},
        {"ZeroInit", "brainpy._src.initialize", "ZeroInit"},
        {"init_noise", "brainpy._src.initialize", "noise"},
        {"pickle", "pickle"},
        {"BrainpyBase", "Ardent.BrainpyBase", "BrainpyBase"},
    });

    // This filter applies to the whole process, so importing the module also silences warnings
    // raised by other code. It needs the warnings global bound above.
    m.attr("warnings").attr("filterwarnings")("ignore");

    conductance_projection::define_exponential(m);

    // The base class is read once, at import: rebinding bp later changes what population uses but
    // not this base. The bodies fetch arguments by name (ne, ni, method, inpE), so the shared
    // parameter lists must keep those names.
    pyclass::ClassBuilder(m, "EINet", py::make_tuple(m.attr("bp").attr("DynamicalSystem")), kEINetDoc)
        .def("__init__", reference_network::init_params(), init,
             "Builds the populations ``E`` and ``I`` and the projections ``E2E``, ``E2I``, ``I2E``, ``I2I``.")
        .def("update", reference_network::update_params(), update,
             "Steps the four projections, then ``E`` and ``I`` with ``inpE``; returns ``(E.spike, I.spike)``.")
        .def("dump", soft_data::dump_params(), soft_data::dump_ei, soft_data::kDumpEIDoc)
        .finish();
}
