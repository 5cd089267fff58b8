"""The README's code: its worked example from training to an exported classifier, and every
Python block of it, run as written."""
import json
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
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


# Runs the blocks given on stdin one after the other in one interpreter, each in a namespace of
# its own (a block must stand alone) and from the same folder (a later block may read the
# files an earlier one wrote, as a reader running them in order would).
RUN_BLOCKS = """
import json, os, sys
folder = os.getcwd()
for number, code in json.load(sys.stdin):
    exec(compile(code, f"README block {number}", "exec"), {"__name__": "__main__"})
    os.chdir(folder)
    print(f"block {number} ran", flush=True)
"""

# The shell blocks: the two set-up commands and the choice of interpreter are what CI runs
# (.ci/run); the development commands would rebuild the package this suite is testing.
SHELL_BLOCKS = [
    ["bash scripts/main.sh out/", "bash scripts/test.sh"],
    ["PYTHON=python3.10 bash scripts/test.sh"],
    ["-m pip install -c constraints.txt scikit-build-core pybind11 numpy",
     "-m pip install -c constraints.txt --no-build-isolation -e . -Cbuild-dir=build/3.11"],
]


def readme_blocks():
    return re.findall(r"^```(\w*)\n(.*?)^```$", (ROOT / "README.md").read_text(), re.M | re.S)


def test_every_python_block_of_the_readme_runs_as_written(tmp_path):
    python = [(n, code) for n, (language, code) in enumerate(readme_blocks(), 1) if language == "python"]
    assert len(python) >= 6
    out = subprocess.run([sys.executable, "-c", RUN_BLOCKS], input=json.dumps(python), capture_output=True,
                         text=True, cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-3000:]
    assert [line for line in out.stdout.splitlines() if line.endswith(" ran")] == [f"block {n} ran" for n, _ in python]


def test_the_readme_shell_blocks_are_the_commands_ci_runs_or_the_development_build():
    shell = [code for language, code in readme_blocks() if language == ""]
    assert len(shell) == len(SHELL_BLOCKS)
    for code, commands in zip(shell, SHELL_BLOCKS):
        for command in commands:
            assert command in code, code
    ci = (ROOT / ".ci" / "run").read_text()
    assert "PYTHON=python3.10 bash scripts/test.sh" in ci and "\n  bash scripts/test.sh" in ci
