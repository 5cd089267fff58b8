"""Exports balancenet's reference E/I network as a soft-data set and prints what it wrote.

The network is EINet(3200, 800, 0.02, "exp_auto", False) at time step 0.1, run for 1000 steps
under the constant input 20.0.

    python examples/export_reference.py OUTDIR
"""
import argparse
import os
import pickle
from pathlib import Path

import brainpy.math as bm
import numpy as np

from kelvra.Orvalis import balancenet

NE, NI, PROB = 3200, 800, 0.02
STEPS, INPUT = 1000, 20.0


def describe(folder):
    """One line per file: shape and dtype of each array, spike counts, synapse count."""
    for name in sorted(os.listdir(folder)):
        path = folder / name
        size = path.stat().st_size
        if name.endswith(".npy"):
            a = np.load(path, mmap_mode="r")
            line = f"{name:18s} {str(a.shape):14s} {str(a.dtype):8s} {size:>12,d} bytes"
            if name == "N_spike.npy":
                line += f"   spikes: E {int(a[:, :NE].sum()):,d}, I {int(a[:, NE:].sum()):,d}"
            print(line)
        elif name == "connection.pickle":
            with open(path, "rb") as f:
                table = pickle.load(f)
            synapses = sum(len(row) for row in table.values())
            print(f"{name:18s} {len(table):,d} sources, {synapses:,d} synapses, {size:,d} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", help="folder under which soft_data/ is written")
    args = parser.parse_args()

    bm.set_dt(0.1)
    net = balancenet.EINet(NE, NI, PROB, "exp_auto", False)
    net.dump(args.outdir, INPUT, STEPS)
    folder = Path(f"{args.outdir}/soft_data")
    print(f"wrote {folder}:")
    describe(folder)


if __name__ == "__main__":
    main()
