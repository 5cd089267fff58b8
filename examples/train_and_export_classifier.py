"""Trains the spiking classifier, then builds the run-side classifier from its weights and exports it.

Importing clsfit trains its SNN(784, 128, 2) for 30 epochs on random spike data (printing one
line per epoch). The trained dense weights are saved as i2r_W.npy and r2o_W.npy in FOLDER;
clsrun's SNN(784, 128, 2) reads them from the current folder, so it is built with FOLDER as
the current folder, then stepped through eight steps of one training sample and exported to
FOLDER/soft_data.

    python examples/train_and_export_classifier.py FOLDER
"""
import argparse
import contextlib
import os
import pickle
from pathlib import Path

import numpy as np


@contextlib.contextmanager
def working_folder(path):
    """Runs the block with `path` as the current folder."""
    previous = Path.cwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="folder for the weight files and soft_data/")
    folder = Path(parser.parse_args().folder).resolve()
    folder.mkdir(parents=True, exist_ok=True)

    from kelvra.Orvalis import clsfit  # trains on import

    # clsfit's projections are bp.Sequential(comm=Linear, syn=Expon): W is presynaptic by
    # postsynaptic, the orientation clsrun's dense layers take.
    np.save(folder / "i2r_W.npy", np.asarray(clsfit.net.i2r["comm"].W.value))
    np.save(folder / "r2o_W.npy", np.asarray(clsfit.net.r2o["comm"].W.value))

    from kelvra.Orvalis import clsrun

    with working_folder(folder):
        net = clsrun.SNN(784, 128, 2)
    sample = np.asarray(clsfit.x_data[:, 0, :])  # eight steps of the first training sample
    net.dump(folder, sample)

    soft = folder / "soft_data"
    print(f"wrote {soft}:")
    for name in sorted(os.listdir(soft)):
        if name.endswith(".npy"):
            a = np.load(soft / name, mmap_mode="r")
            print(f"  {name:18s} {str(a.shape):12s} {a.dtype}")
    with open(soft / "connection.pickle", "rb") as f:
        table = pickle.load(f)
    print(f"  connection.pickle  {sum(len(row) for row in table.values()):,d} synapses")


if __name__ == "__main__":
    main()
