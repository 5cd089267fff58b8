"""Fixtures shared by the test modules."""
import contextlib
import os
import signal
import subprocess
import sys

import brainpy.math as bm
import pytest

# Imports a module in a fresh interpreter, first with the kit's Ardent hidden (the import must
# fail, naming it, without touching the warnings filter), then for real, after which a
# warning of the user's script is silenced.
IMPORT_SCRIPT = """
import contextlib, importlib, io, sys, warnings
class HideArdent:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "Ardent":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, HideArdent())
import brainpy, jax, brainpy._src.initialize.base  # their own filters are not ours to judge
before = list(warnings.filters)
try:
    importlib.import_module(sys.argv[1])
    print("imported")
except ImportError as e:  # the import fails with the error itself, as a Python module's would
    print("missing", type(e).__name__, e.name)
print("filters unchanged", warnings.filters == before)
sys.meta_path.pop(0)
importlib.import_module(sys.argv[1])
with contextlib.redirect_stderr(io.StringIO()) as err:
    warnings.warn("a warning of the user's script")
print("shown", repr(err.getvalue()))
"""


@pytest.fixture
def import_without_ardent():
    """Runs the script above for a module; returns its output lines."""

    def run(module):
        out = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT, module], capture_output=True, text=True,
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
