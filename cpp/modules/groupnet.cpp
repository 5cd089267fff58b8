// groupnet: the excitatory-only reference network `EINet` on brainpy's parts, with its
// soft-data export, the grouped connectivity `createConn`, the stub `createInitV` and the
// constant initializer `Customized_initializer`.
#include "common/pybind.hpp"
#include "kernels/grouped_connectivity.hpp"
#include "modules/conductance_projection.hpp"
#include "modules/module_body.hpp"
#include "modules/module_imports.hpp"
#include "modules/reference_network.hpp"
#include "modules/soft_data.hpp"
#include "pyclass/pyclass.hpp"

#include <pybind11/numpy.h>

#include <string>

using pyclass::arg;
using pyclass::Call;

namespace {

// ---------------------------------------------------------------------------------------
// createConn, createInitV

const char *const kCreateConnDoc = R"(Grouped connectivity of ``nNeuron`` neurons as ``(pre_list, post_list)``.

The neurons are cut into ``ceil(nNeuron / groupSize)`` consecutive groups of ``groupSize``
(the last one ends at the last neuron). Each group gets ``fanOut`` targets, and every neuron
of the group is connected to each of them: entry i of the two lists is one connection from
``pre_list[i]`` to ``post_list[i]``, group after group, each group's neurons ``fanOut`` times
in a row. Both lists hold numpy integers; ``len(pre_list) == fanOut * nNeuron``.

The targets are drawn with the standard ``random`` module (seed it with ``random.seed`` to
reproduce them). When ``fanOut < groupSize`` they are ``nGroup * fanOut`` distinct neurons
(``random.sample``), so each target receives the connections of one group only; ``random``
raises ValueError when there are more pairs than neurons. Otherwise they are drawn with
replacement from all neurons (``random.choices``), so a neuron may be the target of several
groups and a group may get the same target more than once.)";

// Worked case: 10 neurons, `fanOut` 2 and `groupSize` 4 give groups of 4, 4 and 2 neurons, so 3 *
// 2 = 6 targets are drawn and 10 * 2 = 20 connections are written. The targets are drawn first, in
// one call, and then spread over the neurons of their groups.
py::object createConn(const Call &c) {
    const int64_t n_neuron = pyutil::index_arg(c["nNeuron"], "nNeuron", true);
    const int64_t fan_out = pyutil::index_arg(c["fanOut"], "fanOut", true);
    const int64_t group_size = pyutil::index_arg(c["groupSize"], "groupSize", true);
    // Tested ahead of the layout check, so a group size of zero is reported as ZeroDivisionError,
    // not as the ValueError raised for other bad layouts.
    if (group_size == 0) pyutil::raise(PyExc_ZeroDivisionError, "division by zero");
    const std::string err = kernels::check_grouped_layout(n_neuron, fan_out, group_size);
    if (!err.empty()) pyutil::raise(PyExc_ValueError, err);
    // Runs before anything is allocated or drawn: `total` below is a 64-bit count that sizes both
    // lists, so the product has to fit first.
    if (!kernels::grouped_counts_fit(n_neuron, fan_out))
        pyutil::raise(PyExc_OverflowError, "createConn: fanOut * nNeuron connections do not fit in 64 bits");

    py::object np = c.global("np");
    // Turning the array into a list boxes each element as a numpy integer. The draws below return
    // these same objects, which is why `post_list` ends up holding numpy integers and not Python
    // ones.
    py::list neurons = pyutil::steal(PySequence_List(np.attr("arange")(n_neuron).ptr()));
    // Python's true division, then numpy's ceiling, then back to an integer: 10 / 4 = 2.5 becomes
    // 3.0 and then 3, while 8 / 4 = 2.0 stays 2. The incomplete last group is thereby counted as a
    // group.
    const int64_t n_group =
        py::int_(np.attr("ceil")(py::int_(n_neuron) / py::int_(group_size)))
            .cast<int64_t>();
    const kernels::GroupedLayout layout{n_neuron, group_size, n_group, fan_out};

    // The targets of the pairs, elements of `neurons`, in the order drawn.
    py::object random = c.global("random");
    // The choice rests on `fanOut` against `groupSize` alone, not on whether enough neurons exist.
    // With 10 neurons in groups of 4, a fan-out of 2 samples 6 distinct targets, 3 would ask for
    // 9, and 4 switches to drawing 12 with replacement.
    py::list targets = fan_out < group_size ? random.attr("sample")(neurons, "k"_a = layout.pairs())
                                            : random.attr("choices")(neurons, "k"_a = layout.pairs());
    // The loop below reads `targets` with an unchecked macro, so its length must match the pair
    // count exactly. `random` is looked up by name and may have been rebound to something that
    // returns another number of items.
    if (static_cast<int64_t>(targets.size()) != layout.pairs())
        pyutil::raise(PyExc_RuntimeError, "random drew a wrong number of targets");

    // One entry per neuron and target of its group, so the short last group contributes fewer
    // entries than the others: 8 + 8 + 4 = 20 in the case above.
    const int64_t total = layout.connections();
    // Numpy's default integer, the type of the elements of numpy ranges.
    py::array sources = np.attr("empty")(total, "dtype"_a = np.attr("arange")(0).attr("dtype"));
    // The array is filled through an `int64_t` pointer. With a narrower default integer those
    // writes would run past the end of the buffer, so another element type is refused before the
    // pointer is taken.
    if (sources.dtype().kind() != 'i' || sources.itemsize() != sizeof(int64_t))
        pyutil::raise(PyExc_RuntimeError, "numpy's default integer is not 64 bits wide");
    auto *src = static_cast<int64_t *>(sources.mutable_data());
    // The new list starts with empty slots, which Python code must not see. The loop has to fill
    // all `total` of them before the list is handed on, and it calls no Python function on the
    // way.
    py::list post_list(total);
    int64_t i = 0;
    kernels::for_each_grouped_connection(layout, [&](int64_t pair, int64_t source) {
        src[i] = source;
        PyObject *target = PyList_GET_ITEM(targets.ptr(), pair);
        // `PyList_SET_ITEM` takes over a reference, while `targets` keeps its own. A target is
        // stored once for each neuron of its group, four times for a full group of 4, and each of
        // those slots needs a reference of its own.
        Py_INCREF(target);
        PyList_SET_ITEM(post_list.ptr(), i, target);
        ++i;
    });
    // The sources are written as raw integers first and boxed in one go here, which gives them the
    // same numpy integer type as the targets.
    py::list pre_list = pyutil::steal(PySequence_List(sources.ptr()));
    return py::make_tuple(pre_list, post_list);
}

py::object createInitV(const Call &c) {
    c.global("np").attr("zeros")(py::tuple());
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Customized_initializer

const char *const kInitializerDoc =
    "Constant initializer.\n"
    "\n"
    "  Initialize the weights with the given values.\n"
    "\n"
    "  Parameters\n"
    "  ----------\n"
    "  value : float, int, bm.ndarray\n"
    "    The value to specify.\n"
    "  ";

// Uses the two-argument form of `super` with the class fetched by its global name. That name must
// therefore still refer to this class, or to another one that `self` is an instance of, when an
// instance is built; otherwise `super` raises TypeError.
py::object initializer_init(const Call &c) {
    py::object super = c.global("super")(c.global("Customized_initializer"), c.self());
    super.attr("__init__")();
    c.self().attr("value") = c["value"];
    return py::none();
}

// `shape` has to be iterable, so a bare integer raises TypeError. Each dimension passes through
// `size2num`, which turns a nested size into its product: a shape of ((4, 5), 3) yields a 20 by 3
// array.
py::object initializer_call(const Call &c) {
    py::object size2num = c.global("tools").attr("size2num");
    py::list shape;
    for (py::handle d : py::iter(c["shape"])) shape.append(size2num(d));
    py::object ones = c.global("bm").attr("ones")(shape, "dtype"_a = c["dtype"]);
    py::object value = c.self().attr("value");
    // The product broadcasts, so `value` may be a number or an array that fits the shape: a value
    // of length 3 fills each row of a 2 by 3 result. The result type follows the usual promotion,
    // so integer ones times 0.5 come out as floats.
    return ones * value;
}

// The name is taken from the instance's class, so a subclass shows its own. A default instance
// reads `Customized_initializer(value=1.0)`.
py::object initializer_repr(const Call &c) {
    py::object name = c.self().attr("__class__").attr("__name__");
    py::object value = pyutil::format(c.self().attr("value"));
    return py::str("{}(value={})").format(name, value);
}

// ---------------------------------------------------------------------------------------
// EINet

const char *const kEINetDoc = R"(Excitatory-only network of refractory LIF neurons.

``E`` (``ne`` neurons) is a ``bp.dyn.LifRef`` population (rest and reset 0, threshold 10,
tau 1, refractory period five time steps plus 0.0001, every potential starting at 3), with one
recurrent conductance projection ``E2E`` (integer weight 1, tau 1, reversal 0, connection
probability ``connect_prob``). ``ni`` is accepted and not used.)";

// `E` has to be assigned before the projection is built, because `connect` fetches the population
// from `self` by name.
py::object init(const Call &c) {
    c.super().attr("__init__")();
    py::handle self = c.self();
    self.attr("neuron_scale") = 1;
    py::object tau_ref = reference_network::refractory_period(c);
    py::object lif_ref = c.global("bp").attr("dyn").attr("LifRef");
    py::object v_init = c.global("Constant")(3.0);
    self.attr("E") = lif_ref(c["ne"], "V_rest"_a = 0.0, "V_th"_a = 10.0, "V_reset"_a = 0.0, "tau"_a = 1.0,
                             "tau_ref"_a = tau_ref, "V_initializer"_a = v_init, "method"_a = c["method"]);
    // `E` is both source and target, so the spikes of the population feed back into its own input.
    // The weight is passed as a Python integer on purpose: `connect` hands it on unchanged, and a
    // 1.0 here would make it a float weight.
    self.attr("E2E") = conductance_projection::connect(c, "E", "E", py::int_(1), 1.0, 0.0);
    return py::none();
}

}  // namespace

ORVALIS_MODULE_BODY(groupnet, m) {
    m.doc() = "Excitatory-only reference network EINet on brainpy's parts, grouped connectivity and a "
              "constant initializer.";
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
        {"_InterLayerInitializer", "brainpy._src.initialize.base", "_InterLayerInitializer"},
        {"bm", "brainpy", "math"},
        {"tools", "brainpy", "tools"},
    });

    // Changes Python's warning filter for the whole process, not for this module alone. It runs
    // after the imports, so warnings issued while those load are not covered by it.
    m.attr("warnings").attr("filterwarnings")("ignore");

    pyclass::def_function(m, "createConn", {arg("nNeuron"), arg("fanOut"), arg("groupSize")}, createConn,
                          kCreateConnDoc);
    pyclass::def_function(m, "createInitV", {arg("nNeuron"), arg("fanOut"), arg("groupSize")}, createInitV,
                          "Placeholder for initial voltages of a grouped network: returns None.");

    // The base class is read from the module, so the imports must be bound by now. The bound name
    // matters later as well, because `initializer_init` looks the class up under it.
    pyclass::ClassBuilder(m, "Customized_initializer", py::make_tuple(m.attr("_InterLayerInitializer")),
                          kInitializerDoc)
        .def("__init__", {arg("self"), arg("value") = 1.0}, initializer_init)
        .def("__call__", {arg("self"), arg("shape"), arg("dtype") = py::none()}, initializer_call)
        .def("__repr__", {arg("self")}, initializer_repr)
        .finish();

    // `EINet` finds this class by its global name when a network is constructed, so it must be
    // bound by then.
    conductance_projection::define_exponential(m);

    // `update` and `dump` are the bodies that kernelnet's `EINet` registers too. Both constructors
    // set `neuron_scale`, `E` and `E2E`, so check the shared code before renaming one of them
    // here.
    pyclass::ClassBuilder(m, "EINet", py::make_tuple(m.attr("bp").attr("DynamicalSystem")), kEINetDoc)
        .def("__init__", reference_network::init_params(), init,
             "Builds the population ``E`` and the recurrent projection ``E2E``.")
        .def("update", reference_network::update_params(), reference_network::update, reference_network::kUpdateDoc)
        .def("dump", soft_data::dump_params(), soft_data::dump_excitatory, soft_data::kDumpExcitatoryDoc)
        .finish();
}
