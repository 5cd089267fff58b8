// clsrun: the run side of the three-layer spiking classifier. `SNN` is built from two weight
// files in the current folder, stepped on input spikes and exported as a soft-data set.
//
// One source for two modules. The build sets:
//   ORVALIS_MODULE_NAME  the module's name (clsrun, clsrun_prev)
//   CLSRUN_V_TH          the firing threshold of all three populations
//   CLSRUN_ADDS_INPUT    1: `update` adds each step's input into the input population's spike
//                        state; 0: it writes the input over that state
#include "common/pybind.hpp"
#include "modules/module_body.hpp"
#include "modules/module_imports.hpp"
#include "modules/soft_data.hpp"
#include "pyclass/pyclass.hpp"

#if !defined(ORVALIS_MODULE_NAME) || !defined(CLSRUN_V_TH) || !defined(CLSRUN_ADDS_INPUT)
#error "clsrun.cpp is built with ORVALIS_MODULE_NAME, CLSRUN_V_TH and CLSRUN_ADDS_INPUT defined"
#endif

using pyclass::arg;
using pyclass::Call;

namespace {

constexpr double kThreshold = CLSRUN_V_TH;
constexpr bool kAddsInput = CLSRUN_ADDS_INPUT;

// ---------------------------------------------------------------------------------------
// Exponential, Exponential_prob

/// `self.pron = bp.dyn.FullProjAlignPost(pre=pre, delay=delay, comm=comm, syn=..., out=..., post=post)`
/// with an exponential synapse sized by `post` and a current output; `comm` is built by the
/// caller first, so the dense layer's initializer draws before the synapse is made.
void set_projection(const Call &c, py::object delay, py::object comm) {
    py::object dyn = c.global("bp").attr("dyn");
    py::handle pre = c["pre"], post = c["post"];
    py::object syn = dyn.attr("Expon")("size"_a = post.attr("num"), "tau"_a = c["tau"], "method"_a = "euler");
    py::object out = dyn.attr("CUBA")();
    c.self().attr("pron") = dyn.attr("FullProjAlignPost")("pre"_a = pre, "delay"_a = delay, "comm"_a = comm,
                                                          "syn"_a = syn, "out"_a = out, "post"_a = post);
}

const char *const kExponentialDoc = R"(Dense current projection from ``pre`` to ``post``.

The projection itself is ``pron``, a ``bp.dyn.FullProjAlignPost`` without delay: the spikes of
``pre`` pass through a ``bp.dnn.Linear`` layer (Kaiming-normal weights with scale 20, no bias)
into a ``bp.dyn.Expon`` synapse with time constant ``tau`` and one value per neuron of
``post``, whose value reaches ``post`` through a ``bp.dyn.CUBA`` output. The wrapper has no
``update`` of its own: ``bp.Projection`` steps ``pron``.)";

py::object exponential_init(const Call &c) {
    c.super().attr("__init__")();
    py::object bp = c.global("bp");
    py::handle pre = c["pre"], post = c["post"];
    py::object pre_num = pre.attr("num");
    py::object post_num = post.attr("num");
    py::object w_init = bp.attr("init").attr("KaimingNormal")("scale"_a = 20.0);
    py::object comm = bp.attr("dnn").attr("Linear")(pre_num, post_num, "W_initializer"_a = w_init,
                                                    "b_initializer"_a = py::none());
    set_projection(c, py::int_(0), comm);
    return py::none();
}

const char *const kExponentialProbDoc = R"(Sparse current projection from ``pre`` to ``post``.

As ``Exponential``, with a ``bp.dnn.EventCSRLinear`` connection of weight 0.01 over
``bp.conn.FixedProb(1.0)`` connectivity (seed 42, no repeated pairs) in place of the dense layer.)";

py::object exponential_prob_init(const Call &c) {
    c.super().attr("__init__")();
    py::object bp = c.global("bp");
    py::handle pre = c["pre"], post = c["post"];
    py::object pre_num = pre.attr("num");
    py::object post_num = post.attr("num");
    py::object conn = bp.attr("conn").attr("FixedProb")(1.0, "pre"_a = pre_num, "post"_a = post_num, "seed"_a = 42,
                                                        "allow_multi_conn"_a = false);
    py::object comm = bp.attr("dnn").attr("EventCSRLinear")(conn, 0.01);
    set_projection(c, py::float_(0.0), comm);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// SNN

const char *const kSNNDoc = R"(Three-layer spiking classifier with trained weights.

The input population ``i`` (``num_in`` neurons), the hidden population ``r`` (``num_rec``) and
the output population ``o`` (``num_out``) are ``bp.dyn.LifRef`` populations (tau 10, rest and
reset 0, no refractory period, hard reset), joined by the dense projections ``i2r`` and
``r2o`` (``Exponential``, synaptic time constant 10). Their weights are read from
``./i2r_W.npy`` (``num_in`` by ``num_rec``) and ``./r2o_W.npy`` (``num_rec`` by ``num_out``)
in the current folder when the network is built, and used as stored.)";

/// One population of `n` neurons with the keywords that all three share.
py::object population(const Call &c, py::handle n) {
    py::object lif_ref = c.global("bp").attr("dyn").attr("LifRef");
    return lif_ref(n, "tau"_a = 10.0, "V_reset"_a = 0.0, "V_rest"_a = 0.0, "V_th"_a = kThreshold, "R"_a = 1.0,
                   "spk_reset"_a = "hard", "tau_ref"_a = 0.0, "method"_a = "euler");
}

/// `self.<proj> = Exponential(self.<pre>, self.<post>, 10.0)`, then its dense layer's weights
/// replaced by the matrix stored in `file`.
void connect(const Call &c, const char *proj, const char *pre, const char *post, const char *file) {
    py::handle self = c.self();
    py::object exponential = c.global("Exponential");
    py::object pre_pop = self.attr(pre);
    py::object post_pop = self.attr(post);
    self.attr(proj) = exponential(pre_pop, post_pop, 10.0);
    py::object weights = c.global("np").attr("load")(file);
    // An attribute assignment runs the layer's own __setattr__, as in Python: brainpy's puts
    // the new value into the Variable that holds the weights.
    self.attr(proj).attr("pron").attr("comm").attr("W") = weights;
}

py::object snn_init(const Call &c) {
    c.super().attr("__init__")();
    py::handle self = c.self();
    self.attr("neuron_scale") = 1;
    self.attr("num_in") = c["num_in"];
    self.attr("num_rec") = c["num_rec"];
    self.attr("num_out") = c["num_out"];
    // The populations come first, so the probe lays them into blocks 0, 1, 2.
    self.attr("i") = population(c, c["num_in"]);
    self.attr("r") = population(c, c["num_rec"]);
    self.attr("o") = population(c, c["num_out"]);
    connect(c, "i2r", "i", "r", "./i2r_W.npy");
    connect(c, "r2o", "r", "o", "./r2o_W.npy");
    return py::none();
}

/// One step. The input population is never stepped: it only holds the spikes given to it,
/// which `i2r` (without delay) reads from its spike state in the same step.
py::object snn_update(const Call &c) {
    py::handle self = c.self();
    py::object state = self.attr("i2r").attr("pron").attr("refs")["pre"].attr("spike");
    if constexpr (kAddsInput) {
        // `state.value += spike`: for boolean spikes an input neuron once marked stays marked.
        py::object value = state.attr("value");
        state.attr("value") = pyutil::steal(PyNumber_InPlaceAdd(value.ptr(), c["spike"].ptr()));
    } else {
        state.attr("value") = c["spike"];
    }
    self.attr("i2r")();
    self.attr("r")();
    self.attr("r2o")();
    self.attr("o")();
    return self.attr("o").attr("V").attr("value");
}

const char *const kUpdateDoc = kAddsInput
    ? "Adds ``spike`` into the input population's spike state, steps ``i2r``, ``r``, ``r2o`` and ``o``; returns "
      "the output potentials ``o.V.value``."
    : "Writes ``spike`` over the input population's spike state, steps ``i2r``, ``r``, ``r2o`` and ``o``; "
      "returns the output potentials ``o.V.value``.";

}  // namespace

ORVALIS_MODULE_BODY(ORVALIS_MODULE_NAME, m) {
    m.doc() = kAddsInput ? "Spiking classifier SNN with trained weights read from ./i2r_W.npy and ./r2o_W.npy, and "
                           "its soft-data export; update adds each step's input into the input spikes."
                         : "Spiking classifier SNN with trained weights read from ./i2r_W.npy and ./r2o_W.npy, and "
                           "its soft-data export; update writes each step's input over the input spikes.";
    // Module globals, bound in this order; code looks them up by name at every call. The
    // probe comes from the top-level module `netprobe`.
    module_imports::bind(m, {
        {"time", "time"},
        {"bp", "brainpy"},
        {"np", "numpy"},
        {"LIF", "brainpy.neurons", "LIF"},
        {"Exponential", "brainpy.synapses", "Exponential"},
        {"jax", "jax"},
        {"bm", "brainpy.math"},
        {"plt", "matplotlib.pyplot"},
        {"json", "json"},
        {"pickle", "pickle"},
        {"warnings", "warnings"},
        {"np", "numpy"},
        {"GridSpec", "matplotlib.gridspec", "GridSpec"},
        {"BrainpyBase", "netprobe", "BrainpyBase"},
        {"Path", "pathlib", "Path"},
    });

    py::object projection = m.attr("bp").attr("Projection");
    // Rebinds `Exponential`: from here on the name means this module's own class.
    pyclass::ClassBuilder(m, "Exponential", py::make_tuple(projection), kExponentialDoc)
        .def("__init__", {arg("self"), arg("pre"), arg("post"), arg("tau")}, exponential_init,
             "Builds the dense align-post projection ``pron`` from ``pre`` to ``post``.")
        .finish();
    pyclass::ClassBuilder(m, "Exponential_prob", py::make_tuple(projection), kExponentialProbDoc)
        .def("__init__", {arg("self"), arg("pre"), arg("post"), arg("tau")}, exponential_prob_init,
             "Builds the sparse align-post projection ``pron`` from ``pre`` to ``post``.")
        .finish();

    pyclass::ClassBuilder(m, "SNN", py::make_tuple(m.attr("bp").attr("DynamicalSystem")), kSNNDoc)
        .def("__init__", {arg("self"), arg("num_in"), arg("num_rec"), arg("num_out")}, snn_init,
             "Builds ``i``, ``r``, ``o``, then ``i2r`` and ``r2o`` with the weights of the two weight files.")
        .def("update", {arg("self"), arg("spike")}, snn_update, kUpdateDoc)
        .def("dump", soft_data::classifier_dump_params(), soft_data::dump_classifier, soft_data::kDumpClassifierDoc)
        .finish();
}
