"""The Ardent.BrainpyBase stand-in: netprobe's probe whose description covers every projection."""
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
    pickle.loads(pickle.dumps(table, protocol=pickle.HIGHEST_PROTOCOL))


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
