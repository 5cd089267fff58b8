// Grouped connectivity: neurons cut into consecutive groups, each group connected to a few
// target neurons. Plain C++: lays out the (group, target) pairs and the connection list; the
// caller draws the targets.
#pragma once

#include <cstdint>
#include <string>

namespace kernels {

/// `n_neuron` neurons in `n_group` groups of `group_size` (the last one ends at the last
/// neuron), each group paired `fan_out` times in a row with a target.
struct GroupedLayout {
    int64_t n_neuron;
    int64_t group_size;
    int64_t n_group;
    int64_t fan_out;

    /// Number of (group, target) pairs: every group `fan_out` times.
    int64_t pairs() const { return n_group * fan_out; }
    /// Group of pair p.
    int64_t group_of_pair(int64_t p) const { return p / fan_out; }
    /// First source neuron of group g.
    int64_t block_start(int64_t g) const { return g * group_size; }
    /// One past the last source neuron of group g: the last group runs to the last neuron.
    int64_t block_end(int64_t g) const { return g == n_group - 1 ? n_neuron : block_start(g) + group_size; }

    /// Total number of connections: the groups' blocks cover every neuron once, `fan_out`
    /// times over.
    int64_t connections() const { return n_neuron * fan_out; }
};

/// Checks the counts: returns an empty string when they are usable, else the reason.
inline std::string check_grouped_layout(int64_t n_neuron, int64_t fan_out, int64_t group_size) {
    if (n_neuron < 0) return "nNeuron must not be negative, got " + std::to_string(n_neuron);
    if (fan_out < 0) return "fanOut must not be negative, got " + std::to_string(fan_out);
    if (group_size < 0) return "groupSize must be positive, got " + std::to_string(group_size);
    return {};
}

/// Whether `fan_out * n_neuron`, the number of connections (and a bound on the number of
/// pairs), is representable; beyond that no list of connections could be made.
inline bool grouped_counts_fit(int64_t n_neuron, int64_t fan_out) {
    int64_t product;
    return !__builtin_mul_overflow(n_neuron, fan_out, &product);
}

/// Calls sink(pair, source) for every connection, pair after pair, each pair's source block
/// in ascending order: entry i of the connection list joins `source` to pair `pair`'s target.
template <class Sink>
void for_each_grouped_connection(const GroupedLayout &layout, Sink &&sink) {
    for (int64_t p = 0, n = layout.pairs(); p < n; ++p) {
        const int64_t g = layout.group_of_pair(p);
        for (int64_t s = layout.block_start(g), end = layout.block_end(g); s < end; ++s) sink(p, s);
    }
}

}  // namespace kernels
