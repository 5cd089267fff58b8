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
    explicit ValueIds(size_t max_ids) : max_ids_(max_ids < kEmpty ? max_ids : kEmpty - 1) {}

    /// The id of `bits`: an existing one, or `size()` (and `inserted` set) for a new pattern;
    /// kNone for a new pattern once `max_ids` are numbered. A new pattern is numbered only
    /// once `make()`, which makes what the caller keeps for that id, has returned: when it
    /// throws, the table is as it was.
    template <class Make>
    size_t find_or_insert(uint32_t bits, bool &inserted, Make &&make) {
        inserted = false;
        if (slots_.empty()) grow();
        for (size_t i = hash(bits) & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (s.id == kEmpty) {
                if (count_ >= max_ids_) return kNone;
                make();
                s = {bits, static_cast<uint32_t>(count_)};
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
        uint32_t id;
    };
    static constexpr uint32_t kEmpty = ~uint32_t(0);

    /// Every input bit reaches the low bits that pick the slot (the final mix of MurmurHash3).
    static size_t hash(uint32_t h) {
        h ^= h >> 16;
        h *= 0x85ebca6bu;
        h ^= h >> 13;
        h *= 0xc2b2ae35u;
        h ^= h >> 16;
        return h;
    }

    void grow() {
        std::vector<Slot> old(slots_.size() ? slots_.size() * 2 : 64, Slot{0, kEmpty});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot &s : old) {
            if (s.id == kEmpty) continue;
            size_t i = hash(s.bits) & mask_;
            while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0, count_ = 0, max_ids_;
};

}  // namespace kernels
