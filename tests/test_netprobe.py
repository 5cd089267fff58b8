"""netprobe against real brainpy: the neuron index space, the projection census, the constants
record and initial voltages, the connection description and the update-formula properties.

Expected values come from the networks themselves: the CSR arrays of an EventCSRLinear
(`comm.indices`, `comm.indptr`), the dense `W` of a Dense layer and the matrix of
`get_conn_matrix()` of an EventJitFPHomoLinear, read with numpy; the initial voltages from the
populations' own initializers after reseeding. Small plain-Python fakes stand in for
projections, populations and networks where only the probe's access rules matter.

The probe's guards are tested too: a population of more than 16384 neurons and a network
without populations raise ValueError; an EventCSRLinear without synapses contributes nothing;
an EventCSRLinear weight that is floating-point in any form is stored as numpy.float32. Inputs
that once crashed the interpreter (arrays changed after they were read, column indices past the
target population, allocations that fail) run in a fresh interpreter each.
"""
import collections
import copy
import gc
import inspect
import math
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import types
import weakref

import addict
import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest
import scipy.sparse

from kelvra.Orvalis import netprobe
from kelvra.Orvalis.netprobe import BrainpyBase, checkAttr, getAttribute

BLOCK = 16384
NEURON_KEYS = ["V_reset", "V_th", "tau_ref", "V_rest", "tau", "R", "dt"]


# ---------------------------------------------------------------------------------------
# Building blocks


class Net(bp.DynSysGroup):
    """A network whose children are the keyword arguments, in this order."""

    def __init__(self, **children):
        super().__init__()
        for key, value in children.items():
            setattr(self, key, value)


def lif(n, **kw):
    params = dict(V_rest=-60., V_th=-50., V_reset=-60., tau=20., tau_ref=5.)
    params.update(kw)
    return bp.dyn.LifRef(n, **params)


def proj(pre, post, comm, tau=5., out=None, **kw):
    return bp.dyn.FullProjAlignPost(pre=pre, delay=None, comm=comm, syn=bp.dyn.Expon(post.num, tau=tau),
                                    out=bp.dyn.CUBA() if out is None else out, post=post, **kw)


def dense(n_pre, n_post, W):
    return bp.dnn.Dense(n_pre, n_post, W_initializer=bm.asarray(np.asarray(W, dtype=float)), b_initializer=None)


def ij_csr(n_pre, n_post, i, j, weight):
    conn = bp.conn.IJConn(i=np.asarray(i), j=np.asarray(j))(pre_size=n_pre, post_size=n_post)
    return bp.dnn.EventCSRLinear(conn, weight)


def stem(name):
    return re.sub("[^a-zA-Z]", "", name)


def populations(net):
    return list(net.nodes().subset(netprobe.NeuDyn).values())


def probe(net, inpE=0.0, **kw):
    return BrainpyBase(net, inpE, **kw)


# Expected connection descriptions: lists of (source, target, value) triples in the order in
# which they are written, merged as a dict merges them (a later pair replaces the value in place).
# A local index i of a block that starts at `off` is int(i + off), also for a float start.


def csr_triples(comm, src_off, dst_off, values):
    indices, indptr = np.asarray(comm.indices), np.asarray(comm.indptr)
    rows = np.repeat(np.arange(indptr.size - 1), np.diff(indptr))
    assert len(values) == indices.size
    return [(int(r + src_off), int(c + dst_off), v) for r, c, v in zip(rows, indices, values)]


def dense_triples(comm, src_off, dst_off):
    W = np.asarray(comm.W)
    rows, cols = np.nonzero(W)
    return [(int(r + src_off), int(c + dst_off), np.float32(W[r, c])) for r, c in zip(rows, cols)]


def jit_triples(comm, src_off, dst_off, value_of):
    M = np.asarray(comm.get_conn_matrix())
    rows, cols = np.nonzero(M)  # target after target, sources ascending: the column is the source
    return [(int(c + src_off), int(r + dst_off), value_of(np.float32(M[r, c]))) for r, c in zip(rows, cols)]


def merged(*parts):
    out = {}
    for part in parts:
        for s, t, v in part:
            out.setdefault(s, {})[t] = v
    return out


def flat(table):
    """(source, target, value type, value), in the table's order."""
    return [(s, t, type(v), v) for s, inner in table.items() for t, v in inner.items()]


def assert_table(got, expected):
    assert type(got) is collections.defaultdict and got.default_factory is dict
    assert all(type(s) is int for s in got)
    assert all(type(t) is int for inner in got.values() for t in inner)
    assert all(type(inner) is dict for inner in got.values())
    assert flat(got) == flat(expected)


# Fakes: a network is read only through nodes().subset(cls), so a fake node declares the
# brainpy classes that it stands for.


class FakeNodes(dict):
    def subset(self, cls):
        return FakeNodes((k, v) for k, v in self.items() if isinstance(v, cls) or cls in getattr(v, "poses_as", ()))


class FakeNet:
    def __init__(self, *nodes):
        self.node_list = list(nodes)

    def nodes(self):
        return FakeNodes((n.name, n) for n in self.node_list)


class Part:
    """A named part (synapse, output, connection) with given attributes."""

    def __init__(self, name, **attrs):
        self.name = name
        self.__dict__.update(attrs)


ABSENT = object()


class FakePop:
    poses_as = (netprobe.NeuDyn,)

    def __init__(self, name, n=4, variables=("V",), V_init=-55., **consts):
        self.name = name
        self.size = (n,)
        params = dict(V_reset=-65., V_th=-50., V_rest=-60., tau=10., R=1.)
        params.update(consts)
        for key, value in params.items():
            if value is not ABSENT:
                setattr(self, key, value)
        self._V_initializer = lambda shape: np.full(shape, V_init)
        self.integral = types.SimpleNamespace(variables=list(variables))


class AttrProj:
    """Attribute-style projection: parts as attributes, the output as `output`."""

    poses_as = (bp.Projection,)

    def __init__(self, name, pre, post, syn, output, comm=None):
        self.name, self.pre, self.post, self.syn, self.output = name, pre, post, syn, output
        self.comm = Part("Comm0") if comm is None else comm


class RefsProj:
    """Reference-style projection: parts only in `refs`."""

    poses_as = (bp.Projection,)

    def __init__(self, name, **refs):
        self.name = name
        self.refs = dict(refs)


class RaisingRefs:
    """`refs` raises a non-AttributeError error: counts as absent."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    @property
    def refs(self):
        raise RuntimeError("refs are not available")


# ---------------------------------------------------------------------------------------
# Networks (module fixtures: brainpy objects are cheap, but names count globally)


@pytest.fixture(scope="module")
def main():
    """Two populations and one projection of each connection kind."""
    E = lif(30, V_rest=-60., V_th=-50., V_reset=-60., tau=20., tau_ref=5., R=1.,
            V_initializer=bp.init.Normal(-55., 2.))
    I = lif(20, V_rest=-62., V_th=-52., V_reset=-65., tau=10., tau_ref=2., R=2.,
            V_initializer=bp.init.Uniform(-60., -50.))
    W = np.random.default_rng(3).normal(size=(30, 30))
    W[np.random.default_rng(4).random((30, 30)) < 0.6] = 0.0
    E2I = proj(E, I, bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.3, seed=7, pre=30, post=20), 0.6),
               tau=5., out=bp.dyn.COBA(E=0.))
    I2E = proj(I, E, bp.dnn.EventJitFPHomoLinear(20, 30, prob=0.3, weight=0.5, seed=11),
               tau=8., out=bp.dyn.COBA(E=-80.))
    E2E = proj(E, E, dense(30, 30, W), tau=3.)
    net = Net(E=E, I=I, E2I=E2I, I2E=I2E, E2E=E2E)
    assert populations(net) == [E, I]
    assert list(net.nodes().subset(bp.Projection).values()) == [E2I, I2E, E2E]
    return types.SimpleNamespace(net=net, E=E, I=I, E2I=E2I, I2E=I2E, E2E=E2E, W=W)


@pytest.fixture(scope="module")
def main_probe(main):
    return probe(main.net)


@pytest.fixture(scope="module")
def nets_by_count():
    """Networks of 1, 6 and 7 populations, without projections."""
    return {n: Net(**{f"P{k}": lif(2) for k in range(n)}) for n in (1, 6, 7)}


@pytest.fixture(scope="module")
def big_small():
    """3200 neurons followed by 800; both initializers draw from brainpy's generator."""
    A = lif(3200, V_initializer=bp.init.Normal(-55., 2.))
    B = lif(800, V_initializer=bp.init.Uniform(-70., -60.))
    return Net(A=A, B=B)


@pytest.fixture(scope="module")
def pair_factory():
    """Networks of two populations A, B and projections made by a function of (A, B)."""

    def make(n_a, n_b, *make_projs):
        A, B = lif(n_a), lif(n_b)
        projs = [mk(A, B) for mk in make_projs]
        net = Net(A=A, B=B, **{f"p{k}": p for k, p in enumerate(projs)})
        assert populations(net) == [A, B]
        return types.SimpleNamespace(net=net, A=A, B=B, projs=projs)

    return make


@pytest.fixture(scope="module")
def csr_pair(pair_factory):
    """A CSR connection with a repeated pair (0 -> 5 twice) and a row written out of order (3, 0)."""
    return pair_factory(3, 6, lambda A, B: proj(A, B, ij_csr(3, 6, [0, 0, 2, 2], [5, 5, 3, 0], 1)))


@pytest.fixture(scope="module")
def csr_pair_probe(csr_pair):
    return probe(csr_pair.net)


@pytest.fixture(scope="module")
def jit_pair(pair_factory):
    return pair_factory(20, 30, lambda A, B: proj(A, B, bp.dnn.EventJitFPHomoLinear(20, 30, prob=0.3, weight=0.5,
                                                                                     seed=5)))


@pytest.fixture(scope="module")
def dense_pair(pair_factory):
    """Dense (3, 2) without zeros from the first to the second population."""
    W = np.arange(1., 7.).reshape(3, 2) * 0.25
    return pair_factory(3, 2, lambda A, B: proj(A, B, dense(3, 2, W)))


class NpWrap(bp.Projection):
    """A wrapper like the systems' Exponential: it keeps its projection in `pron`."""

    def __init__(self, pre, post, W):
        super().__init__()
        self.pron = proj(pre, post, dense(pre.num, post.num, W))

    def update(self):
        return self.pron()


@pytest.fixture(scope="module")
def filtered():
    """Projections from A to B whose node names pass or fail "[A-Z]\\w+\\d+"; each Dense W is full,
    filled with its own value, so the value written last shows which projection was read last."""
    A, B = lif(3), lif(4)
    named = {}
    children = dict(A=A, B=B)
    for k, name in enumerate(["npProj1", "NPAB", "N1", "NpProj3", "Np1_x", None, "wrap"]):
        W = np.full((3, 4), float(k + 1))
        if name == "wrap":
            node = NpWrap(A, B, W)
        else:
            node = proj(A, B, dense(3, 4, W), **({} if name is None else {"name": name}))
        children[f"c{k}"] = node
        named[name or "auto"] = node
    net = Net(**children)
    return types.SimpleNamespace(net=net, A=A, B=B, named=named)


# ---------------------------------------------------------------------------------------
# Module and interface


def test_bare_name_is_the_same_module():
    import netprobe as bare
    from netprobe import BrainpyBase as bare_class

    assert bare is netprobe
    assert sys.modules["netprobe"] is sys.modules["kelvra.Orvalis.netprobe"]
    assert bare_class is BrainpyBase and bare.checkAttr is checkAttr and bare.getAttribute is getAttribute


def test_import_runs_nothing_else(tmp_path):
    """In a fresh interpreter, importing the bare name first: no output, no file, brainpy's
    time step and random state untouched, the same module as the package path."""
    code = r"""
import contextlib, io, os
import brainpy.math as bm
import numpy as np
dt, key = bm.get_dt(), np.asarray(bm.random.DEFAULT.value).copy()
out = io.StringIO()
with contextlib.redirect_stdout(out):
    import netprobe
import kelvra.Orvalis.netprobe as full
assert netprobe is full, "the bare name is another module"
assert out.getvalue() == "", repr(out.getvalue())
assert bm.get_dt() == dt, "time step changed"
assert (np.asarray(bm.random.DEFAULT.value) == key).all(), "random state changed"
assert os.listdir(".") == [], os.listdir(".")
print("IMPORT-OK")
"""
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "IMPORT-OK" in r.stdout, r.stderr[-3000:]


def test_module_globals_in_order():
    from brainpy._src import context, initialize
    from brainpy._src.dyn.neurons import base

    expected = [
        ("copy", copy), ("math", math), ("pickle", pickle), ("re", re),
        ("defaultdict", collections.defaultdict), ("bp", bp), ("bm", bm), ("np", np),
        ("AttrDict", addict.Dict), ("GradNeuDyn", base.GradNeuDyn), ("NeuDyn", base.NeuDyn),
        ("parameter", initialize.parameter), ("variable_", initialize.variable_),
        ("csr_matrix", scipy.sparse.csr_matrix), ("share", context.share),
    ]
    names = [n for n, _ in expected] + ["checkAttr", "getAttribute", "BrainpyBase"]
    assert [k for k in vars(netprobe) if k in names] == names
    for name, obj in expected:
        assert getattr(netprobe, name) is obj, name


def test_class_members_in_order():
    members = ["__init__", "count_neuron", "count_proj", "get_neuron_property", "get_proj_property",
               "get_connection_matrix", "get_neuron_num", "neuron_nums", "v_func", "i_func", "g_func",
               "v_variables", "remaining_params"]
    assert [k for k in vars(BrainpyBase) if k in members] == members
    assert BrainpyBase.__bases__ == (object,)


P = inspect.Parameter


def params(fn):
    return [(p.name, p.kind, p.default) for p in inspect.signature(fn).parameters.values()]


def test_signatures():
    pk = P.POSITIONAL_OR_KEYWORD
    assert params(BrainpyBase) == [("network", pk, P.empty), ("inpE", pk, P.empty), ("seed", pk, 42)]
    assert params(BrainpyBase.__init__)[0] == ("self", pk, P.empty)
    assert BrainpyBase.__init__.__annotations__ == {"return": "None"}
    for name in ["count_neuron", "count_proj", "get_neuron_property", "get_proj_property",
                 "get_connection_matrix", "get_neuron_num"]:
        assert params(getattr(BrainpyBase, name)) == [("self", pk, P.empty)], name
    assert params(checkAttr) == [("proj", pk, P.empty)]
    assert params(getAttribute) == [("element", pk, P.empty), ("attribute", pk, P.empty)]


# What each property's documentation says it returns.
PROPERTY_DOCS = {
    "neuron_nums": "The total number of neurons of the model (``neuron_num``).",
    "v_func": "The membrane-potential update formula parsed from the model.",
    "i_func": "The I of the membrane-potential update formula.",
    "g_func": "The conductance g of the synapse model.",
    "v_variables": "All variables of the membrane-potential update formula.",
    "remaining_params": "The parameters of the membrane-potential update formula other than V and I.",
}


@pytest.mark.parametrize("name", list(PROPERTY_DOCS))
def test_properties_are_read_only_and_say_what_they_return(main, name):
    p = probe(main.net)
    prop = vars(BrainpyBase)[name]
    assert isinstance(prop, property) and prop.__doc__ == PROPERTY_DOCS[name]
    assert inspect.getdoc(getattr(BrainpyBase, name)) == PROPERTY_DOCS[name]
    before = getattr(p, name)
    for change in (lambda: setattr(p, name, 1), lambda: delattr(p, name)):
        with pytest.raises(AttributeError):
            change()
    assert type(getattr(p, name)) is type(before) and name not in vars(p)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda net: BrainpyBase(), id="no-arguments"),
        pytest.param(lambda net: BrainpyBase(net), id="missing-inpE"),
        pytest.param(lambda net: BrainpyBase(net, 0.0, 42, 1), id="surplus"),
        pytest.param(lambda net: BrainpyBase(net, 0.0, sed=1), id="unknown-keyword"),
        pytest.param(lambda net: BrainpyBase(net, 0.0, network=net), id="twice"),
        pytest.param(lambda net: checkAttr(), id="checkAttr-none"),
        pytest.param(lambda net: checkAttr(net, net), id="checkAttr-two"),
        pytest.param(lambda net: checkAttr(projection=net), id="checkAttr-keyword"),
        pytest.param(lambda net: getAttribute(net), id="getAttribute-one"),
        pytest.param(lambda net: getAttribute(net, "pre", "post"), id="getAttribute-three"),
    ],
)
def test_bad_calls_raise_type_error_before_the_body(nets_by_count, capsys, call):
    with pytest.raises(TypeError):
        call(nets_by_count[1])
    assert capsys.readouterr().out == ""


def test_bad_method_calls_raise_type_error(main_probe):
    for name in ["count_neuron", "count_proj", "get_neuron_property", "get_proj_property",
                 "get_connection_matrix", "get_neuron_num"]:
        with pytest.raises(TypeError):
            getattr(main_probe, name)(1)
        with pytest.raises(TypeError):
            getattr(main_probe, name)(x=1)


def test_keywords_and_attributes(nets_by_count, capsys):
    net = nets_by_count[1]
    p = BrainpyBase(network=net, inpE=2, seed=7)
    assert capsys.readouterr().out == "1\n"
    assert p.network is net and p.seed == 7
    for name in ["network", "seed", "cv", "index_map", "neuron_name_dict", "synapse_dict", "out_name_dict",
                 "syn_name_dict", "neuron_num", "Vinit", "neuronName"]:
        assert hasattr(p, name), name
    assert p.neuronName == populations(net)[-1].name
    assert not hasattr(p, "layers") and not hasattr(p, "connection_matrix")


def test_default_seed_and_input_type(nets_by_count):
    net = nets_by_count[1]
    p = probe(net, 0.0)
    assert type(p.seed) is int and p.seed == 42
    assert type(p.cv["I_input"]) is float and p.cv["I_input"] == 0.0
    assert type(probe(net, 3).cv["I_input"]) is int
    level = np.arange(3.0)
    assert probe(net, level).cv["I_input"] is level
    assert list(p.cv)[-1] == "I_input"


def test_construction_prints_one_line(nets_by_count, capsys):
    probe(nets_by_count[1])
    assert capsys.readouterr().out == "1\n"
    probe(nets_by_count[7])
    probe(nets_by_count[6])
    assert capsys.readouterr().out == "1\n1\n"


def test_methods_are_looked_up_on_the_instance(main):
    calls = []

    class Recording(BrainpyBase):
        def count_neuron(self):
            calls.append("count_neuron")
            return super().count_neuron()

        def count_proj(self):
            calls.append("count_proj")
            return BrainpyBase.count_proj(self)

        def get_neuron_property(self):
            calls.append("get_neuron_property")
            return super().get_neuron_property()

        def get_proj_property(self):
            calls.append(("get_proj_property", "I_input" in self.cv))
            self.cv["extra"] = 1

    p = Recording(main.net, 0.0)
    assert calls == ["count_neuron", "count_proj", "get_neuron_property", ("get_proj_property", False)]
    assert list(p.cv)[-2:] == ["extra", "I_input"]
    assert "tau0" not in p.cv


def test_module_globals_are_read_at_each_use(main, main_probe, monkeypatch):
    class MyDict(addict.Dict):
        pass

    monkeypatch.setattr(netprobe, "AttrDict", MyDict)
    assert type(probe(main.net).cv) is MyDict
    monkeypatch.setattr(netprobe, "checkAttr", lambda proj: False)
    main_probe.count_proj()
    assert main_probe.synapse_dict == {} and main_probe.out_name_dict == {} and main_probe.syn_name_dict == {}
    assert main_probe.get_connection_matrix() == {} and main_probe.layers == {}
    monkeypatch.undo()
    main_probe.count_proj()  # restore the module fixture
    assert len(main_probe.synapse_dict) == 2


# ---------------------------------------------------------------------------------------
# Neuron index space


def test_index_map_of_two_populations(main, main_probe):
    E, I = main.E, main.I
    expected = [(E.name, (0, BLOCK)), (I.name, (BLOCK, 2 * BLOCK))]
    expected += [(f"fake_{k}", (k * BLOCK, (k + 1) * BLOCK)) for k in range(2, 6)]
    assert list(main_probe.index_map.items()) == expected
    assert type(main_probe.index_map) is dict
    assert all(type(v) is tuple and all(type(x) is int for x in v) for v in main_probe.index_map.values())
    assert list(main_probe.neuron_name_dict.items()) == [(stem(E.name), 2), ("fake", 4)]
    assert main_probe.neuron_num == 98304 and type(main_probe.neuron_num) is int
    assert main_probe.neuron_nums == 98304


def test_one_population(nets_by_count):
    p = probe(nets_by_count[1])
    (pop,) = populations(nets_by_count[1])
    assert list(p.index_map) == [pop.name] + [f"fake_{k}" for k in range(1, 6)]
    assert p.index_map[pop.name] == (0, BLOCK) and p.index_map["fake_3"] == (49152, 65536)
    assert list(p.neuron_name_dict.items())[-1] == ("fake", 5)
    assert p.neuron_num == 98304


def test_six_populations(nets_by_count):
    p = probe(nets_by_count[6])
    pops = populations(nets_by_count[6])
    assert list(p.index_map.items()) == [(pop.name, (k * BLOCK, (k + 1) * BLOCK)) for k, pop in enumerate(pops)]
    assert "fake" not in p.neuron_name_dict and p.neuron_name_dict == {"LifRef": 6}
    assert p.neuron_num == 98304 and p.Vinit.shape == (98304,)


def test_seven_populations(nets_by_count):
    p = probe(nets_by_count[7])
    assert len(p.index_map) == 7 and not any(k.startswith("fake") for k in p.index_map)
    assert p.neuron_num == 114688 and p.Vinit.shape == (114688,)


def test_block_start_does_not_depend_on_size(big_small):
    p = probe(big_small)
    A, B = populations(big_small)
    assert p.index_map[A.name] == (0, BLOCK) and p.index_map[B.name] == (BLOCK, 2 * BLOCK)


def test_name_stems():
    pops = [FakePop("Xq_3"), FakePop("Xq7"), FakePop("Ωé_a1"), FakePop("LIF0"), FakePop("LIF1")]
    p = probe(FakeNet(*pops))
    assert list(p.neuron_name_dict.items()) == [("Xq", 2), ("a", 1), ("LIF", 2), ("fake", 1)]
    assert list(p.index_map)[-1] == "fake_5"


def test_neuron_nums_reads_neuron_num_when_read(main):
    p = probe(main.net)
    assert p.neuron_nums == 98304
    p.neuron_num = 12345
    assert p.neuron_nums == 12345
    del p.neuron_num
    with pytest.raises(AttributeError, match="neuron_num"):
        p.neuron_nums


def test_get_neuron_num_again(main_probe):
    before = dict(main_probe.index_map)
    index_map = main_probe.index_map
    assert main_probe.get_neuron_num() == main_probe.get_neuron_num() == 98304
    assert main_probe.index_map is index_map and main_probe.index_map == before


def test_count_neuron_again_lays_fresh_dicts(main, capsys):
    p = probe(main.net)
    capsys.readouterr()
    old_map, old_names = p.index_map, p.neuron_name_dict
    assert p.count_neuron() is None
    assert capsys.readouterr().out == "1\n"
    assert p.index_map is not old_map and p.index_map == old_map
    assert p.neuron_name_dict is not old_names and p.neuron_name_dict == old_names


def test_index_map_is_laid_once(pair_factory):
    pair = pair_factory(3, 2)
    p = probe(pair.net)
    pair.net.C = lif(2)  # added later: not in the index space until count_neuron runs again
    assert pair.net.C.name not in p.index_map
    p.count_neuron()
    assert p.index_map[pair.net.C.name] == (2 * BLOCK, 3 * BLOCK)


def test_population_of_a_full_block_is_accepted():
    net = Net(A=lif(BLOCK, V_initializer=bp.init.Constant(-58.)), B=lif(3, V_initializer=bp.init.Constant(-57.)))
    p = probe(net)
    assert (p.Vinit[:BLOCK] == -58.).all() and (p.Vinit[BLOCK:BLOCK + 3] == -57.).all()


def test_population_larger_than_a_block_is_refused(capsys):
    big = lif(BLOCK + 1)
    net = Net(A=lif(3), big=big)
    with pytest.raises(ValueError) as e:
        probe(net)
    assert big.name in str(e.value) and str(BLOCK + 1) in str(e.value)
    assert capsys.readouterr().out == ""


def test_network_without_population_is_refused(capsys):
    with pytest.raises(ValueError, match="no neuron population"):
        probe(Net())
    assert capsys.readouterr().out == ""


def test_non_string_population_name_raises_type_error():
    with pytest.raises(TypeError):
        probe(FakeNet(FakePop(17)))


# ---------------------------------------------------------------------------------------
# checkAttr and getAttribute


class Spy:
    """Records every attribute looked up on it (names not starting with "_")."""

    def __init__(self, log, **attrs):
        self.__dict__.update(attrs)
        self.__dict__["_log"] = log

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_log").append(name)
        return object.__getattribute__(self, name)


ALL4 = dict(comm="c", syn="s", pre="p", post="q")


@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param(types.SimpleNamespace(**ALL4), True, id="attributes"),
        pytest.param(types.SimpleNamespace(refs=dict(ALL4)), True, id="refs"),
        pytest.param(types.SimpleNamespace(refs=dict(ALL4, out="o", delay="d")), True, id="refs-more"),
        pytest.param(types.SimpleNamespace(refs=["comm", "syn", "pre", "post"]), True, id="refs-list"),
        pytest.param(types.SimpleNamespace(comm=1, syn=2, pre=3), False, id="no-post"),
        pytest.param(types.SimpleNamespace(refs=dict(comm=1, syn=2, post=4)), False, id="refs-no-pre"),
        pytest.param(types.SimpleNamespace(comm=1, syn=2, refs=dict(pre=3, post=4)), False, id="split"),
        pytest.param(types.SimpleNamespace(**ALL4, refs={}), True, id="attributes-and-empty-refs"),
        pytest.param(RaisingRefs(**ALL4), True, id="raising-refs-attributes"),
        pytest.param(RaisingRefs(comm=1), False, id="raising-refs-only"),
        pytest.param(types.SimpleNamespace(pron=types.SimpleNamespace(**ALL4)), False, id="wrapper"),
        pytest.param(object(), False, id="nothing"),
    ],
)
def test_checkAttr(obj, expected):
    assert checkAttr(obj) is expected
    assert checkAttr(proj=obj) is expected


def test_checkAttr_on_brainpy_objects(main, filtered):
    assert checkAttr(main.E2I) is True and checkAttr(main.I2E) is True
    assert checkAttr(main.E) is False and checkAttr(main.E2I.comm) is False
    wrap = filtered.named["wrap"]
    assert checkAttr(wrap) is False and checkAttr(wrap.pron) is True


def test_checkAttr_lookup_order():
    log = []
    assert checkAttr(Spy(log, comm=1, pre=3, post=4)) is False
    assert log == ["comm", "syn", "refs"]  # cond1 stops at syn; cond2 stops at refs

    log.clear()
    assert checkAttr(Spy(log, refs=dict(ALL4))) is True
    assert log == ["comm"] + ["refs"] * 5  # refs read for the test and anew for each key

    log.clear()
    assert checkAttr(Spy(log, **ALL4, refs=dict(comm=1))) is True  # both conditions are evaluated
    assert log == ["comm", "syn", "pre", "post", "refs", "refs", "refs"]


def test_checkAttr_membership_is_the_in_operator():
    class IterOnly:  # no __contains__: `in` walks it
        def __iter__(self):
            return iter(["comm", "syn", "pre", "post"])

    assert checkAttr(types.SimpleNamespace(refs=IterOnly())) is True
    with pytest.raises(TypeError):
        checkAttr(types.SimpleNamespace(refs=5))
    with pytest.raises(TypeError):  # also when cond1 already holds
        checkAttr(types.SimpleNamespace(**ALL4, refs=5))


def test_getAttribute_reference_style():
    out, output = Part("COBA0"), Part("CUBA0")
    obj = types.SimpleNamespace(refs=dict(ALL4, out=out), output=output, pre="attr-pre")
    assert getAttribute(obj, "out") is out
    assert getAttribute(obj, "pre") == "p"
    assert getAttribute(element=obj, attribute="comm") == "c"
    with pytest.raises(KeyError):
        getAttribute(obj, "output")
    # qualifies through its attributes, but is still read through its refs
    partial = types.SimpleNamespace(**ALL4, refs=dict(comm=1))
    assert checkAttr(partial) is True
    with pytest.raises(KeyError, match="syn"):
        getAttribute(partial, "syn")


def test_getAttribute_attribute_style():
    obj = types.SimpleNamespace(**ALL4, output="the output", out="not this")
    assert getAttribute(obj, "out") == "the output"
    assert getAttribute(obj, "output") == "the output"
    assert getAttribute(obj, "pre") == "p" and getAttribute(obj, "post") == "q"
    with pytest.raises(AttributeError):
        getAttribute(types.SimpleNamespace(), "out")
    with pytest.raises(AttributeError):
        getAttribute(types.SimpleNamespace(), "syn")
    assert getAttribute(RaisingRefs(output=7), "out") == 7  # refs that raise count as absent


def test_getAttribute_on_brainpy_projection(main):
    p = main.E2I
    assert getAttribute(p, "pre") is main.E and getAttribute(p, "post") is main.I
    assert getAttribute(p, "out") is p.refs["out"] and stem(getAttribute(p, "out").name) == "COBA"
    assert getAttribute(p, "comm") is p.comm and getAttribute(p, "syn") is p.syn


# ---------------------------------------------------------------------------------------
# Projection census


def test_count_proj(main, main_probe):
    sd = main_probe.synapse_dict
    assert type(sd) is dict
    assert [id(k) for k in sd] == [id(main.E), id(main.I)]
    assert [list(map(id, v)) for v in sd.values()] == [[id(main.E2I), id(main.E2E)], [id(main.I2E)]]
    outs = [stem(p.refs["out"].name) for p in (main.E2I, main.I2E, main.E2E)]
    assert outs == ["COBA", "COBA", "CUBA"]
    assert list(main_probe.out_name_dict.items()) == [("COBA", 2), ("CUBA", 1)]
    assert list(main_probe.syn_name_dict.items()) == [("Expon", 3)]


def test_count_proj_skips_wrappers_but_not_names(filtered):
    p = probe(filtered.net)
    (pre,) = p.synapse_dict
    assert pre is filtered.A
    qualifying = [n for n in filtered.net.nodes().subset(bp.Projection).values() if checkAttr(n)]
    assert filtered.named["wrap"] not in qualifying and filtered.named["wrap"].pron in qualifying
    assert list(map(id, p.synapse_dict[pre])) == list(map(id, qualifying))
    assert p.out_name_dict == {"CUBA": 7} and p.syn_name_dict == {"Expon": 7}


def test_count_proj_again_gives_fresh_dicts(main):
    p = probe(main.net)
    old = p.synapse_dict
    assert p.count_proj() is None
    assert p.synapse_dict is not old and list(map(id, p.synapse_dict)) == list(map(id, old))


def test_network_without_qualifying_projections(nets_by_count):
    p = probe(nets_by_count[1])
    assert p.synapse_dict == {} and p.out_name_dict == {} and p.syn_name_dict == {}
    assert list(p.cv) == NEURON_KEYS + ["I_input"]
    cm = p.get_connection_matrix()
    assert cm == {} and p.layers == {} and type(cm) is collections.defaultdict


def test_count_proj_errors():
    A = FakePop("A1")
    syn = Part("Expon0", tau=5.)
    with pytest.raises(KeyError):  # refs without "out"
        probe(FakeNet(A, RefsProj("Pr1", pre=A, post=A, comm=Part("C0"), syn=syn)))
    with pytest.raises(AttributeError):  # no attribute output
        probe(FakeNet(A, types.SimpleNamespace(name="Pa1", poses_as=(bp.Projection,), pre=A, post=A,
                                               comm=Part("C0"), syn=syn)))
    with pytest.raises(TypeError):  # a name that is not a string
        probe(FakeNet(A, AttrProj("Pa2", A, A, syn, Part(3))))


# ---------------------------------------------------------------------------------------
# Constants record and initial voltages


def test_cv_of_main_network(main, main_probe):
    cv = main_probe.cv
    assert type(cv) is addict.Dict
    assert list(cv) == NEURON_KEYS + ["tau0", "E0", "tau1", "E1", "I_input"]
    last = populations(main.net)[-1]
    assert last is main.I and main_probe.neuronName == main.I.name
    assert (cv["V_reset"], cv["V_th"], cv["V_rest"], cv["tau"], cv["R"]) == (-65., -52., -62., 10., 2.)
    assert cv["V_reset"] == last.V_reset and cv["R"] == last.R
    assert cv["tau_ref"] == 0.0 and type(cv["tau_ref"]) is float  # though both have refractory periods
    assert cv["dt"] == bm.get_dt()
    # tau0/E0 from E's first projection (E2I, not E2E); tau1/E1 from I's
    assert (cv["tau0"], cv["E0"], cv["tau1"], cv["E1"]) == (5., 0., 8., -80.)
    assert cv.tau0 == cv["tau0"] and cv.I_input == 0.0
    assert main_probe.synapseName == "COBA"


def test_outputs_other_than_COBA_add_no_E(pair_factory):
    class Coba(bp.dyn.COBA):  # auto names Coba0, ...: the stem differs in letter case
        pass

    pair = pair_factory(
        3, 2,
        lambda A, B: proj(A, B, dense(3, 2, np.ones((3, 2))), tau=4.),  # CUBA
        lambda A, B: proj(B, A, dense(2, 3, np.ones((2, 3))), tau=6., out=Coba(E=0.)),
        lambda A, B: proj(A, A, dense(3, 3, np.ones((3, 3))), tau=9., out=bp.dyn.COBA(E=0.)),  # not first
    )
    p = probe(pair.net)
    assert list(p.cv) == NEURON_KEYS + ["tau0", "tau1", "I_input"]
    assert (p.cv["tau0"], p.cv["tau1"]) == (4., 6.)
    assert p.synapseName == "Coba"


def test_E_through_the_attribute_output():
    A, B = FakePop("A1"), FakePop("B1")
    projs = [AttrProj("Pa3", A, B, Part("Expon0", tau=2.), Part("COBA3", E=-70.)),
             RefsProj("Pr3", pre=B, post=A, comm=Part("C0"), syn=Part("Expon1", tau=3.), out=Part("COBA4", E=-75.))]
    projs[1].syn = projs[1].refs["syn"]  # get_proj_property reads the attribute syn
    p = probe(FakeNet(A, B, *projs))
    assert list(p.cv)[len(NEURON_KEYS):] == ["tau0", "E0", "tau1", "E1", "I_input"]
    assert (p.cv.tau0, p.cv.E0, p.cv.tau1, p.cv.E1) == (2., -70., 3., -75.)


def test_reference_style_projection_without_attribute_syn():
    A = FakePop("A1")
    with pytest.raises(AttributeError):
        probe(FakeNet(A, RefsProj("Pr4", pre=A, post=A, comm=Part("C0"), syn=Part("Expon0", tau=3.),
                                  out=Part("CUBA0"))))


def test_V_th_default_and_other_errors():
    p = probe(FakeNet(FakePop("A1", V_th=ABSENT)))
    assert p.cv["V_th"] == -50.0 and type(p.cv["V_th"]) is float

    class Broken(FakePop):
        @property
        def V_th(self):
            raise RuntimeError("no threshold today")

        @V_th.setter
        def V_th(self, value):
            pass

    with pytest.raises(RuntimeError, match="no threshold"):
        probe(FakeNet(Broken("B1")))
    with pytest.raises(AttributeError):
        probe(FakeNet(FakePop("C1", R=ABSENT)))


def test_dt_at_construction(nets_by_count):
    old = bm.get_dt()
    try:
        bm.set_dt(0.25)
        assert probe(nets_by_count[1]).cv["dt"] == 0.25
    finally:
        bm.set_dt(old)
    assert probe(nets_by_count[1]).cv["dt"] == old


def expected_vinit(net, seed, length):
    out = np.zeros(length)
    bm.random.seed(seed)
    for k, pop in enumerate(populations(net)):
        values = np.asarray(pop._V_initializer(pop.size))
        out[k * BLOCK:k * BLOCK + pop.size[0]] = values
    return out


def test_vinit(big_small):
    bm.random.normal(size=7)  # whatever was drawn before
    p = probe(big_small)
    after = np.asarray(bm.random.rand(3))  # the generator continues from the probe's draws
    expected = expected_vinit(big_small, 42, 98304)
    assert np.asarray(bm.random.rand(3)).tolist() == after.tolist()
    assert p.Vinit.dtype == np.float64 and p.Vinit.shape == (98304,)
    np.testing.assert_array_equal(p.Vinit, expected)
    assert (p.Vinit[:3200] != 0).all() and (p.Vinit[BLOCK:BLOCK + 800] != 0).all()
    mask = np.ones(98304, dtype=bool)
    mask[:3200] = mask[BLOCK:BLOCK + 800] = False
    assert (p.Vinit[mask] == 0.0).all()
    assert ((p.Vinit[BLOCK:BLOCK + 800] >= -70.) & (p.Vinit[BLOCK:BLOCK + 800] < -60.)).all()


def test_vinit_of_main_network(main, main_probe):
    np.testing.assert_array_equal(main_probe.Vinit, expected_vinit(main.net, 42, 98304))


def test_reseeding_gives_equal_vinit(big_small):
    first = probe(big_small).Vinit
    bm.random.normal(size=100)
    bm.random.seed(1234)
    second = probe(big_small, seed=42).Vinit
    assert second is not first
    np.testing.assert_array_equal(first, second)
    other = probe(big_small, seed=7).Vinit
    assert not np.array_equal(other[:3200], first[:3200])
    np.testing.assert_array_equal(other, expected_vinit(big_small, 7, 98304))


def test_get_neuron_property_again(main):
    p = probe(main.net)
    first = p.Vinit
    bm.random.normal(size=5)
    assert p.get_neuron_property() is None
    assert p.Vinit is not first
    np.testing.assert_array_equal(p.Vinit, first)
    assert list(p.cv)[-1] == "I_input"  # overwritten in place, nothing removed


def test_two_dimensional_population_fails_at_the_slice():
    net = Net(A=bp.dyn.LifRef((4, 5)))
    with pytest.raises(ValueError):
        probe(net)


# ---------------------------------------------------------------------------------------
# Connection description


def test_connection_description_of_main_network(main, main_probe):
    cm = main_probe.get_connection_matrix()
    assert cm is main_probe.connection_matrix
    assert list(main_probe.layers.items()) == [(p.name, p) for p in (main.E2I, main.I2E, main.E2E)]
    nnz = np.asarray(main.E2I.comm.indices).size
    expected = merged(
        csr_triples(main.E2I.comm, 0, BLOCK, [np.float32(0.6)] * nnz),
        jit_triples(main.I2E.comm, BLOCK, 0, lambda x: x.view(np.uint32)),
        dense_triples(main.E2E.comm, 0, 0),
    )
    assert_table(cm, expected)
    # just-in-time connection: the sources are I's (column of the matrix), the targets E's
    jit_part = jit_triples(main.I2E.comm, BLOCK, 0, lambda x: x.view(np.uint32))
    assert jit_part and all(BLOCK <= s < BLOCK + 20 and 0 <= t < 30 for s, t, _ in jit_part)
    assert {v for _, _, v in jit_part} == {np.uint32(1056964608)}
    assert all(type(cm[s][t]) is np.uint32 for s, t, _ in jit_part)
    # dense layer: zeros are absent
    assert sum(1 for s, t, _, _ in flat(cm) if s < 30 and t < 30) == np.count_nonzero(main.W)


def test_csr_values_and_order(csr_pair, csr_pair_probe):
    cm = csr_pair_probe.get_connection_matrix()
    # neuron 5 of the second population is 16389; the repeated pair leaves one entry; row 2 in
    # the order of `indices`
    assert flat(cm) == [(0, 16389, np.uint32, 1), (2, 16387, np.uint32, 1), (2, 16384, np.uint32, 1)]
    comm = csr_pair.projs[0].comm
    assert_table(cm, merged(csr_triples(comm, 0, BLOCK, [np.uint32(1)] * 4)))


F = np.float32
U = np.uint32
PER_SYN = [0.1, 0.2, 0.3, 0.4]


@pytest.mark.parametrize(
    "weight, values",
    [
        pytest.param(1, [U(1)] * 4, id="int"),
        pytest.param(3, [U(3)] * 4, id="int-3"),
        pytest.param(np.int64(2), [U(2)] * 4, id="numpy-int"),
        pytest.param(np.array([1, 2, 3, 4]), [U(1), U(2), U(3), U(4)], id="int-array"),
        pytest.param(0.6, [F(0.6)] * 4, id="float"),
        pytest.param(0.0, [F(0.0)] * 4, id="float-zero"),
        pytest.param(np.float64(0.25), [F(0.25)] * 4, id="numpy-float64"),
        # A floating-point weight of another type than Python's float keeps its value too.
        pytest.param(np.float32(0.6), [F(0.6)] * 4, id="numpy-float32"),
        pytest.param(np.array(PER_SYN, dtype=np.float32), [F(v) for v in PER_SYN], id="float32-array"),
        pytest.param(np.array(PER_SYN), [F(v) for v in PER_SYN], id="float64-array"),
        pytest.param(bm.asarray(np.array(PER_SYN, dtype=np.float32)), [F(v) for v in PER_SYN], id="brainpy-array"),
        pytest.param(bm.Variable(bm.asarray(np.array(PER_SYN, dtype=np.float32))), [F(v) for v in PER_SYN],
                     id="brainpy-variable"),
    ],
)
def test_csr_weight_types(csr_pair, csr_pair_probe, monkeypatch, weight, values):
    comm = csr_pair.projs[0].comm
    # into the instance dict: brainpy's __setattr__ would write into a Variable in place
    monkeypatch.setitem(vars(comm), "weight", weight)
    cm = csr_pair_probe.get_connection_matrix()
    assert_table(cm, merged(csr_triples(comm, 0, BLOCK, values)))  # value types included
    # per-synapse values: the repeated pair keeps the later synapse's value
    assert cm[0][16389] == values[1]
    if type(weight) is float and weight == 0.6:
        assert float(cm[2][16384]) == 0.6000000238418579


def test_csr_built_with_per_synapse_weights(pair_factory):
    w = np.array([0.5, 0.25, 0.125, 1.0], dtype=np.float32)
    pair = pair_factory(3, 6, lambda A, B: proj(A, B, ij_csr(3, 6, [0, 1, 1, 2], [1, 4, 2, 0], w)))
    comm = pair.projs[0].comm
    cm = probe(pair.net).get_connection_matrix()
    assert flat(cm) == [(0, 16385, F, F(0.5)), (1, 16388, F, F(0.25)), (1, 16386, F, F(0.125)), (2, 16384, F, F(1.0))]
    assert_table(cm, merged(csr_triples(comm, 0, BLOCK, list(w))))


@pytest.mark.parametrize(
    "weight, value_of, literal",
    [
        pytest.param(0.5, lambda x: x.view(np.uint32), 1056964608, id="float"),
        pytest.param(1, lambda x: np.uint32(x), 1, id="int"),
        # not a float weight: the entry 0.5 converted to an integer
        pytest.param(np.float32(0.5), lambda x: np.uint32(x), 0, id="numpy-float32"),
    ],
)
def test_jit_values(jit_pair, monkeypatch, weight, value_of, literal):
    comm = jit_pair.projs[0].comm
    monkeypatch.setitem(vars(comm), "weight", weight)
    p = probe(jit_pair.net)
    cm = p.get_connection_matrix()
    expected = jit_triples(comm, 0, BLOCK, value_of)
    assert expected
    assert_table(cm, merged(expected))
    assert {type(v) for _, _, _, v in flat(cm)} == {np.uint32}
    assert {v for _, _, _, v in flat(cm)} == {np.uint32(literal)}


def test_dense_without_zeros(dense_pair):
    cm = probe(dense_pair.net).get_connection_matrix()
    W = np.arange(1., 7.).reshape(3, 2) * 0.25
    assert flat(cm) == [(s, BLOCK + t, F, F(W[s, t])) for s in range(3) for t in range(2)]
    assert list(cm) == [0, 1, 2] and all(list(cm[s]) == [16384, 16385] for s in cm)


def test_name_filter_and_order(filtered):
    p = probe(filtered.net)
    cm = p.get_connection_matrix()
    names = list(filtered.net.nodes().subset(bp.Projection))
    read = [n for n in names if n in ("NpProj3", "Np1_x") or n == filtered.named["auto"].name
            or n == filtered.named["wrap"].pron.name]
    assert list(p.layers) == read
    for skipped in ("npProj1", "NPAB", "N1", filtered.named["wrap"].name):
        assert skipped not in p.layers and skipped in names
    assert re.match(r"[A-Z]\w+\d+", filtered.named["wrap"].name)  # matches, but does not qualify
    # every read projection supplies all pairs; the value written last stays
    last = p.layers[read[-1]]
    expected = merged(*[dense_triples(p.layers[n].comm, 0, BLOCK) for n in read])
    assert_table(cm, expected)
    assert {v for _, _, _, v in flat(cm)} == {F(np.asarray(last.comm.W)[0, 0])}
    assert len(flat(cm)) == 12


def test_two_calls_give_two_descriptions(main_probe):
    first = main_probe.get_connection_matrix()
    snapshot = flat(first)
    layers = main_probe.layers
    second = main_probe.get_connection_matrix()
    assert second is not first and main_probe.connection_matrix is second
    assert main_probe.layers is not layers and main_probe.layers == layers
    assert flat(first) == snapshot == flat(second)
    assert all(first[s] is not second[s] for s in first)


def test_description_is_a_defaultdict_and_pickles(dense_pair):
    cm = probe(dense_pair.net).get_connection_matrix()
    again = pickle.loads(pickle.dumps(cm, protocol=pickle.HIGHEST_PROTOCOL))
    assert flat(again) == flat(cm)
    assert cm[99999] == {} and 99999 in cm  # the factory's behaviour, not the probe's


def test_csr_without_synapses_contributes_nothing(pair_factory):
    pair = pair_factory(
        5, 4,
        lambda A, B: proj(A, B, dense(5, 4, np.eye(5, 4))),
        lambda A, B: proj(A, B, bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.0, seed=1, pre=5, post=4), 0.6)),
        lambda A, B: proj(B, A, dense(4, 5, 2 * np.eye(4, 5))),
    )
    empty = pair.projs[1].comm
    assert np.asarray(empty.indices).size == 0
    p = probe(pair.net)
    cm = p.get_connection_matrix()
    assert list(p.layers.values()) == pair.projs
    assert_table(cm, merged(dense_triples(pair.projs[0].comm, 0, BLOCK), dense_triples(pair.projs[2].comm, BLOCK, 0)))


@pytest.mark.parametrize("first", ["dense", "csr"])
def test_unsupported_connection_kind(pair_factory, first):
    """The connections read before the unsupported one stay in the description: a dense one is
    written as soon as it is read, CSR ones wait to be written together."""
    if first == "dense":
        before = [lambda A, B: proj(A, B, dense(3, 2, np.ones((3, 2))))]
    else:
        before = [lambda A, B: csr_from(A, B, [0, 2, 2], [1, 0, 1], 0.5), lambda A, B: csr_from(B, A, [1], [2], 2)]
    pair = pair_factory(
        3, 2, *before,
        lambda A, B: proj(B, A, bp.dnn.AllToAll(2, 3, 0.5)),
        lambda A, B: proj(A, A, dense(3, 3, np.ones((3, 3)))),
    )
    p = probe(pair.net)
    with pytest.raises(NotImplementedError) as e:
        p.get_connection_matrix()
    assert e.type is NotImplementedError and e.value.args == () and str(e.value) == ""
    assert list(p.layers.values()) == pair.projs  # complete
    if first == "dense":
        expected = merged(dense_triples(pair.projs[0].comm, 0, BLOCK))
    else:
        expected = merged(csr_triples(pair.projs[0].comm, 0, BLOCK, [F(0.5)] * 3),
                          csr_triples(pair.projs[1].comm, BLOCK, 0, [U(2)]))
    assert_table(p.connection_matrix, expected)


def test_population_outside_the_network(pair_factory):
    outside = lif(3)
    pair = pair_factory(3, 2, lambda A, B: proj(outside, B, dense(3, 2, np.ones((3, 2)))))
    p = probe(pair.net)
    assert outside.name not in p.index_map and p.synapse_dict[outside] == pair.projs
    with pytest.raises(KeyError) as e:
        p.get_connection_matrix()
    assert e.value.args == (outside.name,)
    assert len(p.connection_matrix) == 0


def test_projection_without_comm_attribute():
    A = FakePop("A1")
    proj_ = RefsProj("Pr9", pre=A, post=A, comm=Part("C0"), syn=Part("Expon0", tau=1.), out=Part("CUBA0"))
    proj_.syn = proj_.refs["syn"]
    p = probe(FakeNet(A, proj_))
    with pytest.raises(AttributeError):  # conn.comm is read directly, not through refs
        p.get_connection_matrix()
    assert list(p.layers) == ["Pr9"]


def test_connection_of_another_class_is_not_implemented():
    A = FakePop("A1")
    p = probe(FakeNet(A, AttrProj("Pa9", A, A, Part("Expon0", tau=1.), Part("CUBA0"))))
    with pytest.raises(NotImplementedError):
        p.get_connection_matrix()


# ---------------------------------------------------------------------------------------
# The description through pickle, and the weight scalars its entries share


def bits(value):
    return (type(value), value.tobytes())


def assert_same_bits(got, expected):
    """Entry by entry in order: the same keys and values of the same type and bit pattern
    (so 0.0 and -0.0 differ, and NaN equals NaN)."""
    assert [(s, t, bits(v)) for s, inner in got.items() for t, v in inner.items()] == [
        (s, t, bits(v)) for s, inner in expected.items() for t, v in inner.items()]


def csr_from(A, B, i, j, weight):
    if isinstance(weight, np.generic):
        # brainpy accepts no numpy scalar weight when it is built; a model can still set one
        p = proj(A, B, ij_csr(A.num, B.num, i, j, 1.0))
        vars(p.comm)["weight"] = weight  # past brainpy's __setattr__, as the weight tests do
        return p
    return proj(A, B, ij_csr(A.num, B.num, i, j, weight))


LEVELS = np.array([0.5, 0.25, 0.5, 0.75, 0.25, 0.5], dtype=np.float32)

# Each case: a function of the populations (A of 4 neurons, B of 5) giving its projections, and
# a function of those projections giving the expected (source, target, value) parts, in the
# order in which they are read. `shared`: each projection's entries hold one scalar object.
DESCRIPTION_CASES = [
    pytest.param(lambda A, B: [csr_from(A, B, [0, 0, 1, 3, 3, 2], [1, 4, 0, 2, 3, 4], 0.6)],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [F(0.6)] * 6)], True, id="csr-float"),
    pytest.param(lambda A, B: [csr_from(A, B, [0, 0, 1, 3, 3, 2], [1, 4, 0, 2, 3, 4], 3)],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [U(3)] * 6)], True, id="csr-int"),
    pytest.param(lambda A, B: [csr_from(A, B, [0, 0, 1, 3, 3, 2], [1, 4, 0, 2, 3, 4], np.float32(0.3))],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [F(0.3)] * 6)], True, id="csr-numpy-float32"),
    pytest.param(lambda A, B: [csr_from(A, B, [0, 0, 1, 3, 3, 2], [1, 4, 0, 2, 3, 4], np.int64(2))],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [U(2)] * 6)], True, id="csr-numpy-int"),
    pytest.param(lambda A, B: [csr_from(A, B, [0, 0, 1, 3, 3, 2], [1, 4, 0, 2, 3, 4], LEVELS)],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, list(LEVELS))], False, id="csr-per-synapse-float"),
    pytest.param(lambda A, B: [csr_from(A, B, [0, 0, 1, 3, 3, 2], [1, 4, 0, 2, 3, 4], np.array([1, 2, 1, 7, 2, 1]))],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [U(v) for v in (1, 2, 1, 7, 2, 1)])], False,
                 id="csr-per-synapse-int"),
    pytest.param(lambda A, B: [csr_from(A, B, [0, 1, 2, 3], [0, 1, 2, 3], np.array([0.0, -0.0, 0.0, -0.0]))],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [F(0.0), F(-0.0), F(0.0), F(-0.0)])], False,
                 id="csr-signed-zeros"),
    pytest.param(lambda A, B: [proj(B, A, bp.dnn.EventJitFPHomoLinear(5, 4, prob=0.5, weight=0.5, seed=5))],
                 lambda ps: [jit_triples(ps[0].comm, BLOCK, 0, lambda x: x.view(np.uint32))], True, id="jit-float"),
    pytest.param(lambda A, B: [proj(B, A, bp.dnn.EventJitFPHomoLinear(5, 4, prob=0.5, weight=1, seed=5))],
                 lambda ps: [jit_triples(ps[0].comm, BLOCK, 0, lambda x: np.uint32(x))], True, id="jit-int"),
    pytest.param(lambda A, B: [proj(A, B, dense(4, 5, np.random.default_rng(8).normal(size=(4, 5))))],
                 lambda ps: [dense_triples(ps[0].comm, 0, BLOCK)], False, id="dense-varying"),
    # Two connections of different weights into the same targets: the value written last
    # stays, in the place of the first write; targets only the second has come after.
    pytest.param(lambda A, B: [csr_from(A, B, [0, 0, 1, 2], [1, 4, 0, 3], 0.6),
                               csr_from(A, B, [0, 0, 1, 3], [4, 2, 0, 1], 0.25)],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [F(0.6)] * 4),
                             csr_triples(ps[1].comm, 0, BLOCK, [F(0.25)] * 4)], True, id="csr-then-csr"),
    pytest.param(lambda A, B: [csr_from(A, B, [0, 1, 2, 3], [0, 1, 2, 3], 2),
                               proj(A, B, dense(4, 5, np.arange(1.0, 21.0).reshape(4, 5) / 8)),
                               csr_from(A, B, [3, 3, 0], [4, 0, 0], 0.5)],
                 lambda ps: [csr_triples(ps[0].comm, 0, BLOCK, [U(2)] * 4), dense_triples(ps[1].comm, 0, BLOCK),
                             csr_triples(ps[2].comm, 0, BLOCK, [F(0.5)] * 3)], False, id="csr-dense-csr"),
    pytest.param(lambda A, B: [proj(B, A, bp.dnn.EventJitFPHomoLinear(5, 4, prob=0.5, weight=0.5, seed=5)),
                               proj(B, A, dense(5, 4, np.where(np.arange(5)[:, None] < 3, 0.0, -1.5)
                                                  * np.ones((5, 4))))],
                 lambda ps: [jit_triples(ps[0].comm, BLOCK, 0, lambda x: x.view(np.uint32)),
                             dense_triples(ps[1].comm, BLOCK, 0)], True, id="jit-then-dense"),
]


@pytest.mark.parametrize("make, expect, shared", DESCRIPTION_CASES)
def test_description_round_trip(pair_factory, make, expect, shared):
    pair = pair_factory(4, 5, lambda A, B: None)
    projs = make(pair.A, pair.B)
    net = Net(A=pair.A, B=pair.B, **{f"p{k}": p for k, p in enumerate(projs)})
    cm = probe(net).get_connection_matrix()
    parts = expect(projs)
    assert all(parts)
    expected = merged(*parts)
    assert_table(cm, expected)
    assert_same_bits(cm, expected)
    blob = pickle.dumps(cm, protocol=pickle.HIGHEST_PROTOCOL)
    back = pickle.loads(blob)
    assert_table(back, expected)
    assert_same_bits(back, expected)
    assert back[123456] == {}  # still a defaultdict(dict) after loading
    if shared:
        # one weight per connection: every entry that keeps its value holds the same object
        for part in parts:
            kept = {id(cm[s][t]) for s, t, v in part if bits(cm[s][t]) == bits(v)}
            assert len(kept) == 1
        # and pickle writes it once: the memo brings every later entry back to that object
        assert len({id(v) for inner in back.values() for v in inner.values()}) == len(parts)


def test_many_varying_weights_keep_their_values(pair_factory):
    """Weights that hardly repeat, more of them than the probe tries to share, followed by
    weights that repeat: every entry keeps its own value and type."""
    W = np.random.default_rng(9).normal(size=(300, 320))
    W[250:] = np.tile([0.5, -0.25, 2.0, 0.0], (50, 80))
    pair = pair_factory(300, 320, lambda A, B: proj(A, B, dense(300, 320, W)))
    cm = probe(pair.net).get_connection_matrix()
    expected = merged(dense_triples(pair.projs[0].comm, 0, BLOCK))
    assert len(flat(expected)) > 70000
    assert_table(cm, expected)
    assert_same_bits(cm, expected)
    assert_same_bits(pickle.loads(pickle.dumps(cm, protocol=pickle.HIGHEST_PROTOCOL)), expected)


def test_a_source_fed_by_several_connections_keeps_the_order_of_writing(pair_factory):
    """Sources first reached by a later connection come after those of the earlier ones; a
    source's targets come in the order in which they were first written."""
    pair = pair_factory(
        4, 5,
        lambda A, B: proj(A, B, ij_csr(4, 5, [2, 2, 0], [3, 1, 4], 1)),  # sources 0, 2
        lambda A, B: proj(B, A, bp.dnn.EventJitFPHomoLinear(5, 4, prob=0.6, weight=1, seed=2)),
        lambda A, B: proj(A, B, ij_csr(4, 5, [3, 0, 2, 1], [0, 0, 3, 2], 0.5)),  # sources 0, 1, 2, 3
    )
    comms = [p.comm for p in pair.projs]
    parts = [csr_triples(comms[0], 0, BLOCK, [U(1)] * 3), jit_triples(comms[1], BLOCK, 0, lambda x: np.uint32(x)),
             csr_triples(comms[2], 0, BLOCK, [F(0.5)] * 4)]
    cm = probe(pair.net).get_connection_matrix()
    expected = merged(*parts)
    jit_sources = list(dict.fromkeys(s for s, _, _ in parts[1]))
    assert jit_sources and all(s >= BLOCK for s in jit_sources)
    assert list(cm) == [0, 2] + jit_sources + [1, 3]
    assert list(cm[2]) == [BLOCK + 3, BLOCK + 1] and cm[2][BLOCK + 3] == F(0.5)  # row 2 of the CSR
    assert_same_bits(cm, expected)

def test_a_single_weight_keeps_one_scalar_after_weights_that_hardly_repeat(pair_factory):
    """Past the point where the probe stops sharing values that do not repeat, a connection of
    one weight still holds one scalar for all its entries, also where its sources' entries
    alternate with those of another connection."""
    W = np.random.default_rng(4).normal(size=(300, 320))
    i, j = np.repeat(np.arange(300), 10), np.tile(np.arange(10), 300)
    pair = pair_factory(300, 320, lambda A, B: proj(A, B, dense(300, 320, W)),
                        lambda A, B: proj(A, A, ij_csr(300, 300, i, j, 0.6)),
                        lambda A, B: proj(A, B, ij_csr(300, 320, i, j + 100, 0.3)))
    cm = probe(pair.net).get_connection_matrix()
    assert len({id(cm[s][t]) for s in range(300) for t in range(10)}) == 1
    assert len({id(cm[s][BLOCK + t]) for s in range(300) for t in range(100, 110)}) == 1
    comms = [p.comm for p in pair.projs]
    assert_same_bits(cm, merged(dense_triples(comms[0], 0, BLOCK), csr_triples(comms[1], 0, 0, [F(0.6)] * i.size),
                                csr_triples(comms[2], 0, BLOCK, [F(0.3)] * i.size)))


def test_an_inner_mapping_dropped_while_it_is_written_to(pair_factory, monkeypatch):
    """A table whose inner mapping runs code of its own when written to, and removes itself from
    the table: the writer keeps the mapping alive until it is done with it."""
    holder = {}

    class Dropping(dict):
        def __setitem__(self, key, value):
            holder["table"].pop(0, None)
            super().__setitem__(key, value)

    def table_factory(factory):
        table = collections.defaultdict(factory)
        table[0] = Dropping()
        holder["table"] = table
        return table

    pair = pair_factory(6, 5, lambda A, B: proj(A, B, ij_csr(6, 5, [0, 0, 0, 0, 1], [1, 2, 3, 4, 0], 0.6)))
    monkeypatch.setattr(netprobe, "defaultdict", table_factory)
    cm = probe(pair.net).get_connection_matrix()
    assert dict(cm) == {1: {BLOCK: F(0.6)}}  # source 0's mapping left the table while it was filled


@pytest.mark.parametrize(
    "start, error, message",
    [(2 ** 63 - 2, OverflowError, "index_map start .* out of range"), (2 ** 64, OverflowError, "too big"),
     (-2.0 ** 62, OverflowError, r"index_map start -4\.611686018427388e\+18 is out of range"),
     (1e300, OverflowError, r"index_map start 1e\+300 is out of range"),
     # what int(i + start) raises
     (math.nan, ValueError, "^cannot convert float NaN to integer$"),
     (np.float64(-math.inf), OverflowError, "^cannot convert float infinity to integer$"),
     ("16384", TypeError, "index_map start must be an integer or a float, not 'str'"),
     (np.longdouble(16384), TypeError, "index_map start must be an integer or a float, not 'numpy.longdouble'")],
    ids=["near-int64", "beyond-int64", "float-beyond-2**62", "float-1e300", "nan", "minus-inf", "str",
         "longdouble"])
def test_an_altered_block_start_that_cannot_be_an_index(pair_factory, start, error, message):
    pair = pair_factory(4, 5, lambda A, B: proj(A, B, ij_csr(4, 5, [0], [1], 1)))
    p = probe(pair.net)
    p.index_map[pair.B.name] = (start, start)
    with pytest.raises(error, match=message):
        p.get_connection_matrix()


@pytest.mark.parametrize(
    "starts",
    [pytest.param({"B": 16384.0}, id="float"),
     pytest.param({"B": np.float64(16384.0)}, id="numpy-float64"),
     pytest.param({"A": 0.5, "B": np.float32(16384.5)}, id="fractional"),
     # int(i - 0.5) truncates towards zero: local sources 0 and 1 both become 0
     pytest.param({"A": -0.5, "B": 2.0 ** 40 + 0.25}, id="negative-and-far"),
     # sources beyond the index space the description's writer lays out in advance
     pytest.param({"A": 2 ** 30, "B": 2 ** 30 + BLOCK}, id="integer-beyond-2**24")])
def test_an_altered_block_start(pair_factory, starts):
    """A caller who edits index_map may leave a float start, or one far beyond the index space:
    local index i of that block is then int(i + start), for every connection kind."""
    W = np.where(np.arange(20).reshape(4, 5) % 3 == 0, 0.0, np.arange(20.).reshape(4, 5))
    pair = pair_factory(4, 5, lambda A, B: csr_from(A, B, [0, 0, 1, 3, 3, 2], [1, 4, 0, 2, 3, 4], 0.6),
                        lambda A, B: proj(B, A, bp.dnn.EventJitFPHomoLinear(5, 4, prob=0.5, weight=0.5, seed=5)),
                        lambda A, B: proj(A, B, dense(4, 5, W)))
    p = probe(pair.net)
    start = {"A": 0, "B": BLOCK}
    for key, value in starts.items():
        name = getattr(pair, key).name
        p.index_map[name] = (value, p.index_map[name][1])
        start[key] = value
    comms = [q.comm for q in pair.projs]
    expected = merged(csr_triples(comms[0], start["A"], start["B"], [F(0.6)] * 6),
                      jit_triples(comms[1], start["B"], start["A"], lambda x: x.view(np.uint32)),
                      dense_triples(comms[2], start["A"], start["B"]))
    assert_table(p.get_connection_matrix(), expected)


# ---------------------------------------------------------------------------------------
# Inputs that once crashed the interpreter: each runs in a fresh one, which reports how the
# call ended.

ISOLATED = """
import sys
sys.path.insert(0, {tests!r})
from test_netprobe import *


def outcome(call, expected=None):
    try:
        table = call()
    except Exception as e:
        print("error", type(e).__name__, e)
    else:
        print("same" if expected is not None and flat(table) == flat(expected) else "differs " + repr(flat(table)))
"""


def run_isolated(code):
    """The last line that `code`, run after this module's helpers are imported, prints in a
    fresh interpreter; a crash fails the test."""
    script = ISOLATED.format(tests=str(pathlib.Path(__file__).parent)) + code
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, f"exit status {r.returncode}\n{r.stderr[-3000:]}"
    return r.stdout.splitlines()[-1]


# Two CSR connections, A -> B and B -> A, read one after the other; `change` runs while the
# second one is read, through a replaced getAttribute, and alters what the first one holds.
CHANGED_AFTER_READING = """
A, B = lif(4), lif(5)
first = proj(A, B, ij_csr(4, 5, [0, 0, 1, 3], [1, 4, 0, 2], np.array([0.5, 0.25, 0.75, 1.0])))
second = proj(B, A, ij_csr(5, 4, [0, 2], [3, 1], 0.25))
for name in ("indices", "indptr"):
    vars(first.comm)[name] = np.array(getattr(first.comm, name))  # numpy arrays the model can write into
vars(first.comm)["weight"] = np.asarray(first.comm.weight).astype(np.float32)
p = probe(Net(A=A, B=B, p0=first, p1=second))
expected = merged(csr_triples(first.comm, 0, BLOCK, [F(0.5), F(0.25), F(0.75), F(1.0)]),
                  csr_triples(second.comm, BLOCK, 0, [F(0.25)] * 2))
read = netprobe.getAttribute


def getAttribute(conn, part):
    if conn is second:
        change(first.comm)
    return read(conn, part)


netprobe.getAttribute = getAttribute
outcome(p.get_connection_matrix, expected)
"""

# A CSR connection from A (4 neurons) to B (5 neurons) whose second column index is INDEX.
COLUMN_INDEX = """
A, B = lif(4), lif(5)
conn = proj(A, B, ij_csr(4, 5, [0, 1], [1, 2], 0.6))
vars(conn.comm)["indices"] = np.array([1, INDEX], dtype=np.int64)
outcome(probe(Net(A=A, B=B, p0=conn)).get_connection_matrix)
"""

# Every allocation of a description in turn fails once: the call ends in an error (MemoryError,
# or another one where the failed allocation was taken for something else) or gives the full
# description, and a later call gives it too. The weights repeat (shared scalars) and vary
# (scalars of their own); the CSR connections wait while the dense one is read.
FAILING_ALLOCATIONS = """
import _testcapi
A, B = lif(4), lif(5)
W = np.where(np.arange(20).reshape(5, 4) % 3 == 0, 0.0, np.arange(20.).reshape(5, 4) / 8)
net = Net(A=A, B=B, p0=proj(A, B, ij_csr(4, 5, [0, 0, 1, 3, 3], [1, 4, 0, 2, 3], np.array([.5, .25, .5, .75, .5]))),
          p1=proj(B, A, dense(5, 4, W)), p2=proj(A, A, ij_csr(4, 4, [1, 2], [0, 3], 2)))
p = probe(net)
expected = p.get_connection_matrix()
ends, start, done = collections.Counter(), 0, 0
while done < 200:  # past the last allocation of a call, every call is done
    table = end = None
    _testcapi.set_nomemory(start, start + 1)
    try:
        table = p.get_connection_matrix()
    except Exception as e:
        end = e
    finally:
        _testcapi.remove_mem_hooks()
    if table is None:
        ends["MemoryError" if type(end) is MemoryError else "other error"] += 1
        done = 0
    else:
        ends["same" if flat(table) == flat(expected) else "differs"] += 1
        done += 1
    start += 1
print("sound" if ends["MemoryError"] > 1000 and not ends["differs"]
      and flat(p.get_connection_matrix()) == flat(expected) else ends)
"""


@pytest.mark.parametrize(
    "code, expected",
    [pytest.param("def change(comm): comm.indices[:] = 2 ** 30\n" + CHANGED_AFTER_READING, "same",
                  id="indices-changed-after-reading"),
     pytest.param("def change(comm): comm.indptr[1:] = 2 ** 30\n" + CHANGED_AFTER_READING, "same",
                  id="indptr-changed-after-reading"),
     pytest.param("def change(comm): comm.weight[:] = -1\n" + CHANGED_AFTER_READING, "same",
                  id="weights-changed-after-reading"),
     pytest.param("INDEX = 2 ** 63 - 1\n" + COLUMN_INDEX,
                  r"error ValueError invalid CSR connection: column index 9223372036854775807 is beyond the "
                  r"target population 'LifRef\d+' of 5 neurons", id="int64-max-column"),
     pytest.param("INDEX = 5\n" + COLUMN_INDEX,
                  r"error ValueError invalid CSR connection: column index 5 is beyond the target population "
                  r"'LifRef\d+' of 5 neurons", id="column-past-the-population"),
     pytest.param(FAILING_ALLOCATIONS, "sound", id="failing-allocations")])
def test_inputs_that_crashed_the_probe(code, expected):
    assert re.fullmatch(expected, run_isolated(code))


VALUE_IDS_CHECK = r"""
#include "kernels/value_ids.hpp"
#include <cstdio>
#include <stdexcept>
int main() {
    kernels::ValueIds ids(8);
    bool inserted = false;
    try {
        ids.find_or_insert(7u, inserted, [] { throw std::runtime_error("no memory for the value's object"); });
    } catch (const std::runtime_error &) {
    }
    const size_t after_failure = ids.size();
    int made = 0;
    const size_t id = ids.find_or_insert(7u, inserted, [&] { ++made; });
    std::printf("%zu %zu %d %d\n", after_failure, id, int(inserted), made);
}
"""


def test_a_weight_value_is_numbered_only_with_its_scalar(tmp_path):
    """The weight-sharing table numbers a new value only once the scalar kept for it exists: a
    scalar that cannot be made leaves the table as it was, and the value is numbered, with its
    scalar made, the next time it comes. (The table is plain C++, checked with the compiler.)"""
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "value_ids_check.cpp"
    source.write_text(VALUE_IDS_CHECK)
    cpp = pathlib.Path(__file__).parent.parent / "cpp"
    subprocess.run([compiler, "-std=c++17", "-I", str(cpp), str(source), "-o", str(tmp_path / "check")], check=True)
    out = subprocess.run([str(tmp_path / "check")], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["0", "0", "1", "1"]  # nothing numbered; then numbered 0, made once


@pytest.mark.parametrize(
    "size, message",
    [((2, 2 ** 62, 4), r"population 'Big1' of size \(2, 4611686018427387904, 4\) has more than 9223372036854775807 "
                       r"neurons"),
     ((2 ** 64,), r"population 'Big1' of size \(18446744073709551616,\) has more than 9223372036854775807 neurons"),
     ((3, -4), r"population 'Big1' of size \(3, -4\) has a negative dimension")],
    ids=["product-beyond-int64", "dimension-beyond-int64", "negative"])
def test_a_population_size_that_is_no_count_is_refused(capsys, size, message):
    big = FakePop("Big1")
    big.size = size
    with pytest.raises(ValueError, match=message):
        probe(FakeNet(FakePop("A1"), big))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("array", ["indices", "indptr"])
@pytest.mark.parametrize("bad", ["abc", None], ids=["str", "None"])
def test_csr_arrays_that_numpy_cannot_convert_raise_numpys_error(csr_pair, monkeypatch, array, bad):
    comm = csr_pair.projs[0].comm
    held = np.array(list(np.asarray(getattr(comm, array))), dtype=object)
    held[1] = bad
    with pytest.raises(Exception) as numpy_error:
        held.astype(np.int64)
    monkeypatch.setitem(vars(comm), array, held)
    with pytest.raises(numpy_error.type) as e:
        probe(csr_pair.net).get_connection_matrix()
    assert str(e.value) == str(numpy_error.value)


# ---------------------------------------------------------------------------------------
# The description through a replaced csr_matrix


@pytest.mark.parametrize("scale", [1, 2])
def test_a_replaced_csr_matrix_is_called_and_its_matrix_written(main, main_probe, monkeypatch, scale):
    """The module global csr_matrix is looked up for each connection; a function other than
    scipy's is called as the straightforward assembly calls it, and what its matrix holds is
    what the description holds."""
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return scipy.sparse.csr_matrix(*args, **kwargs) * scale

    monkeypatch.setattr(netprobe, "csr_matrix", recording)
    cm = main_probe.get_connection_matrix()
    comms = [main.E2I.comm, main.I2E.comm, main.E2E.comm]
    nnz = np.asarray(comms[0].indices).size
    expected = merged(
        csr_triples(comms[0], 0, BLOCK, [F(0.6) * scale] * nnz),
        jit_triples(comms[1], BLOCK, 0, lambda x: (x * scale).view(np.uint32)),
        [(s, t, v * scale) for s, t, v in dense_triples(comms[2], 0, 0)],
    )
    assert_table(cm, expected)
    assert_same_bits(cm, expected)
    assert len(calls) == 3
    (csr_args, csr_kwargs), (jit_args, jit_kwargs), (dense_args, dense_kwargs) = calls
    indices, indptr = np.asarray(comms[0].indices), np.asarray(comms[0].indptr)
    data, got_indices, got_indptr = csr_args[0]
    assert len(csr_args) == 1 and set(csr_kwargs) == {"shape", "dtype"}
    assert csr_kwargs["shape"] == (30, int(indices.max()) + 1) and csr_kwargs["dtype"] is np.float32
    assert (data == F(0.6)).all() and data.shape == (nnz,)
    assert (got_indices == indices).all() and (got_indptr == indptr).all()
    assert jit_kwargs == {"dtype": np.float32} and len(jit_args) == 1
    assert (jit_args[0] == np.asarray(comms[1].get_conn_matrix())).all()
    assert dense_kwargs == {"dtype": np.float32} and len(dense_args) == 1
    assert (dense_args[0] == np.asarray(comms[2].W)).all()


# ---------------------------------------------------------------------------------------
# Update-formula properties


@pytest.fixture
def fresh_probe(main):
    return probe(main.net, 2.0)


def test_v_func(fresh_probe):
    fresh_probe.cv.update({"V_rest": -60.0, "R": 1.0, "tau": 10.0, "dt": 0.5, "I_input": 2.0})
    v = fresh_probe.v_func
    assert type(v) is dict and list(v) == ["V"]
    assert params(v["V"]) == [("I", P.POSITIONAL_OR_KEYWORD, P.empty), ("V", P.POSITIONAL_OR_KEYWORD, P.empty)]
    assert v["V"](3.0, -50.0) == -50.25 and type(v["V"](3.0, -50.0)) is float
    assert v["V"](I=3.0, V=-50.0) == -50.25
    assert v["V"](V=-50.0, I=3.0) == -50.25
    got = v["V"](np.array([3.0, 0.0]), np.array([-50.0, -60.0]))
    np.testing.assert_allclose(got, [-50.25, -60.0 + (0.0 + 2.0) / 10.0 * 0.5])
    with pytest.raises(TypeError):
        v["V"](3.0)
    with pytest.raises(TypeError):
        v["V"](3.0, -50.0, 1.0)
    with pytest.raises(TypeError):
        v["V"](I=3.0, W=1.0)


def test_i_func_and_g_func(fresh_probe):
    fresh_probe.cv.update({"tau0": 5.0, "tau1": 2.0, "dt": 0.5})
    i = fresh_probe.i_func
    assert list(i) == ["I"] and i["I"](1.5, 2.5) == 4.0 and i["I"](g1=1.5, g2=2.5) == 4.0
    assert [n for n, _, _ in params(i["I"])] == ["g1", "g2"]
    g = fresh_probe.g_func
    assert type(g) is dict and list(g) == ["g1", "g2"]
    assert [n for n, _, _ in params(g["g1"])] == ["g1"] and [n for n, _, _ in params(g["g2"])] == ["g2"]
    assert g["g1"](2.0) == pytest.approx(1.8) and g["g1"](g1=2.0) == pytest.approx(1.8)
    assert g["g2"](2.0) == pytest.approx(2.0 - 2.0 / 2.0 * 0.5)
    with pytest.raises(TypeError):
        g["g1"]()
    with pytest.raises(TypeError):
        i["I"](1.0)


def test_formulas_read_cv_at_call_time(fresh_probe):
    fresh_probe.cv.update({"tau0": 5.0, "dt": 0.5, "V_rest": -60.0, "R": 1.0, "tau": 10.0, "I_input": 2.0})
    g, v = fresh_probe.g_func, fresh_probe.v_func
    fresh_probe.cv["dt"] = 1.0
    assert g["g1"](2.0) == pytest.approx(2.0 - 2.0 / 5.0)
    assert v["V"](3.0, -50.0) == pytest.approx(-50.5)
    fresh_probe.cv = addict.Dict(tau0=1.0, dt=0.5)  # the probe's attribute is read afresh
    assert g["g1"](2.0) == pytest.approx(1.0)


def test_formula_dicts_are_new_each_time(fresh_probe):
    for name in ("v_func", "i_func", "g_func"):
        a, b = getattr(fresh_probe, name), getattr(fresh_probe, name)
        assert a is not b
        assert all(a[k] is not b[k] for k in a)


def test_formula_functions_keep_the_probe_alive(main):
    p = probe(main.net)
    ref = weakref.ref(p)
    f = p.g_func["g1"]
    del p
    gc.collect()
    assert ref() is not None
    assert f(1.0) == pytest.approx(1.0 - 1.0 / 5.0 * bm.get_dt())  # tau0 of the main network is 5
    del f
    gc.collect()
    assert ref() is None


def test_formulas_with_the_network_constants(main, main_probe):
    cv = main_probe.cv
    V = main_probe.v_func["V"](1.0, -55.0)
    assert V == pytest.approx(-55.0 + (cv.V_rest + 55.0 + cv.R * (1.0 + cv.I_input)) / cv.tau * cv.dt)
    assert main_probe.g_func["g2"](3.0) == pytest.approx(3.0 - 3.0 / 8.0 * cv.dt)


def test_single_presynaptic_population(dense_pair):
    p = probe(dense_pair.net)
    assert "tau0" in p.cv and "tau1" not in p.cv
    g = p.g_func  # builds both
    assert g["g1"](2.0) == pytest.approx(2.0 - 2.0 / 5.0 * p.cv.dt)
    with pytest.raises(TypeError):
        g["g2"](2.0)
    assert "tau1" not in p.cv  # reading the missing key adds nothing


def test_missing_constant_only_fails_at_call(nets_by_count):
    p = probe(nets_by_count[1])
    v = p.v_func  # needs V_rest, R, I_input, tau, dt: all present
    assert isinstance(v["V"](0.0, -60.0), float)
    g = p.g_func
    with pytest.raises(TypeError):
        g["g1"](1.0)


def test_v_variables_and_remaining_params(main, main_probe):
    first = populations(main.net)[0]
    assert main_probe.v_variables == first.integral.variables == ["V"]
    assert main_probe.remaining_params == []


def test_remaining_params_keeps_order_and_exact_matches():
    p = probe(FakeNet(FakePop("A1", variables=("V", "t", "Vx", "I", "v", "i")), FakePop("B1", variables=("W",))))
    assert p.v_variables == ["V", "t", "Vx", "I", "v", "i"]  # the first population's
    a, b = p.remaining_params, p.remaining_params
    assert a == ["Vx", "v", "i"] and a is not b and a is not p.v_variables


def test_v_variables_errors(main):
    p = probe(main.net)
    p.network = Net()  # read at each access
    assert p.v_variables is None
    with pytest.raises(TypeError):
        p.remaining_params
    pop = FakePop("A1")
    p.network = FakeNet(pop)
    del pop.integral
    with pytest.raises(AttributeError):
        p.v_variables


# ---------------------------------------------------------------------------------------
# Robustness of the assembly and of the handed-out functions


def test_formula_functions_do_not_keep_a_dropped_probe_alive(main):
    p = probe(main.net)
    p.keep = (p.v_func, p.g_func)  # a cycle through the functions' closures
    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is None


def test_a_replaced_table_type_is_written_through_its_own_methods(main_probe, monkeypatch):
    created = []

    class Recording(collections.defaultdict):
        def __missing__(self, key):
            created.append(key)
            return super().__missing__(key)

    monkeypatch.setattr(netprobe, "defaultdict", Recording)
    table = main_probe.get_connection_matrix()
    assert type(table) is Recording
    assert created == list(table)
    monkeypatch.undo()
    assert flat(table) == flat(main_probe.get_connection_matrix())


def test_complex_dense_entries_count_by_their_own_value(dense_pair, monkeypatch):
    W = np.zeros((3, 2), dtype=complex)
    W[0, 1] = 2j  # purely imaginary: nonzero, kept with its real part
    W[2, 0] = 1.5
    monkeypatch.setattr(dense_pair.projs[0].comm, "W", W)
    table = probe(dense_pair.net).get_connection_matrix()
    assert flat(table) == [(0, 16385, np.float32, 0.0), (2, 16384, np.float32, 1.5)]
