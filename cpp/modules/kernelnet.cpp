// kernelnet: the excitatory-only reference network `EINet` made of the module's own parts:
// the align-post projection `myFullProjAlignPost`, the refractory LIF neuron `my_LifRef`, the
// exponential conductance synapse `my_Expon` and the projection wrapper `Exponential`, with
// the forward-Euler step functions `lif_generated_function_dt1` and
// `syn_generated_function_dt1` and the soft-data export.
//
// Every method works on whatever brainpy hands it (numbers, arrays, JAX tracers) through
// Python's own operators, so the integrators can trace and differentiate the right-hand sides.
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

/// An annotation as the source of a `def` writes it, a string (the classes' signatures show the
/// annotations of the brainpy classes they follow without evaluating them).
py::object written_annotation(const char *text) { return py::str(text); }

// ---------------------------------------------------------------------------------------
// myFullProjAlignPost

const char *const kAlignPostDoc = R"(Align-post projection from ``pre`` to ``post``.

In every step the presynaptic output, read through this projection's entry on the delay of
``pre``, passes through the connection ``comm`` into the synapse ``syn``, whose conductance is
bound to the output ``out``; ``post`` sums the output's current when it next integrates. The
parts are attributes (``comm``, ``syn``) and entries of ``refs`` ("pre", "post", "out",
"delay", "comm", "syn"); ``delay``, ``pre``, ``post`` and ``out`` read ``refs``.)";

// Equivalent to writing `JointType[DynamicalSystem, <mixin>]` in Python: a type that an object
// matches when it is an instance of both. The names are resolved at each call from the module
// globals.
py::object joint(const Call &c, const char *mixin) {
    return c.global("JointType")[py::make_tuple(c.global("DynamicalSystem"), c.global(mixin))];
}

// Wires the projection into two objects it does not own: it adds an entry to the delay of `pre`
// and an input to `post`. The base constructor must come first, because it settles `self.name`,
// the key for both registrations.
py::object align_post_init(const Call &c) {
    c.super().attr("__init__")("name"_a = c["name"], "mode"_a = c["mode"]);
    py::handle self = c.self();
    py::handle pre = c["pre"], comm = c["comm"], syn = c["syn"], out = c["out"], post = c["post"];

    // All five parts are checked before anything is registered, so a part of the wrong kind raises
    // while `pre` and `post` are still unchanged.
    py::object is_instance = c.global("check").attr("is_instance");
    is_instance(pre, joint(c, "SupportAutoDelay"));
    is_instance(comm, c.global("DynamicalSystem"));
    is_instance(syn, joint(c, "AlignPost"));
    is_instance(out, joint(c, "BindCondData"));
    is_instance(post, c.global("DynamicalSystem"));
    // As attributes, `comm` and `syn` become child nodes of the projection, so brainpy finds their
    // variables through it. The populations go into the plain dictionary `refs` instead, which
    // node collection does not search, so they are not taken for children of the projection.
    self.attr("comm") = comm;
    self.attr("syn") = syn;

    // This projection's entry on the presynaptic population's (shared) delay, and its output
    // as an input of the postsynaptic population, both under the projection's node name.
    py::object delay_cls = c.global("register_delay_by_return")(pre);
    // `align_post_update` reads the delay back under this same name. The delay object is shared by
    // the projections that leave `pre`, and the name keeps their entries, each with its own delay,
    // apart.
    delay_cls.attr("register_entry")(self.attr("name"), c["delay"]);
    // From here on `post` asks `out` for its current whenever it sums its inputs, so `out` needs a
    // conductance bound by `align_post_update` for that current.
    post.attr("add_inp_fun")(self.attr("name"), out, "label"_a = c["out_label"]);

    self.attr("refs") = py::dict();
    self.attr("refs")["pre"] = pre;
    self.attr("refs")["post"] = post;
    self.attr("refs")["out"] = out;
    self.attr("refs")["delay"] = delay_cls;
    self.attr("refs")["comm"] = comm;
    self.attr("refs")["syn"] = syn;
    return py::none();
}

/// One step: delayed presynaptic output -> connection -> synapse; the conductance goes to the output.
py::object align_post_update(const Call &c) {
    // The projection takes no input argument: what it transmits comes from the delay of `pre`.
    // Stepping it twice within one time step would decay the synapse twice and add the same spikes
    // twice.
    py::handle self = c.self();
    py::object x = self.attr("refs")["delay"].attr("at")(self.attr("name"));
    // `comm` turns one value per presynaptic neuron into one per target, and the synapse first
    // decays its old conductance and then adds that.
    py::object g = self.attr("syn")(self.attr("comm")(x));
    // The output keeps this conductance until the next binding. `post` therefore sees this step's
    // value if it is stepped after the projection, and the previous step's value if it is stepped
    // before.
    self.attr("refs")["out"].attr("bind_cond")(g);
    return g;
}

// Builds the getter behind one property. The closure keeps the pointer and not a copy of the text,
// so `key` must outlive the class; the callers pass string literals. The entry is looked up at
// each access, so a replaced entry of `refs` shows through the property at once.
pyclass::Body refs_entry(const char *key) {
    return [key](const Call &c) { return py::object(c.self().attr("refs")[key]); };
}

// The base `Projection` is read from the module now and must be bound by the imports. The
// annotations are plain strings, so the types they mention are not looked up when the class is
// created.
void define_align_post(py::module_ &m) {
    pyclass::ClassBuilder(m, "myFullProjAlignPost", py::make_tuple(m.attr("Projection")), kAlignPostDoc)
        .def("__init__",
             {arg("self"), arg("pre").annotate(written_annotation("JointType[DynamicalSystem, SupportAutoDelay]")),
              arg("delay").annotate(written_annotation("Union[None, int, float]")), arg("comm").annotate(written_annotation("DynamicalSystem")),
              arg("syn").annotate(written_annotation("JointType[DynamicalSystem, AlignPost]")),
              arg("out").annotate(written_annotation("JointType[DynamicalSystem, BindCondData]")),
              arg("post").annotate(written_annotation("DynamicalSystem")), arg("out_label").annotate(written_annotation("Optional[str]")) = py::none(),
              arg("name").annotate(written_annotation("Optional[str]")) = py::none(),
              arg("mode").annotate(written_annotation("Optional[bm.Mode]")) = py::none()},
             align_post_init,
             "Checks the parts, registers this projection's delay entry on ``pre`` and its output on ``post``.")
        .def("update", {arg("self")}, align_post_update,
             "Steps the projection; returns the synapse's conductance, which is also bound to ``out``.")
        .property("delay", refs_entry("delay"), "The presynaptic population's delay object (``refs['delay']``).")
        .property("pre", refs_entry("pre"), "The presynaptic population (``refs['pre']``).")
        .property("post", refs_entry("post"), "The postsynaptic population (``refs['post']``).")
        .property("out", refs_entry("out"), "The output (``refs['out']``).")
        .finish();
}

// ---------------------------------------------------------------------------------------
// Generated step functions

const char *const kLifStepDoc =
    "One forward-Euler step of a leaky membrane with brainpy's global time step ``dt``:\n"
    "``VV + ((V_rest - VV + XX) / tau) * dt``. ``shape`` and ``TT`` are not used.";

// `XX` enters unscaled, unlike in `lif_derivative`, where the input is multiplied by the
// resistance; a caller with a resistance other than 1 has to apply it beforehand. The time step is
// read at each call, so a changed global step takes effect at the next one.
py::object lif_generated_function_dt1(const Call &c) {
    py::object dt = c.global("bm").attr("get_dt")();
    py::handle VV = c["VV"];
    // With `V_rest` 1, `VV` 3, `XX` 4, `tau` 1 and a step of 0.1 the slope is (1 - 3 + 4) / 1 = 2,
    // and the result is 3 + 2 * 0.1 = 3.2.
    return VV + (c["V_rest"] - VV + c["XX"]) / c["tau"] * dt;
}

const char *const kSynStepDoc =
    "One forward-Euler step of an exponential decay with brainpy's global time step ``dt``:\n"
    "``GG + (-GG / tau) * dt``. ``shape`` and ``TT`` are not used.";

// Covers the decay alone: input that arrives in the step has to be added by the caller, as
// `my_Expon` does in its `update`.
py::object syn_generated_function_dt1(const Call &c) {
    py::object dt = c.global("bm").attr("get_dt")();
    py::handle GG = c["GG"];
    // The minus binds to `GG` before the division: with `GG` 2, `tau` 8 and a step of 0.1 this is
    // 2 + (-2 / 8) * 0.1 = 1.975.
    return GG + -GG / c["tau"] * dt;
}

// ---------------------------------------------------------------------------------------
// my_LifRef

const char *const kLifRefDoc = R"(Leaky integrate-and-fire neurons with an absolute refractory period.

Constructed as ``lif.LifRefLTC``. Each step integrates ``dV/dt = (-V + V_rest + R*I) / tau``
from the potential before the step with the external input plus the registered current inputs
(computed from that potential), holds a neuron's potential while ``t - t_last_spike <= tau_ref``,
fires where ``V > V_th`` (refractory neurons included), resets fired neurons to ``V_reset`` and
records their spike time.)";

// The argument `t` is part of the signature the integrator calls with, though the equation does
// not depend on time. With V 3, rest 1, R 1, I 4 and tau 1 the slope is (-3 + 1 + 4) / 1 = 2 per
// unit of time.
py::object lif_derivative(const Call &c) {
    py::handle self = c.self();
    py::object V_rest = self.attr("V_rest"), R = self.attr("R"), tau = self.attr("tau");
    return (-c["V"] + V_rest + R * c["I"]) / tau;
}

// Works in two phases: the new potential, spikes and spike times are computed from the state
// before the step, and only then are the three variables written. The class defines no
// constructor, so `integral` and the parameters come from the base class.
py::object lif_update(const Call &c) {
    py::handle self = c.self();
    // Takes an owning reference because `x` is rebound below, first to a default and then to the
    // summed input.
    py::object x = py::reinterpret_borrow<py::object>(c["x"]);
    if (x.is_none()) x = py::float_(0.0);
    // The inputs get the potential from before the step because a conductance-based output
    // computes its current from it. `x` serves as the starting value of the sum, so external and
    // synaptic input are added together.
    x = self.attr("sum_current_inputs")(self.attr("V").attr("value"), "init"_a = x);
    // The neuron reads the shared context with `load`, the synapse (my_Expon) by subscription,
    // as the brainpy classes each follows do; `share[key]` is `share.load(key)`.
    py::object share = c.global("share");
    py::object t = share.attr("load")("t");
    py::object dt = share.attr("load")("dt");
    // Tested again, as brainpy's LifRefLTC tests the input it integrates: a population whose
    // sum_current_inputs is replaced (a subclass, a mixin) may return None.
    if (x.is_none()) x = py::float_(0.0);

    // The integrator gets the old potential and the total current, and calls the derivative with
    // them. The input is held constant over the step.
    py::object integrated = self.attr("integral")(self.attr("V").attr("value"), t, x, dt);
    // Delta inputs are added to the integrated potential directly, so they shift it by their full
    // size, without the factors `dt` and `1 / tau` that a current gets.
    py::object V = integrated + self.attr("sum_delta_inputs")();
    // `pyutil::compare` returns the elementwise result as a Python object; pybind11's own `<=`
    // would reduce it to one C++ bool, which fails for arrays and tracers. With a step of 1 and
    // `tau_ref` 5.0001, a neuron that fired at time 10 is held at times 11 to 15 and integrates
    // again at 16.
    py::object refractory = pyutil::compare(t - self.attr("t_last_spike"), self.attr("tau_ref"), Py_LE);
    py::object where = c.global("bm").attr("where");
    // A refractory neuron gets its old potential back, so both the integrated current and the
    // delta inputs of this step are lost for it, not postponed.
    V = where(refractory, self.attr("V").attr("value"), V);
    // The comparison is strict: with a threshold of 10, a potential of exactly 10.0 does not fire.
    // It runs after the refractory hold and before the reset; after the reset the crossing would
    // no longer be visible.
    py::object spike = pyutil::compare(V, self.attr("V_th"), Py_GT);
    // Overwrites the potential with `V_reset`, so the amount by which it exceeded the threshold is
    // dropped: 10.5 and 14 both end at the same value.
    V = where(spike, self.attr("V_reset"), V);
    // Neurons that did not fire keep their earlier time, which the refractory test of the
    // following steps needs.
    py::object t_last_spike = where(spike, t, self.attr("t_last_spike").attr("value"));

    // The state is written last, through `value`, so the brainpy variables stay the same objects
    // and take new contents. Moving one of these writes up would mix old and new state in the
    // expressions above.
    self.attr("V").attr("value") = V;
    self.attr("spike").attr("value") = spike;
    self.attr("t_last_spike").attr("value") = t_last_spike;
    return spike;
}

// Derives from `LifRefLTC` in the module bound as `lif` and replaces just its equation and its
// step. The keywords that `einet_init` passes, such as `V_th` and `tau_ref`, are therefore taken
// by the inherited constructor.
void define_lif_ref(py::module_ &m) {
    pyclass::ClassBuilder(m, "my_LifRef", py::make_tuple(m.attr("lif").attr("LifRefLTC")), kLifRefDoc)
        .def("derivative", {arg("self"), arg("V"), arg("t"), arg("I")}, lif_derivative,
             "Right-hand side of the membrane equation: ``(-V + V_rest + R * I) / tau``.")
        .def("update", {arg("self"), arg("x") = py::none()}, lif_update,
             "One step with external input ``x``; returns the step's spikes (also stored in ``spike``).")
        .finish();
}

// ---------------------------------------------------------------------------------------
// my_Expon

const char *const kExponDoc = R"(Exponential conductance synapse: one conductance ``g`` per neuron.

``g`` decays as ``dg/dt = -g / tau`` (integrated with ``method``) and an input ``x`` is added
after the step's decay. Constructing one has brainpy print the integrator's generated code
(for the code-generating methods such as "euler"; "exp_auto" prints nothing). ``method``
must be exactly a ``str``.)";

// The order matters: the base constructor settles size and mode, `init_param` and `reset_state`
// rely on them, and `g` first comes into being in that final reset.
py::object expon_init(const Call &c) {
    py::handle self = c.self();
    c.super().attr("__init__")("name"_a = c["name"], "mode"_a = c["mode"], "size"_a = c["size"],
                               "keep_size"_a = c["keep_size"], "sharding"_a = c["sharding"]);
    self.attr("tau") = self.attr("init_param")(c["tau"]);
    // `derivative` is fetched from the instance, so a subclass that overrides it gets its own
    // equation integrated.
    self.attr("integral") =
        c.global("odeint")(self.attr("derivative"), "method"_a = c["method"], "show_code"_a = true);
    self.attr("_current") = py::none();
    // Goes through the attribute, so an override in a subclass runs here too. Passing the
    // synapse's own mode gives `g` the layout, batched or not, that this mode asks for.
    self.attr("reset_state")(self.attr("mode"));
    return py::none();
}

// The slope is proportional to the conductance itself: with `g` 4 and `tau` 8 it is -0.5, and at
// zero the synapse stays at zero until input arrives.
py::object expon_derivative(const Call &c) { return -c["g"] / c.self().attr("tau"); }

// `init_variable` applies the synapse's size and, where `batch_or_mode` asks for one, a batch
// axis. Called without an argument it receives None.
py::object expon_reset_state(const Call &c) {
    py::handle self = c.self();
    self.attr("g") = self.attr("init_variable")(c.global("bm").attr("zeros"), c["batch_or_mode"]);
    return py::none();
}

// The decay covers what was there before the step, and this step's input is added at full size.
// With `g` 2, `tau` 1, a step of 0.1, the Euler method and an input of 1, the result is 2 - 0.2 +
// 1 = 2.8; the other order would give 2.7.
py::object expon_update(const Call &c) {
    py::handle self = c.self();
    py::object share = c.global("share");
    py::object t = share[py::str("t")];
    py::object dt = share[py::str("dt")];
    self.attr("g").attr("value") = self.attr("integral")(self.attr("g").attr("value"), t, dt);
    // None means a step of pure decay. The addition goes through the method, so a subclass that
    // overrides `add_current` changes what `update` does as well.
    if (!c["x"].is_none()) self.attr("add_current")(c["x"]);
    return self.attr("g").attr("value");
}

// Adds to whatever `g` holds at the moment, without any decay, so several calls within one step
// accumulate.
py::object expon_add_current(const Call &c) {
    py::object g = c.self().attr("g");
    // JAX arrays cannot be changed in place, so the in-place addition returns a new array, and the
    // assignment back into `value` is what makes the sum take effect. The call returns a new
    // reference, which `steal` takes over.
    g.attr("value") = pyutil::steal(PyNumber_InPlaceAdd(g.attr("value").ptr(), c["x"].ptr()));
    return py::none();
}

// Hands out the variable and not its current contents, so whoever keeps it sees the values of
// later steps.
py::object expon_return_info(const Call &c) { return c.self().attr("g"); }

// `AlignPost` as second base is what lets this synapse pass the check in `align_post_init`, which
// demands both a dynamical system and that mixin. The default method is "exp_auto"; `EINet` passes
// its own `method` instead.
void define_expon(py::module_ &m) {
    pyclass::ClassBuilder(m, "my_Expon", py::make_tuple(m.attr("SynDyn"), m.attr("AlignPost")), kExponDoc)
        .def("__init__",
             {arg("self"), arg("size").annotate(written_annotation("Union[int, Sequence[int]]")),
              arg("keep_size").annotate(written_annotation("bool")) = false,
              arg("sharding").annotate(written_annotation("Optional[Sequence[str]]")) = py::none(),
              arg("method").require_exact(&PyUnicode_Type).annotate(written_annotation("str")) = "exp_auto",
              arg("name").annotate(written_annotation("Optional[str]")) = py::none(),
              arg("mode").annotate(written_annotation("Optional[bm.Mode]")) = py::none(),
              arg("tau").annotate(written_annotation("Union[float, ArrayType, Callable]")) = 8.0},
             expon_init, "Builds the synapse with all conductances at zero.")
        .def("derivative", {arg("self"), arg("g"), arg("t")}, expon_derivative,
             "Right-hand side of the decay: ``-g / tau``.")
        .def("reset_state", {arg("self"), arg("batch_or_mode") = py::none(), pyclass::star_kwargs("kwargs")},
             expon_reset_state, "Sets ``g`` to zeros; further keyword arguments are ignored.")
        .def("update", {arg("self"), arg("x") = py::none()}, expon_update,
             "One step: ``g`` decays, then ``x`` (when given) is added; returns ``g.value``.")
        .def("add_current", {arg("self"), arg("x")}, expon_add_current, "Adds ``x`` to ``g.value``.")
        .def("return_info", {arg("self")}, expon_return_info, "Returns the conductance variable ``g`` itself.")
        .finish();
}

// ---------------------------------------------------------------------------------------
// Exponential

const char *const kExponentialDoc = R"(Conductance projection from ``pre`` to ``post`` on kernelnet's own parts.

The projection itself is ``pron``, a ``myFullProjAlignPost``: the delayed spikes of ``pre``
pass through a ``bp.dnn.EventCSRLinear`` over ``bp.conn.FixedProb`` connectivity (seed 42) with
the one weight ``g_max``, into a ``my_Expon`` conductance with one value per neuron of
``post``, bound to ``post`` by a ``bp.dyn.COBA`` output with reversal potential ``E``.)";

// Both classes are looked up by name when a projection is built, so their order of definition in
// the module does not matter, and rebinding one of the names changes the projections built after
// that.
py::object exponential_init(const Call &c) {
    c.super().attr("__init__")();
    py::object projection = c.global("myFullProjAlignPost");
    py::object synapse = c.global("my_Expon");
    conductance_projection::build_pron(c, projection, synapse);
    return py::none();
}

/// Steps every direct child dynamical system once, in node order, with the wrapper's arguments.
py::object exponential_update(const Call &c) {
    // Level 1 without the wrapper itself yields `pron` but not the connection and synapse inside
    // it. `pron` steps those two on its own; listing them here would step them a second time.
    py::object children = c.self().attr("nodes")("level"_a = 1, "include_self"_a = false);
    // Children that are not dynamical systems have no step and are filtered out. `unique` drops
    // repeats, so a child reachable under two attribute names is stepped once.
    py::object unique = children.attr("subset")(c.global("DynamicalSystem")).attr("unique")();
    py::tuple nodes = pyutil::steal(PySequence_Tuple(unique.attr("values")().ptr()));
    // Reached when the wrapper has no child to step, for example when `pron` was not set; raising
    // keeps a projection that transmits nothing from going unnoticed.
    if (nodes.empty()) pyutil::raise(PyExc_ValueError, "Do not implement the update() function.");
    py::handle args = c["args"];
    for (py::handle node : nodes) {
        // Each child gets its own copy of the keywords, so one that changes the dictionary cannot
        // affect the next child's call or the caller's dictionary.
        py::object kwargs = pyutil::steal(PyDict_Copy(c["kwargs"].ptr()));
        pyutil::steal(PyObject_Call(node.attr("update").ptr(), args.ptr(), kwargs.ptr()));
    }
    return py::none();
}

// Unlike the class that `conductance_projection` defines, this one brings its own `update` and
// does not rely on the one of `bp.Projection`. The constructor's parameters are the same, as
// `build_pron` reads them by name.
void define_exponential(py::module_ &m) {
    pyclass::ClassBuilder(m, "Exponential", py::make_tuple(m.attr("bp").attr("Projection")), kExponentialDoc)
        .def("__init__",
             {arg("self"), arg("pre"), arg("post"), arg("delay"), arg("prob"), arg("g_max"), arg("tau"), arg("E"),
              arg("method"), arg("allow_multi_conn")},
             exponential_init, "Builds the align-post projection ``pron`` from ``pre`` to ``post``.")
        .def("update", {arg("self"), pyclass::star_args("args"), pyclass::star_kwargs("kwargs")}, exponential_update,
             "Steps the wrapper's child projection with these arguments; returns None.")
        .finish();
}

// ---------------------------------------------------------------------------------------
// EINet

const char *const kEINetDoc = R"(Excitatory-only network of kernelnet's refractory LIF neurons.

``E`` (``ne`` neurons) is a ``my_LifRef`` population (rest and reset 1, threshold 10, tau 1,
refractory period five time steps plus 0.0001, every potential starting at 1), with one
recurrent projection ``E2E``, an ``Exponential`` (integer weight 1, tau 1, reversal 0,
connection probability ``connect_prob``). Both integrate with ``method``. ``ni`` is accepted
and not used.)";

// With rest and starting potential both 1, a neuron without input has a slope of (-1 + 1 + 0) / 1
// = 0 and stays where it is, so activity has to be started by external input.
py::object einet_init(const Call &c) {
    c.super().attr("__init__")();
    py::handle self = c.self();
    self.attr("neuron_scale") = 1;
    py::object tau_ref = reference_network::refractory_period(c);
    // `refractory_period` and the initializer are evaluated at construction, so a global time step
    // changed afterwards does not alter the refractory period of an existing network.
    self.attr("E") = c.global("my_LifRef")(c["ne"], "V_rest"_a = 1.0, "V_th"_a = 10.0, "V_reset"_a = 1.0,
                                           "tau"_a = 1.0, "tau_ref"_a = tau_ref,
                                           "V_initializer"_a = c.global("Constant")(1.0), "method"_a = c["method"]);
    // Source and target are the same object, so the projection registers its delay entry and its
    // input on one population. `E` must be assigned before this point.
    py::object pre = self.attr("E");
    py::object post = self.attr("E");
    // The weight is an integer literal and reaches the connection as a Python integer; writing 1.0
    // would change the type of the weight. The other number arguments are floats.
    self.attr("E2E") = c.global("Exponential")(pre, post, "delay"_a = 0.0, "prob"_a = c["connect_prob"],
                                               "g_max"_a = 1, "tau"_a = 1.0, "E"_a = 0.0, "method"_a = c["method"],
                                               "allow_multi_conn"_a = c["allow_multi_conn"]);
    return py::none();
}

// Registers the same parameters, `update` and `dump` as groupnet's `EINet`, so the two networks
// are called alike and differ in their constructors and parts.
void define_einet(py::module_ &m) {
    pyclass::ClassBuilder(m, "EINet", py::make_tuple(m.attr("bp").attr("DynamicalSystem")), kEINetDoc)
        .def("__init__", reference_network::init_params(), einet_init,
             "Builds the population ``E`` and the recurrent projection ``E2E``.")
        .def("update", reference_network::update_params(), reference_network::update, reference_network::kUpdateDoc)
        .def("dump", soft_data::dump_params(), soft_data::dump_excitatory, soft_data::kDumpExcitatoryDoc)
        .finish();
}

}  // namespace

// The imports come first because the class definitions read their base classes from the module.
// Where a name is listed more than once the last entry counts: the `odeint` used by `my_Expon` is
// the one from `brainpy._src.integrators`, not the one from the generic submodule listed before
// it.
ORVALIS_MODULE_BODY(kernelnet, m) {
    m.doc() = "Excitatory-only reference network EINet on its own neuron, synapse and projection classes.";
    // Module globals, bound in this order (a name bound again keeps its place and takes the
    // new value); code looks them up by name at every call.
    module_imports::bind(m, {
        {"bp", "brainpy"},
        {"np", "numpy"},
        {"Exponential", "brainpy.synapses", "Exponential"},
        {"Callable", "typing", "Callable"},
        {"partial", "functools", "partial"},
        {"bm", "brainpy.math"},
        {"lif", "brainpy._src.dyn.neurons", "lif"},
        {"ZeroInit", "brainpy._src.initialize", "ZeroInit"},
        {"OneInit", "brainpy._src.initialize", "OneInit"},
        {"Constant", "brainpy._src.initialize", "Constant"},
        {"Initializer", "brainpy._src.initialize", "Initializer"},
        {"parameter", "brainpy._src.initialize", "parameter"},
        {"variable_", "brainpy._src.initialize", "variable_"},
        {"init_noise", "brainpy._src.initialize", "noise"},
        {"share", "brainpy._src.context", "share"},
        {"stop_gradient", "jax.lax", "stop_gradient"},
        {"odeint", "brainpy._src.integrators", "odeint"},
        {"sdeint", "brainpy._src.integrators", "sdeint"},
        {"JointEq", "brainpy._src.integrators", "JointEq"},
        {"Union", "typing", "Union"},
        {"Callable", "typing", "Callable"},
        {"Optional", "typing", "Optional"},
        {"Any", "typing", "Any"},
        {"Sequence", "typing", "Sequence"},
        {"stop_gradient", "jax.lax", "stop_gradient"},
        {"bm", "brainpy.math"},
        {"share", "brainpy._src.context", "share"},
        {"lif", "brainpy._src.dyn.neurons", "lif"},
        {"bm", "brainpy.math"},
        {"ArrayType", "brainpy.types", "ArrayType"},
        {"Union", "typing", "Union"},
        {"Dict", "typing", "Dict"},
        {"Callable", "typing", "Callable"},
        {"Optional", "typing", "Optional"},
        {"DynamicalSystem", "brainpy._src.dynsys", "DynamicalSystem"},
        {"jax", "jax"},
        {"random", "random"},
        {"warnings", "warnings"},
        {"bm", "brainpy", "math"},
        {"share", "brainpy._src.context", "share"},
        {"SynDyn", "brainpy._src.dyn.base", "SynDyn"},
        {"odeint", "brainpy._src.integrators.ode.generic", "odeint"},
        {"AlignPost", "brainpy._src.mixin", "AlignPost"},
        {"ReturnInfo", "brainpy._src.mixin", "ReturnInfo"},
        {"ArrayType", "brainpy.types", "ArrayType"},
        {"BrainpyBase", "Ardent.BrainpyBase", "BrainpyBase"},
        {"bm", "brainpy", "math"},
        {"check", "brainpy", "check"},
        {"delay_identifier", "brainpy._src.delay", "delay_identifier"},
        {"register_delay_by_return", "brainpy._src.delay", "register_delay_by_return"},
        {"DynamicalSystem", "brainpy._src.dynsys", "DynamicalSystem"},
        {"Projection", "brainpy._src.dynsys", "Projection"},
        {"JointType", "brainpy._src.mixin", "JointType"},
        {"ParamDescriber", "brainpy._src.mixin", "ParamDescriber"},
        {"SupportAutoDelay", "brainpy._src.mixin", "SupportAutoDelay"},
        {"BindCondData", "brainpy._src.mixin", "BindCondData"},
        {"AlignPost", "brainpy._src.mixin", "AlignPost"},
        {"bm", "brainpy.math"},
        {"share", "brainpy._src.context", "share"},
        {"ref_doc", "brainpy._src.dyn._docs", "ref_doc"},
        {"lif_doc", "brainpy._src.dyn._docs", "lif_doc"},
        {"pneu_doc", "brainpy._src.dyn._docs", "pneu_doc"},
        {"dpneu_doc", "brainpy._src.dyn._docs", "dpneu_doc"},
        {"ltc_doc", "brainpy._src.dyn._docs", "ltc_doc"},
        {"if_doc", "brainpy._src.dyn._docs", "if_doc"},
        {"GradNeuDyn", "brainpy._src.dyn.neurons.base", "GradNeuDyn"},
        {"ZeroInit", "brainpy._src.initialize", "ZeroInit"},
        {"OneInit", "brainpy._src.initialize", "OneInit"},
        {"init_noise", "brainpy._src.initialize", "noise"},
        {"odeint", "brainpy._src.integrators", "odeint"},
        {"sdeint", "brainpy._src.integrators", "sdeint"},
        {"JointEq", "brainpy._src.integrators", "JointEq"},
        {"is_initializer", "brainpy.check", "is_initializer"},
        {"Shape", "brainpy.types", "Shape"},
        {"ArrayType", "brainpy.types", "ArrayType"},
        {"Sharding", "brainpy.types", "Sharding"},
        {"Path", "pathlib", "Path"},
        {"pickle", "pickle"},
    });

    // The filter applies to the whole Python process from here on, and so also to warnings raised
    // by the caller's own code.
    m.attr("warnings").attr("filterwarnings")("ignore");

    // The classes refer to one another by global name when instances are built, not when they are
    // defined, so these definitions need the imports above but not each other.
    define_align_post(m);
    pyclass::def_function(m, "lif_generated_function_dt1",
                          {arg("shape"), arg("V_rest"), arg("tau"), arg("XX"), arg("VV"), arg("TT")},
                          lif_generated_function_dt1, kLifStepDoc);
    pyclass::def_function(m, "syn_generated_function_dt1", {arg("shape"), arg("tau"), arg("GG"), arg("TT")},
                          syn_generated_function_dt1, kSynStepDoc);
    define_lif_ref(m);
    define_expon(m);
    // Replaces the synapse class of brainpy.synapses bound by the imports above.
    define_exponential(m);
    // Building a network looks up `my_LifRef`, `Exponential` and `Constant` in the module, so
    // replacing one of these globals changes the networks constructed afterwards.
    define_einet(m);
}
