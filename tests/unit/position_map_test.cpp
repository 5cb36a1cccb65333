// The position map against a plain map, through position patterns that a chain manager makes (a
// chain growing from 0, shifting, shrinking) and those it should not (stray far and negative
// positions): every position finds what the plain map holds, and the order is the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <vector>

#include "sortfilter/position_map.h"

namespace Norvane::Data::DataStreaming {
namespace {

struct PositionCase {
    const char* name;
    std::int32_t low;  // positions are drawn from [low, high]
    std::int32_t high;
    int eraseOneIn;                   // one step in this many erases instead of assigning
    std::vector<std::int32_t> first;  // assigned before the random steps, in this order
};

void PrintTo(const PositionCase& c, std::ostream* out) {
    *out << c.name;
}

class PositionMapAgainstAMap : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PositionMapAgainstAMap, FindsWhatAMapHoldsAndKeepsItsOrder) {
    const PositionCase& c = GetParam();
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int32_t> position(c.low, c.high);
    std::uniform_int_distribution<int> eraseDraw(1, c.eraseOneIn);
    PositionMap<int> positions;
    std::map<std::int32_t, int> expected;
    int value = 0;
    auto check = [&](int step) {
        ASSERT_EQ(positions.size(), expected.size()) << "step " << step;
        ASSERT_EQ(positions.ordered(), expected) << "step " << step;
        for (std::int32_t p = c.low - 2; p <= c.high + 2; ++p) {
            const int* found = positions.find(p);
            auto held = expected.find(p);
            if (held == expected.end()) {
                ASSERT_EQ(found, nullptr) << "step " << step << ", position " << p;
            } else {
                ASSERT_NE(found, nullptr) << "step " << step << ", position " << p;
                ASSERT_EQ(*found, held->second) << "step " << step << ", position " << p;
            }
        }
    };
    for (std::int32_t p : c.first) {
        positions.assign(p, ++value);
        expected[p] = value;
    }
    check(-1);
    for (int step = 0; step < 3000; ++step) {
        const std::int32_t p = position(rng);
        if (eraseDraw(rng) == 1) {
            positions.erase(p);
            expected.erase(p);
        } else {
            // Through the pointer find gives as often as through assign: both must reach the
            // value the order holds.
            if (int* found = positions.find(p); found != nullptr && step % 2 == 0) {
                *found = ++value;
            } else {
                positions.assign(p, ++value);
            }
            expected[p] = value;
        }
        if (step % 50 == 0) {
            check(step);
        }
    }
    check(3000);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, PositionMapAgainstAMap,
    ::testing::Values(
        PositionCase{"AChainFromZero", 0, 300, 4, {}},
        // Far positions first go to the tree alone; the index reaches them as the chain grows
        // and must take them over.
        PositionCase{"FarPositionsBeforeTheChainReachesThem", 0, 400, 8, {350, 200, 390, 0}},
        PositionCase{"NegativeAndStrayPositions", -50, 100000, 3, {-1, 99999, 0, 1, 2}},
        PositionCase{"MostlyErased", 0, 200, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PositionMap, ClearedForgetsEveryPosition) {
    PositionMap<int> positions;
    for (std::int32_t p = 0; p < 100; ++p) {
        positions.assign(p, p);
    }
    positions.clear();
    EXPECT_TRUE(positions.empty());
    for (std::int32_t p = 0; p < 100; ++p) {
        EXPECT_EQ(positions.find(p), nullptr) << p;
    }
    positions.assign(5, 50);
    ASSERT_NE(positions.find(5), nullptr);
    EXPECT_EQ(*positions.find(5), 50);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
