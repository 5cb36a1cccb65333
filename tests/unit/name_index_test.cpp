// The open-addressed name index against a map, with hashes chosen to collide and probe runs that
// wrap around the end of the table.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "sortfilter/name_index.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Entry = std::pair<const std::u16string, int>;

struct IndexCase {
    const char* name;
    std::size_t hashes;  // distinct hash values the names share
    int names;
    unsigned seed;
};

class NameIndexAgainstAMap : public ::testing::TestWithParam<IndexCase> {};

TEST_P(NameIndexAgainstAMap, FindsEveryNameInsertedAndNoneErased) {
    const IndexCase& c = GetParam();
    std::mt19937 rng(c.seed);
    // The entries live in a map, as the engine's do; the index only points at them.
    std::map<std::u16string, int> owner;
    NameIndex<Entry> index;
    // High bits too, so that the table's mask and the wrap-around both matter.
    auto hashOf = [&](const std::u16string& name) {
        return (std::hash<std::u16string>{}(name) % c.hashes) * 0x9E3779B97F4A7C15ULL;
    };
    auto nameOf = [](int i) {
        const std::string text = "N" + std::to_string(i);
        return std::u16string(text.begin(), text.end());
    };
    std::uniform_int_distribution<int> pick(0, c.names - 1);
    for (int step = 0; step < 20000; ++step) {
        const std::u16string name = nameOf(pick(rng));
        const std::size_t hash = hashOf(name);
        auto held = owner.find(name);
        if (held == owner.end()) {
            Entry* entry = &*owner.emplace(name, step).first;
            index.insert(hash, entry);
        } else {
            index.erase(hash, &*held);
            owner.erase(held);
        }
        if (step % 97 == 0) {
            ASSERT_EQ(index.size(), owner.size());
            for (int i = 0; i < c.names; ++i) {
                const std::u16string probe = nameOf(i);
                Entry* found = index.find(probe, hashOf(probe));
                auto expected = owner.find(probe);
                if (expected == owner.end()) {
                    ASSERT_EQ(found, nullptr) << "step " << step << ", name " << i;
                } else {
                    ASSERT_EQ(found, &*expected) << "step " << step << ", name " << i;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NameIndexAgainstAMap,
                         ::testing::Values(IndexCase{"AllNamesOneHash", 1, 40, 1},
                                           IndexCase{"FewHashesLongRuns", 5, 200, 2},
                                           IndexCase{"DistinctHashes", 1u << 30, 300, 3},
                                           IndexCase{"GrowsAndShrinks", 64, 2000, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Norvane::Data::DataStreaming
