"""What the three reference networks balancenet, groupnet and kernelnet have in common, as one
table over the three: their module globals and the import without Ardent, the classes'
bases, the constants of a built network, the argument lists, the order of one step, the
refractory period of groupnet and kernelnet (five time steps, read once), their unread `ni`
and how an export builds its runner. Each module's own behaviour and its export's files are
tested in its own file."""
import functools
import pathlib
import pickle
import random
import types
import typing
import warnings

import Ardent.BrainpyBase
import brainpy
import brainpy as bp
import brainpy._src.context
import brainpy._src.delay
import brainpy._src.dyn._docs
import brainpy._src.dyn.base
import brainpy._src.dyn.neurons
import brainpy._src.dyn.neurons.base
import brainpy._src.dynsys
import brainpy._src.initialize
import brainpy._src.initialize.base
import brainpy._src.integrators
import brainpy._src.mixin
import brainpy.check
import brainpy.math as bm
import brainpy.types
import jax
import jax.lax
import numpy as np
import pytest

from kelvra.Orvalis import balancenet, groupnet, kernelnet

MODULES = {"balancenet": balancenet, "groupnet": groupnet, "kernelnet": kernelnet}

# ---------------------------------------------------------------------------------------
# Module globals: (name, the object its import binds), in the order of the module's imports

I, MIX, DOCS = brainpy._src.initialize, brainpy._src.mixin, brainpy._src.dyn._docs
BALANCENET_GLOBALS = [
    ("random", random), ("warnings", warnings), ("Path", pathlib.Path), ("bp", bp), ("jax", jax), ("np", np),
    ("bm", bm), ("DynamicalSystem", brainpy._src.dynsys.DynamicalSystem), ("Constant", I.Constant),
    ("OneInit", I.OneInit), ("ZeroInit", I.ZeroInit), ("init_noise", I.noise), ("pickle", pickle),
    ("BrainpyBase", Ardent.BrainpyBase.BrainpyBase),
]
# groupnet begins with balancenet's imports.
GROUPNET_GLOBALS = BALANCENET_GLOBALS + [
    ("_InterLayerInitializer", brainpy._src.initialize.base._InterLayerInitializer), ("tools", brainpy.tools),
]
# A name bound twice keeps the place of its first binding. Exponential is first bound by an
# import and then by the module's own class (None: not the imported object); odeint is bound
# three times, each time to brainpy._src.integrators' factory.
KERNELNET_GLOBALS = [
    ("bp", bp), ("np", np), ("Exponential", None), ("Callable", typing.Callable), ("partial", functools.partial),
    ("bm", bm), ("lif", brainpy._src.dyn.neurons.lif), ("ZeroInit", I.ZeroInit), ("OneInit", I.OneInit),
    ("Constant", I.Constant), ("Initializer", I.Initializer), ("parameter", I.parameter), ("variable_", I.variable_),
    ("init_noise", I.noise), ("share", brainpy._src.context.share), ("stop_gradient", jax.lax.stop_gradient),
    ("odeint", brainpy._src.integrators.odeint), ("sdeint", brainpy._src.integrators.sdeint),
    ("JointEq", brainpy._src.integrators.JointEq), ("Union", typing.Union), ("Optional", typing.Optional),
    ("Any", typing.Any), ("Sequence", typing.Sequence), ("ArrayType", brainpy.types.ArrayType), ("Dict", typing.Dict),
    ("DynamicalSystem", brainpy._src.dynsys.DynamicalSystem), ("jax", jax), ("random", random),
    ("warnings", warnings), ("SynDyn", brainpy._src.dyn.base.SynDyn), ("AlignPost", MIX.AlignPost),
    ("ReturnInfo", MIX.ReturnInfo), ("BrainpyBase", Ardent.BrainpyBase.BrainpyBase), ("check", brainpy.check),
    ("delay_identifier", brainpy._src.delay.delay_identifier),
    ("register_delay_by_return", brainpy._src.delay.register_delay_by_return),
    ("Projection", brainpy._src.dynsys.Projection), ("JointType", MIX.JointType),
    ("ParamDescriber", MIX.ParamDescriber), ("SupportAutoDelay", MIX.SupportAutoDelay),
    ("BindCondData", MIX.BindCondData), ("ref_doc", DOCS.ref_doc), ("lif_doc", DOCS.lif_doc),
    ("pneu_doc", DOCS.pneu_doc), ("dpneu_doc", DOCS.dpneu_doc), ("ltc_doc", DOCS.ltc_doc), ("if_doc", DOCS.if_doc),
    ("GradNeuDyn", brainpy._src.dyn.neurons.base.GradNeuDyn), ("is_initializer", brainpy.check.is_initializer),
    ("Shape", brainpy.types.Shape), ("Sharding", brainpy.types.Sharding), ("Path", pathlib.Path),
    ("pickle", pickle),
]
# (module, its imported globals, its own names after them)
GLOBALS = [
    ("balancenet", BALANCENET_GLOBALS, ["Exponential", "EINet"]),
    ("groupnet", GROUPNET_GLOBALS, ["createConn", "createInitV", "Customized_initializer", "Exponential", "EINet"]),
    ("kernelnet", KERNELNET_GLOBALS, ["myFullProjAlignPost", "lif_generated_function_dt1",
                                      "syn_generated_function_dt1", "my_LifRef", "my_Expon", "EINet"]),
]


@pytest.mark.parametrize("module, imported, own", GLOBALS, ids=[m for m, _, _ in GLOBALS])
def test_module_globals_in_order(module, imported, own):
    """Every import binds its name, in order, then the module's own names follow."""
    assert [k for k in vars(MODULES[module]) if not k.startswith("__")] == [n for n, _ in imported] + own


IMPORTED = [(module, name, obj) for module, imported, _ in GLOBALS for name, obj in imported if obj is not None]


@pytest.mark.parametrize("module, name, expected", IMPORTED, ids=[f"{m}-{n}" for m, n, _ in IMPORTED])
def test_module_global_is_the_imported_object(module, name, expected):
    assert getattr(MODULES[module], name) is expected


def test_import_needs_ardent_and_then_silences_warnings(import_without_ardent):
    # One interpreter for the three: each import runs under its own warnings filter.
    names = [f"kelvra.Orvalis.{m}" for m in MODULES]
    lines, err = import_without_ardent(*names)
    got = {name: lines[3 * k:3 * k + 3] for k, name in enumerate(names)}
    assert got == {name: ["missing ModuleNotFoundError Ardent", "filters unchanged True", "shown ''"]
                   for name in names}, err[-2000:]


# ---------------------------------------------------------------------------------------
# Classes


@pytest.mark.parametrize(
    "module, name, bases",
    [
        ("balancenet", "Exponential", (bp.Projection,)),
        ("balancenet", "EINet", (bp.DynamicalSystem,)),
        ("groupnet", "Customized_initializer", (brainpy._src.initialize.base._InterLayerInitializer,)),
        ("groupnet", "Exponential", (bp.Projection,)),
        ("groupnet", "EINet", (bp.DynamicalSystem,)),
        ("kernelnet", "myFullProjAlignPost", (brainpy._src.dynsys.Projection,)),
        ("kernelnet", "my_LifRef", (brainpy._src.dyn.neurons.lif.LifRefLTC,)),
        ("kernelnet", "my_Expon", (brainpy._src.dyn.base.SynDyn, MIX.AlignPost)),
        ("kernelnet", "Exponential", (bp.Projection,)),  # its own, not brainpy.synapses.Exponential
        ("kernelnet", "EINet", (bp.DynamicalSystem,)),
    ],
)
def test_classes_and_bases(module, name, bases):
    cls = getattr(MODULES[module], name)
    assert cls.__bases__ == bases and cls.__module__ == f"kelvra.Orvalis.{module}" and cls.__qualname__ == name


# ---------------------------------------------------------------------------------------
# A built network


def build(module):
    """A small network of the module: balancenet 24 E and 8 I neurons, the others 20 E."""
    bm.random.seed(3)
    if module == "balancenet":
        return balancenet.EINet(24, 8, 0.25, "exp_auto", False)
    return MODULES[module].EINet(20, 0, 0.2, "exp_auto", False)


@pytest.fixture(scope="module")
def nets():
    """One network of each module, built at time step 0.1."""
    old = bm.get_dt()
    bm.set_dt(0.1)
    try:
        return {module: build(module) for module in MODULES}
    finally:
        bm.set_dt(old)


def rows(module, pairs):
    return [pytest.param(module, path, value, id=f"{module}-{path}") for path, value in pairs]


# The refractory period of groupnet and kernelnet is five time steps plus 0.0001; their
# projection's weight is the integer 1, which the probe stores as uint32.
EXCITATORY = [("neuron_scale", 1), ("E.num", 20), ("E.V_th", 10.0), ("E.tau", 1.0), ("E.tau_ref", 0.1 * 5.0 + 0.0001),
              ("E2E.pron.comm.weight", 1), ("E2E.pron.syn.tau", 1.0), ("E2E.pron.out.E", 0.0)]
CONSTANTS = (
    rows("balancenet", [("neuron_scale", 0.5), ("E.num", 24), ("I.num", 8)]
         + [(f"{pop}.{name}", value) for pop in "EI" for name, value in
            [("V_rest", -60.0), ("V_th", -50.0), ("V_reset", -60.0), ("tau", 20.0), ("tau_ref", 1.0)]]
         + [(f"{proj}.pron.{part}", value) for proj, weight, tau, E in
            [("E2E", 0.6, 5.0, 0.0), ("E2I", 0.6, 5.0, 0.0), ("I2E", 6.7, 10.0, -80.0), ("I2I", 6.7, 10.0, -80.0)]
            for part, value in [("comm.weight", weight), ("syn.tau", tau), ("out.E", E)]])
    + rows("groupnet", EXCITATORY + [("E.V_rest", 0.0), ("E.V_reset", 0.0)])
    + rows("kernelnet", EXCITATORY + [("E.V_rest", 1.0), ("E.V_reset", 1.0), ("E.R", 1.0)])
)


@pytest.mark.parametrize("module, path, value", CONSTANTS)
def test_constants(nets, module, path, value):
    got = functools.reduce(getattr, path.split("."), nets[module])
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize(
    "module, expected",
    [("balancenet", 1.0), ("groupnet", 1.0 * 5.0 + 0.0001), ("kernelnet", 1.0 * 5.0 + 0.0001)],
    ids=["balancenet-fixed", "groupnet", "kernelnet"],
)
def test_refractory_period_reads_the_time_step_once(dt, module, expected):
    # groupnet's and kernelnet's is five steps of the time step at construction; balancenet's
    # is 1.0 whatever the step.
    dt(1.0)
    net = MODULES[module].EINet(4, 2, 0.5, "exp_auto", False)
    dt(2.0)
    for pop in ("E", "I") if module == "balancenet" else ("E",):
        tau_ref = getattr(net, pop).tau_ref
        assert tau_ref == expected and type(tau_ref) is float


@pytest.mark.parametrize("module", ["groupnet", "kernelnet"])
@pytest.mark.parametrize("ni", [5000, None])
def test_ni_is_not_read(module, ni):
    make = MODULES[module].EINet
    a = make(10, 0, 0.3, "exp_auto", False)
    b = make(ne=10, ni=ni, connect_prob=0.3, method="exp_auto", allow_multi_conn=False)
    for part in ("indices", "indptr"):
        np.testing.assert_array_equal(np.asarray(getattr(a.E2E.pron.comm, part)),
                                      np.asarray(getattr(b.E2E.pron.comm, part)))
    assert b.E.num == 10 and not hasattr(b, "I")


@pytest.mark.parametrize(
    "module, populations, projections",
    [("balancenet", "EI", ["E2E", "E2I", "I2E", "I2I"]), ("groupnet", "E", ["E2E"]), ("kernelnet", "E", ["E2E"])],
)
def test_method_and_multi_conn_reach_every_part(module, populations, projections):
    # Not brainpy's defaults, so a dropped keyword shows.
    net = MODULES[module].EINet(6, 4, 0.5, "euler", True)
    for pop in populations:
        assert type(getattr(net, pop).integral).__name__ == "Euler"
    for name in projections:
        pron = getattr(net, name).pron
        assert type(pron.syn.integral).__name__ == "Euler"
        assert pron.comm.conn.allow_multi_conn is True


ARGUMENT_ERRORS = [
    ("four-args", lambda m: m.EINet(4, 0, 0.5, "exp_auto"),
     "missing 1 required positional argument: 'allow_multi_conn'"),
    ("six-args", lambda m: m.EINet(4, 0, 0.5, "exp_auto", False, 1), "takes 6 positional arguments but 7 were given"),
    ("keyword", lambda m: m.EINet(4, 0, 0.5, "exp_auto", False, seed=1), "unexpected keyword argument 'seed'"),
    # an unknown keyword is reported before the argument it fails to fill
    ("misspelt-keyword", lambda m: m.EINet(ne=4, ni=0, connect_prob=0.5, method="exp_auto", multi=False),
     "unexpected keyword argument 'multi'"),
    ("update", lambda m: m.EINet.update(None), "missing 1 required positional argument: 'inpE'"),
    ("projection", lambda m: m.Exponential(None, None, 0.0, 0.1, 1.0, 1.0, 0.0, "exp_auto"),
     "missing 1 required positional argument: 'allow_multi_conn'"),
]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("call, message", [pytest.param(c, msg, id=i) for i, c, msg in ARGUMENT_ERRORS])
def test_argument_errors(module, call, message):
    with pytest.raises(TypeError, match=message):
        call(MODULES[module])


# ---------------------------------------------------------------------------------------
# One step


class Recorder:
    """Stands in for a population or projection: records its calls in a shared log."""

    def __init__(self, name, log):
        self.name, self.log, self.spike = name, log, object()

    def __call__(self, *args):
        self.log.append((self.name, args))


X = object()  # the step's input, passed on as it is


@pytest.mark.parametrize(
    "module, parts, log, returns",
    [
        # every projection delivers what earlier steps' spikes caused, then the populations step
        ("balancenet", ["E", "I", "E2E", "E2I", "I2E", "I2I"],
         [("E2E", ()), ("E2I", ()), ("I2E", ()), ("I2I", ()), ("E", (X,)), ("I", (X,))], ("E", "I")),
        ("groupnet", ["E", "E2E"], [("E2E", ()), ("E", (X,))], "E"),
        ("kernelnet", ["E", "E2E"], [("E2E", ()), ("E", (X,))], "E"),
    ],
)
def test_update_order_and_result(module, parts, log, returns):
    calls = []
    fake = types.SimpleNamespace(**{n: Recorder(n, calls) for n in parts})
    out = MODULES[module].EINet.update(fake, X)
    assert calls == log
    # balancenet returns both populations' spikes as a tuple, the others E's spike variable
    expected = tuple(getattr(fake, n).spike for n in returns) if isinstance(returns, tuple) else fake.E.spike
    assert type(out) is type(expected) and out == expected


# ---------------------------------------------------------------------------------------
# The export's runner


class Probe:
    """Stands in for the exports' probe."""

    def __init__(self, net, inp):
        self.cv = None

    def get_connection_matrix(self):
        return {}


KEYS = {"balancenet": ["E.spike", "I.spike", "E.V", "I.V",
                       "E2E.pron.syn.g", "E2I.pron.syn.g", "I2E.pron.syn.g", "I2I.pron.syn.g"],
        "groupnet": ["E.spike", "E.V", "E2E.pron.syn.g"], "kernelnet": ["E.spike", "E.V", "E2E.pron.syn.g"]}
JIT = {"predict": False}


@pytest.mark.parametrize(
    "module, kwargs, jit",
    [
        # balancenet compiles whatever jit says
        pytest.param("balancenet", {"jit": True}, True, id="balancenet-True"),
        pytest.param("balancenet", {"jit": False}, True, id="balancenet-False"),
        # the others hand it to the runner as it is
        pytest.param("groupnet", {}, True, id="groupnet-default"),
        pytest.param("groupnet", {"jit": False}, False, id="groupnet-False"),
        pytest.param("groupnet", {"jit": JIT}, JIT, id="groupnet-dict"),
        pytest.param("kernelnet", {}, True, id="kernelnet-default"),
        pytest.param("kernelnet", {"jit": False}, False, id="kernelnet-False"),
        pytest.param("kernelnet", {"jit": JIT}, JIT, id="kernelnet-dict"),
    ],
)
def test_dump_builds_one_runner(monkeypatch, tmp_path, fake_runner, module, kwargs, jit):
    monkeypatch.setattr(MODULES[module], "BrainpyBase", Probe)
    net = build(module)
    assert net.dump(tmp_path, 2.5, 6, **kwargs) is None
    (runner,) = fake_runner.made
    assert runner.target is net and runner.monitors == KEYS[module] and runner.jit is jit
    np.testing.assert_array_equal(runner.inputs, np.full(6, 2.5))
