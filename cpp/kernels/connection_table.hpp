// Walks the synapses of a connection (CSR arrays or a dense matrix) in the order in which the
// connection table is written. Plain C++: the caller's sink turns each entry into output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kernels {

/// Copies `n` indices into `out` and gives their smallest and largest value (lo > hi when
/// n == 0): one pass over the source, which is read nowhere else.
template <class I>
void copy_indices(const I *in, size_t n, I *out, int64_t &lo, int64_t &hi) {
    I mn = 0, mx = 0;
    if (n) mn = mx = in[0];
    for (size_t k = 0; k < n; ++k) {
        const I v = in[k];
        out[k] = v;
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    lo = n ? static_cast<int64_t>(mn) : 0;
    hi = n ? static_cast<int64_t>(mx) : -1;
}

/// Checks CSR arrays the way scipy's csr_matrix checks them before anything is read, given
/// the smallest column index `min_col` (any value when there are no indices).
/// Returns an empty string when they are sound, else the reason.
template <class I>
std::string check_csr(const I *indptr, size_t n_indptr, size_t n_indices, int64_t min_col) {
    if (n_indptr == 0) return "index pointer array is empty";
    if (indptr[0] != 0) return "index pointer should start with 0";
    if (static_cast<int64_t>(indptr[n_indptr - 1]) != static_cast<int64_t>(n_indices))
        return "last value of index pointer (" + std::to_string(static_cast<int64_t>(indptr[n_indptr - 1])) +
               ") differs from the number of indices (" + std::to_string(n_indices) + ")";
    for (size_t r = 1; r < n_indptr; ++r)
        if (indptr[r] < indptr[r - 1]) return "index pointer values must form a non-decreasing sequence";
    if (n_indices && min_col < 0) return "column index values must be >= 0";
    return {};
}

/// Calls sink(row, col, k) for every stored entry k, row after row, within a row in storage
/// order; explicit zeros and repeated pairs included.
template <class I, class Sink>
void for_each_csr_entry(const I *indptr, size_t rows, const I *indices, Sink &&sink) {
    for (size_t r = 0; r < rows; ++r)
        for (int64_t k = indptr[r]; k < static_cast<int64_t>(indptr[r + 1]); ++k)
            sink(static_cast<int64_t>(r), static_cast<int64_t>(indices[k]), static_cast<size_t>(k));
}

/// The nonzeros of a matrix, row after row with columns ascending, each with its value.
template <class V>
struct Nonzeros {
    std::vector<size_t> row_start;  // row r's nonzeros are [row_start[r], row_start[r + 1])
    std::vector<int64_t> col;
    std::vector<V> value;
    int64_t max_col = -1;
};

/// Collects the nonzeros of a C-ordered rows x cols matrix, in the coordinate order of a
/// sparse matrix built from it, with the element of `values` (of the same shape) at each one's
/// position. NaN counts as nonzero and -0.0 as zero, as for `matrix != 0`. A first pass counts
/// them, so that the second writes each into its place.
template <class T, class V>
Nonzeros<V> gather_nonzeros(const T *m, const V *values, size_t rows, size_t cols) {
    Nonzeros<V> out;
    out.row_start.assign(rows + 1, 0);
    for (size_t r = 0; r < rows; ++r) {
        const T *row = m + r * cols;
        size_t n = 0;
        for (size_t c = 0; c < cols; ++c) n += !(row[c] == T(0));
        out.row_start[r + 1] = out.row_start[r] + n;
    }
    out.col.resize(out.row_start[rows]);
    out.value.resize(out.row_start[rows]);
    for (size_t r = 0; r < rows; ++r) {
        const T *row = m + r * cols;
        const V *row_values = values + r * cols;
        size_t k = out.row_start[r];
        for (size_t c = 0; c < cols; ++c) {
            if (!(row[c] == T(0))) {
                out.col[k] = static_cast<int64_t>(c);
                out.value[k] = row_values[c];
                ++k;
                if (static_cast<int64_t>(c) > out.max_col) out.max_col = static_cast<int64_t>(c);
            }
        }
    }
    return out;
}

/// The same nonzeros grouped by column, rows ascending within each column.
template <class V>
struct NonzerosByColumn {
    std::vector<size_t> col_start;  // column c's nonzeros are [col_start[c], col_start[c + 1])
    std::vector<int64_t> row;
    std::vector<V> value;
};

template <class V>
NonzerosByColumn<V> group_by_column(const Nonzeros<V> &nz, size_t cols) {
    NonzerosByColumn<V> out;
    out.col_start.assign(cols + 1, 0);
    for (int64_t c : nz.col) ++out.col_start[static_cast<size_t>(c) + 1];
    for (size_t c = 0; c < cols; ++c) out.col_start[c + 1] += out.col_start[c];
    out.row.resize(nz.col.size());
    out.value.resize(nz.col.size());
    std::vector<size_t> next(out.col_start.begin(), out.col_start.end() - 1);
    const size_t rows = nz.row_start.size() - 1;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t k = nz.row_start[r]; k < nz.row_start[r + 1]; ++k) {
            const size_t at = next[static_cast<size_t>(nz.col[k])]++;
            out.row[at] = static_cast<int64_t>(r);
            out.value[at] = nz.value[k];
        }
    }
    return out;
}

}  // namespace kernels
