"""Soft-data export of balancenet's E/I network, timed by phase.

Times one `EINet.dump` of 1000 steps under input 20.0 at time step 0.1, split into
compile+run (runner construction, compilation and simulation), array saving (the four .npy
files, each written under a temporary name, flushed to disk and renamed into place), probe
(the outside probe's construction and get_connection_matrix()) and pickle (connection.pickle).
The phases are measured on the real dump by wrapping the module globals it reads at call time
(`np`, `BrainpyBase`, `pickle`), so nothing of the export is re-implemented here.

Networks: EINet(3200, 800, 0.02, ...) (about 320 thousand synapses) and
EINet(12800, 3200, 0.02, ...) (about 5.1 million).

    python benchmarks/bench_export.py [--steps N] [--only small|large] [--out DIR]
"""
import argparse
import os
import pickle as _pickle
import shutil
import tempfile
import time
import types
from pathlib import Path

import brainpy.math as bm
import numpy as _np

from kelvra.Orvalis import balancenet

NETWORKS = {"small": (3200, 800), "large": (12800, 3200)}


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


def bench(ne, ni, steps, out):
    bm.set_dt(0.1)
    t = time.perf_counter()
    net = balancenet.EINet(ne, ni, 0.02, "exp_auto", False)
    build = time.perf_counter() - t
    synapses = sum(_np.asarray(getattr(net, p).pron.comm.indices).size for p in ("E2E", "E2I", "I2E", "I2I"))

    timeline = Timeline()
    restore = instrument(timeline)
    try:
        timeline.mark("start")
        net.dump(out, 20.0, steps)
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
    folder = Path(f"{out}/soft_data")
    sizes = {n: (folder / n).stat().st_size for n in sorted(os.listdir(folder))}
    return build, synapses, phases, sizes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--only", choices=sorted(NETWORKS))
    parser.add_argument("--out", help="export folder (default: a temporary folder, removed afterwards)")
    args = parser.parse_args()

    for label, (ne, ni) in NETWORKS.items():
        if args.only and label != args.only:
            continue
        out = args.out or tempfile.mkdtemp(prefix="bench_export_")
        try:
            build, synapses, phases, sizes = bench(ne, ni, args.steps, out)
        finally:
            if not args.out:
                shutil.rmtree(out, ignore_errors=True)
        print(f"\nEINet({ne}, {ni}, 0.02): {synapses:,d} synapses, {args.steps} steps, build {build:.2f} s")
        for name, seconds in phases.items():
            print(f"  {name:14s} {seconds:8.2f} s")
        print(f"  {'total':14s} {sum(phases.values()):8.2f} s")
        print("  files: " + ", ".join(f"{n} {s / 2**20:.1f} MiB" for n, s in sizes.items()))


if __name__ == "__main__":
    main()
