// Unsorted streaming through the channel, on every venue: the stepped simulated market itself,
// and the same market served over NATS to the network platform.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <thread>

#include "heard.h"
#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "service_client.h"
#include "venue.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Sim::MarketConfig;
using Sim::Mode;
using Sim::SimulatedMarket;
using Testing::Heard;
using Testing::stepped;
using Testing::w;
using namespace std::chrono_literals;

// Each venue test sets up a channel, calls Subscribe and then moves the market by hand with
// advance or deliverPending, comparing what Heard recorded with the expected events or with the
// market's own answers. The fixture's members are built in dependence order, venue, platform
// scope, channel, and destroyed in reverse, so the channel goes while its platform still exists.
// The live tests at the end have no such stepping: deliveries come from the market's side while
// the test thread polls atomics, each wait bounded by a number of sleeps.
class Streaming : public ::testing::TestWithParam<Testing::VenueKind> {
  protected:
    // The config is a parameter so that a derived fixture can run the same setup over another
    // market; it is moved into the venue, which must exist before market and scope are initialized
    // from it.
    explicit Streaming(MarketConfig config = stepped())
        : venue(Testing::Venue::make(GetParam(), std::move(config))),
          market(*venue),
          scope(venue->platform()) {}
    std::unique_ptr<Testing::Venue> venue;
    Testing::Venue& market;
    Platforms::ScopedPlatform scope;
    DataStreamChannel channel;
    Heard heard;

    // Uses at(), so an index past the market's instruments throws and fails the test instead of
    // reading out of bounds.
    std::string instrument(std::size_t i) const { return market.instrumentNames().at(i); }
    // Replaces the channel's field list rather than adding to it; the order given here is the
    // order in which tests index an image.
    void fields(std::initializer_list<const char16_t*> names) {
        channel.get_Fields()->clear();
        for (const char16_t* name : names) {
            channel.get_Fields()->emplace_back(name);
        }
    }
};

TEST_P(Streaming, SingleInstrumentGetsStatusImageAndTicksOfItsFields) {
    // The tests that read heard.updates pass true as the first flag; those that read
    // heard.multiUpdates pass false.
    heard.attach(channel, true, false);
    const std::string name = instrument(0);
    channel.set_Sym(w(name));
    fields({u"LAST", u"BID"});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(3s);
    ASSERT_EQ(heard.statuses.size(), 1U);
    EXPECT_EQ(heard.statuses[0], std::make_pair(w(name), SymStatus::OK));
    // More than three means the image plus at least three later updates, so the loops below check
    // ticks and not the image alone.
    ASSERT_GT(heard.updates.size(), 3U);
    for (const UpdateEventArgs& update : heard.updates) {
        EXPECT_EQ(update.Instrument, w(name));
        // A tick need not carry both fields, so only membership is checked here, not the number of
        // fields.
        for (const auto& [field, value] : *update.FieldsAndValues) {
            EXPECT_TRUE(field.FieldName == u"LAST" || field.FieldName == u"BID");
            EXPECT_TRUE(std::holds_alternative<double>(value.RawValue));
        }
    }
    // The image comes first and carries both fields; the last LAST heard is the market's.
    EXPECT_EQ(heard.updates[0].FieldsAndValues->size(), 2U);
    // Overwritten at each LAST in order of arrival. Taking the final update alone would not do, as
    // it may hold only BID.
    std::u16string lastHeard;
    for (const UpdateEventArgs& update : heard.updates) {
        for (const auto& [field, value] : *update.FieldsAndValues) {
            if (field.FieldName == u"LAST") {
                lastHeard = *value.FormattedValue;
            }
        }
    }
    EXPECT_EQ(lastHeard, market.formattedValue(name, "LAST"));
}

TEST_P(Streaming, EveryTypedFieldArrivesWithTheKindItsTextShows) {
    heard.attach(channel, true, false);
    channel.set_Sym(w(instrument(3)));
    fields({u"LAST", u"VOLUME", u"TRDDATE", u"TRDTIME", u"NAME", u"CURRENCY"});
    ASSERT_TRUE(channel.Subscribe());
    // No market time passes, so the image is the one update to expect, and the exact count of 1
    // holds.
    market.deliverPending();
    ASSERT_EQ(heard.updates.size(), 1U);
    const FieldValueList& image = *heard.updates[0].FieldsAndValues;
    // Stops the test before the fixed positions 0 to 5 below are indexed in a shorter image.
    ASSERT_EQ(image.size(), 6U);
    EXPECT_TRUE(std::holds_alternative<double>(image[0].second.RawValue));
    // std::get throws if VOLUME arrived as another kind. The text must be the plain digits
    // to_string gives: 1234 has to read "1234", with no grouping.
    EXPECT_EQ(std::to_string(std::get<std::int64_t>(image[1].second.RawValue)),
              std::string(image[1].second.FormattedValue->begin(),
                          image[1].second.FormattedValue->end()));
    // A constant date: the stepped market must show this day whatever day the test runs on.
    EXPECT_EQ(std::get<OnlyDate>(image[2].second.RawValue), OnlyDate(2026, 12, 22));
    EXPECT_TRUE(std::holds_alternative<OnlyTime>(image[3].second.RawValue));
    EXPECT_EQ(std::get<std::u16string>(image[4].second.RawValue), *image[4].second.FormattedValue);
    EXPECT_EQ(std::get<std::u16string>(image[5].second.RawValue), *image[5].second.FormattedValue);
}

TEST_P(Streaming, ListReportsEachInstrumentAndDeliversOnlyKnownOnes) {
    heard.attach(channel, false, false);
    channel.get_Syms()->assign({w(instrument(0)), w(instrument(1)), u"NOSUCH.NV"});
    fields({u"LAST"});
    channel.set_UpdateRate(UpdateTickRate::MEDIUM);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(2s);
    // The statuses come in the order of the list, and an unknown name gets CLOSED of its own
    // without making Subscribe fail or holding back its neighbours.
    EXPECT_EQ(heard.statuses, (std::vector<std::pair<std::u16string, SymStatus>>{
                                  {w(instrument(0)), SymStatus::OK},
                                  {w(instrument(1)), SymStatus::OK},
                                  {u"NOSUCH.NV", SymStatus::CLOSED}}));
    ASSERT_FALSE(heard.multiUpdates.empty());
    // Only the simulated venue is held to one first update with both images; for other venues the
    // test makes no demand on how the images are grouped.
    if (GetParam() == Testing::VenueKind::Simulated) {
        EXPECT_EQ(heard.multiUpdates[0].SYMsAndFieldsAndValues->size(), 2U);  // the image of both
    }
    for (const auto& update : heard.multiUpdates) {
        for (const auto& [name, list] : *update.SYMsAndFieldsAndValues) {
            EXPECT_NE(*name, u"NOSUCH.NV");
            EXPECT_EQ(list.size(), 1U);
        }
    }
}

// Shares the whole fixture and changes only the market's configuration. Being a suite of its own,
// it needs its own instantiation below, or its tests would not run.
class ChurningStreaming : public Streaming {
  protected:
    ChurningStreaming() : Streaming(stepped(100ms)) {}
};

TEST_P(ChurningStreaming, TheHostsCopyOfAChurningChainEqualsTheMarketsChain) {
    heard.attach(channel, false, true);
    channel.set_Sym(u"CHAIN.SMALL");
    fields({u"LAST"});
    channel.set_UpdateRate(UpdateTickRate::HIGH);
    ASSERT_TRUE(channel.Subscribe());
    // 120 steps of 500ms cover 60s of market time. Comparing after each step names the first one
    // at which the copy and the chain part, which a single check at the end would hide.
    for (int i = 0; i < 120; ++i) {
        market.advance(500ms);
        ASSERT_TRUE(heard.mirrorConsistent);
        ASSERT_EQ(heard.mirror.rows(), market.chainMembers("CHAIN.SMALL")) << "after step " << i;
    }
    // Guards against an empty success: with a chain that hardly changed, the comparisons above
    // would prove little.
    EXPECT_GT(market.stats().churnEvents, 100U);
    ASSERT_FALSE(heard.chainStatuses.empty());
    EXPECT_EQ(heard.chainStatuses[0].Status, ChainStatus::COMPLETE);
    // Members joined later are subscribed too: their data arrives.
    std::set<std::u16string> updated;
    // Gathers names from the whole run, so it also holds members that have since left; hence the
    // check below asks only that each present member is in it, not that the sets are equal.
    for (const auto& update : heard.multiUpdates) {
        for (const auto& [name, list] : *update.SYMsAndFieldsAndValues) {
            updated.insert(*name);
        }
    }
    for (const std::u16string& member : market.chainMembers("CHAIN.SMALL")) {
        EXPECT_TRUE(updated.count(member) == 1) << std::string(member.begin(), member.end());
    }
}

// Any count at or past the chain's end means "to the end", however large.
TEST_P(Streaming, AChainViewWithACountPastTheEndRunsToTheEnd) {
    const std::vector<std::u16string> all = market.chainMembers("CHAIN.MAJORS");
    // With a begin of 3, the largest int32 count makes begin + count overflow 32 bits, so the end
    // cannot be found by a plain 32-bit sum. A negative count, here -1, also means to the end.
    for (const std::int32_t count : {std::numeric_limits<std::int32_t>::max(), 1000, -1}) {
        DataStreamChannel view;
        std::vector<std::u16string> added;
        view.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
        // Takes the instrument of each change whatever its kind, which works because the initial
        // fill is all that is expected: any further change would make the list differ.
        view.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
            for (const ChangeItem& item : *e.MultiChangeList) {
                added.push_back(*item.strInstrument);
            }
        });
        view.set_Sym(u"CHAIN.MAJORS");
        view.get_Fields()->assign({FieldDescription(u"LAST")});
        // Zero-based: members 0, 1 and 2 are skipped, matching all.begin() + 3 below, which needs
        // a chain of at least three members.
        view.set_BeginIndex(3);
        view.set_DisplayedInstruments(count);
        ASSERT_TRUE(view.Subscribe());
        market.deliverPending();
        EXPECT_EQ(added, std::vector<std::u16string>(all.begin() + 3, all.end())) << count;
    }
}

TEST_P(Streaming, PerPositionChainGivesEachMemberTheFieldsOfItsPosition) {
    heard.attach(channel, false, true);
    channel.set_Sym(u"CHAIN.SMALL");
    channel.get_FieldsPerSym()->assign({{FieldDescription(u"LAST")},
                                        {FieldDescription(u"BID")},
                                        {FieldDescription(u"ASK"), FieldDescription(u"NAME")}});
    // The three field lists repeat along the chain: positions 0, 3, 6 get LAST, 1, 4, 7 get BID,
    // and 2, 5, 8 get ASK and NAME.
    channel.set_RepetitionElements(3);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(3s);
    const std::vector<std::u16string> members = market.chainMembers("CHAIN.SMALL");
    // Positions are taken from the market's chain, so the host's rows must agree with it before p
    // % 3 says anything about a member.
    ASSERT_EQ(heard.mirror.rows(), members);
    const std::vector<std::set<std::u16string>> expected{{u"LAST"}, {u"BID"}, {u"ASK", u"NAME"}};
    // Collects the fields of each member over all updates, so one wrong field at any time shows.
    // It relies on members keeping their positions; one that moved would gather the fields of two
    // lists.
    std::map<std::u16string, std::set<std::u16string>> seen;
    for (const auto& update : heard.multiUpdates) {
        for (const auto& [name, list] : *update.SYMsAndFieldsAndValues) {
            for (const auto& [field, value] : list) {
                seen[*name].insert(*field.FieldName);
            }
        }
    }
    for (std::size_t p = 0; p < members.size(); ++p) {
        // A member that never had an update gets an empty set from seen[] and so fails here too.
        EXPECT_EQ(seen[members[p]], expected[p % 3]) << "position " << p;
    }
}

TEST_P(Streaming, StatusesAndErrorsComeFromTheMarket) {
    heard.attach(channel, false, true);
    channel.get_Syms()->assign({u"LOCKED.NV", u"DORMANT.NV", u"NOSUCH.NV", w(instrument(0))});
    fields({u"LAST", u"NOSUCHFIELD"});
    ASSERT_TRUE(channel.Subscribe());
    market.deliverPending();
    EXPECT_EQ(heard.statuses, (std::vector<std::pair<std::u16string, SymStatus>>{
                                  {u"LOCKED.NV", SymStatus::NOPERMISSION},
                                  {u"DORMANT.NV", SymStatus::STALE},
                                  {u"NOSUCH.NV", SymStatus::CLOSED},
                                  {w(instrument(0)), SymStatus::OK}}));
    // One error for the field, not one for each of the four instruments that asked for it.
    ASSERT_EQ(heard.errors.size(), 1U);
    EXPECT_EQ(heard.errors[0].second, u"Unknown field: NOSUCHFIELD");
    channel.Unsubscribe();

    // Tells apart three answers to a chain request: a real chain, an instrument that exists but is
    // no chain, and a name the market does not know.
    struct ChainCase {
        std::u16string chain;
        bool isChain;
        ChainStatus status;
    };
    for (const ChainCase& c :
         {ChainCase{.chain = u"CHAIN.SMALL", .isChain = true, .status = ChainStatus::COMPLETE},
          ChainCase{
              .chain = w(instrument(0)), .isChain = false, .status = ChainStatus::NOT_A_CHAIN},
          ChainCase{.chain = u"NOSUCH.CHAIN",
          .isChain = false,
          .status = ChainStatus::BEGIN_NOT_FOUND}}) {
        // Each round expects exactly one status, so the previous round's must go first.
        heard.chainStatuses.clear();
        channel.set_Sym(c.chain);
        // The four names of the first part are still in the list; clearing them leaves the chain
        // as the only thing asked for.
        channel.get_Syms()->clear();
        ASSERT_TRUE(channel.Subscribe());
        market.deliverPending();
        ASSERT_EQ(heard.chainStatuses.size(), 1U);
        EXPECT_EQ(heard.chainStatuses[0].IsChain, c.isChain);
        EXPECT_EQ(heard.chainStatuses[0].Status, c.status);
        channel.Unsubscribe();
    }

    // The rounds above still asked for NOSUCHFIELD and may have added errors. The field stays in
    // the list, so the count of 1 below also shows that an unknown service is reported alone.
    heard.errors.clear();
    channel.set_Service(u"NOSUCHSERVICE");
    channel.set_Sym(w(instrument(0)));
    ASSERT_TRUE(channel.Subscribe());  // true: the service's answer comes as an event
    market.deliverPending();
    ASSERT_EQ(heard.errors.size(), 1U);
    EXPECT_EQ(heard.errors[0].second, u"Unknown service: NOSUCHSERVICE");
}

TEST_P(Streaming, PauseStopsDeliveriesAndResumeSendsAFreshImage) {
    heard.attach(channel, false, false);
    channel.get_Syms()->assign({w(instrument(0)), w(instrument(1))});
    fields({u"LAST", u"BID"});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    channel.Pause();
    // Counted once Pause has returned, so what was delivered up to then is no failure.
    const std::size_t before = heard.multiUpdates.size();
    market.advance(5s);
    EXPECT_EQ(heard.multiUpdates.size(), before);
    channel.Resume();
    market.deliverPending();
    // Exactly one more: the five seconds missed are not replayed, and both instruments come
    // together in a single image.
    ASSERT_EQ(heard.multiUpdates.size(), before + 1);
    const auto& image = *heard.multiUpdates.back().SYMsAndFieldsAndValues;
    ASSERT_EQ(image.size(), 2U);
    EXPECT_EQ(image[0].second.size(), 2U);
    market.advance(1s);
    EXPECT_GT(heard.multiUpdates.size(), before + 1);
}

TEST_P(Streaming, UnsubscribeStopsEveryDeliveryAndReleasesEverything) {
    heard.attach(channel, false, true);
    channel.set_Sym(u"CHAIN.MAJORS");
    fields({u"LAST"});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    // Shows that data was flowing, without which the silence checked after Unsubscribe would mean
    // nothing.
    EXPECT_GT(heard.multiUpdates.size(), 10U);
    channel.Unsubscribe();
    // Counts events of every kind Heard records, not only updates.
    const std::size_t before = heard.events();
    market.advance(5s);
    EXPECT_EQ(heard.events(), before);
    EXPECT_EQ(market.registeredClients(), 0U);
    const Sim::LiveObjects live = market.liveObjects();
    EXPECT_EQ(live.aggregators + live.observers + live.currentFieldLists, 0);
}

// The generator runs the suite once for each venue kind; the lambda's names become part of the
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Venues, Streaming, ::testing::ValuesIn(Testing::venueKinds()),
                         [](const auto& info) { return Testing::venueName(info.param); });
INSTANTIATE_TEST_SUITE_P(Venues, ChurningStreaming, ::testing::ValuesIn(Testing::venueKinds()),
                         [](const auto& info) { return Testing::venueName(info.param); });

TEST(LiveStreaming, DeliversOnTheMarketsThreadAndStopsOnUnsubscribe) {
    MarketConfig config;
    config.mode = Mode::Live;
    config.wideChainSize = 0;
    config.ticksPerSecond = 50;
    SimulatedMarket market(config);
    Sim::ScopedPlatform scope(market);
    DataStreamChannel channel;
    // Atomic because the handler writes them on the market's thread while the test reads them on
    // its own.
    std::atomic<int> updates{0};
    std::atomic<bool> onHostThread{false};
    const std::thread::id host = std::this_thread::get_id();
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs&) {
        // Once true it stays true, so a single delivery on the host's thread is enough to fail the
        // last check.
        onHostThread = onHostThread || std::this_thread::get_id() == host;
        ++updates;
    });
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
    channel.set_Sym(u"CHAIN.MAJORS");
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    // Waits at most 3000 sleeps of 10ms, about 30s, and ends as soon as 20 updates have come, so a
    // slow machine has time and a fast one loses none.
    for (int i = 0; i < 3000 && updates < 20; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(updates.load(), 20);
    channel.Unsubscribe();
    // Read only after Unsubscribe has returned: a delivery still in progress then would raise the
    // count and fail the comparison.
    const int after = updates.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(updates.load(), after);
    EXPECT_FALSE(onHostThread.load());
}

// A market whose every step takes longer than the step it covers keeps its clock stepping
// with the core's mutex taken back at once; its clients must still get their turns.
TEST(LiveStreaming, AMarketThatCannotKeepUpStillDelivers) {
    MarketConfig config;
    config.mode = Mode::Live;
    config.wideChainSize = 5000;
    config.tickStep = 1ms;
    config.ticksPerSecond = 1000;  // every member at every step: 5,000,000 ticks a second
    SimulatedMarket market(config);
    Sim::ScopedPlatform scope(market);
    std::atomic<int> updates{0};  // outlives the channel, whose handler counts it
    DataStreamChannel channel;
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs&) { ++updates; });
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
    channel.set_Sym(u"CHAIN.WIDE");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    for (int i = 0; i < 3000 && updates < 20; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(updates.load(), 20);
    // Times how long the host waits for its turn at the mutex; the wide 10s bound is meant to
    // catch starvation, not to measure speed.
    const auto start = std::chrono::steady_clock::now();
    const Sim::MarketStats stats = market.stats();  // the mutex, taken by a thread of the host's
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_GT(stats.ticks, 0U);
}

// A client that stops itself inside an update hears nothing more, also of the updates queued for
// it behind the one in progress, which the market's delivery takes several at a time.
enum class SelfStop { Pause, Withdraw, Deactivate };

// Stops itself in its first update, in the way the test chose, and counts in after whatever still
// arrives. Both members the test reads are atomic, since update runs on the market's side.
class StoppingClient final : public Testing::ServiceClient {
  public:
    StoppingClient(IVelaRealtime* service, SelfStop how) : m_service(service), m_how(how) {}
    void update(const char16_t* /*instrument*/, ListPairFieldValueAccessor* /*fields*/) override {
        if (stopped) {
            ++after;
            return;
        }
        std::this_thread::sleep_for(50ms);  // the market queues more for this client meanwhile
        switch (m_how) {
            case SelfStop::Pause:
                m_service->pauseClient(this);
                break;
            case SelfStop::Withdraw:
                m_service->removeClient(this);
                break;
            case SelfStop::Deactivate:
                // Unlike the other two ways, this one goes through the client's own aggregator and
                // not through the service.
                getRealtimeAggregator()->putActive(false);
                break;
        }
        // Set last, so the polling test sees it only when the stopping call has returned.
        stopped = true;
    }
    std::atomic<bool> stopped{false};
    std::atomic<int> after{0};

  private:
    // Not owned; the service must outlive the client, as it does in the test, where the market is
    // declared first.
    IVelaRealtime* m_service;
    SelfStop m_how;
};

class LiveSelfStop : public ::testing::TestWithParam<SelfStop> {};

TEST_P(LiveSelfStop, NoUpdateReachesAClientAfterItStoppedItselfInsideOne) {
    MarketConfig config;
    config.mode = Mode::Live;
    config.wideChainSize = 0;
    // At 200 ticks a second for each instrument, the 50ms sleep inside update leaves time for
    // about 10 ticks of each to queue behind it.
    config.ticksPerSecond = 200;
    SimulatedMarket market(config);
    IVelaRealtime* service = market.realtime(Platforms::detail::kFullTick);
    StoppingClient client(service, GetParam());
    std::vector<std::u16string> names;
    for (const std::string& name : market.instrumentNames()) {
        // Widens character by character, which is right for ASCII names only.
        names.emplace_back(name.begin(), name.end());
    }
    client.subscribe(service, names, {u"LAST", u"BID", u"ASK"}, true);
    for (int i = 0; i < 3000 && !client.stopped; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(client.stopped.load());
    std::this_thread::sleep_for(300ms);  // ticks go on; none may reach the client
    EXPECT_EQ(client.after.load(), 0);
    // In the Withdraw case the client has already removed itself, so this call then meets a client
    // that is no longer registered.
    client.withdraw(service);
}

std::string selfStopName(const ::testing::TestParamInfo<SelfStop>& info) {
    // Indexed by the enum's value, so the order must match SelfStop. A new enumerator needs a name
    // here, or the index runs past the array, and an entry in the list of values below, or it is
    // not tested.
    static const char* const kNames[] = {"Pause", "Withdraw", "Deactivate"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, LiveSelfStop,
                         ::testing::Values(SelfStop::Pause, SelfStop::Withdraw,
                                           SelfStop::Deactivate),
                         selfStopName);

}  // namespace
}  // namespace Norvane::Data::DataStreaming
