"""The installed environment provides every module and name that the deliverables import.

Every import of a deliverable stands at module level without a fallback, so one missing name
makes the whole module fail to import. This table lists them per deliverable (in the order of
each module's import statements) so that a failure names the one that is missing.
"""
import importlib

import numpy as np
import pytest

# (module, name): `from module import name`; name None: `import module`.
IMPORTS = [
    # netprobe
    ("copy", None),
    ("math", None),
    ("pickle", None),
    ("re", None),
    ("collections", "defaultdict"),
    ("brainpy", None),
    ("brainpy.math", None),
    ("numpy", None),
    ("addict", "Dict"),
    ("brainpy._src.dyn.neurons.base", "GradNeuDyn"),
    ("brainpy._src.dyn.neurons.base", "NeuDyn"),
    ("brainpy._src.initialize", "parameter"),
    ("brainpy._src.initialize", "variable_"),
    ("scipy.sparse", "csr_matrix"),
    ("brainpy._src.context", "share"),
    # the connection kinds that netprobe reads
    ("brainpy.dnn", "EventCSRLinear"),
    ("brainpy.dnn", "EventJitFPHomoLinear"),
    ("brainpy.dnn", "Dense"),
    # balancenet (groupnet begins with the same imports)
    ("random", None),
    ("warnings", None),
    ("pathlib", "Path"),
    ("brainpy", None),
    ("jax", None),
    ("numpy", None),
    ("brainpy", "math"),
    ("brainpy._src.dynsys", "DynamicalSystem"),
    ("brainpy._src.initialize", "Constant"),
    ("brainpy._src.initialize", "OneInit"),
    ("brainpy._src.initialize", "ZeroInit"),
    ("brainpy._src.initialize", "noise"),
    ("pickle", None),
    ("Ardent.BrainpyBase", "BrainpyBase"),
    # groupnet: after those,
    ("brainpy._src.initialize.base", "_InterLayerInitializer"),
    ("brainpy", "math"),
    ("brainpy", "tools"),
    # kernelnet
    ("brainpy", None),
    ("numpy", None),
    ("brainpy.synapses", "Exponential"),
    ("typing", "Callable"),
    ("functools", "partial"),
    ("brainpy.math", None),
    ("brainpy._src.dyn.neurons", "lif"),
    ("brainpy._src.initialize", "ZeroInit"),
    ("brainpy._src.initialize", "OneInit"),
    ("brainpy._src.initialize", "Constant"),
    ("brainpy._src.initialize", "Initializer"),
    ("brainpy._src.initialize", "parameter"),
    ("brainpy._src.initialize", "variable_"),
    ("brainpy._src.initialize", "noise"),
    ("brainpy._src.context", "share"),
    ("jax.lax", "stop_gradient"),
    ("brainpy._src.integrators", "odeint"),
    ("brainpy._src.integrators", "sdeint"),
    ("brainpy._src.integrators", "JointEq"),
    ("typing", "Union"),
    ("typing", "Optional"),
    ("typing", "Any"),
    ("typing", "Sequence"),
    ("brainpy.types", "ArrayType"),
    ("typing", "Dict"),
    ("brainpy._src.dynsys", "DynamicalSystem"),
    ("jax", None),
    ("random", None),
    ("warnings", None),
    ("brainpy", "math"),
    ("brainpy._src.dyn.base", "SynDyn"),
    ("brainpy._src.integrators.ode.generic", "odeint"),
    ("brainpy._src.mixin", "AlignPost"),
    ("brainpy._src.mixin", "ReturnInfo"),
    ("Ardent.BrainpyBase", "BrainpyBase"),
    ("brainpy", "check"),
    ("brainpy._src.delay", "delay_identifier"),
    ("brainpy._src.delay", "register_delay_by_return"),
    ("brainpy._src.dynsys", "Projection"),
    ("brainpy._src.mixin", "JointType"),
    ("brainpy._src.mixin", "ParamDescriber"),
    ("brainpy._src.mixin", "SupportAutoDelay"),
    ("brainpy._src.mixin", "BindCondData"),
    ("brainpy._src.dyn._docs", "ref_doc"),
    ("brainpy._src.dyn._docs", "lif_doc"),
    ("brainpy._src.dyn._docs", "pneu_doc"),
    ("brainpy._src.dyn._docs", "dpneu_doc"),
    ("brainpy._src.dyn._docs", "ltc_doc"),
    ("brainpy._src.dyn._docs", "if_doc"),
    ("brainpy._src.dyn.neurons.base", "GradNeuDyn"),
    ("brainpy.check", "is_initializer"),
    ("brainpy.types", "Shape"),
    ("brainpy.types", "Sharding"),
    ("pathlib", "Path"),
    ("pickle", None),
    # clsrun and clsrun_prev (clsfit and clsfit_prev import the same but netprobe and pathlib)
    ("time", None),
    ("brainpy", None),
    ("numpy", None),
    ("brainpy.neurons", "LIF"),
    ("brainpy.synapses", "Exponential"),
    ("jax", None),
    ("brainpy.math", None),
    ("matplotlib.pyplot", None),
    ("json", None),
    ("pickle", None),
    ("warnings", None),
    ("matplotlib.gridspec", "GridSpec"),
    ("netprobe", "BrainpyBase"),
    ("pathlib", "Path"),
]


def _id(entry):
    module, name = entry
    return module if name is None else f"{module}:{name}"


@pytest.mark.parametrize("module, name", IMPORTS, ids=[_id(e) for e in IMPORTS])
def test_import(module, name):
    try:
        mod = importlib.import_module(module)
    except ImportError as e:
        pytest.fail(f"module {module!r} is missing: {e}", pytrace=False)
    if name is None:
        return
    try:
        # As `from module import name` does: a submodule of that name is imported on demand.
        getattr(__import__(module, fromlist=[name]), name)
    except (ImportError, AttributeError) as e:
        pytest.fail(f"{module!r} has no name {name!r}: {e}", pytrace=False)
    assert hasattr(mod, name)


# ---------------------------------------------------------------------------------------
# brainpy's event operators need a compiled backend (taichi / brainevent) on this machine's
# CPU; importing brainpy succeeds without it, so run them once.


def _csr_dense(comm, n_pre, n_post, weight):
    indices, indptr = np.asarray(comm.indices), np.asarray(comm.indptr)
    m = np.zeros((n_pre, n_post))
    for row in range(n_pre):
        for k in range(indptr[row], indptr[row + 1]):
            m[row, indices[k]] += weight
    return m


def test_event_operators_compute_on_this_backend():
    import brainpy as bp
    import brainpy.math as bm

    n_pre, n_post = 40, 30
    csr = bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.3, seed=5, pre=n_pre, post=n_post), 0.7)
    jit = bp.dnn.EventJitFPHomoLinear(n_pre, n_post, prob=0.3, weight=0.4, seed=9)
    spikes = np.zeros(n_pre, dtype=bool)
    spikes[::3] = True

    got = np.asarray(csr(bm.as_jax(spikes)))
    np.testing.assert_allclose(got, spikes @ _csr_dense(csr, n_pre, n_post, 0.7), rtol=1e-5, atol=1e-6)

    matrix = np.asarray(jit.get_conn_matrix())  # (post, pre): the column is the source
    assert matrix.shape == (n_post, n_pre) and np.count_nonzero(matrix) > 0
    got = np.asarray(jit(bm.as_jax(spikes)))
    np.testing.assert_allclose(got, matrix @ spikes, rtol=1e-5, atol=1e-6)


def test_network_step_with_event_connections():
    import brainpy as bp
    import brainpy.math as bm

    class Net(bp.DynSysGroup):
        def __init__(self):
            super().__init__()
            # Starts above threshold, so E spikes in the first step and the projections carry it.
            self.E = bp.dyn.LifRef(24, V_rest=-60., V_th=-50., V_reset=-60., tau=20., tau_ref=5.,
                                   V_initializer=bp.init.Constant(-40.))
            self.I = bp.dyn.LifRef(16, V_rest=-60., V_th=-50., V_reset=-60., tau=20., tau_ref=5.)
            self.E2I = bp.dyn.FullProjAlignPost(
                pre=self.E, delay=None,
                comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(0.5, seed=3, pre=24, post=16), 0.6),
                syn=bp.dyn.Expon(16, tau=5.), out=bp.dyn.COBA(E=0.), post=self.I)
            self.E2E = bp.dyn.FullProjAlignPost(
                pre=self.E, delay=None,
                comm=bp.dnn.EventJitFPHomoLinear(24, 24, prob=0.5, weight=0.6, seed=4),
                syn=bp.dyn.Expon(24, tau=5.), out=bp.dyn.COBA(E=0.), post=self.E)

        def update(self):
            self.E2I()
            self.E2E()
            self.E()
            self.I()

    net = Net()
    runner = bp.DSRunner(net, monitors={"gi": net.E2I.syn.g, "ge": net.E2E.syn.g, "spike": net.E.spike},
                         progress_bar=False)
    runner.run(3 * bm.get_dt())
    gi, ge, spike = (np.asarray(runner.mon[k]) for k in ("gi", "ge", "spike"))
    assert spike[0].all()
    assert np.isfinite(gi).all() and np.isfinite(ge).all()
    assert (gi[-1] > 0).any() and (ge[-1] > 0).any()
