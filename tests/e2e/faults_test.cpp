// Faults the service reports or causes: staleness and recovery, chain errors, lost permission,
// a member removed with its update in flight, and a handler that is slow for seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "heard.h"
#include "service_client.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::Heard;
using Testing::w;
using namespace std::chrono_literals;

class Faults : public ::testing::Test {
  protected:
    explicit Faults(Sim::MarketConfig config = Testing::stepped())
        : market(std::move(config)), scope(market) {}
    Sim::SimulatedMarket market;
    Sim::ScopedPlatform scope;
    DataStreamChannel channel;
    Heard heard;

    std::vector<std::u16string> listed(std::size_t count) const {
        std::vector<std::u16string> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(w(market.instrumentNames().at(i)));
        }
        return out;
    }
    std::size_t updatesSince(std::size_t mark) const { return heard.multiUpdates.size() - mark; }
    std::vector<std::u16string> statusesOf(SymStatus status) const {
        std::vector<std::u16string> out;
        for (const auto& [name, s] : heard.statuses) {
            if (s == status) {
                out.push_back(name);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Faults, AStaleServiceIsToldThenRecoversWithFreshImages) {
    heard.attach(channel, false, false);
    const std::vector<std::u16string> names = listed(3);
    channel.get_Syms()->assign(names.begin(), names.end());
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    ASSERT_GT(heard.multiUpdates.size(), 0U);

    market.setStale(true);
    const std::size_t beforeStale = heard.multiUpdates.size();
    market.advance(2s);
    EXPECT_EQ(statusesOf(SymStatus::STALE),
              (std::vector<std::u16string>{names[0], names[1], names[2]}));
    EXPECT_EQ(updatesSince(beforeStale), 0U) << "no data while stale";

    heard.statuses.clear();
    market.setStale(false);
    market.deliverPending();
    EXPECT_EQ(statusesOf(SymStatus::OK),
              (std::vector<std::u16string>{names[0], names[1], names[2]}));
    // The first delivery after recovery is a full image of every instrument.
    ASSERT_EQ(updatesSince(beforeStale), 1U);
    std::vector<std::u16string> imaged;
    for (const auto& [name, fields] : *heard.multiUpdates.back().SYMsAndFieldsAndValues) {
        imaged.push_back(*name);
        EXPECT_EQ(fields.size(), 1U);
    }
    std::sort(imaged.begin(), imaged.end());
    EXPECT_EQ(imaged, (std::vector<std::u16string>{names[0], names[1], names[2]}));
    market.advance(1s);
    EXPECT_GT(updatesSince(beforeStale), 1U) << "ticks flow again";
}

TEST_F(Faults, AChainErrorReachesTheHostAndTheSubscriptionStaysUsable) {
    heard.attach(channel, false, true);
    channel.set_Sym(u"CHAIN.SMALL");
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    ASSERT_TRUE(channel.Subscribe());
    market.deliverPending();
    market.chainError("CHAIN.SMALL");
    market.deliverPending();
    ASSERT_FALSE(heard.chainStatuses.empty());
    EXPECT_EQ(heard.chainStatuses.back().Status, ChainStatus::CHAIN_ERROR);
    channel.Unsubscribe();
    EXPECT_EQ(market.registeredClients(), 0U);
}

TEST_F(Faults, ALostPermissionIsToldAndItsDataStops) {
    heard.attach(channel, true, false);
    const std::u16string name = listed(1)[0];
    channel.set_Sym(name);
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    ASSERT_GT(heard.updates.size(), 0U);
    market.revokePermission(ToUtf8(name));
    market.deliverPending();
    EXPECT_EQ(statusesOf(SymStatus::NOPERMISSION), std::vector<std::u16string>{name});
    const std::size_t before = heard.updates.size();
    market.advance(2s);
    EXPECT_EQ(heard.updates.size(), before);
}

// The removal and the member's last update meet in the queue, in either order: the host's copy
// of the sorted window stays right and no field arrives for an instrument outside it.
struct InFlight {
    const char* name;
    bool updateFirst;
};

class MemberRemovedInFlight : public Faults, public ::testing::WithParamInterface<InFlight> {
  protected:
    static Sim::MarketConfig withFaultChain() {
        Sim::MarketConfig config = Testing::stepped();
        config.chains.push_back(Sim::ChainSpec{
            "CHAIN.FAULT", {"ALAX.NV", "BORAX.NV", "CENAX.NV", "DOVAX.NV", "EBAX.NV"}, false});
        return config;
    }
    MemberRemovedInFlight() : Faults(withFaultChain()) {}
};

TEST_P(MemberRemovedInFlight, TheSortedWindowStaysRight) {
    bool outside = false;
    heard.attach(channel, false, true);
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
            outside = outside || !heard.mirror.contains(*name);
        }
    });
    channel.set_Sym(u"CHAIN.FAULT");
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
    channel.set_SortDirection(SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(3);
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(1s);
    ASSERT_EQ(heard.mirror.rows().size(), 3U);

    // The top member: its removal changes the window.
    const std::u16string top = heard.mirror.rows().front();
    const std::vector<std::u16string> members = market.chainMembers("CHAIN.FAULT");
    const int position =
        static_cast<int>(std::find(members.begin(), members.end(), top) - members.begin());
    if (GetParam().updateFirst) {
        market.injectUpdate(ToUtf8(top), {Sim::priceField("LAST", 99999)});
        market.chainErase("CHAIN.FAULT", position);
    } else {
        market.chainErase("CHAIN.FAULT", position);
        market.injectUpdate(ToUtf8(top), {Sim::priceField("LAST", 99999)});
    }
    market.advance(1s);
    EXPECT_TRUE(heard.mirrorConsistent);
    EXPECT_FALSE(outside);
    EXPECT_FALSE(heard.mirror.contains(top));
    EXPECT_EQ(heard.mirror.rows().size(), 3U);
    for (const std::u16string& row : heard.mirror.rows()) {
        EXPECT_NE(std::find(members.begin(), members.end(), row), members.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MemberRemovedInFlight,
                         ::testing::Values(InFlight{"UpdateThenRemoval", true},
                                           InFlight{"RemovalThenUpdate", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class LiveFaults : public Faults {
  protected:
    static Sim::MarketConfig live() {
        Sim::MarketConfig config;
        config.mode = Sim::Mode::Live;
        config.wideChainSize = 1000;
        config.ticksPerSecond = 50;
        return config;
    }
    LiveFaults() : Faults(live()) {}
};

TEST_F(LiveFaults, ASlowHandlerIsConflatedAroundNotQueuedFor) {
    std::atomic<bool> slow{false};
    std::atomic<bool> sleeping{false};
    std::atomic<int> calls{0};
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs&) {
        ++calls;
        if (slow.exchange(false)) {
            sleeping = true;
            std::this_thread::sleep_for(2s);
            sleeping = false;
        }
    });
    channel.set_Sym(u"CHAIN.WIDE");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    // The chain is open (its members' additions and images delivered, which takes a while on a
    // loaded machine) and ticks flow: only then does what waits measure conflation.
    const auto opened = std::chrono::steady_clock::now() + 60s;
    while ((calls.load() == 0 || market.pendingDeliveries() > 16) &&
           std::chrono::steady_clock::now() < opened) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_LE(market.pendingDeliveries(), 16U) << "the chain did not open";
    slow = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sleeping && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(sleeping.load());
    std::size_t most = 0;
    while (sleeping) {
        most = std::max(most, market.pendingDeliveries());
        std::this_thread::sleep_for(20ms);
    }
    const int afterSleep = calls.load();
    std::this_thread::sleep_for(500ms);
    most = std::max(most, market.pendingDeliveries());
    // Two seconds of full-tick data for a thousand members are not waiting: at most a few steps.
    EXPECT_LE(most, 16U);
    EXPECT_GT(calls.load(), afterSleep) << "deliveries go on after the slow handler";
    channel.Unsubscribe();
}

// Within a conflation interval an instrument's ticks change different fields (a new high in one,
// only the last price in the next): the delivery at the end of the interval carries every field
// that changed in it, so the host's values are the market's after each one.
TEST_F(Faults, AConflatedDeliveryCarriesEveryFieldChangedInItsInterval) {
    const std::vector<std::u16string> names = listed(20);
    std::map<std::u16string, std::map<std::u16string, std::u16string>> copy;
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
            for (const auto& [field, value] : fields) {
                copy[*name][*field.FieldName] = value.FormattedValue.value_or(u"");
            }
        }
    });
    channel.get_Syms()->assign(names.begin(), names.end());
    channel.get_Fields()->assign(
        {FieldDescription(u"LAST"), FieldDescription(u"HIGH"), FieldDescription(u"LOW")});
    channel.set_UpdateRate(UpdateTickRate::LOW);
    ASSERT_TRUE(channel.Subscribe());
    for (int interval = 0; interval < 60; ++interval) {
        market.advance(1s);
        for (const std::u16string& name : names) {
            for (const char* field : {"HIGH", "LOW", "LAST"}) {
                ASSERT_EQ(ToUtf8(copy[name][w(field)]),
                          ToUtf8(market.formattedValue(ToUtf8(name), field)))
                    << ToUtf8(name) << " " << field << " after interval " << interval;
            }
        }
    }
}

// The service's own rule, below the library: a client withdrawn while a delivery to it runs on
// the delivery thread is let go only once that delivery has returned.
class BlockingClient final : public Testing::ServiceClient {
  public:
    void update(const char16_t*, ListPairFieldValueAccessor*) override {
        if (!m_entered.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    }
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

  private:
    std::atomic<bool> m_entered{false};
};

TEST(ServiceWithdrawal, RemoveClientWaitsForADeliveryInProgressToTheClient) {
    Sim::MarketConfig config;
    config.seed = 5;
    config.wideChainSize = 0;
    Sim::SimulatedMarket market(config);
    IVelaRealtime* service = market.realtime(static_cast<std::int32_t>(UpdateTickRate::FULL_TICK));
    BlockingClient client;
    client.subscribe(service, {w(market.instrumentNames().at(0))}, {u"LAST"});
    ASSERT_EQ(client.entered.get_future().wait_for(10s), std::future_status::ready);
    std::atomic<bool> withdrawn{false};
    std::thread host([&] {
        client.withdraw(service);
        withdrawn = true;
    });
    // However long it is given, the withdrawal waits for the delivery in progress.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(withdrawn);
    client.release.set_value();
    host.join();
    EXPECT_TRUE(withdrawn);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
