"""One interpreter's session with a training module, for tests/test_clsfit.py.

    python clsfit_session.py MODULE OTHER

Imports MODULE (its import trains; preceded by three imports made to fail), exercises its trainer,
then imports OTHER in the same process and finally re-runs the training as plain brainpy code
written out here. The last line of standard output is "RESULT " and a JSON object of what was
observed; the tests judge it.
"""
import contextlib
import functools
import importlib
import inspect
import io
import json
import sys
import time

import brainpy as bp
import brainpy.math as bm
import jax
import matplotlib.gridspec
import matplotlib.pyplot  # loaded here, so a name missing below is missed by the module body itself
import numpy as np

NAME, OTHER = sys.argv[1], sys.argv[2]
result = {}


def imported(name):
    """Imports `name`, returning (module or None, printed lines, (error type, text) or None)."""
    buf = io.StringIO()
    module = error = None
    with contextlib.redirect_stdout(buf):
        try:
            module = importlib.import_module(name)
        except Exception as e:  # the tests compare the error itself
            error = [type(e).__name__, str(e)]
    return module, buf.getvalue().splitlines(), error


def mode():
    return type(bm.get_mode()).__name__


def outcome(fn):
    """("ok", None) or the error's type and text."""
    try:
        fn()
        return ["ok", None]
    except Exception as e:
        return [type(e).__name__, str(e)]


def arrays(variables):
    return [np.array(v.value) for v in variables]


@contextlib.contextmanager
def patched(obj, attr, value):
    old = getattr(obj, attr)
    setattr(obj, attr, value)
    try:
        yield
    finally:
        setattr(obj, attr, old)


# ---------------------------------------------------------------------------------------
# Imports that fail: the body's error reaches the import statement unchanged, the training
# environment is left also when the network's construction raises, and lines printed before a
# failure stay printed. A failed import keeps no module, so the real import below runs afresh.

bm.set_dt(0.5)
grid_spec = matplotlib.gridspec.GridSpec
del matplotlib.gridspec.GridSpec  # the last import of the module body now fails
_, lines, error = imported(NAME)
matplotlib.gridspec.GridSpec = grid_spec
result["fail_in_imports"] = dict(lines=lines, error=error, dt=bm.get_dt(), kept=NAME in sys.modules)


def no_lif(*args, **kwargs):
    raise RuntimeError("no Lif here")


with patched(bp.dyn, "Lif", no_lif):
    _, lines, error = imported(NAME)
result["fail_in_environment"] = dict(lines=lines, error=error, mode=mode(), kept=NAME in sys.modules)

decorated = []


def counting_jit(fn):
    """Stands in for bm.cls_jit: two good epochs, then a result of three values."""
    decorated.append(fn.__qualname__)
    calls = []

    def f_train(self, x_data, y_data):
        calls.append(1)
        return (0.5, 1.0) if len(calls) <= 2 else (1, 2, 3)

    return f_train


with patched(bm, "cls_jit", counting_jit):
    _, lines, error = imported(NAME)
result["fail_in_epochs"] = dict(lines=lines, error=error, decorated=decorated, kept=NAME in sys.modules)

# ---------------------------------------------------------------------------------------
# The real import, with the training environment's entry and exit, the dense layers' and the
# optimizer's construction and the registration of train vars recorded in order with the mode.

events = []


def recorded(label, fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        if label == "register":  # how many variables: Adam's own construction registers none
            given = args[1] if len(args) > 1 else kwargs.get("train_vars")
            events.append(f"register {0 if given is None else len(given)} {mode()}")
        else:
            events.append(f"{label} {mode()}")
        return fn(*args, **kwargs)

    return wrapper


real_environment = bm.training_environment


@contextlib.contextmanager
def environment(*args, **kwargs):
    with real_environment(*args, **kwargs) as env:
        events.append(f"enter {mode()}")
        yield env
    events.append(f"exit {mode()}")


bm.set_dt(0.1)
with contextlib.ExitStack() as stack:
    stack.enter_context(patched(bm, "training_environment", environment))
    for cls, method, label in [(bp.dnn.Linear, "__init__", "Linear"), (bp.optim.Adam, "__init__", "Adam"),
                               (bp.optim.Adam, "register_train_vars", "register")]:
        stack.enter_context(patched(cls, method, recorded(label, getattr(cls, method))))
    start = time.perf_counter()
    m, lines, error = imported(NAME)
    result["import_seconds"] = time.perf_counter() - start
assert error is None, error
result.update(lines=lines, events=events, dt=bm.get_dt(), mode_after=mode())

# Module globals.
import jax, pickle, warnings  # noqa: E401,E402  the objects the module must have bound
from matplotlib.gridspec import GridSpec  # noqa: E402

expected_imports = dict(time=time, bp=bp, np=np, LIF=bp.neurons.LIF, Exponential=bp.synapses.Exponential, jax=jax,
                        bm=bm, plt=matplotlib.pyplot, json=json, pickle=pickle, warnings=warnings,
                        GridSpec=GridSpec)
result["globals"] = [k for k in vars(m) if not k.startswith("__")]
result["imports_bound"] = {k: getattr(m, k) is v for k, v in expected_imports.items()}
result["ints"] = {k: [type(getattr(m, k)).__name__, getattr(m, k)]
                  for k in ("num_in", "num_rec", "num_sample", "num_step", "num_class", "iEpoch")}
result["loss_text"], result["acc_text"] = format(m.loss, ""), format(m.acc, "")

# Data.
x, y, mask = np.asarray(m.x_data), np.asarray(m.y_data), np.asarray(m.mask)
result["data"] = dict(
    shapes=[list(x.shape), list(y.shape), list(mask.shape)],
    x_values=sorted(set(np.unique(x).tolist())), y_values=sorted(set(np.unique(y).tolist())),
    y_dtype=str(y.dtype), x_is_mask=bool(np.array_equal(x == 1.0, mask < 0.01)),
    mask_range=[float(mask.min()), float(mask.max())], spike_rate=float(x.mean()), label_rate=float(y.mean()))

# Network and trainer.
net, trainer = m.net, m.trainer
layers = [net.i2r.comm, net.r2o.comm]
own = {"num_in", "num_rec", "num_out", "r", "o", "i2r", "r2o"}
result["net"] = dict(
    is_snn=type(net) is m.SNN, attributes=[k for k in vars(net) if k in own],
    sizes=[net.num_in, net.num_rec, net.num_out],
    kinds=[type(getattr(net, k)).__name__ for k in ("r", "o", "i2r", "r2o")],
    children=[list(net.i2r.children.keys()), list(net.r2o.children.keys())],
    comm=[isinstance(l, bp.dnn.Linear) for l in layers],
    weights_trainvar=[isinstance(l.W, bm.TrainVar) for l in layers],
    weight_shapes=[list(l.W.shape) for l in layers], biases=[l.b is None for l in layers],
    no_pron=not hasattr(net.i2r, "pron"), no_neuron_scale=not hasattr(net, "neuron_scale"),
    net_mode=type(net.mode).__name__)
result["trainer"] = dict(
    attributes=[k for k in vars(trainer) if k in {"net", "opt", "num_step", "f_grad"}],
    net_is_net=trainer.net is net, opt=type(trainer.opt).__name__, lr=float(trainer.opt.lr()),
    num_step=trainer.num_step, registered=len(trainer.opt.vars_to_train),
    registered_are_weights=sorted(map(id, trainer.opt.vars_to_train.values())) == sorted(id(l.W) for l in layers))

# Classes: signatures, and the training step compiled once, when the class was made.
f_train_attr = m.Trainer.__dict__["f_train"]
compiled = getattr(f_train_attr, "__wrapped__", None)
step = getattr(compiled, "__wrapped__", None)
result["signatures"] = {
    "SNN": str(inspect.signature(m.SNN.__init__)), "SNN.update": str(inspect.signature(m.SNN.update)),
    "Trainer": str(inspect.signature(m.Trainer.__init__)),
    "Trainer.f_loss": str(inspect.signature(m.Trainer.f_loss)),
    "Trainer.f_train": str(inspect.signature(m.Trainer.f_train)),
    "compiled step": str(inspect.signature(compiled))}
result["f_train_attr"] = dict(
    compiled_by=getattr(getattr(compiled, "__code__", None), "co_filename", "").replace("\\", "/"),
    step=[type(step).__module__, getattr(step, "__qualname__", None)],
    bound=trainer.f_train.__func__ is f_train_attr,
    bases=[[b.__name__ for b in c.__bases__] for c in (m.Trainer, m.SNN)],
    modules=[m.__name__, m.Trainer.__module__, m.SNN.__module__, m.Trainer.f_loss.__module__])

# f_train reports the weights before its own update.
before = arrays(trainer.opt.vars_to_train.values())
l0, a0 = trainer.f_loss(m.x_data, m.y_data)
l1, a1 = trainer.f_train(m.x_data, m.y_data)
after = arrays(trainer.opt.vars_to_train.values())
l2, a2 = trainer.f_loss(m.x_data, m.y_data)
result["before_update"] = dict(f_loss_before=[float(l0), float(a0)], f_train=[float(l1), float(a1)],
                               f_loss_after=[float(l2), float(a2)],
                               weights_changed=[not np.array_equal(b, a) for b, a in zip(before, after)])

# Batches of another size than num_sample are refused before anything runs or changes.
X, Y = m.x_data, m.y_data
cases = {"ten": (X[:, :10], Y[:10]), "one": (X[:, :1], Y[:1]), "labels": (X, Y[:10]),
         "no-time-axis": (X[0], Y), "scalar-label": (X, Y[0]), "steps": (X[:4], Y),
         "one-hot-labels": (X, bm.zeros((256, 2))), "channels": (X[:, :, :783], Y),
         "extra-axis": (X[..., None], Y)}
refused = {}
state = [np.array(v.value) for v in trainer.opt.vars().values()]
weights = arrays(trainer.opt.vars_to_train.values())
for label, (xb, yb) in cases.items():
    refused[label] = dict(f_loss=outcome(lambda: trainer.f_loss(xb, yb)),
                          f_train=outcome(lambda: trainer.f_train(xb, yb)))
result["refused"] = refused
result["refusal_changed_nothing"] = dict(
    optimizer=all(np.array_equal(a, np.array(v.value)) for a, v in zip(state, trainer.opt.vars().values())),
    weights=all(np.array_equal(a, b) for a, b in zip(weights, arrays(trainer.opt.vars_to_train.values()))),
    state_batch=int(net.r.V.shape[0]),
    trains_after=outcome(lambda: trainer.f_train(X, Y)))
# A training step that fails while it is traced puts every variable back as it was.
fresh_opt = bp.optim.Adam(lr=0.004)
fresh = m.Trainer(net=net, opt=fresh_opt, num_step=m.num_step)
weights = arrays(fresh_opt.vars_to_train.values())
opt_state = arrays(fresh_opt.vars().unique().values())


def failing_update(self, grads):
    raise RuntimeError("update failed")


with patched(type(fresh_opt), "update", failing_update):
    error = outcome(lambda: fresh.f_train(X, Y))
concrete = [v.value for v in list(net.vars().unique().values()) + list(fresh_opt.vars().unique().values())]
result["failed_step"] = dict(
    error=error,
    weights_kept=all(np.array_equal(a, b) for a, b in zip(weights, arrays(fresh_opt.vars_to_train.values()))),
    optimizer_kept=all(np.array_equal(a, b) for a, b in zip(opt_state, arrays(fresh_opt.vars().unique().values()))),
    all_concrete=all(not isinstance(v, jax.core.Tracer) for v in concrete),
    trains_after=outcome(lambda: fresh.f_train(X, Y)))

result["bad_calls"] = dict(f_loss=outcome(lambda: trainer.f_loss(X)),
                           f_train=outcome(lambda: trainer.f_train(X)),
                           keywords=outcome(lambda: trainer.f_loss(y_data=Y, x_data=X)))

# f_loss reads num_sample when it runs.
m.num_sample = 16
loss16, acc16 = trainer.f_loss(X[:, :16], Y[:16])
result["num_sample_16"] = dict(acc_times_16=float(acc16) * 16, batch=int(net.r.V.shape[0]),
                               full_batch=outcome(lambda: trainer.f_loss(X, Y)))
m.num_sample = 256
trainer.f_loss(X, Y)

# The other module: a second, full training run of its own, leaving this module as it was.
mine = dict(weights=arrays(trainer.opt.vars_to_train.values()), iEpoch=m.iEpoch, loss=m.loss, net=m.net)
other, other_lines, error = imported(OTHER)
assert error is None, error
result["other"] = dict(
    lines=other_lines, distinct=[other is not m, other.net is not m.net, other.SNN is not m.SNN,
                                 other.Trainer is not m.Trainer, other.Trainer.f_train is not m.Trainer.f_train],
    mine_untouched=[all(np.array_equal(a, b) for a, b in zip(mine["weights"], arrays(trainer.opt.vars_to_train.values()))),
                    m.iEpoch is mine["iEpoch"], m.loss is mine["loss"], m.net is mine["net"]],
    other_net_mode=type(other.net.mode).__name__, other_registered=len(other.trainer.opt.vars_to_train))
other.num_sample = 3  # each module reads its own global
result["other"]["own_num_sample"] = outcome(lambda: trainer.f_loss(X, Y))

# ---------------------------------------------------------------------------------------
# The same training written out as plain brainpy code, for the values the module printed.


class RefSNN(bp.DynamicalSystem):
    def __init__(self, num_in, num_rec, num_out):
        super().__init__()
        self.r = bp.dyn.Lif(num_rec, tau=10., V_reset=0., V_rest=0., V_th=1., method="euler", spk_reset="hard")
        self.o = bp.dyn.Integrator(num_out, tau=10.)

        def projection(n_in, n_out):
            comm = bp.dnn.Linear(n_in, n_out, W_initializer=bp.init.KaimingNormal(scale=20.), b_initializer=None)
            return bp.Sequential(comm=comm, syn=bp.dyn.Expon(n_out, tau=10., method="euler"))

        self.i2r = projection(num_in, num_rec)
        self.r2o = projection(num_rec, num_out)

    def update(self, spike):
        return self.o(self.r2o(self.r(self.i2r(spike))))


class RefTrainer:
    def __init__(self, net, opt, num_step, num_sample):
        self.net, self.opt, self.num_step, self.num_sample = net, opt, num_step, num_sample
        opt.register_train_vars(net.train_vars().unique())
        self.f_grad = bm.grad(self.f_loss, grad_vars=opt.vars_to_train, return_value=True, has_aux=True)

    def f_loss(self, x_data, y_data):
        self.net.reset(self.num_sample)
        outs = bm.for_loop(self.net.step_run, (bm.arange(self.num_step), x_data))[-1]
        return bp.losses.cross_entropy_loss(outs, y_data), bm.mean(y_data == bm.argmax(outs, axis=1))

    @bm.cls_jit
    def f_train(self, x_data, y_data):
        grads, loss, acc = self.f_grad(x_data, y_data)
        self.opt.update(grads)
        return loss, acc


bm.set_dt(1.0)
bm.random.seed(42)
ref_mask = bm.random.rand(8, 256, 784)
ref_x = bm.asarray(ref_mask < 0.01, dtype=bm.float_)
ref_y = bm.asarray(bm.random.rand(256) < 0.5, dtype=bm.float_)
with bm.training_environment():
    ref_net = RefSNN(784, 128, 2)
ref = RefTrainer(ref_net, bp.optim.Adam(lr=0.004), 8, 256)
ref_lines = []
for epoch in range(30):
    loss, acc = ref.f_train(ref_x, ref_y)
    ref_lines.append(f"Train {epoch + 1} iEpoch, loss {loss}, acc{acc}")
result["reference"] = dict(lines=ref_lines, same_mask=bool(np.array_equal(np.asarray(ref_mask), mask)),
                           same_y=bool(np.array_equal(np.asarray(ref_y), y)))

print("RESULT " + json.dumps(result))
