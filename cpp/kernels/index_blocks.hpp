// The neuron index space: populations laid into fixed 16384-wide blocks, padded to six.
#pragma once

#include <cstdint>
#include <vector>

namespace kernels {

/// Width of one index block: every population owns exactly one.
constexpr int64_t kBlockWidth = 16 * 1024;
/// The space always has at least this many blocks (98304 indices).
constexpr int64_t kMinBlocks = 6;

struct Block {
    int64_t start;
    int64_t end;  // exclusive
};

/// Block k is [k * kBlockWidth, (k + 1) * kBlockWidth).
inline Block block(int64_t k) { return {k * kBlockWidth, (k + 1) * kBlockWidth}; }

/// Positions of the padding blocks that follow `n_populations` populations.
inline std::vector<int64_t> padding_positions(int64_t n_populations) {
    std::vector<int64_t> out;
    for (int64_t k = n_populations; k < kMinBlocks; ++k) out.push_back(k);
    return out;
}

/// Whether a population of `n_neurons` fits its block.
inline bool fits_block(int64_t n_neurons) { return n_neurons <= kBlockWidth; }

}  // namespace kernels
