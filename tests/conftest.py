"""Fixtures shared by the test modules."""
import contextlib
import functools
import os
import signal
import subprocess
import sys

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest

# Imports modules in one fresh interpreter. First with the kit's Ardent hidden: each import
# must fail, naming it, without touching the warnings filter. Then for real, each inside its
# own `catch_warnings` so that what one import does to the filters is undone before the next:
# after each, a warning of the user's script must be silenced by that module alone. Prints, per
# module in the order given, its three lines.
IMPORT_SCRIPT = """
import contextlib, importlib, io, sys, warnings
class HideArdent:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "Ardent":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
import brainpy, jax, brainpy._src.initialize.base  # their own filters are not ours to judge
modules = sys.argv[1:]
report = {module: [] for module in modules}
before = list(warnings.filters)
sys.meta_path.insert(0, HideArdent())
for module in modules:
    with warnings.catch_warnings():
        try:
            importlib.import_module(module)
            report[module].append("imported")
        except ImportError as e:  # the import fails with the error itself, as a Python module's would
            report[module].append(f"missing {type(e).__name__} {e.name}")
        report[module].append(f"filters unchanged {warnings.filters == before}")
sys.meta_path.pop(0)
for module in modules:
    with warnings.catch_warnings():
        importlib.import_module(module)
        with contextlib.redirect_stderr(io.StringIO()) as err:
            warnings.warn(f"a warning of the user's script after importing {module}")
    report[module].append(f"shown {err.getvalue()!r}")
for module in modules:
    print(*report[module], sep="\\n")
"""


@pytest.fixture
def import_without_ardent():
    """Runs the script above for one module or several; returns its output lines (three per
    module, module after module) and its standard error."""

    def run(*modules):
        out = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT, *modules], capture_output=True, text=True,
                             check=True)
        return out.stdout.splitlines(), out.stderr

    return run


@pytest.fixture
def dt():
    """Sets brainpy's time step for one test (call it with the step) and restores it afterwards."""
    old = bm.get_dt()
    yield bm.set_dt
    bm.set_dt(old)


@pytest.fixture
def interrupted_update(monkeypatch):
    """`with interrupted_update(population, n): ...` makes the n-th call (1 for the first) of
    the population's update inside the block send a real Ctrl-C: SIGINT to this process, which
    the interpreter raises as KeyboardInterrupt. A compiled run calls update twice while it
    compiles: once while brainpy collects the variables the run uses (and puts them back
    itself on an error), once while JAX traces the loop; an uncompiled run once per step."""

    @contextlib.contextmanager
    def interrupting(population, call):
        # brainpy's `population.update` is a wrapper that calls the instance's `update` attribute.
        original, calls = object.__getattribute__(population, "update"), []

        def update(*args, **kwargs):
            calls.append(None)
            if len(calls) == call:
                os.kill(os.getpid(), signal.SIGINT)
            return original(*args, **kwargs)

        with monkeypatch.context() as patch:
            patch.setattr(population, "update", update)
            yield

    return interrupting


def csr_dense(comm):
    """The connection matrix W[pre, post] (float32) from the CSR arrays of an EventCSRLinear,
    read with numpy; a pair that occurs twice adds its weight twice."""
    indptr, indices = np.asarray(comm.indptr), np.asarray(comm.indices)
    W = np.zeros((indptr.size - 1, comm.conn.post_num), dtype=np.float32)
    rows = np.repeat(np.arange(indptr.size - 1), np.diff(indptr))
    np.add.at(W, (rows, indices), np.float32(comm.weight))
    return W


@pytest.fixture(scope="session")
def csr():
    """`csr(comm)`: the connection matrix of an EventCSRLinear, see `csr_dense`."""
    return csr_dense


class FakeRunner:
    """Stands in for `bp.DSRunner` under an export: records how it is built and run, and gives
    each monitor a distinct record (steps x the monitored variable's size; bool for spikes)."""

    made = []

    def __init__(self, target, monitors, jit):
        self.target, self.monitors, self.jit = target, list(monitors), jit
        self.t0, self.i0, self.dt = 0.0, 0, bm.get_dt()  # the clock of brainpy's runner
        FakeRunner.made.append(self)

    def run(self, inputs):
        self.inputs = np.asarray(inputs)
        n = self.inputs.shape[0]
        self.i0 += n
        self.mon = {}
        for i, key in enumerate(self.monitors):
            cols = functools.reduce(getattr, key.split("."), self.target).shape[-1]
            record = np.arange(n * cols, dtype=np.float32).reshape(n, cols)
            self.mon[key] = record % (i + 2) == 0 if key.endswith("spike") else record + 1000 * i


@pytest.fixture
def fake_runner(monkeypatch):
    """Puts `FakeRunner` in the place of `bp.DSRunner` for one test; returns the class, whose
    `made` lists the runners built in the test."""
    FakeRunner.made = []
    monkeypatch.setattr(bp, "DSRunner", FakeRunner)
    return FakeRunner
