// `Exponential`: a wrapper that keeps one align-post projection in `pron` (event-driven CSR
// connection over fixed-probability connectivity seeded with 42, exponential conductance sized
// by the postsynaptic population, conductance-based output), on brainpy's parts or, for
// kernelnet, on the module's own.
#include "modules/conductance_projection.hpp"

#include "pyclass/pyclass.hpp"

using pyclass::arg;
using pyclass::Call;

namespace conductance_projection {

namespace {

const char *const kClassDoc = R"(Conductance projection from ``pre`` to ``post`` on brainpy's stock parts.

The projection itself is ``pron``, a ``bp.dyn.FullProjAlignPost``: the delayed spikes of
``pre`` pass through a ``bp.dnn.EventCSRLinear`` over ``bp.conn.FixedProb`` connectivity
(seed 42) with the one weight ``g_max``, into a ``bp.dyn.Expon`` conductance with one value per
neuron of ``post``, bound to ``post`` by a ``bp.dyn.COBA`` output with reversal potential ``E``.
The wrapper has no ``update`` of its own: ``bp.Projection`` steps ``pron``.)";

// Picks the two classes in which this variant differs from kernelnet, brainpy's own projection and
// synapse, and leaves the rest to `build_pron`. `bp` is looked up at each construction, so
// rebinding that global affects projections built afterwards.
py::object init(const Call &c) {
    c.super().attr("__init__")();
    py::object dyn = c.global("bp").attr("dyn");
    py::object projection = dyn.attr("FullProjAlignPost");
    py::object synapse = dyn.attr("Expon");
    build_pron(c, projection, synapse);
    return py::none();
}

}  // namespace

// `c` must be the call of a wrapper's constructor that carries all the argument names read below,
// and the caller must have run the base constructor already. The result is left in `self.pron`;
// nothing is returned.
void build_pron(const Call &c, py::handle projection, py::handle synapse) {
    py::object bp = c.global("bp");
    py::handle pre = c["pre"], post = c["post"];
    py::object csr_linear = bp.attr("dnn").attr("EventCSRLinear");
    py::object fixed_prob = bp.attr("conn").attr("FixedProb");
    py::object pre_num = pre.attr("num");
    py::object post_num = post.attr("num");
    // The seed is fixed, so two projections with equal sizes, probability and multi-connection
    // setting start their draw from the same state.
    py::object conn = fixed_prob(c["prob"], "pre"_a = pre_num, "post"_a = post_num, "seed"_a = 42,
                                 "allow_multi_conn"_a = c["allow_multi_conn"]);
    py::object comm = csr_linear(conn, c["g_max"]);
    // Sized by the target population: with 100 neurons in `pre` and 20 in `post` the synapse holds
    // 20 conductances, and `comm` has summed the weights per target before they arrive.
    py::object syn = synapse("size"_a = post.attr("num"), "tau"_a = c["tau"], "method"_a = c["method"]);
    py::object out = bp.attr("dyn").attr("COBA")("E"_a = c["E"]);
    c.self().attr("pron") = projection("pre"_a = pre, "delay"_a = c["delay"], "comm"_a = comm, "syn"_a = syn,
                                       "out"_a = out, "post"_a = post);
}

// Returns the projection without storing it, so the caller must assign it to an attribute of the
// network. Both populations must already be set on `self`, since they are fetched by name; the
// same name twice gives a recurrent projection, as groupnet does with `E`.
py::object connect(const Call &c, const char *pre, const char *post, py::object g_max, double tau, double E) {
    py::object exponential = c.global("Exponential");
    py::object pre_pop = c.self().attr(pre);
    py::object post_pop = c.self().attr(post);
    return exponential(pre_pop, post_pop, "delay"_a = 0.0, "prob"_a = c["connect_prob"], "g_max"_a = g_max,
                       "tau"_a = tau, "E"_a = E, "method"_a = c["method"],
                       "allow_multi_conn"_a = c["allow_multi_conn"]);
}

// The base class is read here, at definition, so the module's imports must have bound `bp` before
// this runs.
py::object define_exponential(py::module_ &m) {
    py::object bp = m.attr("bp");
    return pyclass::ClassBuilder(m, "Exponential", py::make_tuple(bp.attr("Projection")), kClassDoc)
        .def("__init__",
             {arg("self"), arg("pre"), arg("post"), arg("delay"), arg("prob"), arg("g_max"), arg("tau"), arg("E"),
              arg("method"), arg("allow_multi_conn")},
             init, "Builds the align-post projection ``pron`` from ``pre`` to ``post``.")
        .finish();
}

}  // namespace conductance_projection
