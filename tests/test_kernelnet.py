"""kernelnet: the excitatory-only network on its own neuron, synapse and projection classes.

The numerical check re-runs the forward-Euler rules of neuron, synapse and projection in
NumPy, with the connectivity read from the projection's CSR arrays, and compares every step.
What the network shares with balancenet and groupnet (globals, constants, argument lists, the
order of a step, the refractory period) is in test_reference_networks.py.
"""
import inspect
import os
import pickle

import brainpy as bp
import brainpy._src.context
import brainpy.math as bm
import jax
import numpy as np
import pytest

from kelvra.Orvalis import kernelnet

KEYS = ["E.spike", "E.V", "E2E.pron.syn.g"]
F32 = np.float32


@pytest.fixture
def shared_time():
    """Puts a time and the global time step into brainpy's shared context, as a runner does for
    each step (a run leaves its own there, a compiled one tracers)."""

    def save(t=0.0):
        brainpy._src.context.share.save(t=t, dt=bm.get_dt())

    return save


# ---------------------------------------------------------------------------------------
# Classes (their bases, with balancenet's and groupnet's: test_reference_networks.py)


@pytest.mark.parametrize(
    "name, members",
    [
        ("myFullProjAlignPost", ["__init__", "update", "delay", "pre", "post", "out"]),
        ("my_LifRef", ["derivative", "update"]),  # no constructor of its own
        ("my_Expon", ["__init__", "derivative", "reset_state", "update", "add_current", "return_info"]),
        ("Exponential", ["__init__", "update"]),
        ("EINet", ["__init__", "update", "dump"]),
    ],
)
def test_class_members_in_order(name, members):
    cls = getattr(kernelnet, name)
    own = [k for k in vars(cls) if callable(vars(cls)[k]) or isinstance(vars(cls)[k], property)]
    assert [k for k in own if not k.startswith("_") or k == "__init__"] == members


# ---------------------------------------------------------------------------------------
# Signatures

SIGNATURES = [
    ("EINet.__init__", "(self, ne, ni, connect_prob, method, allow_multi_conn)"),
    ("EINet.update", "(self, inpE)"),
    ("EINet.dump", "(self, download_path, inpE, nStep, jit=True)"),
    ("my_LifRef.derivative", "(self, V, t, I)"),
    ("my_LifRef.update", "(self, x=None)"),
    ("my_Expon.__init__",
     "(self, size: 'Union[int, Sequence[int]]', keep_size: 'bool' = False, sharding: 'Optional[Sequence[str]]' = None, "
     "method: 'str' = 'exp_auto', name: 'Optional[str]' = None, mode: 'Optional[bm.Mode]' = None, "
     "tau: 'Union[float, ArrayType, Callable]' = 8.0)"),
    ("my_Expon.derivative", "(self, g, t)"),
    ("my_Expon.reset_state", "(self, batch_or_mode=None, **kwargs)"),
    ("my_Expon.update", "(self, x=None)"),
    ("my_Expon.add_current", "(self, x)"),
    ("my_Expon.return_info", "(self)"),
    ("myFullProjAlignPost.__init__",
     "(self, pre: 'JointType[DynamicalSystem, SupportAutoDelay]', delay: 'Union[None, int, float]', "
     "comm: 'DynamicalSystem', syn: 'JointType[DynamicalSystem, AlignPost]', "
     "out: 'JointType[DynamicalSystem, BindCondData]', post: 'DynamicalSystem', out_label: 'Optional[str]' = None, "
     "name: 'Optional[str]' = None, mode: 'Optional[bm.Mode]' = None)"),
    ("myFullProjAlignPost.update", "(self)"),
    ("Exponential.__init__", "(self, pre, post, delay, prob, g_max, tau, E, method, allow_multi_conn)"),
    ("Exponential.update", "(self, *args, **kwargs)"),
    ("lif_generated_function_dt1", "(shape, V_rest, tau, XX, VV, TT)"),
    ("syn_generated_function_dt1", "(shape, tau, GG, TT)"),
]


@pytest.mark.parametrize("path, text", SIGNATURES, ids=[p for p, _ in SIGNATURES])
def test_signatures(path, text):
    obj = kernelnet
    for part in path.split("."):
        obj = getattr(obj, part)
    sig = inspect.signature(obj)
    assert str(sig) == text
    # The annotations are the written texts, not the objects they name.
    assert all(isinstance(p.annotation, str) for p in sig.parameters.values() if p.annotation is not p.empty)
    assert all(p.kind in (p.POSITIONAL_OR_KEYWORD, p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in sig.parameters.values())


def test_default_types():
    params = inspect.signature(kernelnet.my_Expon).parameters
    assert type(params["tau"].default) is float and params["keep_size"].default is False
    assert type(inspect.signature(kernelnet.EINet.dump).parameters["jit"].default) is bool


# ---------------------------------------------------------------------------------------
# The step functions


@pytest.mark.parametrize(
    "fn, args, step, expected",
    [
        (kernelnet.lif_generated_function_dt1, (None, 1.0, 2.0, 3.0, 5.0, None), 0.5, 4.75),
        (kernelnet.syn_generated_function_dt1, (None, 2.0, 4.0, None), 0.5, 3.0),
        # the time step is read at every call
        (kernelnet.lif_generated_function_dt1, ("x", 1.0, 2.0, 3.0, 5.0, "y"), 1.0, 4.5),
        (kernelnet.syn_generated_function_dt1, ("x", 2.0, 4.0, "y"), 1.0, 2.0),
    ],
)
def test_generated_functions_worked_examples(dt, fn, args, step, expected):
    dt(step)
    assert fn(*args) == expected


def test_generated_functions_on_arrays(dt):
    dt(0.25)
    V = np.array([0.0, 5.0, 12.0], dtype=F32)
    X = np.array([1.0, -2.0, 3.0], dtype=F32)
    got = kernelnet.lif_generated_function_dt1((3,), 1.0, 4.0, X, V, 0.0)
    np.testing.assert_allclose(np.asarray(got), V + ((1.0 - V + X) / 4.0) * 0.25, rtol=1e-6)
    G = bm.asarray([4.0, 0.0, -2.0])
    got = kernelnet.syn_generated_function_dt1(None, 2.0, G, None)
    np.testing.assert_allclose(np.asarray(got), [3.5, 0.0, -1.75], rtol=1e-6)


# ---------------------------------------------------------------------------------------
# my_LifRef


def test_lif_derivative_reads_its_parameters():
    pop = kernelnet.my_LifRef(3, V_rest=1.0, R=2.0, tau=4.0)
    V, I = np.array([0.0, 2.0, 10.0], dtype=F32), np.array([1.0, 0.5, -1.0], dtype=F32)
    np.testing.assert_allclose(np.asarray(pop.derivative(V, 0.0, I)), (-V + 1.0 + 2.0 * I) / 4.0, rtol=1e-6)
    pop.tau = 2.0
    assert pop.derivative(3.0, t=None, I=1.0) == (-3.0 + 1.0 + 2.0) / 2.0
    # plain arithmetic: JAX can differentiate it, as exponential Euler does
    assert float(jax.grad(lambda v: pop.derivative(v, 0.0, 1.0))(3.0)) == -0.5


def test_lif_constructed_by_the_base_class():
    pop = kernelnet.my_LifRef(4, V_th=7.0, tau_ref=2.0, method="euler")
    assert pop.V_th == 7.0 and pop.tau_ref == 2.0 and type(pop.integral).__name__ == "Euler"
    np.testing.assert_array_equal(np.asarray(pop.t_last_spike), np.full(4, -1e7, dtype=F32))
    assert pop.spike.shape == (4,) and not np.asarray(pop.spike).any()


def test_lif_update_without_input_relaxes_to_rest(dt, shared_time):
    dt(0.5)
    pop = kernelnet.my_LifRef(2, V_rest=1.0, V_th=10.0, tau=1.0, method="euler", V_initializer=bp.init.Constant(5.0))
    shared_time(0.0)
    spikes = pop.update()
    np.testing.assert_array_equal(np.asarray(pop.V), [3.0, 3.0])  # 5 + 0.5 * (1 - 5)
    assert spikes is not None and not np.asarray(spikes).any()
    np.testing.assert_array_equal(np.asarray(spikes), np.asarray(pop.spike))


def test_lif_refractory_neuron_above_threshold_fires_again(dt, shared_time):
    """With V_reset above V_th a held neuron fires in every refractory step and records the time."""
    dt(1.0)
    pop = kernelnet.my_LifRef(1, V_rest=0.0, V_th=10.0, V_reset=12.0, tau=1.0, tau_ref=3.0, method="euler",
                              V_initializer=bp.init.Constant(0.0))
    shared_time(0.0)
    assert np.asarray(pop.update(20.0)).all()  # 0 + 20 > 10
    for t in (1.0, 2.0, 3.0):
        shared_time(t)
        assert np.asarray(pop.update(-100.0)).all() and float(pop.t_last_spike[0]) == t
        assert float(pop.V[0]) == 12.0


# ---------------------------------------------------------------------------------------
# my_Expon


def test_expon_defaults(capsys):
    syn = kernelnet.my_Expon(5)
    assert syn.tau == 8.0 and type(syn.tau) is float and syn._current is None
    assert type(syn.integral).__name__ == "ExponentialEuler"
    assert isinstance(syn.g, bm.Variable)
    np.testing.assert_array_equal(np.asarray(syn.g), np.zeros(5, dtype=F32))
    assert capsys.readouterr().out == ""  # exponential Euler generates no code to show


def test_expon_prints_generated_code_once_for_euler(capsys, dt):
    dt(0.25)
    syn = kernelnet.my_Expon(3, method="euler", tau=2.0)
    out = capsys.readouterr().out
    assert out.count("def brainpy_itg_of_ode") == 1
    assert "(g, t, dt=0.25):" in out and "dg_k1 = f(g, t)" in out and "g_new = g + dg_k1 * dt * 1" in out
    assert "'f': <bound method my_Expon.derivative" in out
    assert type(syn.integral).__name__ == "Euler"


class Text(str):
    pass


@pytest.mark.parametrize(
    "method, got",
    [(None, "NoneType"), (Text("exp_auto"), "Text"), (b"euler", "bytes"), (1, "int")],
)
def test_expon_method_must_be_exactly_str(monkeypatch, method, got):
    calls = []
    monkeypatch.setattr(kernelnet.SynDyn, "__init__", lambda *a, **k: calls.append("base"))
    monkeypatch.setattr(kernelnet, "odeint", lambda *a, **k: calls.append("odeint"))
    with pytest.raises(TypeError) as info:
        kernelnet.my_Expon(3, method=method)
    assert str(info.value) == f"Argument 'method' has incorrect type (expected str, got {got})"
    assert calls == []  # refused before the base constructor ran


def test_expon_method_error_cuts_long_type_names():
    long = type("T" * 300, (str,), {})
    with pytest.raises(TypeError) as info:
        kernelnet.my_Expon(3, method=long("euler"))
    assert str(info.value) == f"Argument 'method' has incorrect type (expected str, got {'T' * 200})"


def test_expon_other_arguments_go_to_the_base():
    syn = kernelnet.my_Expon((2, 3), keep_size=True, name="syn_here", tau=bm.ones((2, 3)) * 2.0)
    assert syn.name == "syn_here" and syn.varshape == (2, 3) and syn.g.shape == (2, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'delay'"):
        kernelnet.my_Expon(3, delay=1)


def test_expon_update_and_current(shared_time, dt):
    dt(0.1)
    shared_time(0.0)
    syn = kernelnet.my_Expon(3, tau=2.0)
    g = syn.return_info()
    assert g is syn.g
    np.testing.assert_array_equal(np.asarray(syn.update()), np.zeros(3))
    x = bm.asarray([1.0, 0.0, 4.0])
    np.testing.assert_array_equal(np.asarray(syn.update(x)), np.asarray(x))  # the input enters undecayed
    after = np.asarray(syn.update())
    np.testing.assert_allclose(after, np.asarray(x) * np.exp(-0.1 / 2.0), rtol=1e-6)
    np.testing.assert_array_equal(np.asarray(g.value), after)  # the same variable carries the state
    before = np.asarray(g.value)
    assert syn.add_current(bm.asarray([1.0, 1.0, 1.0])) is None
    np.testing.assert_allclose(np.asarray(syn.g), before + 1.0, rtol=1e-6)
    # zeros as input step like no input
    a = kernelnet.my_Expon(3, tau=2.0)
    a.g.value = bm.asarray([1.0, 2.0, 3.0])
    b = kernelnet.my_Expon(3, tau=2.0)
    b.g.value = bm.asarray([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(np.asarray(a.update(bm.zeros(3))), np.asarray(b.update()))


def test_expon_reset_state_ignores_extra_keywords():
    syn = kernelnet.my_Expon(4)
    syn.g.value = bm.ones(4)
    assert syn.reset_state(None, batch_size=7, anything="x") is None
    np.testing.assert_array_equal(np.asarray(syn.g), np.zeros(4))


def test_expon_derivative_is_plain_arithmetic():
    syn = kernelnet.my_Expon(2, tau=4.0)
    assert syn.derivative(2.0, 0.0) == -0.5
    assert float(jax.grad(lambda g: syn.derivative(g, t=0.0))(1.0)) == -0.25


# ---------------------------------------------------------------------------------------
# myFullProjAlignPost and Exponential


@pytest.fixture
def pair():
    """Two projections from one population, built by the wrapper."""
    E = kernelnet.my_LifRef(6, method="exp_auto")
    post = kernelnet.my_LifRef(4, method="exp_auto")
    a = kernelnet.Exponential(E, post, delay=0.0, prob=0.5, g_max=1, tau=1.0, E=0.0, method="exp_auto",
                              allow_multi_conn=False)
    b = kernelnet.Exponential(E, E, 0.0, 0.5, 2.0, 3.0, -1.0, "exp_auto", True)
    return E, post, a, b


def test_refs_and_properties(pair):
    E, post, a, _ = pair
    p = a.pron
    assert type(p) is kernelnet.myFullProjAlignPost and list(vars(a)).count("pron") == 1
    assert list(p.refs) == ["pre", "post", "out", "delay", "comm", "syn"] and type(p.refs) is dict
    assert p.refs["comm"] is p.comm and p.refs["syn"] is p.syn
    assert p.pre is E and p.post is post and p.out is p.refs["out"] and p.delay is p.refs["delay"]
    assert type(p.comm) is bp.dnn.EventCSRLinear and type(p.syn) is kernelnet.my_Expon
    assert type(p.out) is bp.dyn.COBA and p.out.E == 0.0
    assert not hasattr(p, "output") and not hasattr(a, "comm")
    for name in ("delay", "pre", "post", "out"):
        with pytest.raises(AttributeError):
            setattr(p, name, None)


def test_registrations_on_the_populations(pair):
    E, post, a, b = pair
    # one delay object on E, with an entry per projection under the projection's node name
    assert a.pron.delay is b.pron.delay is E.get_aft_update(kernelnet.delay_identifier)
    assert a.pron.delay._registered_entries == {a.pron.name: 0.0, b.pron.name: 0.0}
    # each output is an input function of its postsynaptic population, under the same name
    assert post.current_inputs == {a.pron.name: a.pron.out}
    assert E.current_inputs == {b.pron.name: b.pron.out}


def test_wrapper_builds_its_parts(pair):
    E, post, a, b = pair
    assert a.pron.syn.varshape == (4,) and b.pron.syn.varshape == (6,)  # sized by the target
    assert a.pron.syn.tau == 1.0 and b.pron.syn.tau == 3.0 and b.pron.out.E == -1.0
    assert a.pron.comm.weight == 1 and type(a.pron.comm.weight) is int
    assert a.pron.comm.conn.seed == 42 and b.pron.comm.conn.allow_multi_conn is True
    again = kernelnet.Exponential(E, post, 0.0, 0.5, 1, 1.0, 0.0, "exp_auto", False)
    np.testing.assert_array_equal(np.asarray(again.pron.comm.indices), np.asarray(a.pron.comm.indices))
    np.testing.assert_array_equal(np.asarray(again.pron.comm.indptr), np.asarray(a.pron.comm.indptr))


def test_projection_step(csr, pair, shared_time):
    E, post, a, _ = pair
    shared_time(0.0)
    E.spike.value = bm.asarray([True, False, True, False, False, True])
    E.get_aft_update(kernelnet.delay_identifier).update(E.spike.value)  # what E's step leaves in its delay
    g = a.pron.update()
    assert g is a.pron.out._conductance  # the same array is bound to the output
    expected = np.asarray(E.spike.value).astype(F32) @ csr(a.pron.comm)
    np.testing.assert_allclose(np.asarray(g), expected)
    assert expected.any()
    assert a() is None  # the wrapper steps it again and returns nothing
    np.testing.assert_allclose(np.asarray(a.pron.syn.g), expected * np.exp(-bm.get_dt()) + expected, rtol=1e-6)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda E, syn, out: dict(pre=bp.dnn.Linear(2, 2), comm=bp.dnn.Linear(2, 2), syn=syn, out=out, post=E),
         "SupportAutoDelay"),
        (lambda E, syn, out: dict(pre=E, comm=3, syn=syn, out=out, post=E), "DynamicalSystem"),
        (lambda E, syn, out: dict(pre=E, comm=bp.dnn.Linear(2, 2), syn=bp.dyn.COBA(E=0.0), out=out, post=E),
         "AlignPost"),
        (lambda E, syn, out: dict(pre=E, comm=bp.dnn.Linear(2, 2), syn=syn, out=syn, post=E), "BindCondData"),
        (lambda E, syn, out: dict(pre=E, comm=bp.dnn.Linear(2, 2), syn=syn, out=out, post="E"), "DynamicalSystem"),
    ],
    ids=["pre", "comm", "syn", "out", "post"],
)
def test_align_post_checks_its_parts(make, error):
    E = kernelnet.my_LifRef(2)
    kwargs = make(E, kernelnet.my_Expon(2), bp.dyn.COBA(E=0.0))
    with pytest.raises(NotImplementedError, match=error):
        kernelnet.myFullProjAlignPost(delay=0.0, **kwargs)
    assert E.current_inputs == {} and not E.has_aft_update(kernelnet.delay_identifier)


def test_align_post_label_and_name():
    E = kernelnet.my_LifRef(2)
    p = kernelnet.myFullProjAlignPost(E, None, bp.dnn.Linear(2, 2), kernelnet.my_Expon(2), bp.dyn.COBA(E=0.0), E,
                                      out_label="exc", name="ee")
    assert p.name == "ee" and p.delay._registered_entries == {"ee": None}
    assert list(E.current_inputs.values()) == [p.out]
    assert list(E.current_inputs) == [E._input_label_repr("ee", "exc")]  # the name under the label


class Child(bp.DynamicalSystem):
    def __init__(self, log, name):
        super().__init__(name=name)
        self.log = log

    def update(self, *args, **kwargs):
        self.log.append((self.name, args, dict(kwargs)))
        kwargs["spoiled"] = True


def test_wrapper_update_steps_each_child_with_fresh_keywords():
    log = []
    holder = bp.Projection()
    holder.first, holder.second = Child(log, "c1"), Child(log, "c2")
    holder.again = holder.first  # one node, stepped once
    assert kernelnet.Exponential.update(holder, 1, 2, k=3) is None
    assert log == [("c1", (1, 2), {"k": 3}), ("c2", (1, 2), {"k": 3})]


def test_wrapper_update_errors(pair):
    with pytest.raises(ValueError) as info:
        kernelnet.Exponential.update(bp.Projection())
    assert info.value.args == ("Do not implement the update() function.",)
    _, _, a, _ = pair
    with pytest.raises(TypeError):
        a(1.0)  # handed to myFullProjAlignPost.update, which takes none


# ---------------------------------------------------------------------------------------
# EINet


@pytest.fixture(scope="module")
def net():
    old = bm.get_dt()
    bm.set_dt(0.1)
    yield kernelnet.EINet(20, 0, 0.2, "exp_auto", False)
    bm.set_dt(old)


def test_structure(net):
    assert type(net.E) is kernelnet.my_LifRef and type(net.E2E) is kernelnet.Exponential
    assert net.E2E.pron.pre is net.E and net.E2E.pron.post is net.E
    assert type(net.E._V_initializer) is bp.init.Constant
    np.testing.assert_array_equal(np.asarray(net.E.V), np.ones(20, dtype=F32))
    assert type(net.E.integral).__name__ == "ExponentialEuler"


def test_constructor_reads_its_globals_at_call_time(monkeypatch):
    made = []

    def recorder(name, real):
        def make(*args, **kwargs):
            made.append((name, args, list(kwargs.items())))
            return real(*args, **kwargs)

        return make

    for name in ("my_LifRef", "Constant", "Exponential"):
        monkeypatch.setattr(kernelnet, name, recorder(name, getattr(kernelnet, name)))
    net = kernelnet.EINet(5, 0, 0.3, "euler", True)
    (const, cargs, _), (lif, args, kw), (exp, eargs, ekw) = made  # Constant(1.0) is an argument of my_LifRef
    assert lif == "my_LifRef" and args == (5,) and const == "Constant" and cargs == (1.0,)
    assert [k for k, _ in kw] == ["V_rest", "V_th", "V_reset", "tau", "tau_ref", "V_initializer", "method"]
    assert exp == "Exponential" and eargs[0] is net.E and eargs[1] is net.E
    assert [(k, v, type(v)) for k, v in ekw] == [
        ("delay", 0.0, float), ("prob", 0.3, float), ("g_max", 1, int), ("tau", 1.0, float), ("E", 0.0, float),
        ("method", "euler", str), ("allow_multi_conn", True, bool)]


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda: kernelnet.EINet(4, 0, 0.5, None, False),
                     r"Argument 'method' has incorrect type \(expected str, got NoneType\)", id="method"),
        pytest.param(lambda: kernelnet.lif_generated_function_dt1(1, 2, 3, 4, 5), "missing 1 required", id="lif-step"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_update_returns_the_spike_variable(shared_time):
    net = kernelnet.EINet(6, 0, 0.5, "exp_auto", False)
    shared_time(0.0)
    assert net.update(20.0) is net.E.spike


def test_construction_prints_the_synapse_code_once(capsys):
    kernelnet.EINet(5, 0, 0.3, "euler", False)
    out = capsys.readouterr().out
    assert out.count("def brainpy_itg_of_ode") == 1 and "my_Expon.derivative" in out
    kernelnet.EINet(5, 0, 0.3, "exp_auto", False)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------------------
# Forward Euler, step by step against NumPy


def reference_run(W, inputs, V0, t_last0, tau_ref, step, V_rest=1.0, V_th=10.0, V_reset=1.0, tau=1.0, R=1.0,
                  syn_tau=1.0, E_rev=0.0):
    """The network's forward-Euler rules in float32: the synapse decays and takes the spikes of
    the step before through W; the neuron integrates with the input plus the conductance
    current of its potential before the step, is held while t - t_last <= tau_ref, fires where
    V > V_th, resets and records the time. Returns the records and which edge cases occurred."""
    f = F32
    n = W.shape[1]
    V, t_last, g, s = V0.astype(f), t_last0.astype(f), np.zeros(n, f), np.zeros(n, bool)
    rec = {k: [] for k in KEYS}
    seen = {"at_threshold": 0, "at_tau_ref": 0, "held_not_reset": 0, "held_and_fired": 0}
    for i, inp in enumerate(inputs):
        t = f(i * step)
        g = g + (-g / f(syn_tau)) * f(step) * f(1)
        g = g + s.astype(f) @ W
        I = f(inp) + g * (f(E_rev) - V)
        V_int = V + ((-V + f(V_rest)) + f(R) * I) / f(tau) * f(step) * f(1)
        since = t - t_last
        held = since <= f(tau_ref)
        V_new = np.where(held, V, V_int)
        s = V_new > f(V_th)
        seen["at_threshold"] += int(np.sum(~held & (V_int == f(V_th))))
        seen["at_tau_ref"] += int(np.sum(held & (since == f(tau_ref)) & (V_int != V)))
        seen["held_not_reset"] += int(np.sum(held & (V != f(V_reset))))
        seen["held_and_fired"] += int(np.sum(held & s))
        V = np.where(s, f(V_reset), V_new).astype(f)
        t_last = np.where(s, t, t_last).astype(f)
        rec["E.spike"].append(s)
        rec["E.V"].append(V)
        rec["E2E.pron.syn.g"].append(g)
    return {k: np.array(v) for k, v in rec.items()}, seen


N, STEPS, DT = 12, 40, 0.5


def start_state():
    """Initial potentials and spike times: neuron 0 starts held above V_reset, neuron 1 held above
    V_th (so it fires while refractory); the rest start at rest, free."""
    V0 = np.ones(N, dtype=F32)
    t_last = np.full(N, -1e7, dtype=F32)
    V0[0], t_last[0] = 5.0, -1.0
    V0[1], t_last[1] = 12.0, -0.5
    # 18 takes a neuron from 1 exactly to V_th in one step of 0.5; the others drive it past.
    inputs = np.tile(np.array([18.0, 18.0, 18.0, 18.0, 24.0, 21.0, 30.0, 19.5, 26.0, 18.0, 22.5, 40.0], F32),
                     (STEPS, 1))
    inputs[20:, 3] = 0.0  # one neuron loses its drive half-way
    return V0, t_last, inputs


@pytest.mark.parametrize("exact_tau_ref", [False, True], ids=["tau_ref-as-built", "tau_ref-exactly-5-steps"])
@pytest.mark.parametrize("jit", [True, False], ids=["compiled", "stepwise"])
def test_forward_euler_against_numpy(csr, dt, jit, exact_tau_ref):
    dt(DT)
    net = kernelnet.EINet(N, 0, 0.3, "euler", False)
    if exact_tau_ref:
        net.E.tau_ref = 5 * DT  # a neuron then sits exactly at tau_ref five steps after its spike
    V0, t_last, inputs = start_state()
    net.E.V.value = bm.asarray(V0)
    net.E.t_last_spike.value = bm.asarray(t_last)
    W = csr(net.E2E.pron.comm)
    assert W.sum() > 0

    runner = bp.DSRunner(net, monitors=KEYS, jit=jit, progress_bar=False)
    runner.run(inputs=bm.asarray(inputs))
    got = {k: np.asarray(runner.mon[k]) for k in KEYS}
    expected, seen = reference_run(W, inputs, V0, t_last, net.E.tau_ref, DT)

    assert seen["at_threshold"] > 0 and seen["held_not_reset"] > 0 and seen["held_and_fired"] > 0
    assert seen["at_tau_ref"] > 0 or not exact_tau_ref
    assert expected["E.spike"].sum() > N  # neurons fire repeatedly
    for i in range(STEPS):
        np.testing.assert_array_equal(got["E.spike"][i], expected["E.spike"][i], err_msg=f"spikes, step {i}")
        np.testing.assert_allclose(got["E.V"][i], expected["E.V"][i], rtol=1e-5, atol=1e-5, err_msg=f"V, step {i}")
        np.testing.assert_allclose(got["E2E.pron.syn.g"][i], expected["E2E.pron.syn.g"][i], rtol=1e-5, atol=1e-5,
                                   err_msg=f"g, step {i}")


# ---------------------------------------------------------------------------------------
# Export


def test_export_into_a_folder_with_other_files(csr, tmp_path, dt):
    dt(DT)
    folder = tmp_path / "soft_data"
    folder.mkdir()
    (folder / "notes.txt").write_text("kept")
    np.save(folder / "N_wacc2.npy", np.arange(3))
    np.save(folder / "N_V.npy", np.arange(5))  # replaced
    net = kernelnet.EINet(N, 0, 0.3, "euler", False)
    W = csr(net.E2E.pron.comm)
    assert net.dump(tmp_path, 20.0, 15) is None

    assert sorted(os.listdir(folder)) == ["N_V.npy", "N_spike.npy", "N_wacc1.npy", "N_wacc2.npy", "connection.pickle",
                                          "notes.txt"]
    assert (folder / "notes.txt").read_text() == "kept"
    np.testing.assert_array_equal(np.load(folder / "N_wacc2.npy"), np.arange(3))
    expected, _ = reference_run(W, np.full((15, N), 20.0, F32), np.ones(N, F32), np.full(N, -1e7, F32),
                                net.E.tau_ref, DT)
    spikes, volts, g = (np.load(folder / f) for f in ("N_V.npy", "N_spike.npy", "N_wacc1.npy"))
    assert spikes.dtype == np.bool_ and volts.dtype == F32 and g.dtype == F32
    np.testing.assert_array_equal(spikes, expected["E.spike"])  # spikes under N_V.npy
    np.testing.assert_allclose(volts, expected["E.V"], rtol=1e-5, atol=1e-5)  # potentials under N_spike.npy
    np.testing.assert_allclose(g, expected["E2E.pron.syn.g"], rtol=1e-5, atol=1e-5)

    with open(folder / "connection.pickle", "rb") as fh:
        table = pickle.load(fh)
    pairs = {(int(r), int(c)) for r, c in zip(*np.nonzero(W))}
    got = {(s, d): w for s, row in table.items() for d, w in row.items()}
    assert got.keys() == pairs and len(pairs) > 0
    assert all(type(w) is np.uint32 and w == 1 for w in got.values())
