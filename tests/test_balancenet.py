"""balancenet: the E/I network's wiring and its soft-data export. What it shares with groupnet and
kernelnet (globals, constants, argument lists, the order of a step) is in test_reference_networks.py."""
import os
import pickle
import types
from collections import defaultdict
from pathlib import Path

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest

from kelvra.Orvalis import balancenet

NE, NI = 24, 8
KEYS = ["E.spike", "I.spike", "E.V", "I.V", "E2E.pron.syn.g", "E2I.pron.syn.g", "I2E.pron.syn.g", "I2I.pron.syn.g"]
ARRAYS = ["N_V.npy", "N_spike.npy", "N_wacc1.npy", "N_wacc2.npy"]
BLOCK = 16384


def build(seed=3, ne=NE, ni=NI, prob=0.25):
    bm.random.seed(seed)
    return balancenet.EINet(ne, ni, prob, "exp_auto", False)


class TwinProjection(bp.Projection):
    """The projection written out in Python from brainpy's parts, as a reference."""

    def __init__(self, pre, post, g_max, tau, E, prob):
        super().__init__()
        conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=42, allow_multi_conn=False)
        self.pron = bp.dyn.FullProjAlignPost(
            pre=pre, delay=0.0, comm=bp.dnn.EventCSRLinear(conn, g_max),
            syn=bp.dyn.Expon(size=post.num, tau=tau, method="exp_auto"), out=bp.dyn.COBA(E=E), post=post)


class TwinNet(bp.DynamicalSystem):
    """The E/I network written out in Python: same populations, projections and step order."""

    def __init__(self, ne, ni, prob):
        super().__init__()
        kw = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=1.0, method="exp_auto")
        self.E = bp.dyn.LifRef(ne, V_initializer=bp.init.Normal(-55.0, 2.0), **kw)
        self.I = bp.dyn.LifRef(ni, V_initializer=bp.init.Normal(-55.0, 2.0), **kw)
        self.E2E = TwinProjection(self.E, self.E, 0.6, 5.0, 0.0, prob)
        self.E2I = TwinProjection(self.E, self.I, 0.6, 5.0, 0.0, prob)
        self.I2E = TwinProjection(self.I, self.E, 6.7, 10.0, -80.0, prob)
        self.I2I = TwinProjection(self.I, self.I, 6.7, 10.0, -80.0, prob)

    def update(self, inp):
        for proj in (self.E2E, self.E2I, self.I2E, self.I2I):
            proj()
        self.E(inp)
        self.I(inp)


# ---------------------------------------------------------------------------------------
# Construction


@pytest.fixture(scope="module")
def net():
    return build()


@pytest.mark.parametrize(
    "proj, pre, post", [("E2E", "E", "E"), ("E2I", "E", "I"), ("I2E", "I", "E"), ("I2I", "I", "I")]
)
def test_projection_wiring(net, proj, pre, post):
    pron = getattr(net, proj).pron
    assert pron.pre is getattr(net, pre) and pron.post is getattr(net, post)
    assert isinstance(pron, bp.dyn.FullProjAlignPost) and isinstance(pron.comm, bp.dnn.EventCSRLinear)
    assert pron.syn.g.shape == (getattr(net, post).num,)
    assert isinstance(getattr(net, proj), balancenet.Exponential)


def test_each_population_has_its_own_normal_initializer(net):
    e, i = net.E._V_initializer, net.I._V_initializer
    assert e is not i
    assert all(isinstance(x, bp.init.Normal) and (x.mean, x.scale) == (-55.0, 2.0) for x in (e, i))


def test_all_keywords_accepted():
    net = balancenet.EINet(allow_multi_conn=False, method="exp_auto", connect_prob=0.5, ni=3, ne=5)
    assert (net.E.num, net.I.num) == (5, 3)


# ---------------------------------------------------------------------------------------
# Export, end to end


def csr_synapses(net, csr):
    """Every synapse of the four projections at absolute indices (E block 0, I block 1)."""
    offset = {"E": 0, "I": BLOCK}
    out = {}
    for name, pre, post in [("E2E", "E", "E"), ("E2I", "E", "I"), ("I2E", "I", "E"), ("I2I", "I", "I")]:
        comm = getattr(net, name).pron.comm
        for row, col in zip(*np.nonzero(csr(comm))):
            out[(int(row) + offset[pre], int(col) + offset[post])] = np.float32(comm.weight)
    return out


@pytest.fixture(scope="module")
def export(tmp_path_factory):
    """One real export of a seeded network and the twin's records over the same steps."""
    root = tmp_path_factory.mktemp("ei")
    net = build(seed=11)
    net.dump(str(root) + "/", 20.0, 25)
    bm.random.seed(11)
    runner = bp.DSRunner(TwinNet(NE, NI, 0.25), monitors=KEYS, jit=True, progress_bar=False)
    runner.run(inputs=bm.ones(25) * 20.0)
    return root / "soft_data", net, {k: np.asarray(runner.mon[k]) for k in KEYS}


def test_export_file_set(export):
    folder, _, _ = export
    assert sorted(os.listdir(folder)) == sorted(ARRAYS + ["connection.pickle"])


@pytest.mark.parametrize(
    "file, e_key, i_key",
    [
        ("N_V.npy", "E.V", "I.V"),
        ("N_spike.npy", "E.spike", "I.spike"),
        ("N_wacc1.npy", "I2E.pron.syn.g", "I2I.pron.syn.g"),
        ("N_wacc2.npy", "E2E.pron.syn.g", "E2I.pron.syn.g"),
    ],
)
def test_export_arrays(export, file, e_key, i_key):
    folder, _, twin = export
    assert twin["E.spike"].any() and twin["I.spike"].any()  # the run exercises spiking
    a = np.load(folder / file)
    assert a.shape == (25, NE + NI) and a.dtype == twin[e_key].dtype
    np.testing.assert_array_equal(a[:, :NE], twin[e_key])
    np.testing.assert_array_equal(a[:, NE:], twin[i_key])  # column NE is the first I neuron


def test_export_dtypes(export):
    folder, _, _ = export
    assert np.load(folder / "N_spike.npy").dtype == np.bool_
    assert all(np.load(folder / f).dtype == np.float32 for f in ("N_V.npy", "N_wacc1.npy", "N_wacc2.npy"))


def test_connection_pickle_holds_every_synapse(export, csr):
    folder, net, _ = export
    with open(folder / "connection.pickle", "rb") as f:
        assert f.read(2) == bytes([0x80, pickle.HIGHEST_PROTOCOL])
    with open(folder / "connection.pickle", "rb") as f:
        table = pickle.load(f)
    assert isinstance(table, defaultdict) and table.default_factory is dict
    got = {(src, dst): w for src, row in table.items() for dst, w in row.items()}
    expected = csr_synapses(net, csr)
    assert got.keys() == expected.keys() and len(got) > 0
    assert all(type(k) is int for pair in got for k in pair)
    assert all(type(w) is np.float32 and w == expected[k] for k, w in got.items())


# ---------------------------------------------------------------------------------------
# Export: the file layer, over a runner that records instead of simulating


class RecordingProbe:
    """Outside probe that records its construction and what the folder held at that time."""

    seen = []

    def __init__(self, *args, **kwargs):
        RecordingProbe.seen.append((args, kwargs, sorted(os.listdir(args[0]._folder))))
        self.cv = {}

    def get_connection_matrix(self):
        return {"description": 1}


@pytest.fixture
def fake(monkeypatch, tmp_path, fake_runner):
    RecordingProbe.seen.clear()
    monkeypatch.setattr(balancenet, "BrainpyBase", RecordingProbe)
    net = build()
    net._folder = tmp_path / "soft_data"
    return net, tmp_path


def test_dump_layout_and_probe(fake, fake_runner):
    net, root = fake
    net.dump(root, 1.0, 4)
    mon = fake_runner.made[0].mon
    folder = root / "soft_data"
    for file, (e, i) in zip(ARRAYS, [("E.V", "I.V"), ("E.spike", "I.spike"),
                                     ("I2E.pron.syn.g", "I2I.pron.syn.g"), ("E2E.pron.syn.g", "E2I.pron.syn.g")]):
        np.testing.assert_array_equal(np.load(folder / file), np.concatenate([mon[e], mon[i]], axis=1), err_msg=file)
    (args, kwargs, listing), = RecordingProbe.seen
    assert args == (net, 42) and type(args[1]) is int and kwargs == {}
    assert listing == sorted(ARRAYS)  # the arrays are written before the probe is built
    with open(folder / "connection.pickle", "rb") as f:
        assert pickle.load(f) == {"description": 1}


@pytest.mark.parametrize(
    "make_path",
    [
        pytest.param(lambda root: root, id="pathlib"),
        pytest.param(lambda root: str(root), id="str"),
        pytest.param(lambda root: str(root) + "/", id="trailing-slash"),
        pytest.param(lambda root: root / "new" / "parents", id="missing-parents"),
    ],
)
def test_dump_folder(fake, make_path):
    net, root = fake
    path = make_path(root)
    net._folder = Path(str(path)) / "soft_data"
    net.dump(path, 1.0, 3)
    assert sorted(os.listdir(Path(str(path)) / "soft_data")) == sorted(ARRAYS + ["connection.pickle"])


def test_dump_replaces_in_an_existing_folder(fake):
    net, root = fake
    folder = root / "soft_data"
    folder.mkdir()
    (folder / "notes.txt").write_text("keep")
    np.save(folder / "N_V.npy", np.zeros(1))
    net.dump(root, 1.0, 5)
    assert np.load(folder / "N_V.npy").shape == (5, NE + NI)
    assert (folder / "notes.txt").read_text() == "keep"
    assert sorted(os.listdir(folder)) == sorted(ARRAYS + ["connection.pickle", "notes.txt"])


@pytest.mark.parametrize(
    "nstep, error",
    [(-1, ValueError), (2.5, TypeError), ("3", TypeError), (True, TypeError), (None, TypeError)],
)
def test_dump_rejects_bad_step_counts_before_running(fake, fake_runner, nstep, error):
    net, root = fake
    with pytest.raises(error, match="nStep"):
        net.dump(root, 1.0, nstep)
    assert fake_runner.made == [] and not (root / "soft_data").exists()


def test_dump_accepts_numpy_step_count_and_zero(fake):
    net, root = fake
    net.dump(root, 1.0, np.int64(0))
    assert np.load(root / "soft_data" / "N_V.npy").shape == (0, NE + NI)


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.endswith(".tmp")]


def test_failure_in_the_run_writes_nothing(fake, fake_runner, monkeypatch):
    net, root = fake

    def broken(self, inputs):
        raise RuntimeError("step failed")

    monkeypatch.setattr(fake_runner, "run", broken)
    with pytest.raises(RuntimeError, match="step failed"):
        net.dump(root, 1.0, 3)
    assert not (root / "soft_data").exists()


def test_folder_in_the_way(fake):
    net, root = fake
    (root / "soft_data").write_text("a file")
    with pytest.raises(FileExistsError):
        net.dump(root, 1.0, 3)
    assert (root / "soft_data").read_text() == "a file"


def test_failed_save_keeps_earlier_arrays_and_no_partial_file(fake):
    net, root = fake
    folder = root / "soft_data"
    folder.mkdir()
    (folder / "N_wacc1.npy").mkdir()  # a directory where the third array goes
    with pytest.raises(OSError):
        net.dump(root, 1.0, 3)
    assert sorted(os.listdir(folder)) == ["N_V.npy", "N_spike.npy", "N_wacc1.npy"]
    assert np.load(folder / "N_spike.npy").shape == (3, NE + NI)


def test_interrupted_save_leaves_the_old_file_whole(fake, monkeypatch):
    """A save that dies half-way leaves the previous file under the final name, no temp file."""
    net, root = fake
    folder = root / "soft_data"
    folder.mkdir()
    np.save(folder / "N_V.npy", np.arange(7))

    def dies_halfway(file, array):
        file.write(b"\x93NUMPY partial")
        raise KeyboardInterrupt

    monkeypatch.setattr(balancenet, "np", types.SimpleNamespace(concatenate=np.concatenate, save=dies_halfway))
    with pytest.raises(KeyboardInterrupt):
        net.dump(root, 1.0, 3)
    np.testing.assert_array_equal(np.load(folder / "N_V.npy"), np.arange(7))
    assert leftovers(folder) == []


def test_cv_is_read_after_the_description(fake, monkeypatch):
    calls = []

    class Probe:
        def __init__(self, net, inp):
            calls.append(("init", inp, type(inp)))

        def get_connection_matrix(self):
            calls.append(("matrix",))
            return {0: {1: np.float32(0.5)}}

        @property
        def cv(self):
            calls.append(("cv",))
            return {}

    net, root = fake
    monkeypatch.setattr(balancenet, "BrainpyBase", Probe)
    net.dump(root, 1.0, 3)
    assert calls == [("init", 42, int), ("matrix",), ("cv",)]


class ProbeWithoutCv:
    def __init__(self, net, inp):
        pass

    def get_connection_matrix(self):
        return {}


class ProbeFailing:
    def __init__(self, net, inp):
        raise RuntimeError("probe failed")


class ProbeUnpicklable(ProbeWithoutCv):
    cv = None

    def get_connection_matrix(self):
        return {0: {1: lambda: None}}


@pytest.mark.parametrize(
    "probe, error",
    [(ProbeFailing, RuntimeError), (ProbeWithoutCv, AttributeError), (ProbeUnpicklable, Exception)],
    ids=["constructor", "no-cv", "unpicklable"],
)
def test_probe_or_pickle_failure_keeps_arrays_and_old_pickle(fake, monkeypatch, probe, error):
    net, root = fake
    folder = root / "soft_data"
    folder.mkdir()
    with open(folder / "connection.pickle", "wb") as f:
        pickle.dump("earlier", f)
    monkeypatch.setattr(balancenet, "BrainpyBase", probe)
    with pytest.raises(error):
        net.dump(root, 1.0, 3)
    assert sorted(os.listdir(folder)) == sorted(ARRAYS + ["connection.pickle"])
    with open(folder / "connection.pickle", "rb") as f:
        assert pickle.load(f) == "earlier"  # never truncated, never half-replaced
