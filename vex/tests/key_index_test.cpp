// The index of the rules document's long lists finds every entry that was added under a
// hash and not taken out, whatever was added and taken out before it.
#include "key_index.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace vanta::kel::vex::test {
namespace {

// What the index gives for `hash`, in order.
std::vector<std::size_t> found(const KeyIndex& index, std::uint64_t hash) {
    std::vector<std::size_t> out;
    index.each(hash, [&](std::size_t number) { out.push_back(number); });
    std::sort(out.begin(), out.end());
    return out;
}

// Random adds and drops checked against a multimap after every step. Hashes drawn from a
// few values share their slots and make runs that wrap around the end of the table, which
// is where taking a pair out must move those after it back; hashes with high bits only
// all start at the first slot.
TEST(KeyIndex, FindsWhatWasAddedAndNotTakenOut) {
    struct Case {
        const char* name;
        std::uint64_t hash_range;
        std::uint64_t spread;  // a hash is a drawn value times this
        bool from_top;         // and its bits turned over: its slot is near the table's end
        int steps;
    };
    const Case cases[] = {
        {"few hashes", 6, 1, false, 3000},
        {"hashes near the table's end", 40, 1, true, 3000},
        {"one home for every hash", 8, 1ULL << 40, false, 2000},
        {"many hashes", 1ULL << 62, 1, false, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(11);
        KeyIndex index;
        std::multimap<std::uint64_t, std::size_t> expected;
        std::vector<std::uint64_t> hashes;
        std::size_t next = 0;
        for (int step = 0; step < c.steps; ++step) {
            const bool add = expected.empty() || random() % 5 < 3;
            if (add) {
                std::uint64_t hash = (random() % c.hash_range) * c.spread;
                if (c.from_top) hash = ~hash;
                index.add(hash, next);
                expected.emplace(hash, next);
                if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end())
                    hashes.push_back(hash);
                ++next;
            } else {
                auto it =
                    std::next(expected.begin(), static_cast<long>(random() % expected.size()));
                index.drop(it->first, it->second);
                expected.erase(it);
            }
            ASSERT_EQ(index.size(), expected.size()) << "step " << step;
            // Every hash seen so far gives exactly its pairs still in.
            if (step % 3 != 0 && step != c.steps - 1) continue;
            for (std::uint64_t hash : hashes) {
                std::vector<std::size_t> want;
                auto [from, to] = expected.equal_range(hash);
                for (auto it = from; it != to; ++it) want.push_back(it->second);
                std::sort(want.begin(), want.end());
                ASSERT_EQ(found(index, hash), want) << "step " << step << ", hash " << hash;
            }
        }
        // Taking out what is not there changes nothing.
        const std::size_t before = index.size();
        index.drop(hashes.front(), next + 1);
        EXPECT_EQ(index.size(), before);
    }
}

}  // namespace
}  // namespace vanta::kel::vex::test
