// The soft-data export. The records go into `<download_path>/soft_data/`, one row per step;
// the connection description comes from the module global `BrainpyBase` (the outside probe
// for the reference networks, netprobe's probe for the classifier).
//
// Every file is written under a temporary name in the folder and renamed over its final
// name once complete, so an interrupted or failing export never leaves a truncated file
// under a final name: a file is either the complete new one or, untouched, what was there.
#include "modules/soft_data.hpp"

#include "kernels/index_blocks.hpp"
#include "modules/saved_variables.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

using pyclass::arg;
using pyclass::Call;

namespace soft_data {

namespace {

// ---------------------------------------------------------------------------------------
// Arguments

/// nStep is a count of steps: checked before anything is simulated, so a bad value cannot
/// leave a half-made export or surface as an error from deep inside JAX.
void check_step_count(py::handle n) {
    const int64_t steps = pyutil::index_arg(n, "nStep", false);
    if (steps < 0) pyutil::raise(PyExc_ValueError, "nStep must not be negative, got " + std::to_string(steps));
}

// ---------------------------------------------------------------------------------------
// Files

/// `Path(f"{download_path}/soft_data")`, created with its parents; an existing folder is fine.
py::object make_folder(const Call &c) {
    // Joined as an f-string joins its parts, never through a str subclass's __add__.
    py::object text = pyutil::steal(PyUnicode_Concat(pyutil::format(c["download_path"]).ptr(),
                                                     py::str("/soft_data").ptr()));
    py::object dir = c.global("Path")(text);
    dir.attr("mkdir")("exist_ok"_a = true, "parents"_a = true);
    return dir;
}

std::string temp_token() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (uint64_t v = gen(), i = 0; i < 12; ++i, v >>= 4) s += hex[v & 15];
    return s;
}

/// Writes `dir / name`: `write(file)` fills a new file `.<name>.<token>.tmp` in `dir`, which
/// is closed and then renamed over the target. On any failure the temporary file is closed
/// and removed and the target is left as it was. (No fsync: as with np.save itself, the data
/// reaches the disk when the system writes it back; waiting for it would double the time an
/// export of a large network spends writing.)
void write_then_replace(py::handle dir, const std::string &name, const std::function<void(py::handle)> &write) {
    py::object os = py::module_::import("os");
    py::object open = py::module_::import("builtins").attr("open");
    py::object temp, file;
    for (int attempt = 0; !file; ++attempt) {
        temp = dir / py::str("." + name + "." + temp_token() + ".tmp");
        try {
            file = open(temp, "xb");  // exclusive: never reuse a stranger's file
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
    try {
        write(file);
        file.attr("close")();
        os.attr("replace")(temp, dir / py::str(name));
    } catch (...) {
        // Keep the original error; cleanup failures are secondary.
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        try {
            os.attr("unlink")(temp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

/// `download_dir / name`, written with np.save.
void save_array(const Call &c, py::handle download_dir, const char *name, py::handle array) {
    py::object np = c.global("np");
    write_then_replace(download_dir, name, [&](py::handle file) { np.attr("save")(file, array); });
}

/// The outside probe's description, pickled with the highest protocol to
/// `download_dir / "connection.pickle"`.
void write_connection(const Call &c, py::handle download_dir, py::handle description) {
    py::object pickle = c.global("pickle");
    write_then_replace(download_dir, "connection.pickle", [&](py::handle file) {
        pickle.attr("dump")(description, file, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
    });
}

/// Builds the probe `BrainpyBase(self, input_level)` after the arrays are written, takes its
/// description and reads `cv` (which must exist), then pickles the description.
void export_connections(const Call &c, py::handle download_dir, py::object input_level) {
    py::object probe = c.global("BrainpyBase")(c.self(), input_level);
    py::object description = probe.attr("get_connection_matrix")();
    py::object cv = probe.attr("cv");
    (void)cv;
    write_connection(c, download_dir, description);
}

// ---------------------------------------------------------------------------------------
// Simulation

/// A new `bp.DSRunner(self, **keywords)` (in the keywords' order), run once on the network's
/// clock with the inputs that `inputs()` makes once the runner exists; returns the runner,
/// whose `mon` holds the records.
py::object run_runner(const Call &c, const py::dict &keywords, const std::function<py::object()> &inputs) {
    py::object runner = c.global("bp").attr("DSRunner")(c.self(), **keywords);
    run_on_clock(c.self(), runner, inputs());
    return runner;
}

/// Runs `nStep` steps with `inpE` in every step under a new runner with these monitors and
/// returns their records, in the order of `names`.
std::vector<py::object> run(const Call &c, std::initializer_list<const char *> names, py::handle jit) {
    py::list monitors;
    for (const char *n : names) monitors.append(n);
    py::dict keywords;
    keywords["monitors"] = monitors;
    keywords["jit"] = jit;
    py::object runner =
        run_runner(c, keywords, [&] { return c.global("bm").attr("ones")(c["nStep"]) * c["inpE"]; });
    std::vector<py::object> records;
    for (py::handle key : monitors) records.push_back(runner.attr("mon")[key]);
    return records;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// What all exports of the process share: one at a time, and one clock per network

namespace {

/// Shared by every export of the process, whichever module it runs from (each module links
/// this code): the lock that makes exports run one after another, and where each network's
/// exports have brought its simulated time. Never destroyed: it must outlive the
/// interpreter's finalisation.
struct SharedState {
    std::recursive_timed_mutex lock;
    /// network -> (t0, dt, steps): a segment that started at `t0` and has run `steps` steps of
    /// `dt` since. Held weakly, so a network is not kept alive by having been exported, and
    /// nothing is stored on the network itself.
    py::object clocks;
};

/// The process's SharedState, made at the first export. Making it runs Python code, so it is
/// made under pybind11's call-once, which waits for another thread's initialisation with the
/// GIL released (a function-local static would wait holding it, and deadlock).
SharedState &shared_state() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<SharedState *> storage;
    return *storage
                .call_once_and_store_result([] {
                    const char *key = "kelvra.Orvalis.export_state";
                    // Everything that runs Python code happens before the shared table is read;
                    // from there to the store nothing lets another thread in.
                    auto fresh = std::make_unique<SharedState>();
                    fresh->clocks = py::module_::import("weakref").attr("WeakKeyDictionary")();
                    if (auto *existing = static_cast<SharedState *>(py::get_shared_data(key))) return existing;
                    py::set_shared_data(key, fresh.get());
                    return fresh.release();
                })
                .get_stored();
}

/// `except` for an interrupt that JAX reports from inside a host callback (the runner's
/// progress bar): the KeyboardInterrupt raised there reaches the caller as a JaxRuntimeError
/// whose text ends with it. Raised again as KeyboardInterrupt, the JAX error as its cause, so
/// that Ctrl-C stops the caller's script as it does anywhere else.
void reraise_interrupt(py::error_already_set &e) {
    py::object errors = py::module_::import("jax").attr("errors");
    if (!py::hasattr(errors, "JaxRuntimeError") || !e.matches(errors.attr("JaxRuntimeError"))) return;
    std::string text = py::str(e.value()).cast<std::string>();
    const size_t end = text.find_last_not_of(" \n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    const size_t line = text.rfind('\n');
    const std::string last = text.substr(line == std::string::npos ? 0 : line + 1);
    if (last.rfind("KeyboardInterrupt", 0) != 0) return;
    py::raise_from(e, PyExc_KeyboardInterrupt, "interrupted while the compiled run executed");
    throw py::error_already_set();
}

/// Held by each export for its run, its probe and its files. brainpy keeps the step context and
/// the time step process-wide, so two runs at once cannot both be right: exports from several
/// threads run one after another, each recording what it records alone. Recursive, so that
/// code an export runs (a user's network or probe) may itself export.
class ExportLock {
public:
    ExportLock() : lock_(shared_state().lock) {
        if (lock_.try_lock()) return;
        // Another thread's export is running and needs the GIL to finish: wait without it,
        // looking for Ctrl-C between waits.
        for (;;) {
            bool locked;
            {
                py::gil_scoped_release release;
                locked = lock_.try_lock_for(std::chrono::milliseconds(50));
            }
            if (locked) return;
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
    }
    ~ExportLock() { lock_.unlock(); }
    ExportLock(const ExportLock &) = delete;
    ExportLock &operator=(const ExportLock &) = delete;

private:
    std::recursive_timed_mutex &lock_;
};

}  // namespace

void run_on_clock(py::handle network, py::handle runner, py::handle inputs) {
    py::object &clocks = shared_state().clocks;
    const saved_variables::Snapshot before({network});
    try {
        py::object state = clocks.attr("get")(network);
        if (!state.is_none()) {
            py::object t0 = state[py::int_(0)], dt = state[py::int_(1)], steps = state[py::int_(2)];
            if (dt.equal(runner.attr("dt"))) {
                // Same time step: continue the step count, so every step's time is t0 + i * dt
                // exactly as in one uninterrupted run.
                runner.attr("t0") = t0;
                runner.attr("i0") = steps;
            } else {
                // A new time step starts a new segment where the last one ended.
                runner.attr("t0") = t0 + steps * dt;
            }
        }
        runner.attr("run")("inputs"_a = inputs);
        // Only a run that completed moves the clock on.
        clocks[network] = py::make_tuple(runner.attr("t0"), runner.attr("dt"), runner.attr("i0"));
    } catch (py::error_already_set &e) {
        before.restore();
        reraise_interrupt(e);
        throw;
    } catch (...) {
        before.restore();
        throw;
    }
}

pyclass::Params dump_params() {
    return {arg("self"), arg("download_path"), arg("inpE"), arg("nStep"), arg("jit") = true};
}

const char *const kDumpEIDoc = R"(Simulates ``nStep`` steps under the constant input ``inpE`` and writes the soft-data set.

The folder is ``f"{download_path}/soft_data"`` (created with its parents). Each array has one
row per step and the columns of ``E`` followed by those of ``I``:

- ``N_V.npy``: membrane potentials,
- ``N_spike.npy``: spikes,
- ``N_wacc1.npy``: conductances driven by ``I`` (``I2E`` then ``I2I``),
- ``N_wacc2.npy``: conductances driven by ``E`` (``E2E`` then ``E2I``),

then ``connection.pickle``, the ``get_connection_matrix()`` of ``BrainpyBase(self, 42)``
pickled with the highest protocol. The simulation is always compiled; ``jit`` is not read.
Each file is written under a temporary name and renamed into place when complete.
A later export of the same network continues its simulated time where the previous one
ended. A run that fails or is interrupted leaves the network as it was and writes nothing.
Exports from several threads run one after another.)";

py::object dump_ei(const Call &c) {
    check_step_count(c["nStep"]);
    const ExportLock exclusive;
    const std::vector<py::object> rec = run(c,
                                            {"E.spike", "I.spike", "E.V", "I.V", "E2E.pron.syn.g", "E2I.pron.syn.g",
                                             "I2E.pron.syn.g", "I2I.pron.syn.g"},
                                            py::bool_(true));
    py::object np = c.global("np");
    auto join = [&](size_t e_part, size_t i_part) {
        return np.attr("concatenate")(py::make_tuple(rec[e_part], rec[i_part]), "axis"_a = 1);
    };
    py::object s = join(0, 1);
    py::object V = join(2, 3);
    py::object wacc1 = join(6, 7);
    py::object wacc2 = join(4, 5);

    py::object dir = make_folder(c);
    save_array(c, dir, "N_V.npy", V);
    save_array(c, dir, "N_spike.npy", s);
    save_array(c, dir, "N_wacc1.npy", wacc1);
    save_array(c, dir, "N_wacc2.npy", wacc2);
    export_connections(c, dir, py::int_(42));
    return py::none();
}

const char *const kDumpExcitatoryDoc = R"(Simulates ``nStep`` steps under the constant input ``inpE`` and writes the soft-data set.

The folder is ``f"{download_path}/soft_data"`` (created with its parents). Each array has one
row per step and one column per neuron of ``E``:

- ``N_V.npy``: the spike record of ``E``,
- ``N_spike.npy``: the membrane-potential record of ``E``,
- ``N_wacc1.npy``: the conductance of ``E2E``,

(the consumer of this set reads spikes from ``N_V.npy`` and potentials from ``N_spike.npy``),
then ``connection.pickle``, the ``get_connection_matrix()`` of ``BrainpyBase(self, 42)``
pickled with the highest protocol. ``jit`` is handed to the runner. An existing
``N_wacc2.npy`` is left in place. Each file is written under a temporary name and renamed into
place when complete.
A later export of the same network continues its simulated time where the previous one
ended. A run that fails or is interrupted leaves the network as it was and writes nothing.
Exports from several threads run one after another.)";

py::object dump_excitatory(const Call &c) {
    check_step_count(c["nStep"]);
    const ExportLock exclusive;
    const std::vector<py::object> rec = run(c, {"E.spike", "E.V", "E2E.pron.syn.g"}, c["jit"]);

    py::object dir = make_folder(c);
    // Spikes in N_V.npy and potentials in N_spike.npy: the names its consumer reads.
    save_array(c, dir, "N_V.npy", rec[0]);
    save_array(c, dir, "N_spike.npy", rec[1]);
    save_array(c, dir, "N_wacc1.npy", rec[2]);
    export_connections(c, dir, py::int_(42));
    return py::none();
}

// ---------------------------------------------------------------------------------------
// The classifier's export: eight steps of input spikes, records laid into the index blocks

namespace {

/// The number of steps, i.e. rows, of a classifier export.
constexpr int kExportSteps = 8;
/// The columns of the blocks the probe lays for a network of at most six populations.
constexpr int64_t kColumns = kernels::kMinBlocks * kernels::kBlockWidth;

/// What lies in one of the network's index blocks: the attribute holding its population's size
/// and the population's three records, the conductance being that of the projection onto it
/// (none for the input population).
struct BlockRecords {
    const char *size;
    const char *spike;
    const char *V;
    const char *g;
};

/// The populations `i`, `r`, `o` in their blocks 0, 1, 2. A conductance record lies in the
/// block of its postsynaptic population, the columns that hold the same neurons' spikes and
/// potentials.
constexpr BlockRecords kBlocks[] = {
    {"num_in", "i.spike", "i.V", nullptr},
    {"num_rec", "r.spike", "r.V", "i2r.pron.syn.g"},
    {"num_out", "o.spike", "o.V", "r2o.pron.syn.g"},
};

/// The input must have one row per exported step: a single row would be broadcast into eight
/// identical rows of the files, any other count would fail only after the network had run.
void check_export_rows(const Call &c) {
    py::tuple shape = c.global("np").attr("shape")(c["inpS"]);
    if (shape.empty() || !py::object(shape[0]).equal(py::int_(kExportSteps)))
        pyutil::raise(PyExc_ValueError, "inpS must have " + std::to_string(kExportSteps) +
                                    " rows, one per exported step; got an input of shape " +
                                    py::repr(shape).cast<std::string>());
}

/// A population larger than a block would reach into the next block's columns; the probe
/// refuses such a network too, but only after the arrays are written.
void check_block_sizes(const Call &c) {
    for (const BlockRecords &b : kBlocks) {
        py::object n = c.self().attr(b.size);
        if (py::int_(kernels::kBlockWidth) < n)
            pyutil::raise(PyExc_ValueError, std::string(b.size) + " is " + py::str(n).cast<std::string>() +
                                        ": a population holds at most " + std::to_string(kernels::kBlockWidth) +
                                        " neurons");
    }
}

/// `array[:, start:start + self.<size>] = runner.mon[key]`
void fill_block(const Call &c, py::handle array, py::handle runner, int64_t start, const char *size,
                const char *key) {
    py::object begin = py::int_(start);
    py::object end = begin + c.self().attr(size);
    py::slice rows;  // `:`
    py::slice columns(begin, end, py::none());
    py::object record = runner.attr("mon")[key];
    if (PyObject_SetItem(array.ptr(), py::make_tuple(rows, columns).ptr(), record.ptr()) < 0)
        throw py::error_already_set();
}

/// A zero-filled steps-by-columns float array holding the records chosen by `key` in their blocks.
py::object block_array(const Call &c, py::handle runner, const char *BlockRecords::*key) {
    py::object array = c.global("np").attr("zeros")(py::make_tuple(kExportSteps, kColumns));
    int64_t k = 0;
    for (const BlockRecords &b : kBlocks) {
        if (b.*key) fill_block(c, array, runner, kernels::block(k).start, b.size, b.*key);
        ++k;
    }
    return array;
}

/// The runner's monitors: each population's spikes and potentials, then the conductances.
py::list classifier_monitors() {
    py::list monitors;
    for (const BlockRecords &b : kBlocks) {
        monitors.append(b.spike);
        monitors.append(b.V);
    }
    for (const BlockRecords &b : kBlocks)
        if (b.g) monitors.append(b.g);
    return monitors;
}

}  // namespace

pyclass::Params classifier_dump_params() {
    return {arg("self"), arg("download_path"), arg("inpS"), arg("jit") = true};
}

const char *const kDumpClassifierDoc = R"(Runs eight steps on the input spikes ``inpS`` and writes the soft-data set.

``inpS`` has eight rows, one per step, and one column per input neuron; every nonzero entry is
a spike (``inpS.astype(bool)``). Any other number of rows is refused with ValueError before
anything runs. The steps run uncompiled; ``jit`` is not read. The network is not reset: the run
continues from the network's state and, after an earlier export, from its simulated time. A run that
fails or is interrupted leaves the network as it was and writes nothing. Exports from several
threads run one after another.

The folder is ``f"{download_path}/soft_data"`` (created with its parents). Each array has eight
rows and 98304 float columns, the six 16384-wide index blocks of the probe: ``i`` from column
0, ``r`` from 16384, ``o`` from 32768, zero elsewhere. Written in this order:

- ``N_wacc1.npy``: the conductances, each in the block of its postsynaptic population
  (``i2r`` over the neurons of ``r``, ``r2o`` over those of ``o``),
- ``N_V.npy``: the membrane potentials,
- ``N_spike.npy``: the spikes as 0.0 and 1.0,

then ``connection.pickle``, the ``get_connection_matrix()`` of ``BrainpyBase(self, 0.0)``
pickled with the highest protocol. Each file is written under a temporary name and renamed
into place when complete.)";

py::object dump_classifier(const Call &c) {
    check_export_rows(c);
    check_block_sizes(c);
    const ExportLock exclusive;
    py::dict keywords;
    keywords["data_first_axis"] = "T";
    keywords["monitors"] = classifier_monitors();
    keywords["jit"] = false;
    py::object runner = run_runner(c, keywords, [&] { return c["inpS"].attr("astype")(c.global("bool")); });

    py::object S = block_array(c, runner, &BlockRecords::spike);
    py::object V = block_array(c, runner, &BlockRecords::V);
    py::object wacc1 = block_array(c, runner, &BlockRecords::g);

    py::object dir = make_folder(c);
    save_array(c, dir, "N_wacc1.npy", wacc1);
    save_array(c, dir, "N_V.npy", V);
    save_array(c, dir, "N_spike.npy", S);
    export_connections(c, dir, py::float_(0.0));
    return py::none();
}

}  // namespace soft_data
