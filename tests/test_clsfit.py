"""clsfit and clsfit_prev: the training classifier SNN, its Trainer and the training run that
importing either module performs.

Each module trains when imported (a few seconds), so each is imported once, in a fresh
interpreter and an empty working folder of its own, by tests/clsfit_session.py; the two
sessions and one run of the same training written in plain brainpy (tests/clsfit_reference.py)
run at the same time and the tests judge what they report. A session runs in phases that
report one by one, so a fault fails the tests of the phase it broke, with that phase's error,
and leaves the others to be judged.
"""
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

MODULES = ["kelvra.Orvalis.clsfit", "kelvra.Orvalis.clsfit_prev"]
SESSION = pathlib.Path(__file__).with_name("clsfit_session.py")
REFERENCE = pathlib.Path(__file__).with_name("clsfit_reference.py")
LINE = re.compile(r"Train (\d+) iEpoch, loss (\S+), acc(\S+)")
TIMEOUT = 900
# Each module has two sessions, run at the same time. The first imports it after three imports
# made to fail and exercises its trainer; the second imports it, then the other module, and ends
# by making the trained trainer fail (the last phase, since it may leave the trainer unusable).
SECOND = ["import", "other", "failed_retrace"]
PHASES = {"first": ["--skip", ",".join(SECOND[1:])], "second": ["--only", ",".join(SECOND)]}


class Session:
    """What one session reported: `session[phase]` is the value its phase recorded, and fails
    the test asking for it with the phase's error, the failed phase it needed, or how the
    session ended when the phase never reported."""

    def __init__(self, label, records, returncode, stdout, stderr, files, timed_out):
        self.label, self.records, self.returncode = label, records, returncode
        self.stdout, self.stderr, self.files, self.timed_out = stdout, stderr, files, timed_out

    def ended(self):
        how = f"was stopped after {TIMEOUT} s" if self.timed_out else f"exited with code {self.returncode}"
        return f"the {self.label} {how}; the end of its stderr:\n{self.stderr[-4000:]}"

    def __getitem__(self, phase):
        record = self.records.get(phase)
        if record is None:
            pytest.fail(f"phase {phase!r} never reported: {self.ended()}", pytrace=False)
        if "needs" in record:
            why = "; ".join(f"{need!r}, which {self.failure(need)}" for need in record["needs"])
            pytest.fail(f"phase {phase!r} of the {self.label} did not run: it needs {why}", pytrace=False)
        if "error" in record:
            pytest.fail(f"phase {phase!r} of the {self.label} {self.failure(phase)}\n{record['error']['traceback']}",
                        pytrace=False)
        return record["value"]

    def failure(self, phase):
        """How a phase that did not pass failed, in a few words."""
        record = self.records.get(phase)
        if record is None:
            return "is not run in this session"
        if "error" in record:
            return f"raised {record['error']['type']}: {record['error']['message']}"
        return f"did not run either (it needs {record['needs']})"


class Run:
    """A module's two sessions: `run[phase]` asks the one that runs the phase (the first, for
    the import: the one after the failed imports)."""

    def __init__(self, first, second):
        self.sessions = first, second

    def __getitem__(self, phase):
        return self.sessions[phase in SECOND[1:]][phase]


def finished(proc):
    """(stdout, stderr, whether it was stopped) of a started process, stopping it after TIMEOUT
    seconds."""
    try:
        return (*proc.communicate(timeout=TIMEOUT), False)
    except subprocess.TimeoutExpired:
        proc.kill()
        return (*proc.communicate(), True)


@pytest.fixture(scope="module")
def started(tmp_path_factory):
    """The four sessions and the plain-brainpy reference run, started together, each in an
    empty working folder of its own: {"sessions": {(module, "first" | "second"): (folder,
    records file, process)}, "reference": process}. A session writes its records outside its
    folder. The reference is the same for both modules, so it runs once, beside the sessions."""
    def start(script, *args, cwd):
        return subprocess.Popen([sys.executable, str(script), *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    sessions = {}
    for name, other in zip(MODULES, MODULES[::-1]):
        for which, phases in PHASES.items():
            short = f"{name.rsplit('.', 1)[1]}-{which}"
            cwd, records = tmp_path_factory.mktemp(short), tmp_path_factory.mktemp(short + "-records") / "records"
            sessions[name, which] = cwd, records, start(SESSION, name, other, records, *phases, cwd=cwd)
    return dict(sessions=sessions, reference=start(REFERENCE, cwd=tmp_path_factory.mktemp("reference")))


@pytest.fixture(scope="module")
def sessions(started):
    """{module: its Run}."""
    reports = {}
    for (name, which), (cwd, records, proc) in started["sessions"].items():
        out, err, timed_out = finished(proc)
        phases = {}
        if records.exists():
            for line in records.read_text(encoding="utf-8").splitlines():
                phases.update(json.loads(line))
        reports[name, which] = Session(f"{which} session of {name}", phases, proc.returncode, out, err,
                                       sorted(os.listdir(cwd)), timed_out)
    return {name: Run(reports[name, "first"], reports[name, "second"]) for name in MODULES}


@pytest.fixture(scope="module")
def reference(started):
    """What the plain-brainpy run printed: {"lines": [...], "digests": {"mask", "y"}}."""
    proc = started["reference"]
    out, err, timed_out = finished(proc)
    if timed_out or proc.returncode != 0:
        how = f"was stopped after {TIMEOUT} s" if timed_out else f"exited with code {proc.returncode}"
        pytest.fail(f"the reference run {how}; the end of its stderr:\n{err[-4000:]}", pytrace=False)
    return json.loads(out.splitlines()[-1])


@pytest.fixture(params=MODULES, ids=lambda name: name.rsplit(".", 1)[1])
def run(request, sessions):
    return sessions[request.param]


def parse(lines):
    """[(epoch, loss, acc)] of the progress lines; fails on a line of another form."""
    rows = []
    for line in lines:
        match = LINE.fullmatch(line)
        assert match, line
        rows.append((int(match[1]), float(match[2]), float(match[3])))
    return rows


def assert_same_training(lines, reference):
    """The progress of two runs of the same training. The first epochs agree to the last digit;
    XLA's CPU reductions are not bitwise reproducible between compilations, and once a hidden
    neuron's threshold crossing flips, later epochs differ in the third digit, so losses are
    compared with a tolerance and accuracies to within a sample or two of 256."""
    got, want = np.array(parse(lines)), np.array(parse(reference))
    assert got.shape == want.shape == (30, 3)
    np.testing.assert_array_equal(got[:, 0], want[:, 0])
    np.testing.assert_allclose(got[:10, 1], want[:10, 1], rtol=1e-5)
    np.testing.assert_allclose(got[:, 1], want[:, 1], rtol=0.05)
    np.testing.assert_allclose(got[:, 2], want[:, 2], atol=2.5 / 256)


# ---------------------------------------------------------------------------------------
# The training run


def test_sessions_end_cleanly(run):
    """Each interpreter exited without an error after its last phase (a crash at shutdown, such
    as a module's state freed in the wrong order, shows only here)."""
    for session in run.sessions:
        assert not session.timed_out and session.returncode == 0, session.ended()


def test_prints_thirty_progress_lines(run):
    rows = parse(run["import"]["lines"])
    assert [epoch for epoch, _, _ in rows] == list(range(1, 31))
    for _, loss, acc in rows:
        assert np.isfinite(loss) and loss > 0
        assert 0 <= acc <= 1 and float(acc * 256).is_integer()  # a fraction of 256 samples
    # Printed through Python's print: all of it went to the redirected sys.stdout.
    assert [session.stdout for session in run.sessions] == ["", ""]


def test_trains_as_the_same_run_written_in_brainpy(run, reference):
    assert_same_training(run["import"]["lines"], reference["lines"])
    rows = parse(run["import"]["lines"])
    assert rows[-1][1] < rows[0][1] / 10 and rows[-1][2] > 0.9  # the random labels are learnt


def test_last_epoch_stays_as_module_globals(run):
    assert run["globals"]["ints"]["iEpoch"] == ["int", 29]
    last = LINE.fullmatch(run["import"]["lines"][-1])
    assert (run["globals"]["loss_text"], run["globals"]["acc_text"]) == (last[2], last[3])


def test_sizes(run):
    assert run["globals"]["ints"] == {"num_in": ["int", 784], "num_rec": ["int", 128],
                                      "num_sample": ["int", 256], "num_step": ["int", 8], "num_class": ["int", 2],
                                      "iEpoch": ["int", 29]}


def test_data(run):
    data = run["data"]
    assert data["shapes"] == [[8, 256, 784], [256], [8, 256, 784]]
    assert data["x_is_mask"] and data["x_values"] == [0.0, 1.0]
    assert data["y_values"] == [0.0, 1.0] and data["y_dtype"] == "float32"
    low, high = data["mask_range"]
    assert 0 <= low and high < 1
    assert abs(data["spike_rate"] - 0.01) < 0.0005 and abs(data["label_rate"] - 0.5) < 0.1


def test_data_drawn_as_brainpy_draws_it(run, reference):
    # Drawn after seeding 42: the mask first, then the labels' uniform draw.
    assert run["data"]["digests"] == reference["digests"]


def test_time_step_is_one_afterwards(run):
    assert run["import"]["dt"] == 1.0  # the session set 0.1 before the import


def test_writes_no_file(run):
    assert [session.files for session in run.sessions] == [[], []]


def test_training_environment_only_around_the_network(run):
    # Adam's own construction registers no variables; the trainer then registers the two weights.
    assert run["import"]["events"] == ["enter TrainingMode", "Linear TrainingMode", "Linear TrainingMode",
                                       "exit NonBatchingMode", "Adam NonBatchingMode", "register 0 NonBatchingMode",
                                       "register 2 NonBatchingMode"]
    assert run["import"]["mode_after"] == "NonBatchingMode"
    assert run["net"]["weights_trainvar"] == [True, True] and run["net"]["net_mode"] == "TrainingMode"
    assert run["trainer"]["registered"] == 2 and run["trainer"]["registered_are_weights"]


def test_module_globals_in_order(run):
    names = run["globals"]
    assert names["names"] == ["time", "bp", "np", "LIF", "Exponential", "jax", "bm", "plt", "json", "pickle",
                              "warnings", "GridSpec", "Trainer", "SNN", "num_in", "num_rec", "num_sample",
                              "num_step", "num_class", "mask", "x_data", "y_data", "net", "trainer", "iEpoch",
                              "loss", "acc"]
    bound = names["imports_bound"]
    assert bound == dict.fromkeys(bound, True) and len(bound) == 12


@pytest.mark.parametrize("module", MODULES, ids=lambda name: name.rsplit(".", 1)[1])
def test_classes_belong_to_their_module(sessions, module):
    assert sessions[module]["f_train_attr"]["modules"] == [module] * 4


# ---------------------------------------------------------------------------------------
# SNN and Trainer


def test_network(run):
    net = run["net"]
    assert net["is_snn"] and net["attributes"] == ["num_in", "num_rec", "num_out", "r", "o", "i2r", "r2o"]
    assert net["sizes"] == [784, 128, 2]
    assert net["kinds"] == ["Lif", "Integrator", "Sequential", "Sequential"]
    assert net["children"] == [["comm", "syn"], ["comm", "syn"]] and net["comm"] == [True, True]
    assert net["weight_shapes"] == [[784, 128], [128, 2]] and net["biases"] == [True, True]
    assert net["no_pron"] and net["no_neuron_scale"]


def test_trainer(run):
    trainer = run["trainer"]
    assert trainer["attributes"] == ["net", "opt", "num_step", "f_grad"]
    assert trainer["net_is_net"] and trainer["opt"] == "Adam" and trainer["lr"] == pytest.approx(0.004)
    assert trainer["num_step"] == 8


def test_signatures(run):
    assert run["signatures"] == {"SNN": "(self, num_in, num_rec, num_out)", "SNN.update": "(self, spike)",
                                 "Trainer": "(self, net, opt, num_step)", "Trainer.f_loss": "(self, x_data, y_data)",
                                 "Trainer.f_train": "(self, x_data, y_data)",
                                 "compiled step": "(self, x_data, y_data)"}


def test_training_step_compiled_once_with_the_class(run):
    attr = run["f_train_attr"]
    assert attr["compiled_by"].endswith("brainpy/_src/math/object_transform/jit.py")
    assert attr["step"] == ["kelvra.Orvalis", "Trainer.f_train"]
    assert attr["bound"] and attr["bases"] == [["object"], ["DynamicalSystem"]]


def test_f_train_reports_the_weights_before_its_update(run):
    r = run["before_update"]
    assert r["f_train"] == pytest.approx(r["f_loss_before"], rel=1e-5)
    assert r["weights_changed"] == [True, True]
    assert r["f_loss_after"][0] != pytest.approx(r["f_train"][0], rel=1e-3)


REFUSALS = {
    "ten": r"x_data holds a batch of 10 samples, but the network is reset for num_sample = 256 samples",
    "one": r"x_data holds a batch of 1 samples, but the network is reset for num_sample = 256 samples",
    "labels": r"y_data holds 10 labels, but the network is reset for num_sample = 256 samples",
    "no-time-axis": r"x_data must be time-major, \(steps, samples, channels\); got shape \(256, 784\)",
    "scalar-label": r"y_data must hold one class label per sample, \(samples,\); got shape \(\)",
    "one-hot-labels": r"y_data must hold one class label per sample, \(samples,\); got shape \(256, 2\)",
    "steps": r"x_data holds 4 time steps, but the trainer runs num_step = 8 steps",
    "channels": r"x_data holds 783 input channels, but the network takes num_in = 784",
    "extra-axis": r"x_data must be time-major, \(steps, samples, channels\); got shape \(8, 256, 784, 1\)",
}


@pytest.mark.parametrize("case", REFUSALS)
@pytest.mark.parametrize("method", ["f_loss", "f_train"])
def test_refuses_a_batch_of_another_size(run, case, method):
    kind, message = run["refused"][case][method]
    assert kind == "ValueError" and re.match(REFUSALS[case], message), message


def test_refused_batches_leave_the_trainer_intact(run):
    r = run["refusal_changed_nothing"]
    assert r["optimizer"] and r["weights"] and r["state_batch"] == 256
    assert r["trains_after"] == ["ok", None]


def test_a_failing_training_step_leaves_the_variables_as_they_were(run):
    """A step that fails while brainpy traces it would leave tracers in the weights."""
    r = run["failed_step"]
    assert r["error"] == ["RuntimeError", "update failed"]
    assert r["weights_kept"] and r["optimizer_kept"] and r["all_concrete"]
    assert r["trains_after"] == ["ok", None]


def assert_put_back(r, error, traced):
    """A call that failed while brainpy traced it (`traced`: how the patched code was called,
    True for each call on tracers) raised `error` and left all twelve variables, the network's
    seven and Adam's five (two moments per weight, the step count), concrete and as they were."""
    assert r["error"] == error
    assert r["traced"] == traced
    assert r["variables"] == 12
    assert r["tracers"] == [], f"{len(r['tracers'])} of 12 variables hold tracers"
    assert r["changed"] == [], f"{len(r['changed'])} of 12 variables hold other values than before"


def test_a_training_step_failing_when_traced_again_leaves_the_variables_as_they_were(run):
    """The module's trained trainer, traced again for int labels and failing inside the
    optimizer's update: brainpy leaves its tracers in every variable the step touched, so the
    trainer must put them all back, and the next calls must train as a twin that never failed."""
    r = run["failed_retrace"]
    # The update ran once, on tracers, and had written its results when it raised.
    assert_put_back(r, ["RuntimeError", "update failed after it ran"], [True])
    assert r["untouched"][0][0] == r["untouched"][1][0] == "ok"
    for (status, got), (_, want) in zip(r["after"], r["untouched"]):
        assert status == "ok", got
        assert got == pytest.approx(want, rel=1e-5)
    # Twin compilations may differ in the last bit of a reduction.
    assert all(d is not None and d < 1e-5 for d in r["apart"].values()), r["apart"]


def test_a_loss_failing_when_traced_leaves_the_variables_as_they_were(run):
    """f_loss on a trainer that has run it once, failing in the network's step while brainpy's
    loop traces it: the variables are put back and the next f_loss gives the first one's
    values (the weights did not change)."""
    r = run["failed_loss"]
    assert_put_back(r, ["RuntimeError", "step failed"], [True])
    assert r["again"][0] == "ok", r["again"]
    assert r["again"][1] == pytest.approx(r["first"], rel=1e-5)


def test_bad_calls(run):
    assert run["bad_calls"] == {
        "f_loss": ["TypeError", "Trainer.f_loss() missing 1 required positional argument: 'y_data'"],
        "f_train": ["TypeError", "Trainer.f_train() missing 1 required positional argument: 'y_data'"],
        "keywords": ["ok", None]}


def test_f_loss_reads_num_sample_when_it_runs(run):
    r = run["num_sample_16"]
    assert r["batch"] == 16 and float(r["acc_times_16"]).is_integer()
    assert r["full_batch"][0] == "ValueError" and "256 samples" in r["full_batch"][1]
    assert "num_sample = 16" in r["full_batch"][1]


# ---------------------------------------------------------------------------------------
# The two modules, and failed imports


def test_the_other_module_trains_on_its_own(run, reference):
    other = run["other"]
    assert_same_training(other["lines"], reference["lines"])
    assert other["distinct"] == [True] * 5
    assert other["mine_untouched"] == [True] * 4
    assert other["other_net_mode"] == "TrainingMode" and other["other_registered"] == 2
    assert other["own_num_sample"] == ["ok", None]  # the first module's f_loss reads its own num_sample


def test_a_missing_import_fails_the_import_before_the_run(run):
    r = run["fail_in_imports"]
    assert r == {"lines": [], "error": ["ImportError", "cannot import name 'GridSpec' from 'matplotlib.gridspec'"],
                 "dt": 0.5, "kept": False}


def test_failure_in_the_training_environment(run):
    r = run["fail_in_environment"]
    assert r == {"lines": [], "error": ["RuntimeError", "no Lif here"], "mode": "NonBatchingMode", "kept": False}


def test_failure_in_an_epoch_keeps_the_lines_printed(run):
    r = run["fail_in_epochs"]
    assert r["lines"] == ["Train 1 iEpoch, loss 0.5, acc1.0", "Train 2 iEpoch, loss 0.5, acc1.0"]
    assert r["error"] == ["ValueError", "too many values to unpack (expected 2)"]
    assert r["decorated"] == ["Trainer.f_train"] and not r["kept"]
