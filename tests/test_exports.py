"""What every export of the reference networks shares: its clock, its recovery from a failed
or interrupted run, and exports from several threads.

Each export runs the network under a new runner. The populations keep the time of each
neuron's last spike, so a runner whose clock restarted at 0 would hold every neuron that fired
near the end of the previous export as refractory until the new clock caught up: the second
export would record an almost silent network. Two exports of n steps must record exactly what
one uninterrupted run of 2n steps records.

brainpy replaces the network's variables by tracers while it compiles a run and writes the
results back only when the run returns, so an interrupted export must put them back; and it
keeps the step context and the time step process-wide, so exports from two threads must run
one after another.
"""
import contextlib
import os
import pickle
import signal
import subprocess
import sys
import textwrap

import brainpy as bp
import brainpy.math as bm
import numpy as np
import pytest

from kelvra.Orvalis import balancenet, groupnet, kernelnet

STEPS = 60
INPUT = 20.0


def balance_net(seed):
    bm.random.seed(seed)  # the initial potentials are drawn from brainpy's generator
    return balancenet.EINet(160, 40, 0.1, "exp_auto", False)


def group_net(seed):
    return groupnet.EINet(120, 0, 0.1, "exp_auto", False)


def kernel_net(seed):
    return kernelnet.EINet(120, 0, 0.1, "exp_auto", False)


def joined(e, i):
    return lambda mon: np.concatenate([mon[e], mon[i]], axis=1)


def single(key):
    return lambda mon: mon[key]


# Per network: how to build it, the export's monitors and how each file is made from them.
NETWORKS = {
    "balancenet": (
        balance_net,
        ["E.spike", "I.spike", "E.V", "I.V", "E2E.pron.syn.g", "E2I.pron.syn.g", "I2E.pron.syn.g", "I2I.pron.syn.g"],
        {"N_V.npy": joined("E.V", "I.V"), "N_spike.npy": joined("E.spike", "I.spike"),
         "N_wacc1.npy": joined("I2E.pron.syn.g", "I2I.pron.syn.g"),
         "N_wacc2.npy": joined("E2E.pron.syn.g", "E2I.pron.syn.g")},
    ),
    "groupnet": (
        group_net,
        ["E.spike", "E.V", "E2E.pron.syn.g"],
        {"N_V.npy": single("E.spike"), "N_spike.npy": single("E.V"), "N_wacc1.npy": single("E2E.pron.syn.g")},
    ),
    "kernelnet": (
        kernel_net,
        ["E.spike", "E.V", "E2E.pron.syn.g"],
        {"N_V.npy": single("E.spike"), "N_spike.npy": single("E.V"), "N_wacc1.npy": single("E2E.pron.syn.g")},
    ),
}


@pytest.fixture
def dt01(dt):
    dt(0.1)


def uninterrupted(build, monitors, steps):
    """The records of one run of `steps` steps of a fresh twin, under a runner of our own."""
    twin = build(7)
    runner = bp.DSRunner(twin, monitors=monitors, jit=True, progress_bar=False)
    runner.run(inputs=bm.ones(steps) * INPUT)
    return runner.mon


def read(folder):
    files = {f.name: np.load(f) for f in (folder / "soft_data").glob("N_*.npy")}
    with open(folder / "soft_data" / "connection.pickle", "rb") as f:
        files["connection.pickle"] = pickle.load(f)
    return files


def assert_segment(files, layout, mon, segment):
    rows = slice(segment * STEPS, (segment + 1) * STEPS)
    assert sorted(files) == sorted(list(layout) + ["connection.pickle"])
    for name, make in layout.items():
        np.testing.assert_array_equal(files[name], make(mon)[rows], err_msg=f"{name}, export {segment + 1}")


@pytest.mark.parametrize("network", list(NETWORKS))
def test_two_exports_record_one_uninterrupted_run(network, dt01, tmp_path):
    build, monitors, layout = NETWORKS[network]
    net = build(7)
    net.dump(tmp_path / "a", INPUT, STEPS)
    net.dump(tmp_path / "b", INPUT, STEPS)
    mon = uninterrupted(build, monitors, 2 * STEPS)

    first, second = read(tmp_path / "a"), read(tmp_path / "b")
    # Neurons fire up to the end of the first export, so a restarted clock would hold them.
    assert mon["E.spike"][STEPS - 6:STEPS].any()
    assert_segment(first, layout, mon, 0)
    assert_segment(second, layout, mon, 1)
    assert first["connection.pickle"] == second["connection.pickle"]


@pytest.mark.parametrize("network", list(NETWORKS))
def test_a_failed_run_does_not_move_the_clock(network, dt01, tmp_path, monkeypatch):
    build, monitors, layout = NETWORKS[network]
    net = build(7)
    net.dump(tmp_path / "a", INPUT, STEPS)

    def broken(*args, **kwargs):
        raise RuntimeError("step failed")

    with monkeypatch.context() as patch:
        patch.setattr(net.E2E, "update", broken)
        with pytest.raises(RuntimeError, match="step failed"):
            net.dump(tmp_path / "failed", INPUT, STEPS)
    assert not (tmp_path / "failed").exists()

    net.dump(tmp_path / "b", INPUT, STEPS)
    assert_segment(read(tmp_path / "b"), layout, uninterrupted(build, monitors, 2 * STEPS), 1)


def test_a_changed_time_step_continues_from_the_time_reached(tmp_path, dt):
    """After a change of time step the next export starts where the last one ended, and the
    one after it, at the same new step, continues that segment (not the first one's count)."""
    build, monitors, layout = NETWORKS["groupnet"]
    dt(0.1)
    net, twin = build(0), build(0)
    net.dump(tmp_path / "a", INPUT, 20)
    bp.DSRunner(twin, monitors=monitors, progress_bar=False).run(inputs=bm.ones(20) * INPUT)
    dt(0.2)
    net.dump(tmp_path / "b", INPUT, 20)
    net.dump(tmp_path / "c", INPUT, 20)
    runner = bp.DSRunner(twin, monitors=monitors, t0=20 * 0.1, progress_bar=False)
    for folder in "bc":
        runner.run(inputs=bm.ones(20) * INPUT)
        files = read(tmp_path / folder)
        for name, make in layout.items():
            np.testing.assert_array_equal(files[name], make(runner.mon), err_msg=f"{folder}: {name}")
    # Reachable only on the continued clock: 2.0 + 40 steps of 0.2 ends at 10.0, and a
    # replay of the second export's times would stay below 6.0.
    assert np.max(net.E.t_last_spike.value) > 6.0


def test_one_clock_per_network_whichever_module_exports_it(dt01, tmp_path):
    """The clock belongs to the network, not to the module whose export code runs."""
    build, monitors, layout = NETWORKS["kernelnet"]
    net = build(7)
    net.dump(tmp_path / "a", INPUT, STEPS)
    groupnet.EINet.dump(net, tmp_path / "b", INPUT, STEPS)  # the same shared export, built into groupnet
    assert_segment(read(tmp_path / "b"), layout, uninterrupted(build, monitors, 2 * STEPS), 1)


# ---------------------------------------------------------------------------------------
# An interrupted export leaves the network as it was


def interrupt_progress_bar(patch, step):
    """The runner's progress bar sends a real Ctrl-C at `step`, while the compiled run
    executes: JAX reports the KeyboardInterrupt of its host callback as its own runtime error."""
    import tqdm.auto

    class Interrupted(tqdm.auto.tqdm):
        def update(self, n=1):
            if self.n + n == step:
                os.kill(os.getpid(), signal.SIGINT)
            return super().update(n)

    patch.setattr(tqdm.auto, "tqdm", Interrupted)


# (network, jit, where the interrupt lands)
INTERRUPTS = [
    ("balancenet", True, "tracing"),
    ("balancenet", True, "executing"),
    ("groupnet", True, "tracing"),
    ("groupnet", True, "executing"),
    ("groupnet", False, "stepping"),
    ("kernelnet", True, "tracing"),
    ("kernelnet", True, "executing"),
    ("kernelnet", False, "stepping"),
]


@pytest.mark.parametrize("network, jit, where", INTERRUPTS, ids=[f"{n}-jit{j}-{w}" for n, j, w in INTERRUPTS])
def test_an_interrupted_export_leaves_the_network_as_it_was(network, jit, where, dt01, tmp_path, monkeypatch,
                                                            interrupted_update):
    build, _, _ = NETWORKS[network]
    net, twin = build(7), build(7)
    net.dump(tmp_path / "first", INPUT, STEPS, jit)
    twin.dump(tmp_path / "twin-first", INPUT, STEPS, jit)

    with monkeypatch.context() as patch:
        if where == "executing":
            interrupt_progress_bar(patch, STEPS // 2)
            interruption = contextlib.nullcontext()
        else:
            interruption = interrupted_update(net.E, 2 if where == "tracing" else STEPS // 2)
        with interruption, pytest.raises(KeyboardInterrupt):
            net.dump(tmp_path / "interrupted", INPUT, STEPS, jit)
    assert not (tmp_path / "interrupted").exists()

    # Neither the state nor the clock moved: the next export is the twin's second one.
    net.dump(tmp_path / "after", INPUT, STEPS, jit)
    twin.dump(tmp_path / "twin-after", INPUT, STEPS, jit)
    after, expected = read(tmp_path / "after"), read(tmp_path / "twin-after")
    assert sorted(after) == sorted(expected)
    for name in expected:
        if name == "connection.pickle":
            assert after[name] == expected[name]
        else:
            np.testing.assert_array_equal(after[name], expected[name], err_msg=name)
    assert expected["N_spike.npy" if network == "balancenet" else "N_V.npy"].any()


def test_the_interrupt_of_a_compiled_run_reaches_the_caller_as_keyboard_interrupt(dt01, tmp_path, monkeypatch):
    """Inside the progress bar's host callback JAX turns Ctrl-C into its own runtime error."""
    net = NETWORKS["kernelnet"][0](7)
    interrupt_progress_bar(monkeypatch, 3)
    with pytest.raises(KeyboardInterrupt) as raised:
        net.dump(tmp_path, INPUT, STEPS)
    import jax

    assert isinstance(raised.value.__cause__, jax.errors.JaxRuntimeError)
    assert "KeyboardInterrupt" in str(raised.value.__cause__)


# ---------------------------------------------------------------------------------------
# Exports from several threads

# Two networks exported one after the other, then again by twins from two threads at once.
# The first thread's run is held while it traces, until the second thread has had three
# seconds to start its own; the main thread meanwhile keeps running, which it could not if
# the waiting thread held the GIL. In a fresh interpreter: run at once, the two exports crash
# the process or hang it.
THREADS_SCRIPT = textwrap.dedent("""
    import pathlib, pickle, sys, threading
    import brainpy.math as bm, numpy as np
    from kelvra.Orvalis import balancenet, kernelnet

    bm.set_dt(0.1)
    out = pathlib.Path(sys.argv[1])

    def networks():
        bm.random.seed(3)
        return balancenet.EINet(800, 200, 0.05, "exp_auto", False), kernelnet.EINet(1000, 0, 0.05, "exp_auto", False)

    def marking(population, event, hold=None):
        original = object.__getattribute__(population, "update")  # not brainpy's wrapper
        def update(*args, **kwargs):
            event.set()
            if hold is not None:
                hold.wait()
            return original(*args, **kwargs)
        population.update = update

    a, b = networks()
    a.dump(out / "alone-a", 20.0, 100)
    b.dump(out / "alone-b", 20.0, 100)

    a, b = networks()
    a_started, b_started, release = threading.Event(), threading.Event(), threading.Event()
    marking(a.E, a_started, release)
    marking(b.E, b_started)
    ta = threading.Thread(target=a.dump, args=(out / "together-a", 20.0, 100))
    tb = threading.Thread(target=b.dump, args=(out / "together-b", 20.0, 100))
    ta.start()
    a_started.wait()
    tb.start()
    print("second ran during the first", b_started.wait(3.0))
    release.set()
    ta.join()
    tb.join()

    def files(folder):
        names = sorted(p.name for p in (out / folder / "soft_data").iterdir())
        return names, [np.load(out / folder / "soft_data" / n) if n.endswith(".npy")
                       else pickle.load(open(out / folder / "soft_data" / n, "rb")) for n in names]

    for x in "ab":
        (names, alone), (names2, together) = files("alone-" + x), files("together-" + x)
        same = names == names2 and all(
            np.array_equal(p, q) if isinstance(p, np.ndarray) else p == q for p, q in zip(alone, together))
        print(x, "records what it records alone", same)
""")


def test_exports_from_two_threads_run_one_after_another(tmp_path):
    out = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         timeout=300)
    lines = [line for line in out.stdout.splitlines() if line != "1"]  # the probes print 1
    assert out.returncode == 0, out.stderr[-3000:]
    assert lines == [
        "second ran during the first False",
        "a records what it records alone True",
        "b records what it records alone True",
    ], out.stderr[-3000:]
