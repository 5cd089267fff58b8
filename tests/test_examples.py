"""The worked example of the README that goes from training to an exported classifier."""
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
BLOCK = 16384


def test_train_and_export_classifier(tmp_path):
    folder = tmp_path / "classifier"
    out = subprocess.run([sys.executable, str(EXAMPLES / "train_and_export_classifier.py"), str(folder)],
                         capture_output=True, text=True, check=True, cwd=tmp_path)
    lines = out.stdout.splitlines()
    assert [line.split(" iEpoch")[0] for line in lines[:30]] == [f"Train {k}" for k in range(1, 31)]
    assert lines[30] == "1"  # the probe of the one export

    i2r, r2o = np.load(folder / "i2r_W.npy"), np.load(folder / "r2o_W.npy")
    assert i2r.shape == (784, 128) and r2o.shape == (128, 2)
    soft = folder / "soft_data"
    assert sorted(os.listdir(soft)) == ["N_V.npy", "N_spike.npy", "N_wacc1.npy", "connection.pickle"]
    spikes = np.load(soft / "N_spike.npy")
    assert spikes.shape == (8, 6 * BLOCK) and spikes[:, :784].any()
    # The exported network is the trained one: its description holds the saved weights.
    with open(soft / "connection.pickle", "rb") as f:
        table = pickle.load(f)
    for pre, post in [(3, 5), (783, 127)]:
        assert table[pre][BLOCK + post] == np.float32(i2r[pre, post])
    assert table[BLOCK + 7][2 * BLOCK + 1] == np.float32(r2o[7, 1])
