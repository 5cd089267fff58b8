"""One interpreter's session with a training module, for tests/test_clsfit.py.

    python clsfit_session.py MODULE OTHER RECORDS [--only PHASE,... | --skip PHASE,...]

Imports MODULE (its import trains; preceded by three imports made to fail), exercises its
trainer, then imports OTHER in the same process and ends by making the trained trainer fail.
The session runs in phases, each on its own: a phase that raises is recorded with its error and
the session goes on to the next one; a phase that needs an earlier phase that failed, or one not
run, does not run and says so. --only runs just the phases listed, --skip all but those. Each
phase appends one line to the file RECORDS as it ends, a JSON object {phase: record}, where the
record is {"value": what was observed}, {"error": {"type", "message", "traceback"}} or
{"needs": [phases that did not pass]}, and the phase's "seconds". The tests judge the records;
a phase the file lacks did not end (the session crashed or hung in it or before it).
"""
import contextlib
import functools
import importlib
import inspect
import io
import json
import sys
import time
import traceback
import types

import brainpy as bp
import brainpy.math as bm
import jax
import matplotlib.gridspec
import matplotlib.pyplot  # loaded here, so a name missing below is missed by the module body itself
import numpy as np

from clsfit_digest import digest

NAME, OTHER, RECORDS = sys.argv[1:4]
CHOICE, CHOSEN = (sys.argv[4], sys.argv[5].split(",")) if len(sys.argv) > 4 else ("--skip", [])
assert CHOICE in ("--only", "--skip"), CHOICE
records = open(RECORDS, "w", encoding="utf-8")
passed = set()
s = types.SimpleNamespace()  # what a phase leaves for the later ones


def phase(name, *needs):
    """Runs the decorated function now, as phase `name`, and records what it returns (JSON) or
    what it raised. Does not run it when a phase in `needs` did not pass, nor record anything
    for a phase this session was not asked to run."""

    def run(fn):
        if (name in CHOSEN) != (CHOICE == "--only"):
            return fn
        failed = [n for n in needs if n not in passed]
        start = time.perf_counter()
        if failed:
            record = {"needs": failed}
        else:
            try:
                record = {"value": fn()}
                json.dumps(record)  # a value JSON cannot hold is the phase's own error
                passed.add(name)
            except Exception as e:
                record = {"error": {"type": type(e).__name__, "message": str(e),
                                    "traceback": traceback.format_exc()}}
        record["seconds"] = round(time.perf_counter() - start, 3)
        records.write(json.dumps({name: record}) + "\n")
        records.flush()
        return fn

    return run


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


@phase("fail_in_imports")
def _():
    bm.set_dt(0.5)
    grid_spec = matplotlib.gridspec.GridSpec
    del matplotlib.gridspec.GridSpec  # the last import of the module body now fails
    try:
        _, lines, error = imported(NAME)
    finally:
        matplotlib.gridspec.GridSpec = grid_spec
    return dict(lines=lines, error=error, dt=bm.get_dt(), kept=NAME in sys.modules)


@phase("fail_in_environment")
def _():
    def no_lif(*args, **kwargs):
        raise RuntimeError("no Lif here")

    with patched(bp.dyn, "Lif", no_lif):
        _, lines, error = imported(NAME)
    return dict(lines=lines, error=error, mode=mode(), kept=NAME in sys.modules)


@phase("fail_in_epochs")
def _():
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
    return dict(lines=lines, error=error, decorated=decorated, kept=NAME in sys.modules)


# ---------------------------------------------------------------------------------------
# The real import, with the training environment's entry and exit, the dense layers' and the
# optimizer's construction and the registration of train vars recorded in order with the mode.


@phase("import")
def _():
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
    buf = io.StringIO()
    with contextlib.ExitStack() as stack:
        stack.enter_context(patched(bm, "training_environment", environment))
        for cls, method, label in [(bp.dnn.Linear, "__init__", "Linear"), (bp.optim.Adam, "__init__", "Adam"),
                                   (bp.optim.Adam, "register_train_vars", "register")]:
            stack.enter_context(patched(cls, method, recorded(label, getattr(cls, method))))
        start = time.perf_counter()
        try:
            with contextlib.redirect_stdout(buf):
                s.m = importlib.import_module(NAME)
        except Exception as e:
            printed = buf.getvalue().splitlines()
            raise RuntimeError(f"importing {NAME} failed after printing {len(printed)} lines "
                               f"(the last: {printed[-1:]})") from e
        seconds = time.perf_counter() - start
    return dict(lines=buf.getvalue().splitlines(), events=events, dt=bm.get_dt(), mode_after=mode(),
                import_seconds=seconds)


@phase("globals", "import")
def _():
    import jax, pickle, warnings  # noqa: E401  the objects the module must have bound
    from matplotlib.gridspec import GridSpec

    m = s.m
    expected_imports = dict(time=time, bp=bp, np=np, LIF=bp.neurons.LIF, Exponential=bp.synapses.Exponential,
                            jax=jax, bm=bm, plt=matplotlib.pyplot, json=json, pickle=pickle, warnings=warnings,
                            GridSpec=GridSpec)
    return dict(
        names=[k for k in vars(m) if not k.startswith("__")],
        imports_bound={k: getattr(m, k) is v for k, v in expected_imports.items()},
        ints={k: [type(getattr(m, k)).__name__, getattr(m, k)]
              for k in ("num_in", "num_rec", "num_sample", "num_step", "num_class", "iEpoch")},
        loss_text=format(m.loss, ""), acc_text=format(m.acc, ""))


@phase("data", "import")
def _():
    m = s.m
    x, y, mask = np.asarray(m.x_data), np.asarray(m.y_data), np.asarray(m.mask)
    return dict(digests=dict(mask=digest(mask), y=digest(y)),
        shapes=[list(x.shape), list(y.shape), list(mask.shape)],
        x_values=sorted(set(np.unique(x).tolist())), y_values=sorted(set(np.unique(y).tolist())),
        y_dtype=str(y.dtype), x_is_mask=bool(np.array_equal(x == 1.0, mask < 0.01)),
        mask_range=[float(mask.min()), float(mask.max())], spike_rate=float(x.mean()), label_rate=float(y.mean()))


# ---------------------------------------------------------------------------------------
# Network and trainer.


@phase("net", "import")
def _():
    net = s.m.net
    layers = [net.i2r.comm, net.r2o.comm]
    own = {"num_in", "num_rec", "num_out", "r", "o", "i2r", "r2o"}
    return dict(
        is_snn=type(net) is s.m.SNN, attributes=[k for k in vars(net) if k in own],
        sizes=[net.num_in, net.num_rec, net.num_out],
        kinds=[type(getattr(net, k)).__name__ for k in ("r", "o", "i2r", "r2o")],
        children=[list(net.i2r.children.keys()), list(net.r2o.children.keys())],
        comm=[isinstance(l, bp.dnn.Linear) for l in layers],
        weights_trainvar=[isinstance(l.W, bm.TrainVar) for l in layers],
        weight_shapes=[list(l.W.shape) for l in layers], biases=[l.b is None for l in layers],
        no_pron=not hasattr(net.i2r, "pron"), no_neuron_scale=not hasattr(net, "neuron_scale"),
        net_mode=type(net.mode).__name__)


@phase("trainer", "import")
def _():
    net, trainer = s.m.net, s.m.trainer
    layers = [net.i2r.comm, net.r2o.comm]
    return dict(
        attributes=[k for k in vars(trainer) if k in {"net", "opt", "num_step", "f_grad"}],
        net_is_net=trainer.net is net, opt=type(trainer.opt).__name__, lr=float(trainer.opt.lr()),
        num_step=trainer.num_step, registered=len(trainer.opt.vars_to_train),
        registered_are_weights=sorted(map(id, trainer.opt.vars_to_train.values())) == sorted(id(l.W) for l in layers))


# Classes: signatures, and the training step compiled once, when the class was made.


@phase("signatures", "import")
def _():
    m = s.m
    compiled = getattr(m.Trainer.__dict__["f_train"], "__wrapped__", None)
    return {
        "SNN": str(inspect.signature(m.SNN.__init__)), "SNN.update": str(inspect.signature(m.SNN.update)),
        "Trainer": str(inspect.signature(m.Trainer.__init__)),
        "Trainer.f_loss": str(inspect.signature(m.Trainer.f_loss)),
        "Trainer.f_train": str(inspect.signature(m.Trainer.f_train)),
        "compiled step": str(inspect.signature(compiled))}


@phase("f_train_attr", "import")
def _():
    m = s.m
    f_train_attr = m.Trainer.__dict__["f_train"]
    compiled = getattr(f_train_attr, "__wrapped__", None)
    step = getattr(compiled, "__wrapped__", None)
    return dict(
        compiled_by=getattr(getattr(compiled, "__code__", None), "co_filename", "").replace("\\", "/"),
        step=[type(step).__module__, getattr(step, "__qualname__", None)],
        bound=m.trainer.f_train.__func__ is f_train_attr,
        bases=[[b.__name__ for b in c.__bases__] for c in (m.Trainer, m.SNN)],
        modules=[m.__name__, m.Trainer.__module__, m.SNN.__module__, m.Trainer.f_loss.__module__])


# ---------------------------------------------------------------------------------------
# The trainer at work on the module's network.


@phase("before_update", "import")
def _():
    """f_train reports the weights before its own update."""
    m, trainer = s.m, s.m.trainer
    before = arrays(trainer.opt.vars_to_train.values())
    l0, a0 = trainer.f_loss(m.x_data, m.y_data)
    l1, a1 = trainer.f_train(m.x_data, m.y_data)
    after = arrays(trainer.opt.vars_to_train.values())
    l2, a2 = trainer.f_loss(m.x_data, m.y_data)
    return dict(f_loss_before=[float(l0), float(a0)], f_train=[float(l1), float(a1)],
                f_loss_after=[float(l2), float(a2)],
                weights_changed=[not np.array_equal(b, a) for b, a in zip(before, after)])


@phase("refused", "import")
def _():
    """Batches of another size than num_sample are refused before anything runs or changes."""
    m, trainer = s.m, s.m.trainer
    X, Y = m.x_data, m.y_data
    cases = {"ten": (X[:, :10], Y[:10]), "one": (X[:, :1], Y[:1]), "labels": (X, Y[:10]),
             "no-time-axis": (X[0], Y), "scalar-label": (X, Y[0]), "steps": (X[:4], Y),
             "one-hot-labels": (X, bm.zeros((256, 2))), "channels": (X[:, :, :783], Y),
             "extra-axis": (X[..., None], Y)}
    s.before_refusals = dict(optimizer=[np.array(v.value) for v in trainer.opt.vars().values()],
                             weights=arrays(trainer.opt.vars_to_train.values()))
    return {label: dict(f_loss=outcome(lambda: trainer.f_loss(xb, yb)),
                        f_train=outcome(lambda: trainer.f_train(xb, yb)))
            for label, (xb, yb) in cases.items()}


@phase("refusal_changed_nothing", "refused")
def _():
    m, trainer = s.m, s.m.trainer
    state, weights = s.before_refusals["optimizer"], s.before_refusals["weights"]
    return dict(
        optimizer=all(np.array_equal(a, np.array(v.value)) for a, v in zip(state, trainer.opt.vars().values())),
        weights=all(np.array_equal(a, b) for a, b in zip(weights, arrays(trainer.opt.vars_to_train.values()))),
        state_batch=int(m.net.r.V.shape[0]),
        trains_after=outcome(lambda: trainer.f_train(m.x_data, m.y_data)))


def failing_update(self, grads):
    raise RuntimeError("update failed")


@phase("failed_step", "import")
def _():
    """A training step that fails while it is traced puts every variable back as it was."""
    m, net = s.m, s.m.net
    fresh_opt = bp.optim.Adam(lr=0.004)
    fresh = m.Trainer(net=net, opt=fresh_opt, num_step=m.num_step)
    weights = arrays(fresh_opt.vars_to_train.values())
    opt_state = arrays(fresh_opt.vars().unique().values())
    with patched(type(fresh_opt), "update", failing_update):
        error = outcome(lambda: fresh.f_train(m.x_data, m.y_data))
    concrete = [v.value for v in list(net.vars().unique().values()) + list(fresh_opt.vars().unique().values())]
    return dict(
        error=error,
        weights_kept=all(np.array_equal(a, b) for a, b in zip(weights, arrays(fresh_opt.vars_to_train.values()))),
        optimizer_kept=all(np.array_equal(a, b) for a, b in zip(opt_state, arrays(fresh_opt.vars().unique().values()))),
        all_concrete=all(not isinstance(v, jax.core.Tracer) for v in concrete),
        trains_after=outcome(lambda: fresh.f_train(m.x_data, m.y_data)))


@phase("failed_loss", "import")
def _():
    """f_loss failing while JAX traces its loop over the steps, on a call after the first:
    brainpy's loop collects the variables it uses once, on the first call (and puts them back
    itself when that fails), and later calls only trace the loop, so a failure there leaves
    tracers in the network unless the trainer restores. On a trainer of its own, so that a
    failure here leaves the module's trainer alone."""
    m = s.m
    with bm.training_environment():
        net = m.SNN(m.num_in, m.num_rec, m.num_class)
    trainer = m.Trainer(net=net, opt=bp.optim.Adam(lr=0.004), num_step=m.num_step)
    first = [float(v) for v in trainer.f_loss(m.x_data, m.y_data)]
    variables = list(net.vars().unique().items()) + list(trainer.opt.vars().unique().items())
    before = [np.array(v.value) for _, v in variables]
    population, calls = net.r, []

    def failing(*args, **kwargs):
        calls.append(isinstance(args[0], jax.core.Tracer))
        raise RuntimeError("step failed")

    population.update = failing
    try:
        error = outcome(lambda: trainer.f_loss(m.x_data, m.y_data))
    finally:
        del population.update
    tracers = [name for name, v in variables if isinstance(v.value, jax.core.Tracer)]
    changed = [name for (name, v), old in zip(variables, before)
               if name not in tracers and not np.array_equal(np.array(v.value), old)]
    try:
        again = ["ok", [float(v) for v in trainer.f_loss(m.x_data, m.y_data)]]
    except Exception as e:
        again = [type(e).__name__, str(e)]
    return dict(error=error, traced=calls, variables=len(variables), tracers=tracers, changed=changed,
                first=first, again=again)


@phase("bad_calls", "import")
def _():
    m, trainer = s.m, s.m.trainer
    X, Y = m.x_data, m.y_data
    return dict(f_loss=outcome(lambda: trainer.f_loss(X)),
                f_train=outcome(lambda: trainer.f_train(X)),
                keywords=outcome(lambda: trainer.f_loss(y_data=Y, x_data=X)))


@phase("num_sample_16", "import")
def _():
    """f_loss reads num_sample when it runs."""
    m, trainer = s.m, s.m.trainer
    X, Y = m.x_data, m.y_data
    m.num_sample = 16
    try:
        loss16, acc16 = trainer.f_loss(X[:, :16], Y[:16])
        result = dict(acc_times_16=float(acc16) * 16, batch=int(m.net.r.V.shape[0]),
                      full_batch=outcome(lambda: trainer.f_loss(X, Y)))
    finally:
        m.num_sample = 256
    trainer.f_loss(X, Y)
    return result


# ---------------------------------------------------------------------------------------
# The other module: a second, full training run of its own, leaving this module as it was.


@phase("other", "import")
def _():
    m, trainer = s.m, s.m.trainer
    mine = dict(weights=arrays(trainer.opt.vars_to_train.values()), iEpoch=m.iEpoch, loss=m.loss, net=m.net)
    other, other_lines, error = imported(OTHER)
    if error is not None:
        raise RuntimeError(f"importing {OTHER} failed after printing {len(other_lines)} lines: {error}")
    result = dict(
        lines=other_lines, distinct=[other is not m, other.net is not m.net, other.SNN is not m.SNN,
                                     other.Trainer is not m.Trainer, other.Trainer.f_train is not m.Trainer.f_train],
        mine_untouched=[
            all(np.array_equal(a, b) for a, b in zip(mine["weights"], arrays(trainer.opt.vars_to_train.values()))),
            m.iEpoch is mine["iEpoch"], m.loss is mine["loss"], m.net is mine["net"]],
        other_net_mode=type(other.net.mode).__name__, other_registered=len(other.trainer.opt.vars_to_train))
    other.num_sample = 3  # each module reads its own global
    result["own_num_sample"] = outcome(lambda: trainer.f_loss(m.x_data, m.y_data))
    return result


# ---------------------------------------------------------------------------------------
# Last, as it may leave the module's trainer unusable: the trained trainer fails while its step
# is traced again.


@phase("failed_retrace", "import")
def _():
    """The module's trainer, compiled and trained by the import, fails while brainpy traces its
    step again for labels of another dtype, inside the optimizer's update after the update has
    written its results. On a first call brainpy puts the variables back itself; on this one
    only the trainer does. A twin trainer, given copies of the values the variables held
    before the failure, is the untouched trainer the first must agree with afterwards."""
    m, trainer = s.m, s.m.trainer
    X, Y = m.x_data, m.y_data
    Y_int = bm.asarray(Y, dtype=bm.int32)
    with bm.training_environment():
        twin_net = m.SNN(m.num_in, m.num_rec, m.num_class)
    twin = m.Trainer(net=twin_net, opt=bp.optim.Adam(lr=0.004), num_step=m.num_step)
    pairs = [(trainer.net, twin.net), (trainer.opt, twin.opt)]

    def variables(owner):
        return list(owner.vars().unique().items())

    def is_tracer(variable):
        return isinstance(variable.value, jax.core.Tracer)

    mine = [v for owner, _ in pairs for v in variables(owner)]
    theirs = [v for _, owner in pairs for v in variables(owner)]
    before = [np.array(v.value) for _, v in mine]
    for (_, v), value in zip(theirs, before):
        v.value = bm.asarray(value)
    traced = []
    real_update = trainer.opt.update

    def update_then_fail(grads):
        traced.append(all(isinstance(g, jax.core.Tracer) for g in jax.tree_util.tree_leaves(grads)))
        real_update(grads)
        raise RuntimeError("update failed after it ran")

    trainer.opt.update = update_then_fail
    try:
        error = outcome(lambda: trainer.f_train(X, Y_int))
    finally:
        del trainer.opt.update
    tracers = [name for name, v in mine if is_tracer(v)]
    changed = [name for (name, v), old in zip(mine, before)
               if not is_tracer(v) and not np.array_equal(np.array(v.value), old)]

    def train(t, labels):
        """("ok", [loss, acc]) or the error's type and text."""
        try:
            return ["ok", [float(v) for v in t.f_train(X, labels)]]
        except Exception as e:
            return [type(e).__name__, str(e)]

    # Then both go on alike: labels of the new dtype (traced again), then the first ones.
    after = [train(trainer, labels) for labels in (Y_int, Y)]
    untouched = [train(twin, labels) for labels in (Y_int, Y)]
    # How far each variable ends from its twin's, relative to the largest value it holds.
    apart = {name: (None if is_tracer(v) else
                    float(np.abs(np.array(v.value, np.float64) - np.array(w.value, np.float64)).max()
                          / max(float(np.abs(np.array(w.value, np.float64)).max()), 1e-30)))
             for (name, v), (_, w) in zip(mine, theirs)}
    return dict(error=error, traced=traced, variables=len(before), tracers=tracers, changed=changed,
                after=after, untouched=untouched, apart=apart)
