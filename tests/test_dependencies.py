"""The installed environment provides every module and name that the package's modules import.

Each module imports at module level without a fallback, so one missing name makes the whole
module fail to import. This table lists each import once, under the first module that makes it
and in the order of that module's import statements, so that a failure names the one that is
missing. Whether brainpy's event operators compute on this machine's backend (importing brainpy
succeeds without it) shows in test_ardent.py, where a network delivers what its description says.
"""
import importlib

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
    # balancenet, beyond those above (groupnet begins with balancenet's imports)
    ("random", None),
    ("warnings", None),
    ("pathlib", "Path"),
    ("jax", None),
    ("brainpy", "math"),
    ("brainpy._src.dynsys", "DynamicalSystem"),
    ("brainpy._src.initialize", "Constant"),
    ("brainpy._src.initialize", "OneInit"),
    ("brainpy._src.initialize", "ZeroInit"),
    ("brainpy._src.initialize", "noise"),
    ("Ardent.BrainpyBase", "BrainpyBase"),
    # groupnet, beyond those
    ("brainpy._src.initialize.base", "_InterLayerInitializer"),
    ("brainpy", "tools"),
    # kernelnet, beyond those
    ("brainpy.synapses", "Exponential"),
    ("typing", "Callable"),
    ("functools", "partial"),
    ("brainpy._src.dyn.neurons", "lif"),
    ("brainpy._src.initialize", "Initializer"),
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
    ("brainpy._src.dyn.base", "SynDyn"),
    ("brainpy._src.integrators.ode.generic", "odeint"),
    ("brainpy._src.mixin", "AlignPost"),
    ("brainpy._src.mixin", "ReturnInfo"),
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
    ("brainpy.check", "is_initializer"),
    ("brainpy.types", "Shape"),
    ("brainpy.types", "Sharding"),
    # clsrun and clsrun_prev, beyond those (clsfit and clsfit_prev import what they do but netprobe and
    # pathlib)
    ("time", None),
    ("brainpy.neurons", "LIF"),
    ("matplotlib.pyplot", None),
    ("json", None),
    ("matplotlib.gridspec", "GridSpec"),
    ("netprobe", "BrainpyBase"),
]


def _id(entry):
    module, name = entry
    return module if name is None else f"{module}:{name}"


@pytest.mark.parametrize("module, name", IMPORTS, ids=[_id(e) for e in IMPORTS])
def test_import(module, name):
    try:
        importlib.import_module(module)
    except ImportError as e:
        pytest.fail(f"module {module!r} is missing: {e}", pytrace=False)
    if name is None:
        return
    try:
        # As `from module import name` does: a submodule of that name is imported on demand.
        getattr(__import__(module, fromlist=[name]), name)
    except (ImportError, AttributeError) as e:
        pytest.fail(f"{module!r} has no name {name!r}: {e}", pytrace=False)
