// netprobe: the network probe BrainpyBase and the projection helpers checkAttr, getAttribute.
//
// A probe lays a brainpy network's neuron populations into 16384-wide index blocks, counts
// its projections, collects the model constants and initial voltages, and on request turns
// its synapses into the connection description keyed by absolute neuron index.
#include "common/pybind.hpp"
#include "kernels/connection_table.hpp"
#include "kernels/index_blocks.hpp"
#include "kernels/value_ids.hpp"
#include "modules/module_body.hpp"
#include "modules/module_imports.hpp"
#include "pyclass/pyclass.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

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
        d[key] = py::object(d[key]) + py::int_(1);
    else
        d[key] = py::int_(1);
}

/// Number of neurons of the population `name` of size `size`: the product of its dimensions,
/// each an integer. A negative dimension, or a product beyond 64 bits (it would wrap), is
/// refused: no population has that many neurons.
int64_t population_size(py::handle size, py::handle name) {
    auto refuse = [&](const char *why) {
        pyutil::raise(PyExc_ValueError, "population " + py::repr(name).cast<std::string>() + " of size " +
                              py::repr(size).cast<std::string>() + why);
    };
    int64_t n = 1;
    bool zero = false, beyond = false;
    for (py::handle d : py::iter(size)) {
        py::object dim = pyutil::steal(PyNumber_Index(d.ptr()));
        int over = 0;
        const long long k = PyLong_AsLongLongAndOverflow(dim.ptr(), &over);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (over < 0 || (over == 0 && k < 0)) refuse(" has a negative dimension");
        if (over > 0 || (!zero && !beyond && __builtin_mul_overflow(n, int64_t(k), &n))) beyond = true;
        if (over == 0 && k == 0) zero = true;
    }
    if (zero) return 0;
    if (beyond) refuse(" has more than 9223372036854775807 neurons");
    return n;
}

py::object populations(const Call &c) {
    return c.self().attr("network").attr("nodes")().attr("subset")(c.global("NeuDyn")).attr("values")();
}

py::object projections(const Call &c) {
    return c.self().attr("network").attr("nodes")().attr("subset")(c.global("bp").attr("Projection"));
}


// ---------------------------------------------------------------------------------------
// Connection description: each entry becomes connection_matrix[src][dst] = numpy scalar.
//
// get_connection_matrix reads each projection's connection into an Entries object (CsrEntries,
// DenseEntries for dense and just-in-time matrices, CooEntries through a replaced
// csr_matrix), which holds a copy of what it needs, and PendingWrites writes them by one of
// three paths:
//   - into a plain defaultdict(dict), source by source (write_plain with RowWriter): each
//     source's inner dict is made once, presized, and filled by every connection in turn;
//   - in order through the table's own methods (TableWriter): for a table of another type, a
//     float block start, or sources outside the index space;
//   - in order through Python objects (CooEntries::write): the coordinates a replaced
//     csr_matrix returns.
// All three write the same keys, in the same order, with the value written last for a pair.
// The ints and numpy scalars the entries share come from IndexKeys and SharedScalars.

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

inline void prefetch(const void *p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
uint32_t bits_of(uint32_t v) { return v; }

/// Weight values of the description: one numpy scalar per distinct value (bit pattern) of a
/// type, shared by every entry that holds it. Scalars are immutable, so sharing changes no
/// value; pickle then writes each distinct scalar once and a memo reference for the rest,
/// which is most of the export's cost when each entry has a scalar of its own.
///
/// Values that hardly repeat (a dense layer of trained weights) gain nothing from sharing, and
/// looking each one up costs a cache miss: once kTrial distinct values have been seen and
/// fewer entries than that reused one, every later entry gets a scalar of its own.
///
/// A scalar that cannot be made (MemoryError) leaves every member as it was: a value is
/// registered only with its scalar, and the last value is remembered only once it is returned.
template <class V>
class SharedScalars {
public:
    /// A borrowed reference, valid until the next call.
    PyObject *get(V v) {
        const uint32_t bits = bits_of(v);
        if (last_ && bits == last_bits_) return last_;
        PyObject *s;
        size_t id = kernels::ValueIds::kNone;
        if (sharing_) {
            bool inserted = false;
            id = ids_.find_or_insert(bits, inserted, [&] { objects_.push_back(pyutil::steal(new_scalar(v))); });
            if (inserted) {
                if (objects_.size() >= kTrial && reused_ < objects_.size()) sharing_ = false;
            } else if (id != kernels::ValueIds::kNone) {
                ++reused_;
            }
        }
        if (id == kernels::ValueIds::kNone) {
            spare_ = pyutil::steal(new_scalar(v));
            s = spare_.ptr();
        } else {
            s = objects_[id].ptr();
        }
        last_bits_ = bits;
        return last_ = s;
    }

private:
    static constexpr size_t kTrial = size_t(1) << 16;
    static constexpr size_t kMaxShared = size_t(1) << 21;
    kernels::ValueIds ids_{kMaxShared};
    std::vector<py::object> objects_;
    py::object spare_;
    PyObject *last_ = nullptr;
    uint32_t last_bits_ = 0;
    size_t reused_ = 0;
    bool sharing_ = true;
};

/// The shared weight scalars of both types a description holds.
struct Scalars {
    SharedScalars<float> f32;
    SharedScalars<uint32_t> u32;
    PyObject *get(float v) { return f32.get(v); }
    PyObject *get(uint32_t v) { return u32.get(v); }
};

/// Target keys of the description: one int object per absolute index, shared by every entry
/// that names it (a dictionary only hashes and compares its keys), so millions of synapses
/// onto a few thousand neurons make a few thousand ints.
class IndexKeys {
public:
    IndexKeys() = default;
    IndexKeys(const IndexKeys &) = delete;
    IndexKeys &operator=(const IndexKeys &) = delete;
    ~IndexKeys() {
        for (PyObject *k : keys_) Py_XDECREF(k);
    }

    PyObject *get(int64_t index) {
        if (!cached(index, index + 1)) {
            spare_ = pyutil::steal(PyLong_FromLongLong(index));
            return spare_.ptr();
        }
        ensure(index, index + 1);
        return keys_[static_cast<size_t>(index)];
    }

    /// Whether the indices [lo, hi) can all be held here.
    static bool cached(int64_t lo, int64_t hi) { return lo >= 0 && hi <= kMaxCached; }

    /// Makes the keys of [lo, hi), which must be cached(lo, hi).
    void ensure(int64_t lo, int64_t hi) {
        if (hi > int64_t(keys_.size())) keys_.resize(static_cast<size_t>(hi), nullptr);
        for (auto i = static_cast<size_t>(lo); i < static_cast<size_t>(hi); ++i)
            if (!keys_[i]) keys_[i] = pyutil::steal(PyLong_FromLongLong(int64_t(i))).release().ptr();
    }

    /// The key of every index made so far, by index; valid until the next call that makes keys.
    PyObject *const *made() const { return keys_.data(); }

private:
    static constexpr int64_t kMaxCached = int64_t(1) << 22;
    std::vector<PyObject *> keys_;
    py::object spare_;
};

/// Whether `table` is exactly `defaultdict(dict)`, whose behaviour the writer may then
/// reproduce with the dict API directly; any other mapping is written through its methods.
bool is_plain_table(py::handle table) {
    py::object defaultdict = py::module_::import("collections").attr("defaultdict");
    return Py_TYPE(table.ptr()) == reinterpret_cast<PyTypeObject *>(defaultdict.ptr()) &&
           table.attr("default_factory").ptr() == reinterpret_cast<PyObject *>(&PyDict_Type);
}

/// The plan of write_plain: the sources of the connections written together, in the order in
/// which they first receive an entry, and how many entries each receives (the room its inner
/// dict reserves when it is made, so that it never grows step by step).
class SourceOrder {
public:
    void see(int64_t src, Py_ssize_t n) {
        if (n <= 0) return;
        if (src < 0 || src >= kMaxSource) src = -1;  // outside the index space: see write_plain
        const auto i = static_cast<size_t>(src + 1);
        if (i >= sizes_.size()) sizes_.resize(i + 1, 0);
        if (sizes_[i] == 0) order_.push_back(src);
        sizes_[i] += n;
    }
    Py_ssize_t size_of(int64_t src) const { return sizes_[static_cast<size_t>(src + 1)]; }
    const std::vector<int64_t> &order() const { return order_; }

    static constexpr int64_t kMaxSource = int64_t(1) << 24;

private:
    std::vector<Py_ssize_t> sizes_;  // by source + 1
    std::vector<int64_t> order_;
};

/// Where entries go: the description and the keys and weight scalars its entries share.
struct Destination {
    py::handle table;
    IndexKeys &keys;
    Scalars &scalars;
};

/// Where a block starts, as its index_map entry gives it: an integer, or a float (an entry a
/// caller edited). Local index i of the block is the absolute index int(i + start), as Python
/// computes it: exactly for an integer start, for a float one in double precision and then
/// truncated towards zero. Local indices are never negative.
struct BlockStart {
    py::object given;    // the start as index_map holds it
    int64_t whole = 0;   // an integer start, |whole| < 2**62
    double real = 0.0;   // a float start, finite, |real| < 2**62
    bool is_real = false;

    int64_t at(int64_t local) const {
        if (!is_real) return whole + local;
        const double x = static_cast<double>(local) + real;
        if (!(x < 0x1p63))
            pyutil::raise(PyExc_OverflowError, "index " + std::to_string(local) + " of the block starting at " +
                                           py::repr(given).cast<std::string>() + " is out of range for an index");
        return static_cast<int64_t>(x);
    }
};

/// The in-order path: writes one connection's entries through the table's own methods,
/// `table[src][dst] = value`, for a table that is not a plain `defaultdict(dict)` or
/// entries that can only be written in order.
template <class V>
class TableWriter {
public:
    TableWriter(const Destination &to, const BlockStart &src, const BlockStart &dst, const V *values, size_t stride)
        : to_(to), src_(src), dst_(dst), values_(values), stride_(stride) {}

    /// Entry from local `src` to local `dst` with the value at `value_index`.
    void operator()(int64_t src, int64_t dst, size_t value_index) {
        src = src_.at(src);
        dst = dst_.at(dst);
        if (src != current_src_ || !inner_) {
            inner_ = pyutil::steal(PyObject_GetItem(to_.table.ptr(), to_.keys.get(src)));
            current_src_ = src;
        }
        PyObject *v = to_.scalars.get(values_[value_index * stride_]);
        if (PyObject_SetItem(inner_.ptr(), to_.keys.get(dst), v) < 0) throw py::error_already_set();
    }

private:
    const Destination &to_;
    const BlockStart &src_, &dst_;
    const V *values_;
    size_t stride_;
    int64_t current_src_ = -1;
    py::object inner_;
};

/// The source-by-source path: writes the entries of one source into its inner mapping
/// (normally an exact dict).
template <class V>
class RowWriter {
public:
    /// `keys`: the keys by absolute index when all of this connection's targets are made
    /// (see write_plain), else null.
    /// `fixed`: the one scalar of a connection with a single weight, else null.
    RowWriter(const Destination &to, PyObject *inner, int64_t dst_offset, const V *values, size_t stride,
              PyObject *const *keys, PyObject *fixed = nullptr)
        : to_(to), inner_(inner), is_dict_(PyDict_CheckExact(inner)), dst_offset_(dst_offset), values_(values),
          stride_(stride), keys_(keys), fixed_(fixed) {}

    void operator()(int64_t dst, size_t value_index) {
        PyObject *v = fixed_ ? fixed_ : to_.scalars.get(values_[value_index * stride_]);
        const int64_t index = dst + dst_offset_;
        int rc;
        if (keys_ && is_dict_) {
#if PY_VERSION_HEX < 0x030D0000
            // The keys are ints from 0 to 2**22, each its own hash.
            rc = _PyDict_SetItem_KnownHash(inner_, keys_[index], v, static_cast<Py_hash_t>(index));
#else
            rc = PyDict_SetItem(inner_, keys_[index], v);
#endif
        } else {
            PyObject *key = keys_ ? keys_[index] : to_.keys.get(index);
            rc = is_dict_ ? PyDict_SetItem(inner_, key, v) : PyObject_SetItem(inner_, key, v);
        }
        if (rc < 0) throw py::error_already_set();
    }

private:
    const Destination &to_;
    PyObject *inner_;
    bool is_dict_;
    int64_t dst_offset_;
    const V *values_;
    size_t stride_;
    PyObject *const *keys_;
    PyObject *fixed_;
};

/// One connection as read from the network, its entries not yet written. It holds what it
/// needs in memory of its own (Python code run before it is written cannot reach it) and
/// writes its entries either all in order (`write`, through a table's own methods) or source
/// by source, which gives each inner dict the same keys in the same order: first `sources`
/// for every connection of the batch (the plan), then `write_source` for each source of the
/// plan in turn.
class Entries {
public:
    Entries(const BlockStart &src, const BlockStart &dst) : src_(src), dst_(dst) {}
    virtual ~Entries() = default;
    /// Whether the entries can only be written in order: a float block start, whose indices
    /// are not an offset away from the local ones, or entries that Python code produces.
    virtual bool in_order() const { return src_.is_real || dst_.is_real; }
    /// Every entry in the connection's order.
    virtual void write(const Destination &to) const = 0;
    /// Adds the connection's sources, in the order of its entries, and their entry counts.
    virtual void sources(SourceOrder &order) const = 0;
    /// The entries of the absolute source `src`, in the connection's order, into `inner`;
    /// `keys` as for RowWriter. May keep what its later calls share (the one scalar of a
    /// connection with a single weight).
    virtual void write_source(const Destination &to, int64_t src, PyObject *inner, PyObject *const *keys) = 0;
    /// Absolute targets lie in [first, last) (an empty range when there is no entry).
    void targets(int64_t &first, int64_t &last) const {
        first = dst_.whole;
        last = dst_.whole + target_count();
    }

protected:
    /// One more than the largest local target index.
    virtual int64_t target_count() const = 0;

    BlockStart src_, dst_;
};

/// `obj` as a C-contiguous, aligned ndarray of T, converted by numpy's own call, whose error
/// (numpy's TypeError or ValueError for an object array holding something that is no number)
/// is the one raised; pybind11's array_t::ensure would clear it. It may be `obj` itself.
template <class T>
py::array_t<T> as_array(py::handle obj) {
    auto *descr = reinterpret_cast<PyArray_Descr *>(py::dtype::of<T>().release().ptr());  // stolen
    PyObject *a = PyArray_FromAny(obj.ptr(), descr, 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY |
                                      NPY_ARRAY_FORCECAST,
                                  nullptr);
    return py::reinterpret_steal<py::array_t<T>>(pyutil::steal(a).release());
}

/// A connection written as the straightforward assembly writes it, for a module global
/// csr_matrix that is not scipy's: every (i, j, k) of the coordinates of that function's
/// matrix (its tocoo()), in their order, goes in as table[int(i + src)][int(j + dst)] = value,
/// with the row as source (the column, for `by_column`) and the value k, or for `as_bits`
/// `as_bits(k).view("uint32")`. All of it is Python: only Python objects are read.
class CooEntries final : public Entries {
public:
    CooEntries(py::object coo, bool by_column, py::object as_bits, const BlockStart &src, const BlockStart &dst)
        : Entries(src, dst), coo_(std::move(coo)), by_column_(by_column), as_bits_(std::move(as_bits)) {}

    bool in_order() const override { return true; }

    void write(const Destination &to) const override {
        py::object rows = coo_.attr("row"), cols = coo_.attr("col"), data = coo_.attr("data");
        if (by_column_) std::swap(rows, cols);
        py::object zip = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyZip_Type));
        for (py::handle item : zip(rows, cols, data)) {
            auto triple = py::reinterpret_borrow<py::tuple>(item);
            py::object src = pyutil::steal(PyNumber_Long((py::object(triple[0]) + src_.given).ptr()));
            py::object dst = pyutil::steal(PyNumber_Long((py::object(triple[1]) + dst_.given).ptr()));
            py::object value = as_bits_.is_none() ? py::object(triple[2]) : as_bits_(triple[2]).attr("view")("uint32");
            py::object inner = pyutil::steal(PyObject_GetItem(to.table.ptr(), src.ptr()));
            if (PyObject_SetItem(inner.ptr(), dst.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
    }
    void sources(SourceOrder &) const override {}
    void write_source(const Destination &, int64_t, PyObject *, PyObject *const *) override {}

private:
    int64_t target_count() const override { return 0; }

    py::object coo_;
    bool by_column_;
    py::object as_bits_;
};

/// A CSR connection: row = source, column = target, one entry per stored synapse, row after
/// row and within a row in storage order. `values` holds one value per synapse, or a single
/// value for the whole connection.
template <class I, class V>
class CsrEntries final : public Entries {
public:
    /// Every column index must lie below `n_targets`, the size of the target population
    /// `target_name`.
    CsrEntries(const BlockStart &src, const BlockStart &dst, py::handle indptr, py::handle indices, py::handle values,
               int64_t n_targets, py::handle target_name)
        : Entries(src, dst) {
        // Converting an object array runs Python code, which may change an array converted
        // before it: the buffers are read once all three are converted. They are copied, then
        // checked: nothing run later (while the next connections are read, or a finaliser
        // during a collection) can change or free what the writers read.
        const auto p = as_array<I>(indptr);
        const auto x = as_array<I>(indices);
        const auto v = as_array<V>(values);
        n_ptr_ = size_t(p.size());
        n_idx_ = size_t(x.size());
        const auto n_vals = size_t(v.size());
        if (n_vals != 1 && n_vals != n_idx_)
            pyutil::raise(PyExc_ValueError, "invalid CSR connection: " + std::to_string(n_vals) + " weights for " +
                                  std::to_string(n_idx_) + " synapses");
        ptr_.reset(new I[n_ptr_]);
        idx_.reset(new I[n_idx_]);
        vals_.reset(new V[n_vals]);
        std::copy_n(p.data(), n_ptr_, ptr_.get());
        std::copy_n(v.data(), n_vals, vals_.get());
        int64_t lo = 0, hi = -1;
        kernels::copy_indices(x.data(), n_idx_, idx_.get(), lo, hi);
        const std::string err = kernels::check_csr(ptr_.get(), n_ptr_, n_idx_, lo);
        if (!err.empty()) pyutil::raise(PyExc_ValueError, "invalid CSR connection: " + err);
        // A column past the target population would be a neuron of the next block.
        if (hi >= n_targets)
            pyutil::raise(PyExc_ValueError, "invalid CSR connection: column index " + std::to_string(hi) +
                                  " is beyond the target population " + py::repr(target_name).cast<std::string>() +
                                  " of " + std::to_string(n_targets) + " neurons");
        int64_t end;
        if (!dst.is_real && __builtin_add_overflow(dst.whole, hi + 1, &end))
            pyutil::raise(PyExc_OverflowError, "column index " + std::to_string(hi) + " of a block starting at " +
                                           std::to_string(dst.whole) + " is out of range for an index");
        rows_ = n_ptr_ - 1;
        stride_ = n_vals == 1 ? 0 : 1;
        max_target_ = hi;
    }

    void write(const Destination &to) const override {
        TableWriter<V> writer(to, src_, dst_, vals_.get(), stride_);
        kernels::for_each_csr_entry(ptr_.get(), rows_, idx_.get(),
                                    [&](int64_t r, int64_t col, size_t k) { writer(r, col, k); });
    }

    void sources(SourceOrder &order) const override {
        const I *p = ptr_.get();
        for (size_t r = 0; r < rows_; ++r)
            order.see(src_.whole + int64_t(r), static_cast<Py_ssize_t>(p[r + 1] - p[r]));
    }

    void write_source(const Destination &to, int64_t src, PyObject *inner, PyObject *const *keys) override {
        const int64_t r = src - src_.whole;
        if (r < 0 || r >= int64_t(rows_)) return;
        // A single weight is one scalar for the whole connection, whichever sources and
        // connections are written in between.
        if (stride_ == 0 && !one_) one_ = py::reinterpret_borrow<py::object>(to.scalars.get(vals_[0]));
        const int64_t dst_offset = dst_.whole;
        RowWriter<V> writer(to, inner, dst_offset, vals_.get(), stride_, keys, one_.ptr());
        const I *p = ptr_.get(), *idx = idx_.get();
        const int64_t end = p[r + 1];
        for (int64_t k = p[r]; k < end; ++k) {
            if (keys) {
                // Targets are scattered over the block: fetch the key slot and the key object
                // (whose count the insert raises) a few entries ahead.
                if (k + 16 < end) prefetch(keys + dst_offset + idx[k + 16]);
                if (k + 8 < end) prefetch(keys[dst_offset + idx[k + 8]]);
            }
            writer(int64_t(idx[k]), size_t(k));
        }
    }

    /// The connection through the module global csr_matrix `f`, called as the straightforward
    /// assembly calls it, on the arrays checked here: f((data, indices, indptr), shape=(rows,
    /// cols), dtype=np.float32 or np.uint32).tocoo(), data holding each synapse's weight.
    std::unique_ptr<Entries> through(const Call &c, py::handle f) const {
        py::object np = c.global("np");
        py::array_t<I> indptr(py::ssize_t(n_ptr_), ptr_.get());
        py::array_t<I> indices(py::ssize_t(n_idx_), idx_.get());
        py::array_t<V> data{py::ssize_t(n_idx_)};
        V *d = data.mutable_data();
        for (size_t k = 0; k < n_idx_; ++k) d[k] = vals_[k * stride_];
        py::object dtype = np.attr(std::is_same<V, float>::value ? "float32" : "uint32");
        py::object coo = f(py::make_tuple(data, indices, indptr), "shape"_a = py::make_tuple(rows_, max_target_ + 1),
                           "dtype"_a = dtype)
                             .attr("tocoo")();
        return std::make_unique<CooEntries>(std::move(coo), false, py::none(), src_, dst_);
    }

private:
    int64_t target_count() const override { return max_target_ + 1; }

    std::unique_ptr<I[]> ptr_, idx_;
    std::unique_ptr<V[]> vals_;
    size_t n_ptr_ = 0, n_idx_ = 0, rows_ = 0, stride_ = 1;
    int64_t max_target_ = -1;
    py::object one_;  // the scalar of a single weight, made at its first entry
};

/// scipy's csr_matrix, taken when the module is imported: while the module global csr_matrix
/// is this function, connections are read with the probe's own kernels; any other is called.
py::gil_safe_call_once_and_store<py::object> &scipy_csr_matrix() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage;
}

bool is_scipy_csr_matrix(py::handle f) { return f.ptr() == scipy_csr_matrix().get_stored().ptr(); }

template <class I, class V>
std::unique_ptr<Entries> csr_or_through(const Call &c, std::unique_ptr<CsrEntries<I, V>> entries) {
    py::object f = c.global("csr_matrix");
    if (is_scipy_csr_matrix(f)) return entries;
    return entries->through(c, f);
}

template <class V>
std::unique_ptr<Entries> csr_entries(const Call &c, const BlockStart &src, const BlockStart &dst, py::array indptr,
                                     py::array indices, py::handle values, int64_t n_targets,
                                     py::handle target_name) {
    if (indptr.dtype().itemsize() > 4 || indices.dtype().itemsize() > 4)
        return csr_or_through(c, std::make_unique<CsrEntries<int64_t, V>>(src, dst, indptr, indices, values,
                                                                          n_targets, target_name));
    return csr_or_through(
        c, std::make_unique<CsrEntries<int32_t, V>>(src, dst, indptr, indices, values, n_targets, target_name));
}

/// A dense matrix: its nonzeros, row after row with columns ascending; `transpose` makes the
/// column the source, and the nonzeros are then also grouped by column, each source's entries
/// together (targets ascending) for write_source.
template <class V>
class DenseEntries final : public Entries {
public:
    DenseEntries(const BlockStart &src, const BlockStart &dst, kernels::Nonzeros<V> nz, bool transpose)
        : Entries(src, dst), nz_(std::move(nz)), transpose_(transpose) {
        if (!transpose_) {
            max_target_ = nz_.max_col;
        } else {
            for (size_t r = nz_.row_start.size() - 1; r > 0 && max_target_ < 0; --r)
                if (nz_.row_start[r] > nz_.row_start[r - 1]) max_target_ = int64_t(r - 1);
            by_column_ = kernels::group_by_column(nz_, size_t(nz_.max_col + 1));
        }
    }

    void write(const Destination &to) const override {
        TableWriter<V> writer(to, src_, dst_, nz_.value.data(), 1);
        for (size_t r = 0; r + 1 < nz_.row_start.size(); ++r)
            for (size_t k = nz_.row_start[r]; k < nz_.row_start[r + 1]; ++k) {
                if (transpose_)
                    writer(nz_.col[k], int64_t(r), k);
                else
                    writer(int64_t(r), nz_.col[k], k);
            }
    }

    void sources(SourceOrder &order) const override {
        if (!transpose_) {
            for (size_t r = 0; r + 1 < nz_.row_start.size(); ++r)
                order.see(src_.whole + int64_t(r), Py_ssize_t(nz_.row_start[r + 1] - nz_.row_start[r]));
            return;
        }
        // The column is the source: entries run target after target, so a source first
        // receives an entry at its column's first nonzero in that order.
        const auto cols = size_t(nz_.max_col + 1);
        std::vector<size_t> counts(cols, 0);
        for (int64_t col : nz_.col)
            if (counts[size_t(col)]++ == 0) order.see(src_.whole + col, 1);
        for (size_t c = 0; c < cols; ++c)
            if (counts[c] > 1) order.see(src_.whole + int64_t(c), Py_ssize_t(counts[c] - 1));
    }

    void write_source(const Destination &to, int64_t src, PyObject *inner, PyObject *const *keys) override {
        const int64_t local = src - src_.whole;
        if (!transpose_) {
            if (local < 0 || local + 1 >= int64_t(nz_.row_start.size())) return;
            RowWriter<V> writer(to, inner, dst_.whole, nz_.value.data(), 1, keys);
            for (size_t k = nz_.row_start[size_t(local)]; k < nz_.row_start[size_t(local) + 1]; ++k)
                writer(nz_.col[k], k);
            return;
        }
        if (local < 0 || local + 1 >= int64_t(by_column_.col_start.size())) return;
        RowWriter<V> writer(to, inner, dst_.whole, by_column_.value.data(), 1, keys);
        for (size_t k = by_column_.col_start[size_t(local)]; k < by_column_.col_start[size_t(local) + 1]; ++k)
            writer(by_column_.row[k], k);
    }

private:
    int64_t target_count() const override { return max_target_ + 1; }

    kernels::Nonzeros<V> nz_;
    bool transpose_;
    int64_t max_target_ = -1;
    kernels::NonzerosByColumn<V> by_column_;  // a transposed matrix's nonzeros, column after column
};

/// The nonzeros of `matrix` with the element of `values` (of the same shape) at each one's
/// position, decided in type T; null when there is none.
template <class T, class V>
std::unique_ptr<Entries> gather_dense(const BlockStart &src, const BlockStart &dst, py::handle matrix,
                                      py::handle values, bool transpose) {
    // Both arrays are converted before either is read (converting one may run Python code),
    // and their nonzeros are collected at once, with no Python code in between; nothing
    // reads the network's buffers after that.
    const auto m = as_array<T>(matrix);
    const auto v = as_array<V>(values);
    if (m.ndim() != 2 || v.size() != m.size())
        pyutil::raise(PyExc_ValueError, "a connection matrix must be two-dimensional, its values of the same shape");
    auto nz = kernels::gather_nonzeros(m.data(), v.data(), size_t(m.shape(0)), size_t(m.shape(1)));
    if (nz.col.empty()) return nullptr;
    return std::make_unique<DenseEntries<V>>(src, dst, std::move(nz), transpose);
}

/// Dense entries whose nonzeros are decided in the matrix's own type (exactly for real and
/// integer types, through `matrix != 0` for complex and object ones).
template <class V>
std::unique_ptr<Entries> dense_entries(const BlockStart &src, const BlockStart &dst, py::array matrix,
                                       py::handle values, bool transpose) {
    if (matrix.ndim() != 2) pyutil::raise(PyExc_ValueError, "a connection matrix must be two-dimensional");
    const char kind = matrix.dtype().kind();
    if (kind == 'f' && matrix.dtype().itemsize() == 4) return gather_dense<float, V>(src, dst, matrix, values, transpose);
    if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b')
        return gather_dense<double, V>(src, dst, matrix, values, transpose);
    // Complex or object entries: which are nonzero is decided in their own type.
    py::object nonzero = matrix.attr("__ne__")(0);
    return gather_dense<bool, V>(src, dst, nonzero, values, transpose);
}

/// Writes connections read in order into a plain `defaultdict(dict)`, source by source: each
/// source's inner dict is made once, in the order in which the sources first receive an
/// entry, with room for all its entries, and then filled from every connection in turn. Keys,
/// their order and the value written last for each pair are those of writing the
/// connections one after the other.
void write_plain(const Destination &to, std::vector<std::unique_ptr<Entries>> &batch) {
    for (const auto &e : batch) {
        if (e->in_order()) {
            for (const auto &each : batch) each->write(to);
            return;
        }
    }
    SourceOrder order;
    for (const auto &e : batch) e->sources(order);
    for (int64_t src : order.order()) {
        if (src < 0) {
            // A source far outside the index space (an altered index_map): written in order,
            // entry by entry.
            for (const auto &e : batch) e->write(to);
            return;
        }
    }
    // Every key is made before the first write (making one can move the others), so the
    // writers read them by index.
    bool all_cached = true;
    for (const auto &e : batch) {
        int64_t first, last;
        e->targets(first, last);
        if (first >= last) continue;
        if (IndexKeys::cached(first, last))
            to.keys.ensure(first, last);
        else
            all_cached = false;
    }
    for (int64_t src : order.order())
        if (IndexKeys::cached(src, src + 1)) to.keys.ensure(src, src + 1);
    PyObject *const *keys = all_cached ? to.keys.made() : nullptr;
    PyObject *table = to.table.ptr();
    for (int64_t src : order.order()) {
        PyObject *key = to.keys.get(src);
        // Held for the whole source: writing into a mapping that is not an exact dict runs its
        // own code, which may drop it from the table.
        py::object inner;
        if (PyObject *found = PyDict_GetItemWithError(table, key)) {
            inner = py::reinterpret_borrow<py::object>(found);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            const Py_ssize_t n = order.size_of(src);
#if PY_VERSION_HEX < 0x030D0000
            inner = pyutil::steal(n > 8 ? _PyDict_NewPresized(n) : PyDict_New());
#else
            inner = pyutil::steal(PyDict_New());
#endif
            if (PyDict_SetItem(table, key, inner.ptr()) < 0) throw py::error_already_set();
        }
        for (const auto &e : batch) e->write_source(to, src, inner.ptr(), keys);
    }
}

/// A weight that numpy can compute with: brainpy variables and JAX arrays become arrays.
py::object as_numeric(const Call &c, py::handle weight) {
    if (PyLong_Check(weight.ptr()) || PyFloat_Check(weight.ptr()) || PyComplex_Check(weight.ptr()) ||
        PyArray_IsScalar(weight.ptr(), Generic) || PyArray_Check(weight.ptr()))
        return py::reinterpret_borrow<py::object>(weight);
    return c.global("np").attr("asarray")(weight);
}

/// The CSR connection of `bp.dnn.EventCSRLinear` onto the population `post`; null when it has
/// no synapse.
std::unique_ptr<Entries> read_csr(const Call &c, py::handle comm, const BlockStart &src, const BlockStart &dst,
                                  py::handle post, py::handle post_name) {
    py::object np = c.global("np");
    py::array indices = np.attr("asarray")(comm.attr("indices"));
    py::array indptr = np.attr("asarray")(comm.attr("indptr"));
    // A connection without synapses has nothing to describe.
    if (indices.size() == 0) return nullptr;
    const py::ssize_t nnz = indices.size();
    py::object weight = comm.attr("weight");
    py::object w = as_numeric(c, weight);
    bool real_float = py::isinstance<py::float_>(weight);
    if (!real_float && !PyLong_Check(w.ptr())) {
        py::dtype dt = np.attr("asarray")(w).attr("dtype");
        real_float = dt.kind() == 'f';
    }
    // A weight of one value (a scalar, or an array of one element) is converted once and
    // shared by every synapse; any other weight is taken synapse by synapse.
    const bool one_value = np.attr("size")(w).cast<py::ssize_t>() == 1;
    py::object shape = py::make_tuple(one_value ? py::ssize_t(1) : nnz);
    const int64_t n_post = population_size(post.attr("size"), post_name);
    if (real_float) {
        // Every floating-point weight, a scalar or one per synapse, is kept in single precision.
        py::object data = np.attr("broadcast_to")(np.attr("asarray")(w, "dtype"_a = np.attr("float32")), shape);
        return csr_entries<float>(c, src, dst, indptr, indices, data, n_post, post_name);
    }
    py::object ones = np.attr("ones")(shape, "dtype"_a = np.attr("uint32"));
    py::object data = np.attr("broadcast_to")(ones * w, shape).attr("astype")(np.attr("uint32"));
    return csr_entries<uint32_t>(c, src, dst, indptr, indices, data, n_post, post_name);
}

/// The matrix of a just-in-time connection: the column is the source. A float weight stores
/// the single-precision bits of each entry, any other weight the entry as an unsigned integer.
std::unique_ptr<Entries> read_jit(const Call &c, py::handle comm, const BlockStart &src, const BlockStart &dst) {
    py::object f = c.global("csr_matrix");
    py::object np = c.global("np");
    if (!is_scipy_csr_matrix(f)) {
        py::object coo = f(np.attr("asarray")(comm.attr("get_conn_matrix")()), "dtype"_a = np.attr("float32"))
                             .attr("tocoo")();
        py::object as_bits = py::isinstance<py::float_>(comm.attr("weight")) ? np.attr("single") : np.attr("uint32");
        return std::make_unique<CooEntries>(std::move(coo), true, std::move(as_bits), src, dst);
    }
    py::array m = np.attr("atleast_2d")(np.attr("asarray")(comm.attr("get_conn_matrix")()));
    // Nothing writes to the converted matrix: a float32 matrix is used as it is.
    py::object m32 = m.attr("astype")(np.attr("float32"), "copy"_a = false);
    py::object values = py::isinstance<py::float_>(comm.attr("weight")) ? m32.attr("view")(np.attr("uint32"))
                                                                          : m32.attr("astype")(np.attr("uint32"));
    return dense_entries<uint32_t>(src, dst, m, values, true);
}

/// The weight matrix of a dense layer, in single precision: row = source.
std::unique_ptr<Entries> read_dense(const Call &c, py::handle comm, const BlockStart &src, const BlockStart &dst) {
    py::object f = c.global("csr_matrix");
    py::object np = c.global("np");
    if (!is_scipy_csr_matrix(f)) {
        py::object coo = f(np.attr("asarray")(comm.attr("W")), "dtype"_a = np.attr("float32")).attr("tocoo")();
        return std::make_unique<CooEntries>(std::move(coo), false, py::none(), src, dst);
    }
    py::array m = np.attr("atleast_2d")(np.attr("asarray")(comm.attr("W")));
    py::object values = m.attr("astype")(np.attr("float32"), "copy"_a = false);
    return dense_entries<float>(src, dst, m, values, false);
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
        const int64_t n = population_size(pop.attr("size"), name);
        if (!kernels::fits_block(n))
            pyutil::raise(PyExc_ValueError, "population " + py::repr(name).cast<std::string>() + " has " + std::to_string(n) +
                                  " neurons, more than the " + std::to_string(kernels::kBlockWidth) +
                                  " indices of an index block");
        const int64_t end = kernels::block(k).end;
        index_map[name] = py::make_tuple(last, end);
        last = end;
        count_key(name_dict, stem(c, name));
        ++k;
    }
    if (k == 0) pyutil::raise(PyExc_ValueError, "the network has no neuron population to lay into the index space");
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
        py::object stop = start + size[py::int_(0)];
        py::slice slice(start, stop, py::none());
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

/// The start of an `index_map` entry. An integer start beyond 2**62 (only an altered map
/// gets there) could make an absolute index overflow: OverflowError, as numpy's int64
/// arithmetic would raise. A float start (Python's or numpy's, of at most double precision)
/// places local index i at int(i + start); NaN and the infinities raise what int() raises for
/// them, and a float beyond 2**62 is refused like an integer.
BlockStart block_start(py::handle entry) {
    BlockStart b;
    b.given = entry[py::int_(0)];
    PyObject *s = b.given.ptr();
    constexpr int64_t kLimit = int64_t(1) << 62;
    auto out_of_range = [&] {
        pyutil::raise(PyExc_OverflowError,
              "index_map start " + py::repr(b.given).cast<std::string>() + " is out of range for an index");
    };
    if (PyFloat_Check(s) || PyArray_IsScalar(s, Float) || PyArray_IsScalar(s, Half)) {
        b.real = PyFloat_AsDouble(s);
        if (b.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!std::isfinite(b.real)) pyutil::steal(PyNumber_Long(py::float_(b.real).ptr()));
        if (!(std::fabs(b.real) < double(kLimit))) out_of_range();
        b.is_real = true;
        return b;
    }
    if (!PyIndex_Check(s))
        pyutil::raise(PyExc_TypeError,
              std::string("an index_map start must be an integer or a float, not '") + Py_TYPE(s)->tp_name + "'");
    b.whole = pyutil::index_arg(s, "an index_map start", true);
    if (b.whole >= kLimit || b.whole <= -kLimit) out_of_range();
    return b;
}

/// Sets `layers` to the projections that are read: those whose node name matches
/// "[A-Z]\w+\d+" and that checkAttr accepts, in the network's node order (the collection is
/// fetched afresh for the test and again for the store).
void select_layers(const Call &c) {
    py::handle self = c.self();
    self.attr("layers") = py::dict();
    for (py::handle name : py::iter(projections(c))) {
        if (py::bool_(c.global("re").attr("match")(R"([A-Z]\w+\d+)", name)) &&
            py::bool_(c.global("checkAttr")(projections(c)[name])))
            self.attr("layers")[name] = projections(c)[name];
    }
}

/// The connection `comm` of a projection from the block `src` to the population `post` (block
/// `dst`), read by its kind; null when it has no entry, NotImplementedError for another kind.
/// `holds_matrix` tells a dense or just-in-time connection, which holds a whole matrix.
std::unique_ptr<Entries> read_connection(const Call &c, py::handle comm, const BlockStart &src,
                                         const BlockStart &dst, py::handle post, py::handle post_name,
                                         bool &holds_matrix) {
    py::object dnn = c.global("bp").attr("dnn");
    holds_matrix = false;
    if (py::isinstance(comm, dnn.attr("EventCSRLinear"))) return read_csr(c, comm, src, dst, post, post_name);
    holds_matrix = true;
    if (py::isinstance(comm, dnn.attr("EventJitFPHomoLinear"))) return read_jit(c, comm, src, dst);
    if (py::isinstance(comm, dnn.attr("Dense"))) return read_dense(c, comm, src, dst);
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

/// The connections read and not yet written, and the table they go into. CSR connections into
/// a plain table wait, so that a run of them is written together, source by source (each
/// source's inner dict made once with room for all its entries); a dense or just-in-time
/// connection, which holds a whole matrix while it waits, and entries that can only be written
/// in order are written as soon as they are read, after those waiting before them; into a
/// table of another type every connection is written as it is read. What the table holds
/// whenever control leaves the probe is what writing each connection as it is read leaves;
/// only code run while a connection is read (its attributes, getAttribute) may see fewer
/// entries than that.
class PendingWrites {
public:
    /// The table the next connection goes into (the probe's `connection_matrix` as it is
    /// then): a change writes what waits for the table before.
    void into(py::object table) {
        if (table.ptr() != table_.ptr()) flush();
        table_ = std::move(table);
        plain_ = is_plain_table(table_);
    }

    void add(std::unique_ptr<Entries> entries, bool holds_matrix) {
        if (entries) {
            if (entries->in_order()) {
                flush();
                holds_matrix = true;
            }
            pending_.push_back(std::move(entries));
        }
        if (!plain_ || holds_matrix) flush();
    }

    void flush() {
        if (pending_.empty()) return;
        const Destination to{table_, keys_, scalars_};
        // Taken out before anything is written: after an error while writing, nothing of this
        // batch is left here to be written again.
        std::vector<std::unique_ptr<Entries>> batch;
        batch.swap(pending_);
        if (plain_)
            write_plain(to, batch);
        else
            for (const auto &e : batch) e->write(to);
    }

    /// On the way out of an error: the connections read before it are written; the error
    /// being raised stays the one to report.
    void flush_before_error() noexcept {
        try {
            flush();
        } catch (...) {
        }
    }

private:
    IndexKeys keys_;
    Scalars scalars_;
    std::vector<std::unique_ptr<Entries>> pending_;
    py::object table_;
    bool plain_ = false;
};

py::object get_connection_matrix(const Call &c) {
    py::handle self = c.self();
    select_layers(c);
    self.attr("connection_matrix") = c.global("defaultdict")(py::type::of(py::dict()));
    PendingWrites writes;
    try {
        for (py::handle conn : py::iter(self.attr("layers").attr("values")())) {
            py::object index_map = self.attr("index_map");
            py::object getAttribute = c.global("getAttribute");
            const BlockStart src = block_start(index_map[getAttribute(conn, "pre").attr("name")]);
            py::object post = getAttribute(conn, "post");
            py::object post_name = post.attr("name");
            const BlockStart dst = block_start(index_map[post_name]);
            py::object comm = conn.attr("comm");
            writes.into(self.attr("connection_matrix"));
            bool holds_matrix = false;
            std::unique_ptr<Entries> entries = read_connection(c, comm, src, dst, post, post_name, holds_matrix);
            writes.add(std::move(entries), holds_matrix);
        }
        writes.flush();
    } catch (...) {
        writes.flush_before_error();
        throw;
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
    if (!best) pyutil::raise(PyExc_ValueError, "max() arg is an empty sequence");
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
        // The constants are read in the order the formula uses them.
        py::object V_rest = cv_item(probe, "V_rest"), R = cv_item(probe, "R");
        py::object I_input = cv_item(probe, "I_input"), tau = cv_item(probe, "tau"), dt = cv_item(probe, "dt");
        return V + ((V_rest - V) + R * (I + I_input)) / tau * dt;
    });
    return out;
}

py::object i_func(const Call &c) {
    py::dict out;
    out["I"] = formula(c, "i_sum", {arg("g1"), arg("g2")}, [](const Call &f) { return f["g1"] + f["g2"]; });
    return out;
}

py::object g_func(const Call &c) {
    auto decay = [](const char *g, const char *tau) {
        return [g, tau](const Call &f) {
            py::object probe = f.closure();
            py::handle x = f[g];
            py::object tau_value = cv_item(probe, tau), dt = cv_item(probe, "dt");
            return x - x / tau_value * dt;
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

ORVALIS_MODULE_BODY(netprobe, m) {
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
    scipy_csr_matrix().call_once_and_store_result(
        [] { return py::module_::import("scipy.sparse").attr("csr_matrix"); });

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
             "Builds the connection description: absolute source index -> {absolute target index: weight}, "
             "a defaultdict(dict) of plain ints and numpy.float32 or numpy.uint32 weights. Equal weights may "
             "share one scalar object.")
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
