// Sorted chains and sorted lists through the channel against the stepped simulated market: the
// host keeps its window from the change records alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "window_mirror.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Sim::MarketConfig;
using Sim::SimulatedMarket;
using namespace std::chrono_literals;

std::string narrow(const std::u16string& s) {
    return {s.begin(), s.end()};
}

class SortedStreaming : public ::testing::Test {
  protected:
    static MarketConfig config() {
        MarketConfig c;
        c.mode = Sim::Mode::Stepped;
        c.seed = 11;
        c.churnInterval = 150ms;
        c.ticksPerSecond = 8;
        c.wideChainSize = 0;
        return c;
    }
    SimulatedMarket market{config()};
    Sim::ScopedPlatform scope{market};
    DataStreamChannel channel;
    Testing::WindowMirror mirror;
    bool consistent = true;
    bool updatesInside = true;
    int changeEvents = 0;

    void listen() {
        channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
            ++changeEvents;
            consistent = mirror.apply(*e.MultiChangeList) && consistent;
        });
        channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                updatesInside = updatesInside && mirror.contains(*name);
            }
        });
        channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
        channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
        channel.set_DisplayedInstruments(10);
        channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    }

    double last(const std::u16string& name) const {
        return std::strtod(narrow(market.formattedValue(narrow(name), "LAST")).c_str(), nullptr);
    }

    // The window holds the best values in order; ties may stand in any order among themselves.
    void expectTopOf(const std::vector<std::u16string>& members, bool descending,
                     std::size_t window) {
        ASSERT_TRUE(consistent);
        ASSERT_TRUE(updatesInside);
        const std::vector<std::u16string>& rows = mirror.rows();
        ASSERT_EQ(rows.size(), std::min(window, members.size()));
        auto before = [&](double a, double b) { return descending ? a > b : a < b; };
        for (std::size_t j = 1; j < rows.size(); ++j) {
            ASSERT_FALSE(before(last(rows[j]), last(rows[j - 1]))) << "position " << j;
        }
        if (rows.empty()) {
            return;
        }
        const double edge = last(rows.back());
        for (const std::u16string& member : members) {
            if (std::find(rows.begin(), rows.end(), member) == rows.end()) {
                ASSERT_FALSE(before(last(member), edge))
                    << narrow(member) << " belongs in the window";
            }
        }
    }
};

class SortedChainDirection : public SortedStreaming,
                             public ::testing::WithParamInterface<SortingDirection> {};

TEST_P(SortedChainDirection, WindowFollowsTheMarketThroughTicksAndChurn) {
    listen();
    channel.set_Sym(u"CHAIN.MAJORS");
    channel.set_SortDirection(GetParam());
    ASSERT_TRUE(channel.Subscribe());
    for (int step = 0; step < 80; ++step) {
        market.advance(250ms);
        expectTopOf(market.chainMembers("CHAIN.MAJORS"), GetParam() == SortingDirection::DESCENDING,
                    10);
    }
    EXPECT_GT(changeEvents, 20);
    EXPECT_GT(market.stats().churnEvents, 50U);
}

INSTANTIATE_TEST_SUITE_P(Directions, SortedChainDirection,
                         ::testing::Values(SortingDirection::DESCENDING,
                                           SortingDirection::ASCENDING));

TEST_F(SortedStreaming, SortedListStartsFromTheListsFirstInstruments) {
    listen();
    std::vector<std::u16string> syms;
    const std::vector<std::string> names = market.instrumentNames();
    for (std::size_t i = 100; i < 130; ++i) {
        syms.emplace_back(names[i].begin(), names[i].end());
    }
    channel.get_Syms()->assign(syms.begin(), syms.end());
    channel.set_SortDirection(SortingDirection::DESCENDING);
    // The host's copy starts with the first instruments of the list, in list order.
    mirror = Testing::WindowMirror(std::vector<std::u16string>(syms.begin(), syms.begin() + 10));
    ASSERT_TRUE(channel.Subscribe());
    for (int step = 0; step < 40; ++step) {
        market.advance(250ms);
        expectTopOf(syms, true, 10);
    }
}

TEST_F(SortedStreaming, SortingSetAndResetOnARunningChain) {
    std::vector<ChangeItem> plain;
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        for (const ChangeItem& item : *e.MultiChangeList) {
            plain.push_back(item);
        }
    });
    listen();
    channel.set_SortedField(nullptr);  // a plain chain of all members first
    channel.set_DisplayedInstruments(-1);
    channel.set_Sym(u"CHAIN.TECH");
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    ASSERT_GE(plain.size(), 20U);

    // The new engine knows only members told to it from now on: open the chain once more.
    mirror = Testing::WindowMirror();
    consistent = true;
    updatesInside = true;
    channel.SetSortingAndFilter(FieldDescription(u"LAST"), SortingDirection::ASCENDING, 5);
    ASSERT_TRUE(channel.Subscribe());
    for (int step = 0; step < 20; ++step) {
        market.advance(250ms);
        expectTopOf(market.chainMembers("CHAIN.TECH"), false, 5);
    }

    channel.ResetSortingAndFilter();
    plain.clear();
    market.chainReplace("CHAIN.TECH", 7, narrow(market.chainMembers("CHAIN.SMALL")[0]));
    market.deliverPending();
    // Back on the plain path: one record per view of the chain, at the chain's own position.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain[0].Action, ActionType::CHANGE_ITEM);
    EXPECT_EQ(plain[0].Index, 7);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
