"""clsrun and clsrun_prev: the classifier built from two weight files, its update and its export.

Both modules come from one source; every test runs on both through the `twin` fixture, with
the two differences (threshold, and whether update adds the input into the input spikes or
writes it over them) in TWINS.
"""
import inspect
import json
import os
import pathlib
import pickle
import subprocess
import sys
import time
import warnings

import brainpy as bp
import brainpy.math as bm
import brainpy.neurons
import brainpy.synapses
import jax
import matplotlib.gridspec
import matplotlib.pyplot
import netprobe
import numpy as np
import pytest

from kelvra.Orvalis import clsrun, clsrun_prev

NUM_IN, NUM_REC, NUM_OUT = 6, 5, 3
BLOCK = 16384
KEYS = ["i.spike", "i.V", "r.spike", "r.V", "o.spike", "o.V", "i2r.pron.syn.g", "r2o.pron.syn.g"]
FILES = ["N_wacc1.npy", "N_V.npy", "N_spike.npy", "connection.pickle"]

# name: (module, threshold, update adds the input into the spike state)
TWINS = {"clsrun": (clsrun, 10.0, True), "clsrun_prev": (clsrun_prev, 1.0, False)}


@pytest.fixture(params=list(TWINS))
def twin(request):
    module, v_th, adds = TWINS[request.param]
    return module, v_th, adds


def weights(scale):
    """Weight files with every entry nonzero and distinct, strong enough to make `r` and `o` fire."""
    i2r = np.linspace(0.5, 1.5, NUM_IN * NUM_REC).reshape(NUM_IN, NUM_REC) * scale
    i2r[0, 1] = -0.3 * scale  # one inhibitory weight
    r2o = np.linspace(1.0, 2.0, NUM_REC * NUM_OUT).reshape(NUM_REC, NUM_OUT) * scale
    return i2r.astype(np.float32), r2o.astype(np.float32)


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    """A current folder holding the weight files the network reads; returns the two matrices."""
    folder = tmp_path / "weights"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return write_weights(folder, 40.0)


def write_weights(folder, scale):
    i2r, r2o = weights(scale)
    np.save(folder / "i2r_W.npy", i2r)
    np.save(folder / "r2o_W.npy", r2o)
    return i2r, r2o


# ---------------------------------------------------------------------------------------
# Import


GLOBALS = [
    ("time", lambda: time), ("bp", lambda: bp), ("np", lambda: np), ("LIF", lambda: brainpy.neurons.LIF),
    ("Exponential", None), ("jax", lambda: jax), ("bm", lambda: bm), ("plt", lambda: matplotlib.pyplot),
    ("json", lambda: json), ("pickle", lambda: pickle), ("warnings", lambda: warnings),
    ("GridSpec", lambda: matplotlib.gridspec.GridSpec), ("BrainpyBase", lambda: netprobe.BrainpyBase),
    ("Path", lambda: pathlib.Path),
]
OWN = ["Exponential_prob", "SNN"]


def test_module_globals_in_order(twin):
    """The imports bind their names in order; `Exponential` keeps its place when the module's
    own class rebinds it."""
    module = twin[0]
    assert [k for k in vars(module) if not k.startswith("__")] == [n for n, _ in GLOBALS] + OWN
    for name, expected in GLOBALS:
        if expected is not None:
            assert getattr(module, name) is expected(), name


def test_own_classes(twin):
    module = twin[0]
    assert module.Exponential is not brainpy.synapses.Exponential
    assert module.Exponential.__module__ == module.__name__ and module.Exponential.__name__ == "Exponential"
    assert module.Exponential.__bases__ == (bp.Projection,)
    assert module.Exponential_prob.__bases__ == (bp.Projection,)
    assert module.SNN.__bases__ == (bp.DynamicalSystem,)
    assert [m for m in vars(module.SNN) if not m.startswith("__") or m == "__init__"] == ["__init__", "update", "dump"]


@pytest.mark.parametrize("member, params", [
    ("Exponential.__init__", "(self, pre, post, tau)"),
    ("Exponential_prob.__init__", "(self, pre, post, tau)"),
    ("SNN.__init__", "(self, num_in, num_rec, num_out)"),
    ("SNN.update", "(self, spike)"),
    ("SNN.dump", "(self, download_path, inpS, jit=True)"),
])
def test_signatures(twin, member, params):
    cls, name = member.split(".")
    assert str(inspect.signature(getattr(getattr(twin[0], cls), name))) == params


# Both modules in one interpreter, one after the other: each is first imported with the
# top-level netprobe hidden, then for real.
IMPORT_SCRIPT = """
import importlib, io, sys, contextlib, warnings
class HideNetprobe:
    def find_spec(self, name, path=None, target=None):
        if name == "netprobe":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
import brainpy.math as bm, jax, matplotlib.pyplot, kelvra.Orvalis.netprobe
for module in sys.argv[1:]:
    sys.modules.pop("netprobe", None)
    sys.meta_path.insert(0, HideNetprobe())
    try:
        importlib.import_module(module)
        print(module, "imported")
    except ImportError as e:  # the import fails with the error itself, as a Python module's would
        print(module, "missing", type(e).__name__, e.name)
    sys.meta_path.pop(0)
    filters, dt, key = list(warnings.filters), bm.get_dt(), bm.random.DEFAULT.value.copy()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        importlib.import_module(module)
    print(module, "quiet", out.getvalue() == "", warnings.filters == filters, bm.get_dt() == dt,
          bool((bm.random.DEFAULT.value == key).all()))
"""


def test_import_needs_the_top_level_netprobe_and_has_no_effects(tmp_path):
    """The probe comes from the bare name `netprobe`; kelvra.Orvalis.netprobe alone is not enough.
    Imported for real, the module prints nothing and leaves warnings, time step and generator."""
    names = [module.__name__ for module, _, _ in TWINS.values()]
    out = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT, *names], capture_output=True, text=True, cwd=tmp_path)
    expected = []
    for name in names:
        expected += [f"{name} missing ModuleNotFoundError netprobe", f"{name} quiet True True True True"]
    assert out.stdout.splitlines() == expected, out.stderr[-2000:]
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------
# Construction


class Recorder:
    """Wraps a brainpy callable, recording the positional values and keywords of each call."""

    def __init__(self, target):
        self.target, self.calls = target, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.target(*args, **kwargs)


@pytest.fixture
def recorded(monkeypatch):
    """Records the brainpy parts the constructors build, by name."""
    parts = {}
    for owner, name in [(bp.dyn, "LifRef"), (bp.dyn, "FullProjAlignPost"), (bp.dyn, "Expon"), (bp.dyn, "CUBA"),
                        (bp.dnn, "Linear"), (bp.dnn, "EventCSRLinear"), (bp.conn, "FixedProb"),
                        (bp.init, "KaimingNormal")]:
        parts[name] = Recorder(getattr(owner, name))
        monkeypatch.setattr(owner, name, parts[name])
    return parts


def typed(values):
    """Values with their types, so 10.0 and 10, or 0 and 0.0, differ."""
    return [(type(v), v) for v in values]


def test_snn_attributes_and_constants(twin, cwd, recorded, monkeypatch):
    module, v_th, _ = twin
    made = Recorder(module.Exponential)
    monkeypatch.setattr(module, "Exponential", made)
    n_rec = np.int64(NUM_REC)
    net = module.SNN(NUM_IN, n_rec, NUM_OUT)

    assert type(net.neuron_scale) is int and net.neuron_scale == 1
    assert net.num_in == NUM_IN and net.num_rec is n_rec and net.num_out == NUM_OUT
    # Populations in the order i, r, o: the probe's blocks 0, 1, 2.
    assert [args for args, _ in recorded["LifRef"].calls] == [(NUM_IN,), (n_rec,), (NUM_OUT,)]
    for _, kw in recorded["LifRef"].calls:
        assert list(kw) == ["tau", "V_reset", "V_rest", "V_th", "R", "spk_reset", "tau_ref", "method"]
        assert typed(kw.values()) == typed([10.0, 0.0, 0.0, v_th, 1.0, "hard", 0.0, "euler"])
    lif_ref = recorded["LifRef"].target
    assert list(net.nodes(level=1, include_self=False).subset(lif_ref).values()) == [net.i, net.r, net.o]

    # The projections get the populations read back from the network and the float 10.0.
    assert [(a[0], a[1], type(a[2]), a[2], k) for a, k in made.calls] == [
        (net.i, net.r, float, 10.0, {}), (net.r, net.o, float, 10.0, {})]
    assert isinstance(net.i2r, made.target) and isinstance(net.r2o, made.target)
    assert net.i2r.pron.refs["pre"] is net.i and net.i2r.pron.refs["post"] is net.r
    assert net.r2o.pron.refs["pre"] is net.r and net.r2o.pron.refs["post"] is net.o


def test_exponential_parts_in_order(twin, recorded):
    module = twin[0]
    pre, post = recorded["LifRef"].target(4), recorded["LifRef"].target(3)
    proj = module.Exponential(pre, post, 7.5)

    (linear_args, linear_kw), = recorded["Linear"].calls
    assert linear_args == (4, 3) and list(linear_kw) == ["W_initializer", "b_initializer"]
    assert linear_kw["b_initializer"] is None
    assert recorded["KaimingNormal"].calls == [((), {"scale": 20.0})]
    assert typed([recorded["KaimingNormal"].calls[0][1]["scale"]]) == typed([20.0])
    assert recorded["Expon"].calls == [((), {"size": 3, "tau": 7.5, "method": "euler"})]
    assert list(recorded["Expon"].calls[0][1]) == ["size", "tau", "method"]
    assert recorded["CUBA"].calls == [((), {})]
    (proj_args, kw), = recorded["FullProjAlignPost"].calls
    assert proj_args == () and list(kw) == ["pre", "delay", "comm", "syn", "out", "post"]
    assert kw["pre"] is pre and kw["post"] is post and typed([kw["delay"]]) == typed([0])
    assert proj.pron.comm is kw["comm"] and isinstance(proj.pron.comm, recorded["Linear"].target)
    assert isinstance(proj.pron.syn, recorded["Expon"].target) and proj.pron.syn.g.shape == (3,)


def test_exponential_prob_parts_in_order(twin, recorded):
    module = twin[0]
    pre, post = recorded["LifRef"].target(4), recorded["LifRef"].target(3)
    proj = module.Exponential_prob(pre, post, 5.0)

    (conn_args, conn_kw), = recorded["FixedProb"].calls
    assert typed(conn_args) == typed([1.0]) and list(conn_kw) == ["pre", "post", "seed", "allow_multi_conn"]
    assert typed(conn_kw.values()) == typed([4, 3, 42, False])
    (csr_args, csr_kw), = recorded["EventCSRLinear"].calls
    assert len(csr_args) == 2 and typed(csr_args[1:]) == typed([0.01]) and csr_kw == {}
    assert recorded["Expon"].calls == [((), {"size": 3, "tau": 5.0, "method": "euler"})]
    assert list(recorded["Expon"].calls[0][1]) == ["size", "tau", "method"]
    (_, kw), = recorded["FullProjAlignPost"].calls
    assert list(kw) == ["pre", "delay", "comm", "syn", "out", "post"] and typed([kw["delay"]]) == typed([0.0])
    # FixedProb(1.0) without repeated pairs: every pair once.
    assert np.asarray(proj.pron.comm.indices).size == 12
    assert recorded["Linear"].calls == []


def test_weights_are_loaded_from_the_current_folder(twin, cwd, tmp_path, monkeypatch):
    module = twin[0]
    i2r, r2o = cwd
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    for layer, stored in [(net.i2r.pron.comm, i2r), (net.r2o.pron.comm, r2o)]:
        assert type(layer.W) is np.ndarray and layer.W.dtype == np.float32  # used as loaded
        np.testing.assert_array_equal(layer.W, stored)

    # Another folder, other files: the second network reads those, the first keeps its own.
    other = tmp_path / "other"
    other.mkdir()
    i2r64 = np.full((NUM_IN, NUM_REC), 2.5)
    np.save(other / "i2r_W.npy", i2r64)
    np.save(other / "r2o_W.npy", np.full((NUM_REC, NUM_OUT), -1.5, dtype=np.float32))
    monkeypatch.chdir(other)
    second = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    assert second.i2r.pron.comm.W.dtype == np.float64  # no cast
    np.testing.assert_array_equal(second.i2r.pron.comm.W, i2r64)
    np.testing.assert_array_equal(net.i2r.pron.comm.W, i2r)


def test_missing_weight_files(twin, tmp_path, monkeypatch):
    module = twin[0]
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match="i2r_W.npy"):
        module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    np.save(tmp_path / "i2r_W.npy", np.ones((NUM_IN, NUM_REC), np.float32))
    with pytest.raises(FileNotFoundError, match="r2o_W.npy"):
        module.SNN(NUM_IN, NUM_REC, NUM_OUT)


def test_weights_go_through_the_layers_setattr(twin, cwd, monkeypatch):
    """A weight held in a brainpy Variable takes the loaded value in place, as an assignment
    in Python does."""
    module = twin[0]
    seen = []
    real = bp.dnn.Linear.__setattr__

    def spy(self, key, value):
        if key == "W":
            seen.append(type(value))
        real(self, key, value)

    monkeypatch.setattr(bp.dnn.Linear, "__setattr__", spy)
    module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    # Once from the layer's own constructor, once from the network, for each projection.
    assert seen.count(np.ndarray) == 2


# ---------------------------------------------------------------------------------------
# update


class TwinSNN(bp.DynamicalSystem):
    """The classifier written out with brainpy: same populations, projections and step order."""

    def __init__(self, v_th, adds, i2r, r2o):
        super().__init__()
        self.adds = adds
        kw = dict(tau=10.0, V_reset=0.0, V_rest=0.0, V_th=v_th, R=1.0, spk_reset="hard", tau_ref=0.0,
                  method="euler")
        self.i, self.r, self.o = bp.dyn.LifRef(NUM_IN, **kw), bp.dyn.LifRef(NUM_REC, **kw), bp.dyn.LifRef(NUM_OUT, **kw)
        self.i2r, self.r2o = self.proj(self.i, self.r, i2r), self.proj(self.r, self.o, r2o)

    @staticmethod
    def proj(pre, post, w):
        p = bp.Projection()
        p.pron = bp.dyn.FullProjAlignPost(
            pre=pre, delay=0, comm=bp.dnn.Linear(pre.num, post.num, W_initializer=bp.init.Constant(0.0),
                                                 b_initializer=None),
            syn=bp.dyn.Expon(size=post.num, tau=10.0, method="euler"), out=bp.dyn.CUBA(), post=post)
        p.pron.comm.W = w
        return p

    def update(self, spike):
        if self.adds:
            self.i.spike.value = self.i.spike.value + spike
        else:
            self.i.spike.value = spike
        self.i2r()
        self.r()
        self.r2o()
        self.o()
        return self.o.V.value


def inputs(seed, rows=8, scale=1.0):
    """Input spikes as floats: some entries 2.0 and -1.0, which count as spikes too."""
    rng = np.random.default_rng(seed)
    x = (rng.random((rows, NUM_IN)) < 0.3) * scale
    x[1, 2], x[3, 4] = 2.0, -1.0
    return x


def test_update_follows_the_twin(twin, cwd):
    module, v_th, adds = twin
    net, ref = module.SNN(NUM_IN, NUM_REC, NUM_OUT), TwinSNN(v_th, adds, *cwd)
    v_i = np.asarray(net.i.V.value).copy()
    a = np.array([1, 0, 1, 0, 0, 0], bool)
    b = np.array([0, 1, 1, 0, 0, 0], bool)
    off = np.zeros(NUM_IN, bool)
    fired = []
    for k, step in enumerate([a, b, off, off, a, off]):
        bp.share.save(t=k * bm.get_dt(), dt=bm.get_dt(), i=k)  # what a runner provides
        out = net.update(step)
        expected = ref.update(step)
        assert np.shape(out) == (NUM_OUT,)
        np.testing.assert_allclose(out, expected, rtol=1e-6, atol=1e-6)
        np.testing.assert_array_equal(net.i.spike.value, ref.i.spike.value)
        fired.append(bool(np.any(net.r.spike.value)))
    np.testing.assert_array_equal(net.i.V.value, v_i)  # the input population is never stepped
    assert any(fired)


def test_update_adds_or_writes_the_input(twin, cwd):
    module, _, adds = twin
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    a = np.array([1, 0, 1, 0, 0, 0], bool)
    b = np.array([0, 1, 1, 0, 0, 0], bool)
    bp.share.save(t=0.0, dt=bm.get_dt(), i=0)
    net.update(a)
    net.update(b)
    np.testing.assert_array_equal(net.i.spike.value, (a | b) if adds else b)
    net.update(np.zeros(NUM_IN, bool))
    np.testing.assert_array_equal(net.i.spike.value, (a | b) if adds else np.zeros(NUM_IN, bool))
    assert net.i.spike.value.dtype == bool


# ---------------------------------------------------------------------------------------
# dump


def twin_records(twin, weight_files, x, dt_value=None):
    """The records of one uninterrupted run of the twin over the rows of `x`, under our own runner."""
    _, v_th, adds = twin
    ref = TwinSNN(v_th, adds, *weight_files)
    runner = bp.DSRunner(ref, data_first_axis="T", monitors=KEYS, jit=True, progress_bar=False)
    runner.run(inputs=x.astype(bool))
    return {k: np.asarray(runner.mon[k]) for k in KEYS}


def expected_files(mon, rows):
    """The three arrays as the export lays them out: each population's records in its block,
    each conductance in the block of the projection's postsynaptic population."""
    S, V, G = (np.zeros((8, 6 * BLOCK)) for _ in range(3))
    for block, (pop, n) in enumerate([("i", NUM_IN), ("r", NUM_REC), ("o", NUM_OUT)]):
        cols = slice(block * BLOCK, block * BLOCK + n)
        S[:, cols] = mon[f"{pop}.spike"][rows]
        V[:, cols] = mon[f"{pop}.V"][rows]
    G[:, BLOCK:BLOCK + NUM_REC] = mon["i2r.pron.syn.g"][rows]
    G[:, 2 * BLOCK:2 * BLOCK + NUM_OUT] = mon["r2o.pron.syn.g"][rows]
    return {"N_spike.npy": S, "N_V.npy": V, "N_wacc1.npy": G}


def read(root):
    folder = root / "soft_data"
    files = {f: np.load(folder / f) for f in FILES[:3]}
    with open(folder / "connection.pickle", "rb") as f:
        files["connection.pickle"] = pickle.load(f)
    return files


@pytest.fixture
def replaced(monkeypatch):
    """The names of the files moved into place, in order (each is written under a temporary
    name and renamed)."""
    names = []
    real = os.replace

    def spy(src, dst):
        names.append(os.path.basename(dst))
        real(src, dst)

    monkeypatch.setattr(os, "replace", spy)
    return names


def test_two_dumps_record_one_uninterrupted_run(twin, cwd, tmp_path, capsys, replaced):
    """Layout, types and zeros of every file, and a second export continuing the first's state
    and clock: together they record one run of 16 steps."""
    module = twin[0]
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    x1, x2 = inputs(1), inputs(2, scale=0.0)  # the second export gets no new input
    x2[6, 5] = 1.0
    assert net.dump(tmp_path / "a", x1) is None
    assert capsys.readouterr().out == "1\n"
    net.dump(str(tmp_path / "b"), x2, jit=False)
    assert capsys.readouterr().out == "1\n"
    assert replaced == FILES + FILES

    mon = twin_records(twin, cwd, np.concatenate([x1, x2]))
    # The hidden population fires near the end of the first export: a restarted clock would
    # hold those neurons (their last spike would lie ahead of the new time).
    assert mon["r.spike"][5:8].any() and mon["o.spike"].any()
    for segment, root in enumerate([tmp_path / "a", tmp_path / "b"]):
        files = read(root)
        assert sorted(os.listdir(root / "soft_data")) == sorted(FILES)
        for name, expected in expected_files(mon, slice(8 * segment, 8 * segment + 8)).items():
            assert files[name].shape == (8, 98304) and files[name].dtype == np.float64, name
            np.testing.assert_allclose(files[name], expected, rtol=1e-6, atol=1e-6, err_msg=f"{name}, {segment}")
            assert not files[name][:, 3 * BLOCK:].any()  # the padding blocks
        assert set(np.unique(files["N_spike.npy"])) <= {0.0, 1.0}
    # The run ended on the continued clock: the last spike times lie in the second segment.
    assert np.max(net.r.t_last_spike.value) >= 8 * bm.get_dt()


def test_an_interrupted_dump_leaves_the_network_as_it_was(twin, cwd, tmp_path, interrupted_update):
    """Ctrl-C in the fourth of the eight uncompiled steps: the network, its input spike state
    included, is put back as it was before the export, its clock does not move and nothing is
    written; the next export is that of a twin that was never interrupted."""
    module = twin[0]
    net, same = module.SNN(NUM_IN, NUM_REC, NUM_OUT), module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    x1, x2 = inputs(1), inputs(2)
    net.dump(tmp_path / "a", x1)
    same.dump(tmp_path / "same-a", x1)
    with interrupted_update(net.r, 4), pytest.raises(KeyboardInterrupt):
        net.dump(tmp_path / "interrupted", x2)
    assert not (tmp_path / "interrupted").exists()

    net.dump(tmp_path / "b", x2)
    same.dump(tmp_path / "same-b", x2)
    after, expected = read(tmp_path / "b"), read(tmp_path / "same-b")
    assert after.pop("connection.pickle") == expected.pop("connection.pickle")
    for name in expected:
        np.testing.assert_array_equal(after[name], expected[name], err_msg=name)
    assert expected["N_spike.npy"][:, BLOCK:].any()


def test_input_entries_that_count_as_spikes(twin, cwd, tmp_path):
    module, _, adds = twin
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    x = np.zeros((8, NUM_IN))
    x[0, 0], x[2, 1], x[4, 2] = 2.0, -1.0, 0.5
    net.dump(tmp_path, bm.asarray(x))
    spikes = read(tmp_path)["N_spike.npy"][:, :NUM_IN]
    expected = np.logical_or.accumulate(x != 0, axis=0) if adds else x != 0
    np.testing.assert_array_equal(spikes, expected.astype(float))


def test_connection_pickle_holds_both_weight_matrices(twin, cwd, tmp_path):
    module = twin[0]
    i2r, r2o = cwd
    module.SNN(NUM_IN, NUM_REC, NUM_OUT).dump(tmp_path, inputs(3))
    with open(tmp_path / "soft_data" / "connection.pickle", "rb") as f:
        table = pickle.load(f)
    expected = {(s, BLOCK + t): i2r[s, t] for s in range(NUM_IN) for t in range(NUM_REC)}
    expected.update({(BLOCK + s, 2 * BLOCK + t): r2o[s, t] for s in range(NUM_REC) for t in range(NUM_OUT)})
    got = {(s, t): w for s, row in table.items() for t, w in row.items()}
    assert got == expected
    assert all(type(w) is np.float32 for w in got.values())
    assert all(type(s) is int for s in table) and all(type(t) is int for row in table.values() for t in row)


def test_probe_is_built_after_the_arrays_and_cv_read_after_the_description(twin, cwd, tmp_path, monkeypatch):
    module = twin[0]
    log = []

    class Probe(netprobe.BrainpyBase):
        def __init__(self, *args):
            log.append(("probe", typed(args[1:]), sorted(os.listdir(tmp_path / "soft_data"))))
            super().__init__(*args)
            self.ready = True

        def get_connection_matrix(self):
            log.append("get_connection_matrix")
            return super().get_connection_matrix()

        def __getattribute__(self, name):
            if name == "cv" and "ready" in object.__getattribute__(self, "__dict__"):
                log.append("cv")
            return super().__getattribute__(name)

    monkeypatch.setattr(module, "BrainpyBase", Probe)
    module.SNN(NUM_IN, NUM_REC, NUM_OUT).dump(tmp_path, inputs(4))
    assert log == [("probe", typed([0.0]), ["N_V.npy", "N_spike.npy", "N_wacc1.npy"]), "get_connection_matrix",
                   "cv"]


def test_probe_failure_leaves_the_arrays(twin, cwd, tmp_path, monkeypatch):
    module = twin[0]

    def failing(net, inp):
        raise RuntimeError("no probe")

    monkeypatch.setattr(module, "BrainpyBase", failing)
    with pytest.raises(RuntimeError, match="no probe"):
        module.SNN(NUM_IN, NUM_REC, NUM_OUT).dump(tmp_path, inputs(5))
    assert sorted(os.listdir(tmp_path / "soft_data")) == sorted(FILES[:3])


@pytest.mark.parametrize("shape", [(1, NUM_IN), (7, NUM_IN), (9, NUM_IN), (16, NUM_IN), ()],
                         ids=["1 row", "7 rows", "9 rows", "16 rows", "scalar"])
def test_dump_refuses_an_input_without_eight_rows(twin, cwd, tmp_path, shape, monkeypatch):
    module = twin[0]
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    before = np.asarray(net.r.V.value).copy(), np.asarray(net.i.spike.value).copy()
    runners = []
    monkeypatch.setattr(bp, "DSRunner", lambda *a, **k: runners.append(a))
    with pytest.raises(ValueError, match="8 rows"):
        net.dump(tmp_path / "out", np.ones(shape))
    assert runners == [] and not (tmp_path / "out").exists()
    np.testing.assert_array_equal(net.r.V.value, before[0])
    np.testing.assert_array_equal(net.i.spike.value, before[1])


def test_a_population_of_exactly_one_block_is_exported(twin, tmp_path, monkeypatch):
    """16384 hidden neurons fill their block to its last column, and `o` starts the next."""
    module = twin[0]
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(0)
    np.save("i2r_W.npy", rng.uniform(0.0, 40.0, (NUM_IN, BLOCK)).astype(np.float32))
    np.save("r2o_W.npy", rng.uniform(0.0, 0.01, (BLOCK, NUM_OUT)).astype(np.float32))
    net = module.SNN(NUM_IN, BLOCK, NUM_OUT)
    net.dump(tmp_path, inputs(7))
    files = read(tmp_path)
    np.testing.assert_allclose(files["N_V.npy"][-1, BLOCK:2 * BLOCK], net.r.V.value, rtol=1e-6)
    np.testing.assert_allclose(files["N_V.npy"][-1, 2 * BLOCK:2 * BLOCK + NUM_OUT], net.o.V.value, rtol=1e-6)
    assert files["N_spike.npy"][:, 2 * BLOCK - 1].any()  # the last neuron of the block fires
    assert max(max(targets) for targets in files["connection.pickle"].values()) == 2 * BLOCK + NUM_OUT - 1


def test_dump_refuses_a_population_wider_than_a_block(twin, cwd, tmp_path):
    """Its columns would overwrite the next block; the probe would refuse it only after the
    arrays are written."""
    module = twin[0]
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    net.num_rec = BLOCK + 1
    with pytest.raises(ValueError, match="num_rec"):
        net.dump(tmp_path / "out", inputs(6))
    assert not (tmp_path / "out").exists()


def test_a_failed_run_does_not_move_the_clock(twin, cwd, tmp_path, monkeypatch):
    module = twin[0]
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    x1, x2 = inputs(7), inputs(8)
    net.dump(tmp_path / "a", x1)

    def broken(*args, **kwargs):
        raise RuntimeError("step failed")

    with monkeypatch.context() as patch:
        patch.setattr(net, "update", broken)
        with pytest.raises(RuntimeError, match="step failed"):
            net.dump(tmp_path / "failed", x2)
    assert not (tmp_path / "failed").exists()

    net.dump(tmp_path / "b", x2)
    mon = twin_records(twin, cwd, np.concatenate([x1, x2]))
    for name, expected in expected_files(mon, slice(8, 16)).items():
        np.testing.assert_allclose(read(tmp_path / "b")[name], expected, rtol=1e-6, atol=1e-6, err_msg=name)


@pytest.mark.parametrize("kwargs", [{}, {"jit": True}, {"jit": False}], ids=["default", "jit", "no jit"])
def test_the_runner_never_compiles(twin, cwd, tmp_path, monkeypatch, kwargs):
    module = twin[0]
    made = []

    class Runner(bp.DSRunner):
        def __init__(self, *args, **kw):
            made.append((args, kw))
            super().__init__(*args, **kw)

        def run(self, *args, **kw):
            made.append((args, {k: (type(v), v.dtype) for k, v in kw.items()}))
            return super().run(*args, **kw)

    monkeypatch.setattr(bp, "DSRunner", Runner)
    net = module.SNN(NUM_IN, NUM_REC, NUM_OUT)
    net.dump(tmp_path, inputs(9), **kwargs)
    (args, kw), (run_args, run_kw) = made
    assert args == (net,) and list(kw) == ["data_first_axis", "monitors", "jit"]
    assert kw == {"data_first_axis": "T", "monitors": KEYS, "jit": False}
    assert run_args == () and run_kw == {"inputs": (np.ndarray, np.dtype(bool))}
