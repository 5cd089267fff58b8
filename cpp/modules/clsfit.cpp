// clsfit: the training side of the spiking classifier. Defines the trainer `Trainer` and the
// three-layer network `SNN`, then trains an `SNN` on random spike data for 30 epochs as the
// module is imported, leaving the network, the trainer, the data and the last epoch's results
// as module globals.
//
// The same source is built under two module names (clsfit and clsfit_prev); the build passes
// the name as ORVALIS_MODULE_NAME.
#include "common/pybind.hpp"
#include "modules/module_body.hpp"
#include "modules/module_imports.hpp"
#include "modules/saved_variables.hpp"
#include "pyclass/pyclass.hpp"

#include <pybind11/detail/exception_translation.h>

#include <string>
#include <utility>
#include <vector>

#ifndef ORVALIS_MODULE_NAME
#error "ORVALIS_MODULE_NAME must name the module being built (clsfit or clsfit_prev)"
#endif

using pyclass::arg;
using pyclass::Call;

namespace {

// ---------------------------------------------------------------------------------------
// What a Python module body does with statements: name lookup, tuple unpacking, `with`.

/// A name as the module body reads it: its globals, then the builtins.
py::object global(py::module_ &m, const char *name) { return pyclass::lookup_global(m.attr("__dict__"), name); }

/// `a, b, ... = value` with exactly `n` targets: the interpreter's errors for a value that is
/// not iterable or holds another number of items.
py::tuple unpack(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            pyutil::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                       " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::tuple items(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            pyutil::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(i) + ")");
        }
        PyTuple_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        pyutil::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

/// `with manager: body()`: enter and exit are looked up on the manager's type; exit also runs
/// when the body raises, and a true result of exit swallows the error, as the statement does.
template <class Body>
void with(py::handle manager, Body &&body) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())));
    py::object exit = type.attr("__exit__");
    type.attr("__enter__")(manager);
    try {
        try {
            body();
        } catch (py::error_already_set &) {
            throw;
        } catch (...) {  // a C++ error reaches exit as the Python exception it stands for
            py::detail::try_translate_exceptions();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        py::object none = py::none();
        py::object value = e.value() ? e.value() : none;
        py::object tb = e.trace() ? e.trace() : none;
        if (!py::bool_(exit(manager, e.type(), value, tb))) throw;
        return;
    }
    exit(manager, py::none(), py::none(), py::none());
}

/// `shape` of an array, a tracer or a nested sequence, as numpy reads it (tracers keep their
/// static shape, so this also works while brainpy traces the training step).
py::tuple shape_of(const Call &c, py::handle value) { return c.global("np").attr("shape")(value); }

// ---------------------------------------------------------------------------------------
// Trainer

const char *const kTrainerDoc = R"(Trains a network with a brainpy optimizer on time-major batches.

``f_loss(x_data, y_data)`` runs the network over the ``num_step`` steps of ``x_data``
(steps, samples, channels) and returns the cross-entropy loss of the last step's outputs against
the labels ``y_data`` (samples) and the accuracy, the fraction of samples whose label equals the
index of their largest output. The network is reset for the module global ``num_sample`` samples
at every evaluation, so a batch must hold exactly that many samples.

``f_train(x_data, y_data)`` applies one optimizer update to the trainable variables registered at
construction and returns the loss and accuracy of the weights as they were before the update. It
checks the batch and then runs the training step compiled with ``bm.cls_jit`` (its
``__wrapped__``). A batch of another size than ``num_sample``, another number of steps than
``num_step`` or another number of channels than the network's ``num_in`` is refused with a
ValueError before anything runs; should a call fail all the same, the network's and the
optimizer's variables are put back as they were.)";

py::object trainer_init(const Call &c) {
    py::handle self = c.self();
    self.attr("net") = c["net"];
    self.attr("opt") = c["opt"];
    self.attr("num_step") = c["num_step"];
    py::object train_vars = c["net"].attr("train_vars")().attr("unique")();
    c["opt"].attr("register_train_vars")(train_vars);
    py::object f_loss = self.attr("f_loss");
    py::object grad_vars = self.attr("opt").attr("vars_to_train");
    self.attr("f_grad") =
        c.global("bm").attr("grad")(f_loss, "grad_vars"_a = grad_vars, "return_value"_a = true, "has_aux"_a = true);
    return py::none();
}

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

/// The network is reset for `num_sample` samples whatever the batch holds: a batch of another
/// size would fail deep inside brainpy or, with one sample, broadcast silently. The loop runs
/// over `num_step` steps and the batch's steps together. Both are checked here from the shapes
/// alone (static also on tracers), before anything runs.
void check_batch(const Call &c, py::handle num_sample) {
    py::tuple x_shape = shape_of(c, c["x_data"]);
    if (x_shape.size() != 3)
        pyutil::raise(PyExc_ValueError, "x_data must be time-major, (steps, samples, channels); got shape " + text(x_shape));
    py::tuple y_shape = shape_of(c, c["y_data"]);
    if (y_shape.size() != 1)
        pyutil::raise(PyExc_ValueError, "y_data must hold one class label per sample, (samples,); got shape " +
                                    text(y_shape));
    py::object x_steps = x_shape[0], x_batch = x_shape[1], y_batch = y_shape[0];
    if (!x_batch.equal(num_sample))
        pyutil::raise(PyExc_ValueError, "x_data holds a batch of " + text(x_batch) +
                                    " samples, but the network is reset for num_sample = " + text(num_sample) +
                                    " samples; give a batch of that size or rebind num_sample");
    if (!y_batch.equal(num_sample))
        pyutil::raise(PyExc_ValueError, "y_data holds " + text(y_batch) +
                                    " labels, but the network is reset for num_sample = " + text(num_sample) +
                                    " samples");
    py::object num_step = c.self().attr("num_step");
    if (!x_steps.equal(num_step))
        pyutil::raise(PyExc_ValueError, "x_data holds " + text(x_steps) + " time steps, but the trainer runs num_step = " +
                                    text(num_step) + " steps");
    py::object net = c.self().attr("net");
    if (py::hasattr(net, "num_in") && !py::object(x_shape[2]).equal(net.attr("num_in")))
        pyutil::raise(PyExc_ValueError, "x_data holds " + text(x_shape[2]) + " input channels, but the network takes num_in = " +
                                    text(net.attr("num_in")));
}

/// Runs `call()` with the trainer's network and optimizer as they are; when it raises, their
/// variables are put back as they were before it (brainpy traces the loop over the steps and
/// the compiled training step: an error raised while it traces would otherwise leave tracers
/// in the trained weights and the optimizer's state).
template <class F>
py::object keeping_state_on_error(const Call &c, F &&call) {
    py::object net = c.self().attr("net"), opt = c.self().attr("opt");
    return saved_variables::restoring_on_error({net, opt}, std::forward<F>(call));
}

/// The loss and the accuracy of the network's present weights on a checked batch.
py::object loss_and_accuracy(const Call &c, py::handle num_sample) {
    py::handle self = c.self();
    self.attr("net").attr("reset")(num_sample);
    py::object bm = c.global("bm");
    py::object indices = bm.attr("arange")(self.attr("num_step"));
    py::object step_run = self.attr("net").attr("step_run");
    py::object outs = bm.attr("for_loop")(step_run, py::make_tuple(indices, c["x_data"]));
    py::slice all;  // `:`
    outs = outs[py::make_tuple(-1, all, all)];
    py::object loss = c.global("bp").attr("losses").attr("cross_entropy_loss")(outs, c["y_data"]);
    py::object predict = bm.attr("argmax")(outs, "axis"_a = 1);
    py::object equal = pyutil::compare(c["y_data"], predict, Py_EQ);
    py::object acc = bm.attr("mean")(equal);
    return py::make_tuple(loss, acc);
}

py::object f_loss(const Call &c) {
    py::object num_sample = c.global("num_sample");
    check_batch(c, num_sample);
    return keeping_state_on_error(c, [&] { return loss_and_accuracy(c, num_sample); });
}

/// The training step that bm.cls_jit compiles.
py::object train_step(const Call &c) {
    py::handle self = c.self();
    py::tuple result = unpack(self.attr("f_grad")(c["x_data"], c["y_data"]), 3);
    py::object grads = result[0], loss = result[1], acc = result[2];
    self.attr("opt").attr("update")(grads);
    return py::make_tuple(loss, acc);
}

/// `f_train`: checks the batch, then calls the compiled step (its closure). An error raised
/// while brainpy traces the step would leave the network's and the optimizer's variables
/// holding tracers, ruining the trained weights: a bad batch is refused before that, and any
/// other failure of the step puts the variables back as they were.
py::object f_train(const Call &c) {
    check_batch(c, c.global("num_sample"));
    return keeping_state_on_error(c, [&] { return c.closure()(c.self(), c["x_data"], c["y_data"]); });
}

void define_trainer(py::module_ &m) {
    const pyclass::Params batch = {arg("self"), arg("x_data"), arg("y_data")};
    const char *const train_doc = "One optimizer update; returns ``(loss, accuracy)`` of the weights before it.";
    // Compiled once, with the state the trainer holds; brainpy caches the compiled step.
    py::object step = pyclass::make_function(m.attr("__dict__"), "f_train", "Trainer.f_train", batch, train_step,
                                             train_doc);
    py::object compiled = m.attr("bm").attr("cls_jit")(step);
    py::object trainer =
        pyclass::ClassBuilder(m, "Trainer", py::tuple(), kTrainerDoc)
            .def("__init__", {arg("self"), arg("net"), arg("opt"), arg("num_step")}, trainer_init,
                 "Registers ``net``'s trainable variables with ``opt`` and builds the gradient function ``f_grad``.")
            .def("f_loss", batch, f_loss, "Returns ``(loss, accuracy)`` of the network's present weights on the batch.")
            .def("f_train", batch, f_train, train_doc, py::object(), compiled)
            .finish();
    // As functools.wraps would record it: the compiled step is reachable from the method.
    trainer.attr("f_train").attr("__wrapped__") = compiled;
}

// ---------------------------------------------------------------------------------------
// SNN

const char *const kSNNDoc = R"(Feed-forward spiking classifier.

The input of a step, (samples, ``num_in``), passes through the dense projection ``i2r`` into the
LIF population ``r`` (``num_rec`` neurons, tau 10, rest and reset 0, threshold 1, hard reset),
and from there through ``r2o`` into the leaky readout ``o`` (``num_out`` units, tau 10), whose
values are the output. Each projection is a ``bp.Sequential`` of a ``bp.dnn.Linear`` layer
without bias (Kaiming-normal weights, scale 20) and an exponential synapse (tau 10). Built inside
``bm.training_environment()``, the two weight matrices are the trainable variables.)";

/// A projection: a dense layer of `n_in` to `n_out` without bias, then a synapse per output.
py::object projection(const Call &c, py::handle n_in, py::handle n_out) {
    py::object bp = c.global("bp");
    py::object sequential = bp.attr("Sequential");
    py::object linear = bp.attr("dnn").attr("Linear");
    py::object w_init = bp.attr("init").attr("KaimingNormal")("scale"_a = 20.0);
    py::object comm = linear(n_in, n_out, "W_initializer"_a = w_init, "b_initializer"_a = py::none());
    py::object syn = bp.attr("dyn").attr("Expon")(n_out, "tau"_a = 10.0, "method"_a = "euler");
    return sequential("comm"_a = comm, "syn"_a = syn);
}

py::object snn_init(const Call &c) {
    c.super().attr("__init__")();
    py::handle self = c.self();
    self.attr("num_in") = c["num_in"];
    self.attr("num_rec") = c["num_rec"];
    self.attr("num_out") = c["num_out"];
    py::object dyn = c.global("bp").attr("dyn");
    self.attr("r") = dyn.attr("Lif")(c["num_rec"], "tau"_a = 10.0, "V_reset"_a = 0.0, "V_rest"_a = 0.0,
                                     "V_th"_a = 1.0, "method"_a = "euler", "spk_reset"_a = "hard");
    self.attr("o") = dyn.attr("Integrator")(c["num_out"], "tau"_a = 10.0);
    self.attr("i2r") = projection(c, c["num_in"], c["num_rec"]);
    self.attr("r2o") = projection(c, c["num_rec"], c["num_out"]);
    return py::none();
}

/// One step for the whole batch: input → i2r → r → r2o → o; returns the readout's result.
py::object snn_update(const Call &c) {
    py::handle self = c.self();
    py::object x = self.attr("i2r")(c["spike"]);
    x = self.attr("r")(x);
    x = self.attr("r2o")(x);
    return self.attr("o")(x);
}

void define_snn(py::module_ &m) {
    pyclass::ClassBuilder(m, "SNN", py::make_tuple(m.attr("bp").attr("DynamicalSystem")), kSNNDoc)
        .def("__init__", {arg("self"), arg("num_in"), arg("num_rec"), arg("num_out")}, snn_init,
             "Builds the population ``r``, the readout ``o`` and the projections ``i2r`` and ``r2o``.")
        .def("update", {arg("self"), arg("spike")}, snn_update,
             "Steps ``i2r``, ``r``, ``r2o`` and ``o`` on one step's input; returns the readout's result.")
        .finish();
}

// ---------------------------------------------------------------------------------------
// The training run, performed as the module is imported.

void train(py::module_ &m) {
    global(m, "bm").attr("set_dt")(1.0);
    m.attr("num_in") = 784;
    m.attr("num_rec") = 128;
    m.attr("num_sample") = 256;
    m.attr("num_step") = 8;
    m.attr("num_class") = 2;
    global(m, "bm").attr("random").attr("seed")(42);

    m.attr("mask") = global(m, "bm").attr("random").attr("rand")(global(m, "num_step"), global(m, "num_sample"),
                                                                 global(m, "num_in"));
    py::tuple size = py::make_tuple(global(m, "num_step"), global(m, "num_sample"), global(m, "num_in"));
    m.attr("x_data") = global(m, "bm").attr("zeros")(size);
    py::object spikes = pyutil::compare(global(m, "mask"), py::float_(0.01), Py_LT);
    global(m, "x_data")[spikes] = 1.0;
    py::object draw = global(m, "bm").attr("random").attr("rand")(global(m, "num_sample"));
    py::object labels = pyutil::compare(draw, py::float_(0.5), Py_LT);
    m.attr("y_data") = global(m, "bm").attr("asarray")(labels, "dtype"_a = global(m, "bm").attr("float_"));

    // Only the network is built in the training environment: its dense weights become
    // trainable variables; the trainer and the epochs run outside it.
    py::object environment = global(m, "bm").attr("training_environment")();
    with(environment, [&] {
        m.attr("net") = global(m, "SNN")(global(m, "num_in"), global(m, "num_rec"), global(m, "num_class"));
    });

    py::object trainer = global(m, "Trainer");
    py::object net = global(m, "net");
    py::object opt = global(m, "bp").attr("optim").attr("Adam")("lr"_a = 0.004);
    m.attr("trainer") = trainer("net"_a = net, "opt"_a = opt, "num_step"_a = global(m, "num_step"));

    for (int epoch = 0; epoch < 30; ++epoch) {
        m.attr("iEpoch") = epoch;
        py::tuple result =
            unpack(global(m, "trainer").attr("f_train")(global(m, "x_data"), global(m, "y_data")), 2);
        m.attr("loss") = result[0];
        m.attr("acc") = result[1];
        // "Train {iEpoch + 1} iEpoch, loss {loss}, acc{acc}"
        // Each part formatted in turn, as the f-string does.
        py::object number = pyutil::format(global(m, "iEpoch") + py::int_(1));
        py::object loss = pyutil::format(global(m, "loss"));
        py::object acc = pyutil::format(global(m, "acc"));
        py::object line = py::str("Train ") + number + py::str(" iEpoch, loss ") + loss + py::str(", acc") + acc;
        global(m, "print")(line);
    }
}

}  // namespace

// The body runs each time the module is created, as a Python module body: importing it again
// after its removal from sys.modules trains again; an error ends the import with that error.
ORVALIS_MODULE_BODY(ORVALIS_MODULE_NAME, m) {
    m.doc() = "Training side of the spiking classifier: Trainer and SNN, trained for 30 epochs on import.";
    // Module globals, bound in this order; code looks them up by name at every call.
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
    });

    define_trainer(m);
    define_snn(m);
    train(m);
}
