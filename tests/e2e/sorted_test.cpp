// Sorted chains and sorted lists through the channel on every venue (the stepped simulated market,
// and the same market over NATS): the host keeps its window from the change records alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "venue.h"
#include "window_mirror.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Sim::MarketConfig;
using Testing::venueName;
using namespace std::chrono_literals;

std::string narrow(const std::u16string& s) {
    return {s.begin(), s.end()};
}

class SortedStreaming : public ::testing::Test {
  public:
    explicit SortedStreaming(Testing::VenueKind kind = Testing::VenueKind::Simulated)
        : venue(Testing::Venue::make(kind, config())), market(*venue), scope(venue->platform()) {}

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
    std::unique_ptr<Testing::Venue> venue;
    Testing::Venue& market;
    Platforms::ScopedPlatform scope;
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

class SortedChainDirection
    : public SortedStreaming,
      public ::testing::WithParamInterface<std::tuple<Testing::VenueKind, SortingDirection>> {
  protected:
    SortedChainDirection() : SortedStreaming(std::get<0>(GetParam())) {}
    static SortingDirection direction() { return std::get<1>(GetParam()); }
};

TEST_P(SortedChainDirection, WindowFollowsTheMarketThroughTicksAndChurn) {
    listen();
    channel.set_Sym(u"CHAIN.MAJORS");
    channel.set_SortDirection(direction());
    ASSERT_TRUE(channel.Subscribe());
    for (int step = 0; step < 80; ++step) {
        market.advance(250ms);
        expectTopOf(market.chainMembers("CHAIN.MAJORS"),
                    direction() == SortingDirection::DESCENDING, 10);
    }
    EXPECT_GT(changeEvents, 20);
    EXPECT_GT(market.stats().churnEvents, 50U);
}

INSTANTIATE_TEST_SUITE_P(Directions, SortedChainDirection,
                         ::testing::Combine(::testing::ValuesIn(Testing::venueKinds()),
                                            ::testing::Values(SortingDirection::DESCENDING,
                                                              SortingDirection::ASCENDING)),
                         [](const auto& info) {
                             return venueName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == SortingDirection::DESCENDING
                                         ? "Descending"
                                         : "Ascending");
                         });

class SortedListOnAVenue : public SortedStreaming,
                           public ::testing::WithParamInterface<Testing::VenueKind> {
  protected:
    SortedListOnAVenue() : SortedStreaming(GetParam()) {}
};

TEST_P(SortedListOnAVenue, SortedListStartsFromTheListsFirstInstruments) {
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

class SortedChainOnAVenue : public SortedStreaming,
                            public ::testing::WithParamInterface<Testing::VenueKind> {
  protected:
    SortedChainOnAVenue() : SortedStreaming(GetParam()) {}
};

// A member out at the front moves every later member up: a CHANGE at each position, whose
// instruments the chain still holds at a neighbour. The window's values stay the market's,
// whether a position's values come with an image or from the engine's own.
TEST_P(SortedChainOnAVenue, AShiftingChainsWindowKeepsTheMarketsValues) {
    SortedWindow window;
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        consistent = window.apply(e) && consistent;
    });
    channel.add_OnMultiUpdate(
        [&](DataStreamChannel&, const MultiUpdateEventArgs& e) { window.apply(e); });
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
    channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
    channel.set_SortDirection(SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(10);
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    channel.set_Sym(u"CHAIN.TECH");
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    for (int shift = 0; shift < 6; ++shift) {
        const std::vector<std::u16string> members = market.chainMembers("CHAIN.TECH");
        ASSERT_FALSE(members.empty());
        market.market().chainErase("CHAIN.TECH", 0);
        market.market().chainInsert("CHAIN.TECH", static_cast<int>(members.size()) - 1,
                                    narrow(members.front()));
        market.advance(250ms);
        ASSERT_TRUE(consistent);
        ASSERT_EQ(window.size(), 10U);
        for (const SortedWindow::Row& row : window.rows()) {
            for (const char* field : {"LAST", "BID"}) {
                const SortedWindow::Cell* cell = row.field(FromUtf8(field));
                ASSERT_NE(cell, nullptr) << narrow(row.instrument) << " " << field;
                EXPECT_EQ(cell->value.FormattedValue,
                          market.formattedValue(narrow(row.instrument), field))
                    << narrow(row.instrument) << " " << field << " after shift " << shift;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Venues, SortedChainOnAVenue, ::testing::ValuesIn(Testing::venueKinds()),
                         [](const auto& info) { return venueName(info.param); });
INSTANTIATE_TEST_SUITE_P(Venues, SortedListOnAVenue, ::testing::ValuesIn(Testing::venueKinds()),
                         [](const auto& info) { return venueName(info.param); });

// Sorting changed on a running subscription, without subscribing again: after each step the
// host's copy, kept from the records alone, is what a fresh subscription with the new settings
// shows, and the window's instruments have just been told their current fields.
struct RunningSortCase {
    const char* name;
    bool list = false;            // a list of instruments, else CHAIN.TECH
    bool startSorted = false;     // subscribed sorted by LAST ascending with a window of 5
    bool changeHandlers = false;  // a plain list has none
};

class RunningSortChange
    : public SortedStreaming,
      public ::testing::WithParamInterface<std::tuple<Testing::VenueKind, RunningSortCase>> {
  protected:
    RunningSortChange() : SortedStreaming(std::get<0>(GetParam())) {}
    static const RunningSortCase& form() { return std::get<1>(GetParam()); }
    std::vector<std::u16string> members() const {
        return form().list ? syms : market.chainMembers("CHAIN.TECH");
    }
    // What the copy must be once sorting is off: every member in its order.
    void expectPlain() {
        ASSERT_TRUE(consistent);
        if (form().changeHandlers) {
            EXPECT_EQ(mirror.rows(), members());
        }
    }
    std::vector<std::u16string> syms;
    std::set<std::u16string> updated;
};

TEST_P(RunningSortChange, HostsCopyFollowsEverySortingChange) {
    const RunningSortCase& c = form();
    if (c.changeHandlers) {
        listen();
    } else {
        channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                updatesInside = updatesInside && mirror.contains(*name);
            }
        });
        channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
        channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    }
    channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
            updated.insert(*name);
        }
    });
    const std::vector<std::string> names = market.instrumentNames();
    for (std::size_t i = 40; i < 64; ++i) {
        syms.emplace_back(names[i].begin(), names[i].end());
    }
    channel.set_SortedField(c.startSorted ? std::make_shared<FieldDescription>(u"LAST") : nullptr);
    channel.set_DisplayedInstruments(c.startSorted ? 5 : -1);
    if (c.list) {
        channel.get_Syms()->assign(syms.begin(), syms.end());
        mirror = Testing::WindowMirror(
            c.startSorted ? std::vector<std::u16string>(syms.begin(), syms.begin() + 5) : syms);
    } else {
        channel.set_Sym(u"CHAIN.TECH");
    }
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    if (c.startSorted) {
        expectTopOf(members(), false, 5);
    } else {
        expectPlain();
    }

    // A plain copy (without change handlers) follows the window through the updates alone.
    auto window = [&](std::size_t n) {
        if (!c.changeHandlers) {
            return;
        }
        expectTopOf(members(), channel.get_SortDirection() == SortingDirection::DESCENDING, n);
    };
    const std::size_t changesBefore = static_cast<std::size_t>(changeEvents);
    updated.clear();
    updatesInside = true;  // the plain path delivers whatever the market sends
    channel.SetSortingAndFilter(FieldDescription(u"LAST"), SortingDirection::DESCENDING, 7);
    channel.set_SortDirection(SortingDirection::DESCENDING);  // for window() only
    window(7);
    if (c.changeHandlers) {
        EXPECT_EQ(static_cast<std::size_t>(changeEvents), changesBefore + 1);
        // Inside the call, the current fields of exactly the new window.
        EXPECT_EQ(updated, std::set<std::u16string>(mirror.rows().begin(), mirror.rows().end()));
    } else {
        EXPECT_EQ(updated.size(), 7U);
    }
    for (int step = 0; step < 12; ++step) {
        market.advance(250ms);
        window(7);
    }
    // Twice in a row is harmless.
    channel.SetSortingAndFilter(FieldDescription(u"LAST"), SortingDirection::DESCENDING, 3);
    channel.SetSortingAndFilter(FieldDescription(u"LAST"), SortingDirection::DESCENDING, 3);
    window(3);
    updated.clear();
    market.advance(2s);
    window(3);
    // Over the network, membership changes and ticks travel on subjects of their own, so which
    // members pass through the window in those 2 s depends on how they interleave; that every
    // update is of a member inside the window holds on both.
    if (std::get<0>(GetParam()) == Testing::VenueKind::Simulated) {
        EXPECT_LE(updated.size(), 3U);
    }
    EXPECT_FALSE(updated.empty());

    channel.ResetSortingAndFilter();
    channel.ResetSortingAndFilter();
    expectPlain();
    updated.clear();
    if (!c.list) {
        market.chainReplace("CHAIN.TECH", 7, narrow(market.chainMembers("CHAIN.SMALL")[0]));
    }
    market.advance(1s);
    expectPlain();
    EXPECT_GT(updated.size(), 7U);  // every member again
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RunningSortChange,
    ::testing::Combine(
        ::testing::ValuesIn(Testing::venueKinds()),
        ::testing::Values(
            RunningSortCase{.name = "PlainChain", .changeHandlers = true},
            RunningSortCase{.name = "SortedChain", .startSorted = true, .changeHandlers = true},
            RunningSortCase{
                .name = "SortedList", .list = true, .startSorted = true, .changeHandlers = true},
            RunningSortCase{.name = "PlainList", .list = true})),
    [](const auto& info) {
        return venueName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace Norvane::Data::DataStreaming
