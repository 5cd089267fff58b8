// Walks the synapses of a connection (CSR arrays or a dense matrix) in the order in which the
// connection table is written. Plain C++: the caller's sink turns each entry into output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kernels {

/// Checks CSR arrays the way scipy's csr_matrix checks them before anything is read.
/// Returns an empty string when they are sound, else the reason.
template <class I>
std::string check_csr(const I *indptr, size_t n_indptr, const I *indices, size_t n_indices) {
    if (n_indptr == 0) return "index pointer array is empty";
    if (indptr[0] != 0) return "index pointer should start with 0";
    if (static_cast<int64_t>(indptr[n_indptr - 1]) != static_cast<int64_t>(n_indices))
        return "last value of index pointer (" + std::to_string(static_cast<int64_t>(indptr[n_indptr - 1])) +
               ") differs from the number of indices (" + std::to_string(n_indices) + ")";
    for (size_t r = 1; r < n_indptr; ++r)
        if (indptr[r] < indptr[r - 1]) return "index pointer values must form a non-decreasing sequence";
    for (size_t k = 0; k < n_indices; ++k)
        if (indices[k] < 0) return "column index values must be >= 0";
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

/// Calls sink(row, col, flat) for every nonzero of a C-ordered rows x cols matrix, row after
/// row with columns ascending (the coordinate order of a sparse matrix built from it). NaN
/// counts as nonzero and -0.0 as zero, as for `matrix != 0`.
template <class T, class Sink>
void for_each_nonzero(const T *m, size_t rows, size_t cols, Sink &&sink) {
    for (size_t r = 0; r < rows; ++r) {
        const T *row = m + r * cols;
        for (size_t c = 0; c < cols; ++c)
            if (!(row[c] == T(0))) sink(static_cast<int64_t>(r), static_cast<int64_t>(c), r * cols + c);
    }
}

}  // namespace kernels
