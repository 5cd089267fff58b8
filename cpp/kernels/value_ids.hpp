// Numbers the distinct 32-bit patterns of a stream of values, so that the caller can keep one
// output object per distinct value. Plain C++: an open-addressing table of bit patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kernels {

class ValueIds {
public:
    static constexpr size_t kNone = ~size_t(0);

    /// At most `max_ids` distinct patterns are numbered; later new ones get kNone.
    explicit ValueIds(size_t max_ids) : max_ids_(max_ids) {}

    /// The id of `bits`: an existing one, or `size()` (and `inserted` set) for a new pattern;
    /// kNone for a new pattern once `max_ids` are numbered.
    size_t find_or_insert(uint32_t bits, bool &inserted) {
        inserted = false;
        if (slots_.empty()) grow();
        for (size_t i = hash(bits) & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (s.id == kNone) {
                if (count_ >= max_ids_) return kNone;
                s = {bits, count_};
                inserted = true;
                if (++count_ * 2 > slots_.size()) grow();
                return count_ - 1;
            }
            if (s.bits == bits) return s.id;
        }
    }

    size_t size() const { return count_; }

private:
    struct Slot {
        uint32_t bits;
        size_t id;
    };

    static size_t hash(uint32_t bits) { return static_cast<size_t>((uint64_t(bits) * 0x9E3779B97F4A7C15ull) >> 32); }

    void grow() {
        std::vector<Slot> old(slots_.size() ? slots_.size() * 2 : 64, Slot{0, kNone});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot &s : old) {
            if (s.id == kNone) continue;
            size_t i = hash(s.bits) & mask_;
            while (slots_[i].id != kNone) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0, count_ = 0, max_ids_;
};

}  // namespace kernels
