"""Consecutive exports of one network continue its simulated time.

Each export runs the network under a new runner. The populations keep the time of each
neuron's last spike, so a runner whose clock restarted at 0 would hold every neuron that fired
near the end of the previous export as refractory until the new clock caught up: the second
export would record an almost silent network. Two exports of n steps must record exactly what
one uninterrupted run of 2n steps records.
"""
import pickle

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
    """After a change of time step the next export starts where the last one ended."""
    build, monitors, layout = NETWORKS["groupnet"]
    dt(0.1)
    net, twin = build(0), build(0)
    net.dump(tmp_path / "a", INPUT, 20)
    bp.DSRunner(twin, monitors=monitors, progress_bar=False).run(inputs=bm.ones(20) * INPUT)
    dt(0.2)
    net.dump(tmp_path / "b", INPUT, 20)
    runner = bp.DSRunner(twin, monitors=monitors, t0=20 * 0.1, progress_bar=False)
    runner.run(inputs=bm.ones(20) * INPUT)
    files = read(tmp_path / "b")
    for name, make in layout.items():
        np.testing.assert_array_equal(files[name], make(runner.mon), err_msg=name)
    assert np.max(net.E.t_last_spike.value) > 4.0  # only reachable on the continued clock


def test_one_clock_per_network_whichever_module_exports_it(dt01, tmp_path):
    """The clock belongs to the network, not to the module whose export code runs."""
    build, monitors, layout = NETWORKS["kernelnet"]
    net = build(7)
    net.dump(tmp_path / "a", INPUT, STEPS)
    groupnet.EINet.dump(net, tmp_path / "b", INPUT, STEPS)  # the same shared export, built into groupnet
    assert_segment(read(tmp_path / "b"), layout, uninterrupted(build, monitors, 2 * STEPS), 1)
