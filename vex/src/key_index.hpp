// Entry numbers found by the hash of a key: the index of a long list of the rules document.
// Equal keys have equal hashes, so a lookup gives every entry with the key, and maybe an
// entry with another key of the same hash: the caller reads the entries it gets to be sure.
// The table is one array of slots (open addressing, linear probing), so that an index of
// hundreds of thousands of entries is built without an allocation for each and let go at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace vanta::kel::vex {

// The hash of a key: a kind (a letter that keeps keys of different kinds apart) and its
// bytes.
inline std::uint64_t key_hash(char kind, std::string_view bytes) {
    std::uint64_t h = std::hash<std::string_view>{}(bytes) ^
                      (static_cast<std::uint64_t>(static_cast<unsigned char>(kind)) << 56);
    // Mixed, so that the low bits that pick a slot depend on every bit.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// The hash of a key in two parts.
inline std::uint64_t key_hash(char kind, std::string_view first, std::string_view second) {
    return key_hash(kind, first) * 0x9e3779b97f4a7c15ULL ^ key_hash(kind, second);
}

// The keys of the rules document's indexes: an id that is text, an id that is a number (equal
// numbers of any kind share their value as a double), a camera's url, its ip with its port.
inline std::uint64_t id_text_hash(std::string_view id) {
    return key_hash('s', id);
}
inline std::uint64_t id_number_hash(double id) {
    if (id == 0) id = 0;  // -0.0 equals 0
    return key_hash('n', std::string_view(reinterpret_cast<const char*>(&id), sizeof id));
}
inline std::uint64_t url_hash(std::string_view url) {
    return key_hash('u', url);
}
inline std::uint64_t address_hash(std::string_view ip, std::string_view port) {
    return key_hash('a', ip, port);
}

class KeyIndex {
public:
    void add(std::uint64_t hash, std::size_t number) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = hash & mask();
        while (slots_[i].number != EMPTY) i = (i + 1) & mask();
        slots_[i] = Slot{hash, number};
        ++used_;
    }

    // Takes out the pair of `hash` and `number`, where it is.
    void drop(std::uint64_t hash, std::size_t number) {
        if (slots_.empty()) return;
        std::size_t i = hash & mask();
        for (; slots_[i].number != EMPTY; i = (i + 1) & mask()) {
            if (slots_[i].hash != hash || slots_[i].number != number) continue;
            // The slots after it that would no longer be found move back into the hole.
            std::size_t hole = i;
            for (std::size_t j = (i + 1) & mask(); slots_[j].number != EMPTY;
                 j = (j + 1) & mask()) {
                const std::size_t home = slots_[j].hash & mask();
                // Movable when its home is not in the cyclic range (hole, j].
                if (((j - home) & mask()) >= ((j - hole) & mask())) {
                    slots_[hole] = slots_[j];
                    hole = j;
                }
            }
            slots_[hole].number = EMPTY;
            --used_;
            return;
        }
    }

    // `found(number)` for every entry whose key has `hash`, in no order.
    template <class Found>
    void each(std::uint64_t hash, Found&& found) const {
        if (slots_.empty()) return;
        for (std::size_t i = hash & mask(); slots_[i].number != EMPTY; i = (i + 1) & mask())
            if (slots_[i].hash == hash) found(static_cast<std::size_t>(slots_[i].number));
    }

    // Room for `n` entries in all without growing.
    void reserve(std::size_t n) {
        std::size_t size = 16;
        while (size < n * 2) size *= 2;
        if (size > slots_.size()) rebuild(size);
    }

    std::size_t size() const { return used_; }

private:
    static constexpr std::uint64_t EMPTY = UINT64_MAX;
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t number = EMPTY;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    void grow() { rebuild(slots_.empty() ? 16 : slots_.size() * 2); }
    void rebuild(std::size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        used_ = 0;
        for (const Slot& s : old)
            if (s.number != EMPTY) add(s.hash, static_cast<std::size_t>(s.number));
    }

    std::vector<Slot> slots_;  // a power of two of them, at most half of them used
    std::size_t used_ = 0;
};

}  // namespace vanta::kel::vex
