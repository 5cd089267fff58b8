"""Soft-data export of balancenet's E/I network, timed by phase.

Times one `EINet.dump` of 1000 steps under input 20.0 at time step 0.1, split into
compile+run (runner construction, compilation and simulation), array saving (the four .npy
files, each written under a temporary name and renamed into place), probe (the outside
probe's construction and get_connection_matrix()) and pickle (connection.pickle).
The phases are measured on the real dump by wrapping the module globals it reads at call time
(`np`, `BrainpyBase`, `pickle`), so nothing of the export is re-implemented here.

Beside each dump, the same network is run by a bare compiled `DSRunner` with the export's
eight monitors and the same inputs (runner construction, compilation and simulation, nothing
written): the reference that the whole dump is measured against. Bare runs and dumps
alternate, `--repeat` times each after one untimed warm-up run, and the best of each is kept.

Networks: EINet(3200, 800, 0.02, ...) (about 320 thousand synapses) and
EINet(12800, 3200, 0.02, ...) (about 5.1 million). Targets, for the large network: probe and
pickle together take less than compile+run, and the whole dump at most 2.5 times the bare
run; the script exits with status 1 when one is missed.

    python benchmarks/bench_export.py [--steps N] [--repeat N] [--only small|large] [--out DIR]
"""
import argparse
import os
import sys
import shutil
import tempfile
import time
import types
from pathlib import Path

import brainpy as bp
import brainpy.math as bm
import numpy as _np

from kelvra.Orvalis import balancenet

NETWORKS = {"small": (3200, 800), "large": (12800, 3200)}
MONITORS = ["E.spike", "I.spike", "E.V", "I.V", "E2E.pron.syn.g", "E2I.pron.syn.g", "I2E.pron.syn.g",
            "I2I.pron.syn.g"]
INPUT = 20.0


class Timeline:
    """Timestamps of the phase boundaries of one dump."""

    def __init__(self):
        self.marks = {}

    def mark(self, name):
        self.marks.setdefault(name, time.perf_counter())


def instrument(timeline):
    """Wraps the globals that dump reads so that each phase marks its start."""
    real_np, real_probe, real_pickle = balancenet.np, balancenet.BrainpyBase, balancenet.pickle

    class NumpyProxy(types.ModuleType):
        def __getattr__(self, name):
            return getattr(real_np, name)

        @staticmethod
        def save(file, array):
            timeline.mark("save")
            return real_np.save(file, array)

    def probe(network, inp):
        timeline.mark("probe")
        return real_probe(network, inp)

    def dump(obj, file, protocol):
        timeline.mark("pickle")
        return real_pickle.dump(obj, file, protocol=protocol)

    balancenet.np = NumpyProxy("numpy")
    balancenet.BrainpyBase = probe
    balancenet.pickle = types.SimpleNamespace(dump=dump, HIGHEST_PROTOCOL=real_pickle.HIGHEST_PROTOCOL)

    def restore():
        balancenet.np, balancenet.BrainpyBase, balancenet.pickle = real_np, real_probe, real_pickle

    return restore


def bare_run(net, steps):
    """Seconds of a compiled runner over the network with the export's monitors."""
    t = time.perf_counter()
    runner = bp.DSRunner(net, monitors=list(MONITORS), jit=True)
    runner.run(inputs=bm.ones(steps) * INPUT)
    return time.perf_counter() - t


def timed_dump(net, steps, out):
    """Phases of one dump, in seconds."""
    timeline = Timeline()
    restore = instrument(timeline)
    try:
        timeline.mark("start")
        net.dump(out, INPUT, steps)
        timeline.mark("end")
    finally:
        restore()
    m = timeline.marks
    phases = {
        "compile+run": m["save"] - m["start"],
        "array saving": m["probe"] - m["save"],
        "probe": m["pickle"] - m["probe"],
        "pickle": m["end"] - m["pickle"],
    }
    return phases


def bench(ne, ni, steps, repeat, out):
    bm.set_dt(0.1)
    t = time.perf_counter()
    net = balancenet.EINet(ne, ni, 0.02, "exp_auto", False)
    build = time.perf_counter() - t
    synapses = sum(_np.asarray(getattr(net, p).pron.comm.indices).size for p in ("E2E", "E2I", "I2E", "I2I"))

    bare_run(net, steps)  # warm-up: the first run in a process pays one-time set-up costs
    bare, best = float("inf"), None
    for _ in range(repeat):
        bare = min(bare, bare_run(net, steps))
        phases = timed_dump(net, steps, out)
        if best is None or sum(phases.values()) < sum(best.values()):
            best = phases
    folder = Path(f"{out}/soft_data")
    sizes = {n: (folder / n).stat().st_size for n in sorted(os.listdir(folder))}
    return build, synapses, bare, best, sizes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3, help="timed bare runs and dumps (best is kept)")
    parser.add_argument("--only", choices=sorted(NETWORKS))
    parser.add_argument("--out", help="export folder (default: a temporary folder, removed afterwards)")
    args = parser.parse_args()

    ok = True
    for label, (ne, ni) in NETWORKS.items():
        if args.only and label != args.only:
            continue
        out = args.out or tempfile.mkdtemp(prefix="bench_export_")
        try:
            build, synapses, bare, phases, sizes = bench(ne, ni, args.steps, args.repeat, out)
        finally:
            if not args.out:
                shutil.rmtree(out, ignore_errors=True)
        total = sum(phases.values())
        print(f"\nEINet({ne}, {ni}, 0.02): {synapses:,d} synapses, {args.steps} steps, build {build:.2f} s, "
              f"best of {args.repeat}")
        for name, seconds in phases.items():
            print(f"  {name:14s} {seconds:8.2f} s")
        print(f"  {'total (dump)':14s} {total:8.2f} s")
        print(f"  {'bare run':14s} {bare:8.2f} s  (DSRunner, jit, the export's {len(MONITORS)} monitors)")
        print(f"  dump / bare run: {total / bare:.2f} x")
        print(f"  probe + pickle: {phases['probe'] + phases['pickle']:.2f} s against compile+run "
              f"{phases['compile+run']:.2f} s")
        print(f"  connection.pickle: {sizes['connection.pickle'] / 2**20:.1f} MiB "
              f"({sizes['connection.pickle']:,d} bytes)")
        print("  files: " + ", ".join(f"{n} {s / 2**20:.1f} MiB" for n, s in sizes.items()))
        if label == "large":
            met = phases["probe"] + phases["pickle"] < phases["compile+run"] and total <= 2.5 * bare
            print(f"  targets (probe + pickle < compile+run, dump <= 2.5 x bare run): {'met' if met else 'NOT met'}")
            ok = ok and met
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
