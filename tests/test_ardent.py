"""The Ardent.BrainpyBase stand-in: netprobe's probe whose description covers every projection."""
import io
import pickle
from collections import defaultdict

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
from Ardent.BrainpyBase import BrainpyBase

from kelvra.Orvalis import netprobe

BLOCK = 16384


def csr_projection(pre, post, prob, weight, seed, name=None):
    conn = bp.conn.FixedProb(prob, pre=pre.num, post=post.num, seed=seed)
    return bp.dyn.FullProjAlignPost(
        pre=pre, delay=0.0, comm=bp.dnn.EventCSRLinear(conn, weight),
        syn=bp.dyn.Expon(size=post.num, tau=5.0), out=bp.dyn.COBA(E=0.0), post=post, name=name)


class Net(bp.DynamicalSystem):
    """Two populations; one projection under a name netprobe's name filter rejects."""

    def __init__(self):
        super().__init__()
        self.A = bp.dyn.LifRef(7)
        self.B = bp.dyn.LifRef(5)
        self.a2b = csr_projection(self.A, self.B, 0.5, 0.6, 1, name="lowercase_a2b")
        self.b2a = csr_projection(self.B, self.A, 0.5, 2, 2)
        self.a2a = csr_projection(self.A, self.A, 0.3, 0.25, 3, name="myProjection0")

    def update(self, x):
        self.a2b()
        self.b2a()
        self.a2a()
        self.A(x)
        self.B(x)


@pytest.fixture(scope="module")
def net():
    return Net()


def expected_entries(net, csr):
    offset = {net.A.name: 0, net.B.name: BLOCK}
    out = {}
    for proj in (net.a2b, net.b2a, net.a2a):
        comm = proj.comm
        scalar = np.float32 if isinstance(comm.weight, float) else np.uint32
        for row, col in zip(*np.nonzero(csr(comm))):
            out[(int(row) + offset[proj.pre.name], int(col) + offset[proj.post.name])] = scalar(comm.weight)
    return out


def entries(table):
    return {(s, d): w for s, row in table.items() for d, w in row.items()}


class PlainUnpickler(pickle.Unpickler):
    """Loads only what a consumer without this package can load."""

    def find_class(self, module, name):
        if module.split(".")[0] not in ("builtins", "collections", "numpy"):
            raise pickle.UnpicklingError(f"{module}.{name} is not a plain class")
        return super().find_class(module, name)


def test_construction_as_the_exports_call_it(net):
    probe = BrainpyBase(net, 42)
    assert probe.cv["I_input"] == 42 and probe.network is net
    assert list(probe.index_map)[:2] == [net.A.name, net.B.name]


def test_description_covers_every_projection(net, csr):
    probe = BrainpyBase(net, 42)
    table = probe.get_connection_matrix()
    assert isinstance(table, defaultdict) and table.default_factory is dict
    got, expected = entries(table), expected_entries(net, csr)
    assert got.keys() == expected.keys()
    assert all(type(w) is type(expected[k]) and w == expected[k] for k, w in got.items())
    assert all(type(s) is int and type(d) is int for s, d in got)
    # under the real node names, in node order
    assert list(probe.layers) == ["lowercase_a2b", net.b2a.name, "myProjection0"]
    assert probe.connection_matrix is table
    # What an export pickles comes back whole, in order, with nothing but collections' and
    # numpy's classes.
    back = PlainUnpickler(io.BytesIO(pickle.dumps(table, protocol=pickle.HIGHEST_PROTOCOL))).load()
    assert type(back) is defaultdict and back.default_factory is dict
    assert list(entries(back).items()) == list(got.items())
    assert all(type(w) is type(got[k]) for k, w in entries(back).items())


def test_netprobe_alone_skips_the_lowercase_projection(net):
    """The case the stand-in exists for: netprobe's own name filter drops these synapses."""
    own = entries(netprobe.BrainpyBase(net, 42).get_connection_matrix())
    assert own.keys() < entries(BrainpyBase(net, 42).get_connection_matrix()).keys()


def test_same_description_as_netprobe_when_every_name_passes():
    from kelvra.Orvalis import balancenet

    bm.random.seed(0)
    ei = balancenet.EINet(12, 4, 0.3, "exp_auto", False)
    ours, theirs = BrainpyBase(ei, 42), netprobe.BrainpyBase(ei, 42)
    assert pickle.dumps(ours.get_connection_matrix()) == pickle.dumps(theirs.get_connection_matrix())
    assert list(ours.layers) == list(theirs.layers)


def test_unsupported_connection_kind():
    class Dense(bp.DynamicalSystem):
        def __init__(self):
            super().__init__()
            self.A = bp.dyn.LifRef(3)
            self.p = bp.dyn.FullProjAlignPost(
                pre=self.A, delay=0.0, comm=bp.dnn.AllToAll(3, 3, 0.5), syn=bp.dyn.Expon(size=3, tau=5.0),
                out=bp.dyn.COBA(E=0.0), post=self.A, name="allToAll")

    with pytest.raises(NotImplementedError):
        BrainpyBase(Dense(), 42).get_connection_matrix()


class EventNet(bp.DynSysGroup):
    """One projection of each event connection kind that the probe reads. Every third neuron of
    E starts above threshold, so those fire in the first step and the second delivers it."""

    def __init__(self):
        super().__init__()
        self.E = bp.dyn.LifRef(24, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
                               V_initializer=lambda shape, dtype=None: bm.where(bm.arange(24) % 3 == 0, -40.0, -60.0))
        self.I = bp.dyn.LifRef(16, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0)
        self.E2I = bp.dyn.FullProjAlignPost(
            pre=self.E, delay=None, comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.5, seed=3, pre=24, post=16), 0.6),
            syn=bp.dyn.Expon(16, tau=5.0), out=bp.dyn.COBA(E=0.0), post=self.I)
        self.E2E = bp.dyn.FullProjAlignPost(
            pre=self.E, delay=None, comm=bp.dnn.EventJitFPHomoLinear(24, 24, prob=0.5, weight=0.6, seed=4),
            syn=bp.dyn.Expon(24, tau=5.0), out=bp.dyn.COBA(E=0.0), post=self.E)

    def update(self):
        self.E2I()
        self.E2E()
        self.E()
        self.I()


def test_description_is_what_the_network_delivers():
    """The conductance each projection delivers, computed by brainpy's event operators on this
    machine's backend, is the sum of the described weights from the neurons that fired."""
    net = EventNet()
    table = BrainpyBase(net, 42).get_connection_matrix()
    described = np.zeros((BLOCK + 16, BLOCK + 16))  # [source, target] over the blocks of E and I
    for (s, d), w in entries(table).items():
        # The float weight of the just-in-time connection (E to E) is written as its float32 bits.
        described[s, d] = w.view(np.float32) if type(w) is np.uint32 else w
    runner = bp.DSRunner(net, monitors={"gi": net.E2I.syn.g, "ge": net.E2E.syn.g, "spike": net.E.spike},
                         progress_bar=False)
    runner.run(2 * bm.get_dt())
    spike = np.asarray(runner.mon["spike"][0])
    np.testing.assert_array_equal(spike, np.arange(24) % 3 == 0)
    to_i, to_e = spike @ described[:24, BLOCK:], spike @ described[:24, :24]
    assert to_i.any() and to_e.any()
    np.testing.assert_allclose(np.asarray(runner.mon["gi"][1]), to_i, rtol=1e-5)
    np.testing.assert_allclose(np.asarray(runner.mon["ge"][1]), to_e, rtol=1e-5)
