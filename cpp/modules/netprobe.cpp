// netprobe: the network probe BrainpyBase and the projection helpers checkAttr, getAttribute.
//
// A probe lays a brainpy network's neuron populations into 16384-wide index blocks, counts
// its projections, collects the model constants and initial voltages, and on request turns
// its synapses into the connection description keyed by absolute neuron index.
#include "common/pybind.hpp"
#include "kernels/connection_table.hpp"
#include "kernels/index_blocks.hpp"
#include "modules/module_imports.hpp"
#include "pyclass/pyclass.hpp"

#include <pybind11/numpy.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <string>

using pyclass::arg;
using pyclass::Call;

namespace {

// ---------------------------------------------------------------------------------------
// Small helpers over the interpreter


/// hasattr in which any error raised by the lookup counts as absence.
bool has_attr(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

/// The name stem: the ASCII letters of `name` (re.findall("[a-zA-Z]", name), joined).
py::object stem(const Call &c, py::handle name) {
    return py::str("").attr("join")(c.global("re").attr("findall")("[a-zA-Z]", name));
}

/// dict[key] = dict.get(key, 0) + 1, keeping the order of first appearance.
void count_key(py::dict d, py::handle key) {
    if (d.contains(key))
        d[key] = add(d[key], py::int_(1));
    else
        d[key] = py::int_(1);
}

py::object populations(const Call &c) {
    return c.self().attr("network").attr("nodes")().attr("subset")(c.global("NeuDyn")).attr("values")();
}

py::object projections(const Call &c) {
    return c.self().attr("network").attr("nodes")().attr("subset")(c.global("bp").attr("Projection"));
}


// ---------------------------------------------------------------------------------------
// Connection description: each entry becomes connection_matrix[src][dst] = numpy scalar.

PyObject *new_scalar(float v) {
    PyObject *s = PyArrayScalar_New(Float);
    if (s) PyArrayScalar_ASSIGN(s, Float, v);
    return s;
}
PyObject *new_scalar(uint32_t v) {
    PyObject *s = PyArrayScalar_New(UInt);
    if (s) PyArrayScalar_ASSIGN(s, UInt, v);
    return s;
}

/// Target keys of the description: one int object per absolute index, shared by every entry
/// that names it (a dictionary only hashes and compares its keys), so millions of synapses
/// onto a few thousand neurons make a few thousand ints.
class IndexKeys {
public:
    PyObject *get(int64_t index) {
        if (index < 0 || index >= kMaxCached) {
            spare_ = steal(PyLong_FromLongLong(index));
            return spare_.ptr();
        }
        const auto i = static_cast<size_t>(index);
        if (i >= keys_.size()) keys_.resize(i + 1);
        if (!keys_[i]) keys_[i] = steal(PyLong_FromLongLong(index));
        return keys_[i].ptr();
    }

private:
    static constexpr int64_t kMaxCached = int64_t(1) << 22;
    std::vector<py::object> keys_;
    py::object spare_;
};

/// Whether `table` is exactly `defaultdict(dict)`, whose behaviour the writer may then
/// reproduce with the dict API directly; any other mapping is written through its methods.
bool is_plain_table(py::handle table) {
    py::object defaultdict = py::module_::import("collections").attr("defaultdict");
    return Py_TYPE(table.ptr()) == reinterpret_cast<PyTypeObject *>(defaultdict.ptr()) &&
           table.attr("default_factory").ptr() == reinterpret_cast<PyObject *>(&PyDict_Type);
}

/// The inner dict of a source in a plain table, made at its first entry as the factory would;
/// `expected` entries are room reserved up front so that long rows do not grow step by step.
py::object plain_inner_dict(py::handle table, PyObject *key, Py_ssize_t expected) {
    PyObject *inner = PyDict_GetItemWithError(table.ptr(), key);
    if (inner) return py::reinterpret_borrow<py::object>(inner);
    if (PyErr_Occurred()) throw py::error_already_set();
#if PY_VERSION_HEX < 0x030D0000
    py::object fresh = steal(expected > 8 ? _PyDict_NewPresized(expected) : PyDict_New());
#else
    py::object fresh = steal(PyDict_New());
#endif
    if (PyDict_SetItem(table.ptr(), key, fresh.ptr()) < 0) throw py::error_already_set();
    return fresh;
}

/// Writes entries into the description, `table[src][dst] = value`, creating the weight
/// scalar of each entry.
template <class V>
class TableWriter {
public:
    TableWriter(py::handle table, bool plain, IndexKeys &keys, int64_t src_offset, int64_t dst_offset,
                const V *values)
        : table_(table), plain_(plain), keys_(keys), src_offset_(src_offset), dst_offset_(dst_offset),
          values_(values) {}

    /// Entry from `src` to `dst` with the value at `value_index`; `row_size` is how many
    /// entries the source is about to receive (0 when unknown).
    void operator()(int64_t src, int64_t dst, size_t value_index, Py_ssize_t row_size = 0) {
        src += src_offset_;
        if (src != current_src_ || !inner_) {
            PyObject *key = keys_.get(src);
            inner_ = plain_ ? plain_inner_dict(table_, key, row_size) : steal(PyObject_GetItem(table_.ptr(), key));
            inner_is_dict_ = PyDict_CheckExact(inner_.ptr());
            current_src_ = src;
        }
        PyObject *key = keys_.get(dst + dst_offset_);
        PyObject *v = new_scalar(values_[value_index]);
        if (!v) throw py::error_already_set();
        const int rc = inner_is_dict_ ? PyDict_SetItem(inner_.ptr(), key, v) : PyObject_SetItem(inner_.ptr(), key, v);
        Py_DECREF(v);
        if (rc < 0) throw py::error_already_set();
    }

private:
    py::handle table_;
    bool plain_;
    IndexKeys &keys_;
    int64_t src_offset_, dst_offset_;
    const V *values_;
    int64_t current_src_ = -1;
    py::object inner_;
    bool inner_is_dict_ = false;
};

/// Where one projection's entries go: the description, its shared keys, the block starts.
struct Destination {
    py::handle table;
    bool plain;  // see is_plain_table
    IndexKeys &keys;
    int64_t src_offset, dst_offset;

    template <class V>
    TableWriter<V> writer(const V *values) const {
        return TableWriter<V>(table, plain, keys, src_offset, dst_offset, values);
    }
};

template <class I, class V>
void write_csr(const Destination &to, py::array indptr, py::array indices, const V *values) {
    auto ptr = py::array_t<I, py::array::c_style | py::array::forcecast>::ensure(indptr);
    auto idx = py::array_t<I, py::array::c_style | py::array::forcecast>::ensure(indices);
    if (!ptr || !idx) throw py::error_already_set();
    std::string err = kernels::check_csr(ptr.data(), size_t(ptr.size()), idx.data(), size_t(idx.size()));
    if (!err.empty()) throw py::value_error("invalid CSR connection: " + err);
    const I *p = ptr.data();
    auto writer = to.writer(values);
    kernels::for_each_csr_entry(p, size_t(ptr.size()) - 1, idx.data(), [&](int64_t r, int64_t col, size_t k) {
        writer(r, col, k, static_cast<Py_ssize_t>(p[r + 1] - p[r]));
    });
}

/// Entries of a CSR connection: row = source, column = target, one per stored synapse.
template <class V>
void write_csr_values(const Destination &to, py::array indptr, py::array indices, py::array values) {
    auto vals = py::array_t<V, py::array::c_style>::ensure(values);
    if (!vals) throw py::error_already_set();
    if (indptr.dtype().itemsize() > 4 || indices.dtype().itemsize() > 4)
        write_csr<int64_t>(to, indptr, indices, vals.data());
    else
        write_csr<int32_t>(to, indptr, indices, vals.data());
}

/// Entries of a dense matrix: its nonzeros, row after row; `transpose` makes the column the
/// source. Values come from `values` at the same position.
template <class T, class V>
void write_dense(const Destination &to, py::array matrix, const V *values, bool transpose) {
    if (matrix.ndim() != 2) throw py::value_error("a connection matrix must be two-dimensional");
    auto m = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(matrix);
    if (!m) throw py::error_already_set();
    auto writer = to.writer(values);
    kernels::for_each_nonzero(m.data(), size_t(m.shape(0)), size_t(m.shape(1)),
                              [&](int64_t r, int64_t col, size_t flat) {
                                  if (transpose)
                                      writer(col, r, flat);
                                  else
                                      writer(r, col, flat);
                              });
}

/// Dense entries whose nonzeros are decided in the matrix's own type (exactly for real and
/// integer types, through `matrix != 0` for complex and object ones).
template <class V>
void write_dense_values(const Destination &to, py::array matrix, py::array values, bool transpose) {
    auto vals = py::array_t<V, py::array::c_style>::ensure(values);
    if (!vals) throw py::error_already_set();
    const char kind = matrix.dtype().kind();
    if (kind == 'f' && matrix.dtype().itemsize() == 4) {
        write_dense<float>(to, matrix, vals.data(), transpose);
    } else if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
        write_dense<double>(to, matrix, vals.data(), transpose);
    } else {
        // Complex or object entries: which are nonzero is decided in their own type.
        py::array nonzero = matrix.attr("__ne__")(0);
        write_dense<bool>(to, nonzero, vals.data(), transpose);
    }
}

/// A weight that numpy can compute with: brainpy variables and JAX arrays become arrays.
py::object as_numeric(const Call &c, py::handle weight) {
    if (PyLong_Check(weight.ptr()) || PyFloat_Check(weight.ptr()) || PyComplex_Check(weight.ptr()) ||
        PyArray_IsScalar(weight.ptr(), Generic) || PyArray_Check(weight.ptr()))
        return py::reinterpret_borrow<py::object>(weight);
    return c.global("np").attr("asarray")(weight);
}

/// The CSR connection of `bp.dnn.EventCSRLinear`.
void read_csr(const Call &c, const Destination &to, py::handle comm) {
    py::object np = c.global("np");
    py::array indices = np.attr("asarray")(comm.attr("indices"));
    py::array indptr = np.attr("asarray")(comm.attr("indptr"));
    // A connection without synapses has nothing to describe.
    if (indices.size() == 0) return;
    const py::ssize_t nnz = indices.size();
    py::object weight = comm.attr("weight");
    py::object w = as_numeric(c, weight);
    bool real_float = py::isinstance<py::float_>(weight);
    if (!real_float && !PyLong_Check(w.ptr())) {
        py::dtype dt = np.attr("asarray")(w).attr("dtype");
        real_float = dt.kind() == 'f';
    }
    if (real_float) {
        // Every floating-point weight, a scalar or one per synapse, is kept in single precision.
        py::object data = np.attr("ascontiguousarray")(
            np.attr("broadcast_to")(np.attr("asarray")(w, "dtype"_a = np.attr("float32")), py::make_tuple(nnz)));
        write_csr_values<float>(to, indptr, indices, data);
    } else {
        py::object ones = np.attr("ones")(nnz, "dtype"_a = np.attr("uint32"));
        py::object data = np.attr("ascontiguousarray")(
            np.attr("broadcast_to")(mul(ones, w), py::make_tuple(nnz)).attr("astype")(np.attr("uint32")));
        write_csr_values<uint32_t>(to, indptr, indices, data);
    }
}

/// The matrix of a just-in-time connection: the column is the source. A float weight stores
/// the single-precision bits of each entry, any other weight the entry as an unsigned integer.
void read_jit(const Call &c, const Destination &to, py::handle comm) {
    py::object np = c.global("np");
    py::array m = np.attr("atleast_2d")(np.attr("asarray")(comm.attr("get_conn_matrix")()));
    py::object m32 = m.attr("astype")(np.attr("float32"));
    py::object values = py::isinstance<py::float_>(comm.attr("weight")) ? m32.attr("view")(np.attr("uint32"))
                                                                          : m32.attr("astype")(np.attr("uint32"));
    write_dense_values<uint32_t>(to, m, np.attr("ascontiguousarray")(values), true);
}

/// The weight matrix of a dense layer, in single precision: row = source.
void read_dense(const Call &c, const Destination &to, py::handle comm) {
    py::object np = c.global("np");
    py::array m = np.attr("atleast_2d")(np.attr("asarray")(comm.attr("W")));
    py::object values = np.attr("ascontiguousarray")(m.attr("astype")(np.attr("float32")));
    write_dense_values<float>(to, m, values, false);
}

// ---------------------------------------------------------------------------------------
// Module functions

py::object checkAttr(const Call &c) {
    py::handle proj = c["proj"];
    bool cond1 = has_attr(proj, "comm") && has_attr(proj, "syn") && has_attr(proj, "pre") && has_attr(proj, "post");
    bool cond2 = has_attr(proj, "refs");
    for (const char *part : {"comm", "syn", "pre", "post"}) {
        if (!cond2) break;
        // The `in` operator (not a call of __contains__): falls back to iteration, and raises
        // TypeError for an object that supports no membership test.
        py::object refs = proj.attr("refs");
        const int in = PySequence_Contains(refs.ptr(), py::str(part).ptr());
        if (in < 0) throw py::error_already_set();
        cond2 = in == 1;
    }
    return py::bool_(cond1 || cond2);
}

py::object getAttribute(const Call &c) {
    py::handle element = c["element"], attribute = c["attribute"];
    if (has_attr(element, "refs")) return element.attr("refs")[attribute];
    py::object name = py::reinterpret_borrow<py::object>(attribute);
    if (name.equal(py::str("out"))) name = py::str("output");
    return py::getattr(element, name);
}

// ---------------------------------------------------------------------------------------
// BrainpyBase

py::object init(const Call &c) {
    py::handle self = c.self();
    self.attr("network") = c["network"];
    self.attr("seed") = c["seed"];
    self.attr("cv") = c.global("AttrDict")();
    self.attr("count_neuron")();
    self.attr("count_proj")();
    self.attr("get_neuron_property")();
    self.attr("get_proj_property")();
    self.attr("cv")["I_input"] = c["inpE"];
    return py::none();
}

/// Number of neurons of a population: the product of its size.
int64_t population_size(py::handle pop) {
    int64_t n = 1;
    for (py::handle d : py::iter(pop.attr("size"))) n *= d.cast<int64_t>();
    return n;
}

py::object count_neuron(const Call &c) {
    py::handle self = c.self();
    self.attr("index_map") = py::dict();
    self.attr("neuron_name_dict") = py::dict();
    py::dict index_map = self.attr("index_map");
    py::dict name_dict = self.attr("neuron_name_dict");
    int64_t last = 0, k = 0;
    for (py::handle pop : py::iter(populations(c))) {
        py::object name = pop.attr("name");
        // A block holds 16384 neurons; a larger population would share indices with the next.
        const int64_t n = population_size(pop);
        if (!kernels::fits_block(n))
            throw py::value_error("population " + py::repr(name).cast<std::string>() + " has " + std::to_string(n) +
                                  " neurons, more than the " + std::to_string(kernels::kBlockWidth) +
                                  " indices of an index block");
        const int64_t end = kernels::block(k).end;
        index_map[name] = py::make_tuple(last, end);
        last = end;
        count_key(name_dict, stem(c, name));
        ++k;
    }
    if (k == 0) throw py::value_error("the network has no neuron population to lay into the index space");
    for (int64_t pos : kernels::padding_positions(k)) {
        py::str name("fake_" + std::to_string(pos));
        index_map[name] = py::make_tuple(last, last + kernels::kBlockWidth);
        last += kernels::kBlockWidth;
        count_key(name_dict, stem(c, name));
    }
    c.global("print")(1);
    return py::none();
}

py::object count_proj(const Call &c) {
    py::handle self = c.self();
    self.attr("synapse_dict") = py::dict();
    self.attr("syn_name_dict") = py::dict();
    self.attr("out_name_dict") = py::dict();
    py::dict synapse_dict = self.attr("synapse_dict");
    py::dict syn_names = self.attr("syn_name_dict");
    py::dict out_names = self.attr("out_name_dict");
    for (py::handle proj : py::iter(projections(c).attr("values")())) {
        if (!py::bool_(c.global("checkAttr")(proj))) continue;
        py::object getAttribute = c.global("getAttribute");
        py::object pre = getAttribute(proj, "pre");
        if (synapse_dict.contains(pre))
            synapse_dict[pre].attr("append")(proj);
        else
            synapse_dict[pre] = py::list(py::make_tuple(proj));
        count_key(out_names, stem(c, getAttribute(proj, "out").attr("name")));
        count_key(syn_names, stem(c, getAttribute(proj, "syn").attr("name")));
    }
    return py::none();
}

py::object get_neuron_property(const Call &c) {
    py::handle self = c.self();
    py::object np = c.global("np");
    self.attr("Vinit") = np.attr("zeros")(self.attr("get_neuron_num")());
    int64_t k = 0;
    c.global("bm").attr("random").attr("seed")(self.attr("seed"));
    for (py::handle pop : py::iter(populations(c))) {
        self.attr("neuronName") = pop.attr("name");
        py::object cv = self.attr("cv");
        cv["V_reset"] = pop.attr("V_reset");
        PyObject *v_th = PyObject_GetAttrString(pop.ptr(), "V_th");
        if (!v_th) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            v_th = PyFloat_FromDouble(-50.0);
        }
        cv["V_th"] = py::reinterpret_steal<py::object>(v_th);
        cv["tau_ref"] = 0.0;
        cv["V_rest"] = pop.attr("V_rest");
        cv["tau"] = pop.attr("tau");
        cv["R"] = pop.attr("R");
        cv["dt"] = c.global("bm").attr("get_dt")();
        py::object size = pop.attr("size");
        py::object values = c.global("variable_")(pop.attr("_V_initializer"), "sizes"_a = size).attr("value");
        py::int_ start(k * kernels::kBlockWidth);
        py::object stop = add(start, size[py::int_(0)]);
        py::object slice = steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
        self.attr("Vinit")[slice] = values;
        ++k;
    }
    return py::none();
}

py::object get_proj_property(const Call &c) {
    py::handle self = c.self();
    py::dict synapse_dict = self.attr("synapse_dict");
    size_t i = 0;
    for (py::handle pre : py::iter(synapse_dict)) {
        py::object proj = synapse_dict[pre][py::int_(0)];
        const std::string n = std::to_string(i);
        self.attr("cv")[py::str("tau" + n)] = proj.attr("syn").attr("tau");
        self.attr("synapseName") = stem(c, c.global("getAttribute")(proj, "out").attr("name"));
        if (py::object(self.attr("synapseName")).equal(py::str("COBA"))) {
            py::object E = has_attr(proj, "refs") ? c.global("getAttribute")(proj, "out").attr("E")
                                                  : proj.attr("output").attr("E");
            self.attr("cv")[py::str("E" + n)] = E;
        }
        ++i;
    }
    return py::none();
}

py::object get_connection_matrix(const Call &c) {
    py::handle self = c.self();
    py::object bp = c.global("bp");
    self.attr("layers") = py::dict();
    for (py::handle name : py::iter(projections(c))) {
        if (py::bool_(c.global("re").attr("match")(R"([A-Z]\w+\d+)", name)) &&
            py::bool_(c.global("checkAttr")(projections(c)[name])))
            self.attr("layers")[name] = projections(c)[name];
    }
    self.attr("connection_matrix") = c.global("defaultdict")(py::type::of(py::dict()));
    py::object dnn = bp.attr("dnn");
    IndexKeys keys;
    for (py::handle conn : py::iter(self.attr("layers").attr("values")())) {
        py::object index_map = self.attr("index_map");
        py::object getAttribute = c.global("getAttribute");
        const int64_t src_off = index_map[getAttribute(conn, "pre").attr("name")][py::int_(0)].cast<int64_t>();
        const int64_t dst_off = index_map[getAttribute(conn, "post").attr("name")][py::int_(0)].cast<int64_t>();
        py::object comm = conn.attr("comm");
        py::object table = self.attr("connection_matrix");
        const Destination to{table, is_plain_table(table), keys, src_off, dst_off};
        if (py::isinstance(comm, dnn.attr("EventCSRLinear")))
            read_csr(c, to, comm);
        else if (py::isinstance(comm, dnn.attr("EventJitFPHomoLinear")))
            read_jit(c, to, comm);
        else if (py::isinstance(comm, dnn.attr("Dense")))
            read_dense(c, to, comm);
        else
        {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        }
    }
    return self.attr("connection_matrix");
}

py::object get_neuron_num(const Call &c) {
    py::handle self = c.self();
    py::object best;
    for (py::handle value : py::iter(self.attr("index_map").attr("values")())) {
        py::object end = value[py::int_(1)];
        if (!best || end > best) best = end;
    }
    if (!best) throw py::value_error("max() arg is an empty sequence");
    self.attr("neuron_num") = best;
    return best;
}

// ---------------------------------------------------------------------------------------
// Update-formula properties: small functions that read the probe's cv at every call.

py::object cv_item(py::handle probe, const char *key) { return probe.attr("cv")[key]; }

/// One formula function; it keeps the probe as its closure and reads the probe's cv anew
/// at every call.
py::object formula(const Call &c, const char *name, pyclass::Params params, pyclass::Body body) {
    return pyclass::make_function(c.globals(), name, std::string("BrainpyBase.") + name, std::move(params),
                                  std::move(body), nullptr, py::object(), py::reinterpret_borrow<py::object>(c.self()));
}

py::object v_func(const Call &c) {
    py::dict out;
    out["V"] = formula(c, "v_update", {arg("I"), arg("V")}, [](const Call &f) {
        py::object probe = f.closure();
        py::handle I = f["I"], V = f["V"];
        py::object a = sub(cv_item(probe, "V_rest"), V);
        py::object R = cv_item(probe, "R");
        py::object b = mul(R, add(I, cv_item(probe, "I_input")));
        py::object d = div(add(a, b), cv_item(probe, "tau"));
        return add(V, mul(d, cv_item(probe, "dt")));
    });
    return out;
}

py::object i_func(const Call &c) {
    py::dict out;
    out["I"] = formula(c, "i_sum", {arg("g1"), arg("g2")}, [](const Call &f) { return add(f["g1"], f["g2"]); });
    return out;
}

py::object g_func(const Call &c) {
    auto decay = [](const char *g, const char *tau) {
        return [g, tau](const Call &f) {
            py::object probe = f.closure();
            py::handle x = f[g];
            return sub(x, mul(div(x, cv_item(probe, tau)), cv_item(probe, "dt")));
        };
    };
    py::dict out;
    out["g1"] = formula(c, "g1_decay", {arg("g1")}, decay("g1", "tau0"));
    out["g2"] = formula(c, "g2_decay", {arg("g2")}, decay("g2", "tau1"));
    return out;
}

py::object v_variables(const Call &c) {
    for (py::handle pop : py::iter(populations(c))) return pop.attr("integral").attr("variables");
    return py::none();
}

py::object remaining_params(const Call &c) {
    py::list out;
    for (py::handle v : py::iter(c.self().attr("v_variables"))) {
        bool keep = true;
        for (const char *skip : {"V", "t", "I"}) {
            int ne = PyObject_RichCompareBool(v.ptr(), py::str(skip).ptr(), Py_NE);
            if (ne < 0) throw py::error_already_set();
            if (!ne) {
                keep = false;
                break;
            }
        }
        if (keep) out.append(v);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(netprobe, m) {
    if (_import_array() < 0) throw py::error_already_set();
    m.doc() = "Network probe: index blocks, constants, initial voltages and connection description of a brainpy network.";

    // Module globals, bound in this order; methods look them up by name at every call.
    module_imports::bind(m, {
        {"copy", "copy"},
        {"math", "math"},
        {"pickle", "pickle"},
        {"re", "re"},
        {"defaultdict", "collections", "defaultdict"},
        {"bp", "brainpy"},
        {"bm", "brainpy.math"},
        {"np", "numpy"},
        {"AttrDict", "addict", "Dict"},
        {"GradNeuDyn", "brainpy._src.dyn.neurons.base", "GradNeuDyn"},
        {"NeuDyn", "brainpy._src.dyn.neurons.base", "NeuDyn"},
        {"parameter", "brainpy._src.initialize", "parameter"},
        {"variable_", "brainpy._src.initialize", "variable_"},
        {"csr_matrix", "scipy.sparse", "csr_matrix"},
        {"share", "brainpy._src.context", "share"},
    });

    pyclass::def_function(m, "checkAttr", {arg("proj")}, checkAttr,
                          "Whether a projection exposes comm, syn, pre and post, as attributes or in its refs.");
    pyclass::def_function(m, "getAttribute", {arg("element"), arg("attribute")}, getAttribute,
                          "Reads one part of a projection: from its refs when it has them, else the attribute "
                          "(\"out\" reads the attribute output).");

    pyclass::ClassBuilder(m, "BrainpyBase", py::tuple(),
                          "Probe of a finished brainpy network.\n\n"
                          "Construction lays the neuron populations into 16384-wide index blocks (at least six), "
                          "counts the projections, collects the model constants into ``cv`` and the initial "
                          "voltages into ``Vinit``; ``get_connection_matrix()`` builds the connection description.")
        .def("__init__", {arg("self"), arg("network"), arg("inpE"), arg("seed") = 42}, init,
             "Probes ``network``; ``inpE`` is stored as ``cv['I_input']``, ``seed`` reseeds brainpy's generator "
             "before the initial voltages are drawn.",
             py::str("None"))
        .def("count_neuron", {arg("self")}, count_neuron,
             "Lays the neuron index space: sets ``index_map`` and ``neuron_name_dict`` and prints 1.")
        .def("count_proj", {arg("self")}, count_proj,
             "Groups the qualifying projections by presynaptic population (``synapse_dict``) and counts their "
             "outputs and synapses by name stem.")
        .def("get_neuron_property", {arg("self")}, get_neuron_property,
             "Collects the neuron constants into ``cv`` and the initial voltages into ``Vinit``.")
        .def("get_proj_property", {arg("self")}, get_proj_property,
             "Collects each presynaptic population's synaptic time constant (and conductance reversal potential) "
             "into ``cv``.")
        .def("get_connection_matrix", {arg("self")}, get_connection_matrix,
             "Builds the connection description: absolute source index -> {absolute target index: weight}.")
        .def("get_neuron_num", {arg("self")}, get_neuron_num,
             "Sets ``neuron_num`` to the end of the last index block and returns it.")
        .property("neuron_nums", [](const Call &c) { return py::object(c.self().attr("neuron_num")); },
                  "The total number of neurons of the model (``neuron_num``).")
        .property("v_func", v_func, "The membrane-potential update formula parsed from the model.")
        .property("i_func", i_func, "The I of the membrane-potential update formula.")
        .property("g_func", g_func, "The conductance g of the synapse model.")
        .property("v_variables", v_variables, "All variables of the membrane-potential update formula.")
        .property("remaining_params", remaining_params,
                  "The parameters of the membrane-potential update formula other than V and I.")
        .finish();
}
