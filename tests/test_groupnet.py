"""groupnet: the excitatory-only network and its export, createConn, createInitV and the
constant initializer. What it shares with balancenet and kernelnet (globals, constants,
argument lists, the order of a step, the refractory period) is in test_reference_networks.py."""
import inspect
import os
import pickle
import random

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest

from kelvra.Orvalis import groupnet

NE = 20
KEYS = ["E.spike", "E.V", "E2E.pron.syn.g"]
INT = type(np.arange(1)[0])  # numpy's default integer scalar


# ---------------------------------------------------------------------------------------
# EINet


@pytest.fixture(scope="module")
def net():
    return groupnet.EINet(NE, 0, 0.2, "exp_auto", False)


def test_structure(net):
    assert isinstance(net, bp.DynamicalSystem) and isinstance(net.E, bp.dyn.LifRef)
    assert isinstance(net.E2E, groupnet.Exponential) and net.E2E.pron.pre is net.E and net.E2E.pron.post is net.E
    assert type(net.E._V_initializer) is bp.init.Constant
    np.testing.assert_array_equal(np.asarray(net.E.V), np.full(NE, 3.0, dtype=np.float32))


# ---------------------------------------------------------------------------------------
# Export, end to end


class TwinNet(bp.DynamicalSystem):
    """The network written out in Python from brainpy's parts, as a reference."""

    def __init__(self, ne, prob):
        super().__init__()
        self.E = bp.dyn.LifRef(ne, V_rest=0.0, V_th=10.0, V_reset=0.0, tau=1.0, tau_ref=bm.get_dt() * 5.0 + 0.0001,
                               V_initializer=bp.init.Constant(3.0), method="exp_auto")
        conn = bp.conn.FixedProb(prob, pre=ne, post=ne, seed=42, allow_multi_conn=False)
        self.E2E = bp.Projection()
        self.E2E.pron = bp.dyn.FullProjAlignPost(
            pre=self.E, delay=0.0, comm=bp.dnn.EventCSRLinear(conn, 1),
            syn=bp.dyn.Expon(size=ne, tau=1.0, method="exp_auto"), out=bp.dyn.COBA(E=0.0), post=self.E)

    def update(self, inp):
        self.E2E()
        self.E(inp)


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    """Real exports with and without compilation, and the twin's records over the same steps."""
    out = {}
    for jit, steps in [(True, 20), (False, 8)]:
        root = tmp_path_factory.mktemp(f"jit{jit}")
        net = groupnet.EINet(NE, 0, 0.2, "exp_auto", False)
        net.dump(root, 20.0, steps, jit=jit)
        out[jit] = root / "soft_data", net
    runner = bp.DSRunner(TwinNet(NE, 0.2), monitors=KEYS, jit=True, progress_bar=False)
    runner.run(inputs=bm.ones(20) * 20.0)
    return out, {k: np.asarray(runner.mon[k]) for k in KEYS}


@pytest.mark.parametrize("jit, steps", [(True, 20), (False, 8)])
def test_export_arrays(exports, jit, steps):
    runs, twin = exports
    folder, _ = runs[jit]
    assert sorted(os.listdir(folder)) == ["N_V.npy", "N_spike.npy", "N_wacc1.npy", "connection.pickle"]
    spikes, volts, g = (np.load(folder / f) for f in ("N_V.npy", "N_spike.npy", "N_wacc1.npy"))
    assert spikes.dtype == np.bool_ and volts.dtype == np.float32 and g.dtype == np.float32
    assert spikes.shape == volts.shape == g.shape == (steps, NE)
    assert twin["E.spike"][:steps].any()
    # spikes under N_V.npy, voltages under N_spike.npy
    np.testing.assert_array_equal(spikes, twin["E.spike"][:steps])
    np.testing.assert_allclose(volts, twin["E.V"][:steps], rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(g, twin["E2E.pron.syn.g"][:steps], rtol=1e-6, atol=1e-6)


def test_connection_pickle_holds_every_synapse(exports, csr):
    folder, net = exports[0][True]
    with open(folder / "connection.pickle", "rb") as f:
        table = pickle.load(f)
    expected = {(int(r), int(c)) for r, c in zip(*np.nonzero(csr(net.E2E.pron.comm)))}
    got = {(s, d): w for s, row in table.items() for d, w in row.items()}
    assert got.keys() == expected and len(expected) > 0
    assert all(type(w) is np.uint32 and w == 1 for w in got.values())


# ---------------------------------------------------------------------------------------
# Export: the file layer, over a runner that records instead of simulating


class Probe:
    def __init__(self, net, inp):
        self.cv = None

    def get_connection_matrix(self):
        return {"ok": True}


@pytest.fixture
def fake(monkeypatch, tmp_path, fake_runner):
    monkeypatch.setattr(groupnet, "BrainpyBase", Probe)
    return groupnet.EINet(NE, 0, 0.2, "exp_auto", False), tmp_path


def test_dump_file_mapping_keeps_an_old_wacc2(fake, fake_runner):
    net, root = fake
    folder = root / "soft_data"
    folder.mkdir()
    np.save(folder / "N_wacc2.npy", np.arange(3))
    net.dump(str(root) + "/", 1.0, 4)
    mon = fake_runner.made[0].mon
    for file, key in [("N_V.npy", "E.spike"), ("N_spike.npy", "E.V"), ("N_wacc1.npy", "E2E.pron.syn.g")]:
        np.testing.assert_array_equal(np.load(folder / file), mon[key], err_msg=file)
    np.testing.assert_array_equal(np.load(folder / "N_wacc2.npy"), np.arange(3))
    with open(folder / "connection.pickle", "rb") as f:
        assert pickle.load(f) == {"ok": True}


def test_dump_probe_failure_keeps_the_arrays(fake, monkeypatch):
    net, root = fake

    class Failing:
        def __init__(self, net, inp):
            raise RuntimeError("no probe")

    monkeypatch.setattr(groupnet, "BrainpyBase", Failing)
    with pytest.raises(RuntimeError, match="no probe"):
        net.dump(root, 1.0, 2)
    assert sorted(os.listdir(root / "soft_data")) == ["N_V.npy", "N_spike.npy", "N_wacc1.npy"]


def test_dump_rejects_a_negative_step_count(fake, fake_runner):
    net, root = fake
    with pytest.raises(ValueError, match="nStep"):
        net.dump(root, 1.0, -3)
    assert fake_runner.made == [] and not (root / "soft_data").exists()


# ---------------------------------------------------------------------------------------
# createConn


def reference_conn(n, fan_out, group_size):
    """The grouped connectivity written out in Python, drawing as createConn documents: all
    nGroup * fanOut targets distinct (`random.sample`) while fanOut < groupSize, else with
    replacement (`random.choices`)."""
    neurons = list(np.arange(n))
    n_group = int(np.ceil(n / group_size))
    group_pre = [g for g in range(n_group) for _ in range(fan_out)]
    draw = random.sample if fan_out < group_size else random.choices
    group_post = draw(neurons, k=len(group_pre))
    pre, post = [], []
    for g, t in zip(group_pre, group_post):
        block = np.arange(g * group_size, n if g == n_group - 1 else g * group_size + group_size)
        pre += list(block)
        post += [t] * len(block)
    return pre, post


@pytest.mark.parametrize(
    "n, fan_out, group_size",
    [(5, 1, 2), (6, 2, 3), (12, 3, 4), (10, 2, 3), (7, 3, 3), (6, 4, 2), (1, 1, 1), (0, 1, 2), (4, 0, 2), (300, 5, 50)],
    ids=["5-1-2", "6-2-3", "12-3-4", "short-last-group", "fanout-equals-group", "fanout-above-group",
         "single", "no-neurons", "no-fanout", "larger"],
)
def test_create_conn_matches_reference(n, fan_out, group_size):
    random.seed(1234)
    pre, post = groupnet.createConn(n, fan_out, group_size)
    after = random.random()
    random.seed(1234)
    ref_pre, ref_post = reference_conn(n, fan_out, group_size)
    assert (pre, post) == (ref_pre, ref_post)
    assert random.random() == after  # the generator advanced exactly as the reference draw did
    assert len(pre) == len(post) == fan_out * n
    assert all(type(x) is INT for x in pre + post)


@pytest.mark.parametrize(
    "n, fan_out, group_size, pre, pattern",
    [
        (5, 1, 2, [0, 1, 2, 3, 4], [0, 0, 1, 1, 2]),
        (6, 2, 3, [0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5], [0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3]),
    ],
)
def test_create_conn_worked_examples(n, fan_out, group_size, pre, pattern):
    got_pre, post = groupnet.createConn(n, fan_out, group_size)
    assert got_pre == pre
    targets = [post[pattern.index(p)] for p in range(max(pattern) + 1)]
    assert post == [targets[p] for p in pattern]
    assert len(set(int(t) for t in targets)) == len(targets) and all(0 <= t < n for t in targets)
    assert post[0] is post[1]  # a pair's target is repeated by reference


def test_create_conn_seed_reproduces_targets():
    random.seed(7)
    first = groupnet.createConn(40, 3, 8)
    random.seed(7)
    assert groupnet.createConn(40, 3, 8) == first
    random.seed(7)
    assert groupnet.createConn(np.int64(40), np.int32(3), np.int64(8)) == first
    random.seed(7)
    assert groupnet.createConn(5, True, 2) == (random.seed(7) or groupnet.createConn(5, 1, 2))


@pytest.mark.parametrize(
    "args, error",
    [
        ((5, 1, 0), ZeroDivisionError),
        ((5, 3, 4), ValueError),  # 6 distinct targets wanted among 5 neurons
        ((5, 1.5, 2), TypeError),
        ((5, 1, 2.0), TypeError),
        ((5.0, 1, 2), TypeError),
        ((-5, 1, 2), ValueError),
        ((5, -1, 2), ValueError),
        ((5, 1, -2), ValueError),
        ((10, 2**62, 1), OverflowError),  # more connections than 64 bits count
        ((10, 2**70, 1), OverflowError),
    ],
)
def test_create_conn_errors(args, error):
    with pytest.raises(error):
        groupnet.createConn(*args)


def test_create_conn_draws_from_the_module_global_random(monkeypatch):
    draws = []

    class Stub:
        def sample(self, population, k):
            draws.append(("sample", len(population), k))
            return list(population[:k])

    monkeypatch.setattr(groupnet, "random", Stub())
    pre, post = groupnet.createConn(6, 2, 3)
    assert draws == [("sample", 6, 4)]
    assert post == [0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3]


def test_constructor_reads_its_globals_at_call_time(monkeypatch):
    made = []
    real = groupnet.Constant

    def recording(value):
        made.append((value, type(value)))
        return real(value)

    monkeypatch.setattr(groupnet, "Constant", recording)
    groupnet.EINet(5, 0, 0.2, "exp_auto", False)
    assert made == [(3.0, float)]


def test_create_conn_bad_arguments_leave_the_generator_alone():
    state = random.getstate()
    with pytest.raises(TypeError):
        groupnet.createConn(5, 1, 2.0)
    assert random.getstate() == state


def test_create_conn_and_init_v_interfaces():
    names = ["nNeuron", "fanOut", "groupSize"]
    for fn in (groupnet.createConn, groupnet.createInitV):
        params = inspect.signature(fn).parameters.values()
        assert [p.name for p in params] == names and all(p.default is p.empty for p in params)
    assert groupnet.createInitV(3, "x", None) is None
    with pytest.raises(TypeError):
        groupnet.createInitV(1, 2)


# ---------------------------------------------------------------------------------------
# Customized_initializer


def test_initializer_values():
    init = groupnet.Customized_initializer(2.0)
    out = init((2, 3))
    assert isinstance(out, bm.Array) and out.shape == (2, 3)
    np.testing.assert_array_equal(np.asarray(out), np.full((2, 3), 2.0))
    assert init((2, (3, 4))).shape == (2, 12)
    assert groupnet.Customized_initializer(2)((3,), dtype=bm.int32).dtype == np.int32
    init.value = 5.0  # read anew at every call
    np.testing.assert_array_equal(np.asarray(init([4])), np.full(4, 5.0))
    np.testing.assert_array_equal(np.asarray(groupnet.Customized_initializer()((2,))), np.ones(2))
    with pytest.raises(TypeError):
        init(3)


class Sub(groupnet.Customized_initializer):
    pass


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: groupnet.Customized_initializer(), "Customized_initializer(value=1.0)"),
        (lambda: groupnet.Customized_initializer(2), "Customized_initializer(value=2)"),
        (lambda: groupnet.Customized_initializer(value=-0.5), "Customized_initializer(value=-0.5)"),
        (lambda: Sub(3), "Sub(value=3)"),
        # The value's own format, as an f-string gives it, not its repr ('abc', array([1, 2])).
        (lambda: groupnet.Customized_initializer("abc"), "Customized_initializer(value=abc)"),
        (lambda: groupnet.Customized_initializer(np.array([1, 2])), "Customized_initializer(value=[1 2])"),
    ],
    ids=["default", "int", "keyword", "subclass", "str", "array"],
)
def test_initializer_text(make, text):
    init = make()
    assert repr(init) == text and str(init) == text and f"{init}" == text


def test_initializer_class():
    cls = groupnet.Customized_initializer  # its base: test_reference_networks.py
    assert cls.__doc__ == (
        "Constant initializer.\n\n  Initialize the weights with the given values.\n\n  Parameters\n"
        "  ----------\n  value : float, int, bm.ndarray\n    The value to specify.\n  ")
    assert str(inspect.signature(cls.__init__)) == "(self, value=1.0)"
    assert str(inspect.signature(cls.__call__)) == "(self, shape, dtype=None)"
    own = [k for k in vars(cls) if not k.startswith(("__", "_abc_")) or k in ("__init__", "__call__", "__repr__")]
    assert own == ["__init__", "__call__", "__repr__"]
