// The soft-data export. The records go into `<download_path>/soft_data/`, one row per step;
// the connection description comes from the module global `BrainpyBase` (the outside probe).
//
// Every file is written under a temporary name in the folder and renamed over its final
// name once complete, so an interrupted or failing export never leaves a truncated file
// under a final name: a file is either the complete new one or, untouched, what was there.
#include "modules/soft_data.hpp"

#include <functional>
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
    if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
        raise(PyExc_TypeError, std::string("nStep must be an integer number of steps, not '") +
                                   Py_TYPE(n.ptr())->tp_name + "'");
    py::object value = steal(PyNumber_Index(n.ptr()));
    if (value < py::int_(0))
        raise(PyExc_ValueError, "nStep must not be negative, got " + py::str(value).cast<std::string>());
}

// ---------------------------------------------------------------------------------------
// Files

/// `Path(f"{download_path}/soft_data")`, created with its parents; an existing folder is fine.
py::object make_folder(const Call &c) {
    py::object text = steal(PyObject_Format(c["download_path"].ptr(), py::str("").ptr()));
    text = steal(PyUnicode_Concat(text.ptr(), py::str("/soft_data").ptr()));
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

/// Flushes the file's data to disk before it is renamed into place; a filesystem that
/// cannot sync (some network and FUSE mounts) still gets the file.
void sync_to_disk(py::handle os, py::handle file) {
    try {
        os.attr("fsync")(file.attr("fileno")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object errno_mod = py::module_::import("errno");
        py::object code = e.value().attr("errno");
        for (const char *name : {"EINVAL", "ENOTSUP", "EOPNOTSUPP"})
            if (py::hasattr(errno_mod, name) && code.equal(errno_mod.attr(name))) return;
        throw;
    }
}

/// Writes one file: `write(file)` fills a new file `.<name>.<token>.tmp` beside the target,
/// which is flushed to disk and then renamed over `path_of(name)`. On any failure the
/// temporary file is closed and removed and the target is left as it was.
void write_then_replace(const std::string &name, const std::function<py::object(const std::string &)> &path_of,
                        const std::function<void(py::handle)> &write) {
    py::object os = py::module_::import("os");
    py::object open = py::module_::import("builtins").attr("open");
    py::object temp, file;
    for (int attempt = 0; !file; ++attempt) {
        temp = path_of("." + name + "." + temp_token() + ".tmp");
        try {
            file = open(temp, "xb");  // exclusive: never reuse a stranger's file
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
    try {
        write(file);
        file.attr("flush")();
        sync_to_disk(os, file);
        file.attr("close")();
        os.attr("replace")(temp, path_of(name));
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
    write_then_replace(
        name,
        [&](const std::string &n) {
            py::object path = steal(PyNumber_TrueDivide(download_dir.ptr(), py::str(n).ptr()));
            return path;
        },
        [&](py::handle file) { np.attr("save")(file, array); });
}

/// The outside probe's description, pickled with the highest protocol to
/// `f"{download_dir}/connection.pickle"`.
void write_connection(const Call &c, py::handle download_dir, py::handle description) {
    py::object pickle = c.global("pickle");
    // Kept as a Python string: a folder name need not be valid UTF-8.
    py::str folder(download_dir);
    write_then_replace(
        "connection.pickle",
        [&](const std::string &n) {
            py::object path = steal(PyUnicode_Concat(folder.ptr(), py::str("/" + n).ptr()));
            return path;
        },
        [&](py::handle file) { pickle.attr("dump")(description, file, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL")); });
}

/// Builds the outside probe after the arrays are written, takes its description and reads
/// `cv` (which must exist), then pickles the description.
void export_connections(const Call &c, py::handle download_dir) {
    py::object probe = c.global("BrainpyBase")(c.self(), 42);
    py::object description = probe.attr("get_connection_matrix")();
    py::object cv = probe.attr("cv");
    (void)cv;
    write_connection(c, download_dir, description);
}

// ---------------------------------------------------------------------------------------
// Simulation

/// Runs `nStep` steps with `inpE` in every step under a new runner with these monitors.
py::object run(const Call &c, py::list monitors, py::handle jit) {
    py::object runner = c.global("bp").attr("DSRunner")(c.self(), "monitors"_a = monitors, "jit"_a = jit);
    py::object ones = c.global("bm").attr("ones")(c["nStep"]);
    py::object inputs = steal(PyNumber_Multiply(ones.ptr(), c["inpE"].ptr()));
    runner.attr("run")("inputs"_a = inputs);
    return runner;
}

py::list keys(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(n);
    return out;
}

}  // namespace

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
Each file is written under a temporary name and renamed into place when complete.)";

py::object dump_ei(const Call &c) {
    check_step_count(c["nStep"]);
    py::list monitors = keys({"E.spike", "I.spike", "E.V", "I.V", "E2E.pron.syn.g", "E2I.pron.syn.g",
                              "I2E.pron.syn.g", "I2I.pron.syn.g"});
    py::object runner = run(c, monitors, py::bool_(true));

    std::vector<py::object> rec;
    for (py::handle key : monitors) rec.push_back(runner.attr("mon")[key]);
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
    export_connections(c, dir);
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
place when complete.)";

py::object dump_excitatory(const Call &c) {
    check_step_count(c["nStep"]);
    py::list monitors = keys({"E.spike", "E.V", "E2E.pron.syn.g"});
    py::object runner = run(c, monitors, c["jit"]);

    std::vector<py::object> rec;
    for (py::handle key : monitors) rec.push_back(runner.attr("mon")[key]);

    py::object dir = make_folder(c);
    // Spikes in N_V.npy and potentials in N_spike.npy: the names its consumer reads.
    save_array(c, dir, "N_V.npy", rec[0]);
    save_array(c, dir, "N_spike.npy", rec[1]);
    save_array(c, dir, "N_wacc1.npy", rec[2]);
    export_connections(c, dir);
    return py::none();
}

}  // namespace soft_data
