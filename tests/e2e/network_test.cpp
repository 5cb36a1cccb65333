// The network platform under faults, on real servers of the test's own on loopback: a server
// killed and started again, a feed stopped or silent, a host too slow for the deltas, a NATS user
// without permission for some subjects, and a three-server cluster losing a server. After each,
// the host's sorted window, kept from the change records alone, is exact again. What a host hears
// of a live market, tick by tick, is network_consistency_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "heard.h"
#include "network_venue.h"
#include "norvane/datastreaming.h"
#include "service_client.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::NatsServer;
using Testing::NetworkVenue;
using namespace std::chrono_literals;

std::string narrow(const std::u16string& s) {
    return {s.begin(), s.end()};
}

// Unsubscribes a channel when it goes: declared after what a test's handlers write, it makes
// sure no handler runs once that is gone, however the test ends.
struct UnsubscribeOnExit {
    explicit UnsubscribeOnExit(DataStreamChannel& c) : channel(c) {}
    DataStreamChannel& channel;
    UnsubscribeOnExit(const UnsubscribeOnExit&) = delete;
    UnsubscribeOnExit& operator=(const UnsubscribeOnExit&) = delete;
    ~UnsubscribeOnExit() { channel.Unsubscribe(); }
};

Sim::MarketConfig market() {
    Sim::MarketConfig c;
    c.mode = Sim::Mode::Stepped;
    c.seed = 23;
    c.churnInterval = 300ms;
    c.ticksPerSecond = 8;
    c.wideChainSize = 0;
    return c;
}

// A host subscribed to a sorted window of CHAIN.MAJORS at full tick, and what it heard.
// Three servers on loopback that share one deployment's users, each routed to the others (a
// JetStream cluster needs every route from the start, so the ports are chosen up front).
struct Cluster {
    Testing::ScratchFolder scratch;
    std::filesystem::path users = NatsServer::writeDeployment(scratch.path());
    std::array<int, 3> ports{NatsServer::freePort(), NatsServer::freePort(),
                             NatsServer::freePort()};

    NatsServer::Options member(std::size_t i) const {
        NatsServer::Options o;
        o.deployment = users;
        o.serverName = "s" + std::to_string(i + 1);
        o.clusterPort = ports[i];
        for (std::size_t j = 0; j < ports.size(); ++j) {
            if (j != i) {
                o.routes += (o.routes.empty() ? "" : ",") + std::string("nats-route://127.0.0.1:") +
                            std::to_string(ports[j]);
            }
        }
        return o;
    }
    // The name of the server that leads the bucket's stream, asked of a server that is up.
    static std::string leader(const NatsServer& asked) {
        natsConnection* connection = NatsServer::connect(asked.hostSettings());
        jsCtx* js = nullptr;
        jsStreamInfo* info = nullptr;
        std::string name;
        if (connection != nullptr &&
            natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
            js_GetStreamInfo(&info, js, "KV_NV_MARKET", nullptr, nullptr) == NATS_OK &&
            info->Cluster != nullptr && info->Cluster->Leader != nullptr) {
            name = info->Cluster->Leader;
        }
        if (info != nullptr) {
            jsStreamInfo_Destroy(info);
        }
        jsCtx_Destroy(js);
        if (connection != nullptr) {
            natsConnection_Close(connection);
            natsConnection_Destroy(connection);
        }
        return name;
    }
};

class NetworkHost : public ::testing::Test {
  protected:
    void SetUp() override {
        if (NatsServer::binary().empty()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
    }

    void open(NetworkVenue::Options options = {}, std::size_t window = 10) {
        venue = std::make_unique<NetworkVenue>(market(), std::move(options));
        scope = std::make_unique<Platforms::ScopedPlatform>(venue->platform());
        m_window = window;
        channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
            const std::lock_guard lock(mutex);
            consistent = mirror.apply(*e.MultiChangeList) && consistent;
        });
        channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            slow();
            const std::lock_guard lock(mutex);
            for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                inside = inside && mirror.contains(*name);
                updatedAfterStatus.insert(*name);
            }
        });
        channel.add_OnStatus([this](DataStreamChannel&, const StatusEventArgs& e) {
            const std::lock_guard lock(mutex);
            statuses.emplace_back(*e.Instrument, e.Status);
            updatedAfterStatus.erase(*e.Instrument);
        });
        channel.set_Sym(u"CHAIN.MAJORS");
        channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
        channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
        channel.set_SortDirection(SortingDirection::DESCENDING);
        channel.set_DisplayedInstruments(static_cast<std::int32_t>(window));
        channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
        ASSERT_TRUE(channel.Subscribe());
        venue->deliverPending();
    }

    double last(const std::u16string& name) const {
        return std::strtod(narrow(venue->formattedValue(narrow(name), "LAST")).c_str(), nullptr);
    }

    // The window holds the best LAST values of the chain, in order; ties in any order.
    void expectExactWindow() {
        ASSERT_TRUE(venue->settle());
        const std::lock_guard lock(mutex);
        ASSERT_TRUE(consistent);
        ASSERT_TRUE(inside);
        const std::vector<std::u16string> members = venue->chainMembers("CHAIN.MAJORS");
        const std::vector<std::u16string>& rows = mirror.rows();
        ASSERT_EQ(rows.size(), std::min(m_window, members.size()));
        for (std::size_t j = 1; j < rows.size(); ++j) {
            ASSERT_GE(last(rows[j - 1]), last(rows[j])) << "position " << j;
        }
        for (const std::u16string& member : members) {
            if (std::find(rows.begin(), rows.end(), member) == rows.end()) {
                ASSERT_LE(last(member), last(rows.back())) << narrow(member) << " belongs in";
            }
        }
    }

    // Every member's image at the host holds the market's LAST.
    void expectHostImagesCurrent() {
        for (const std::u16string& member : venue->chainMembers("CHAIN.MAJORS")) {
            EXPECT_EQ(venue->hostValue(member, u"LAST"),
                      venue->formattedValue(narrow(member), "LAST"))
                << narrow(member);
        }
    }

    // The last status each instrument heard.
    std::map<std::u16string, SymStatus> latestStatuses() {
        const std::lock_guard lock(mutex);
        std::map<std::u16string, SymStatus> latest;
        for (const auto& [name, s] : statuses) {
            latest[name] = s;
        }
        return latest;
    }

    // The members whose last status is the one given.
    std::size_t membersLastHeard(SymStatus status) {
        const std::map<std::u16string, SymStatus> latest = latestStatuses();
        std::size_t n = 0;
        for (const std::u16string& member : venue->chainMembers("CHAIN.MAJORS")) {
            const auto found = latest.find(member);
            n += found != latest.end() && found->second == status ? 1 : 0;
        }
        return n;
    }

    // The members whose last status is not the one given, with what they last heard.
    std::string membersNotLastHeard(SymStatus status) {
        const std::map<std::u16string, SymStatus> latest = latestStatuses();
        std::string out;
        for (const std::u16string& member : venue->chainMembers("CHAIN.MAJORS")) {
            const auto found = latest.find(member);
            if (found == latest.end() || found->second != status) {
                out += " " + narrow(member) + ":" +
                       (found == latest.end() ? std::string("none")
                                              : std::to_string(static_cast<int>(found->second)));
            }
        }
        return out;
    }

    virtual void slow() {}

    std::unique_ptr<NetworkVenue> venue;
    std::unique_ptr<Platforms::ScopedPlatform> scope;
    std::mutex mutex;
    Testing::WindowMirror mirror;
    bool consistent = true;
    bool inside = true;
    std::vector<std::pair<std::u16string, SymStatus>> statuses;
    std::set<std::u16string> updatedAfterStatus;  // heard of since their last status
    std::size_t m_window = 10;
    // Last, so that it goes first: its handlers write what is above.
    DataStreamChannel channel;
};

struct Outage {
    const char* name;
    void (*fault)(NetworkVenue&);
    void (*repair)(NetworkVenue&);
    int shards = 0;  // the first feed's
};

class Outages : public NetworkHost, public ::testing::WithParamInterface<Outage> {};

TEST_P(Outages, EveryMemberGoesStaleThenRecoversWithAFreshImageAndAnExactWindow) {
    NetworkVenue::Options options;
    options.host = [](Nats::NatsSettings& s) { s.heartbeatTimeout = 600ms; };
    options.shards = GetParam().shards;
    open(options);
    venue->advance(1s);
    expectExactWindow();
    const std::size_t members = venue->chainMembers("CHAIN.MAJORS").size();

    GetParam().fault(*venue);
    ASSERT_TRUE(venue->waitFor([&] { return venue->host().stats().stale; }));
    ASSERT_TRUE(venue->waitFor([&] { return membersLastHeard(SymStatus::STALE) == members; }));
    venue->market().advance(2s);  // the market moves on meanwhile

    GetParam().repair(*venue);
    ASSERT_TRUE(venue->waitFor([&] {
        const Nats::NatsStats s = venue->host().stats();
        return !s.stale && s.recoveries >= 1;
    }));
    ASSERT_TRUE(venue->settle());
    EXPECT_EQ(membersLastHeard(SymStatus::OK), venue->chainMembers("CHAIN.MAJORS").size())
        << "not OK:" << membersNotLastHeard(SymStatus::OK);
    expectExactWindow();
    {
        // The window's members were sent their image after OK.
        const std::lock_guard lock(mutex);
        for (const std::u16string& row : mirror.rows()) {
            EXPECT_EQ(updatedAfterStatus.count(row), 1U) << narrow(row);
        }
    }
    for (int step = 0; step < 6; ++step) {
        venue->advance(500ms);
        expectExactWindow();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Outages,
    ::testing::Values(
        Outage{"ServerKilledAndStartedAgain", [](NetworkVenue& v) { v.server().kill(); },
               [](NetworkVenue& v) { v.server().start(); }},
        Outage{"FeedStoppedAndStartedAgain", [](NetworkVenue& v) { v.stopFeed(); },
               [](NetworkVenue& v) { v.startFeed(); }},
        Outage{"FeedHeartbeatLostAndBack", [](NetworkVenue& v) { v.feed()->setHeartbeat(false); },
               [](NetworkVenue& v) { v.feed()->setHeartbeat(true); }},
        // The hosts follow a feed that starts again sending otherwise.
        Outage{"FeedStartedAgainBatching", [](NetworkVenue& v) { v.stopFeed(); },
               [](NetworkVenue& v) {
                   v.setFeedShards(5);
                   v.startFeed();
               }},
        Outage{"BatchingFeedStartedAgainOnMoreShards", [](NetworkVenue& v) { v.stopFeed(); },
               [](NetworkVenue& v) {
                   v.setFeedShards(9);
                   v.startFeed();
               },
               3},
        Outage{"BatchingFeedStartedAgainUnbatched", [](NetworkVenue& v) { v.stopFeed(); },
               [](NetworkVenue& v) {
                   v.setFeedShards(0);
                   v.startFeed();
               },
               3},
        Outage{"BatchingServerKilledAndStartedAgain", [](NetworkVenue& v) { v.server().kill(); },
               [](NetworkVenue& v) { v.server().start(); }, 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct PendingLimit {
    const char* name;
    std::function<void(Nats::NatsSettings&)> limit;
    int shards;  // the feed's
};

class PendingLimits : public NetworkHost, public ::testing::WithParamInterface<PendingLimit> {};

// NATS drops deltas for a subscription whose pending limit is reached, of messages or of bytes
// (a batching feed's messages are large); every drop is a gap, and a gap reads the image again,
// so the window is exact whatever was dropped.
TEST_P(PendingLimits, DeltasDroppedByASlowConsumerAreGapsThatTheImageCloses) {
    NetworkVenue::Options options;
    options.host = GetParam().limit;
    options.shards = GetParam().shards;
    open(options);
    for (int burst = 0; burst < 6; ++burst) {
        venue->advance(4s);
        expectExactWindow();
        expectHostImagesCurrent();
    }
    const Nats::NatsStats stats = venue->host().stats();
    EXPECT_GT(stats.slowConsumer + stats.gaps, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingLimits,
    ::testing::Values(PendingLimit{"OneMessage",
                                   [](Nats::NatsSettings& s) { s.pendingMessages = 1; }, 0},
                      PendingLimit{"ABatchsBytes",
                                   [](Nats::NatsSettings& s) {
                                       s.pendingMessages = 1 << 20;
                                       s.pendingBytes = 2048;
                                   },
                                   4}),
    [](const auto& info) { return std::string(info.param.name); });

// A host whose handler is slower than the deltas: what waits for it stays bounded (deltas are
// conflated once too many wait), and once it catches up it holds every instrument's last value.
TEST_F(NetworkHost, WhatWaitsForASlowHandlerStaysBoundedAndItEndsWithTheLastValues) {
    venue = std::make_unique<NetworkVenue>(market(), NetworkVenue::Options{});
    scope = std::make_unique<Platforms::ScopedPlatform>(venue->platform());
    std::atomic<bool> slowing{true};
    std::map<std::u16string, std::u16string> lastHeard;
    const UnsubscribeOnExit unsubscribe{channel};
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        if (slowing) {
            std::this_thread::sleep_for(1ms);
        }
        const std::lock_guard lock(mutex);
        for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
            for (const auto& [field, value] : fields) {
                lastHeard[*name] = *value.FormattedValue;
            }
        }
    });
    channel.set_Sym(u"CHAIN.ALL");
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    venue->deliverPending();
    std::size_t most = 0;
    for (int step = 0; step < 6; ++step) {
        venue->market().advance(5s);
        venue->feed()->flush();
        most = std::max(most, venue->host().pendingDeliveries());
    }
    EXPECT_LE(most, 2U * 4096U);  // twice what one client may have waiting
    EXPECT_GT(venue->host().marketStats().conflated, 0U);
    slowing = false;
    ASSERT_TRUE(venue->settle());
    const std::lock_guard lock(mutex);
    for (const std::u16string& member : venue->chainMembers("CHAIN.ALL")) {
        EXPECT_EQ(lastHeard[member], venue->formattedValue(narrow(member), "LAST"))
            << narrow(member);
    }
}

// The host's NATS user may not subscribe to one instrument's subject: that instrument reports
// NOPERMISSION; the others stream. The passwords reach the server only.
TEST_F(NetworkHost, AnInstrumentWhoseSubjectTheUserMayNotReadReportsNoPermission) {
    NetworkVenue::Options options;
    options.server.config = R"(
authorization {
  users = [
    { user: feeder, password: "feed-secret" }
    { user: viewer, password: "view-secret",
      permissions: {
        publish: { allow: ["$JS.API.>", "_INBOX.>"] }
        subscribe: { allow: ["nv.>", "_INBOX.>"], deny: ["nv.tick.ALAX_2ENV"] }
      } }
  ]
}
)";
    options.feedUser = "feeder";
    options.feedPassword = "feed-secret";
    options.hostUser = "viewer";
    options.hostPassword = "view-secret";
    venue = std::make_unique<NetworkVenue>(market(), options);
    scope = std::make_unique<Platforms::ScopedPlatform>(venue->platform());
    Testing::Heard heard;
    const UnsubscribeOnExit unsubscribe{channel};
    heard.attach(channel, false, false);
    channel.get_Syms()->assign({u"ALAX.NV", u"BORAX.NV"});
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    ASSERT_TRUE(channel.Subscribe());
    venue->deliverPending();
    venue->advance(2s);
    channel.Unsubscribe();
    std::map<std::u16string, SymStatus> latest;
    for (const auto& [name, status] : heard.statuses) {
        latest[name] = status;
    }
    EXPECT_EQ(latest[u"ALAX.NV"], SymStatus::NOPERMISSION);
    EXPECT_EQ(latest[u"BORAX.NV"], SymStatus::OK);
    for (const auto& update : heard.multiUpdates) {
        for (const auto& [name, fields] : *update.SYMsAndFieldsAndValues) {
            EXPECT_NE(*name, u"ALAX.NV");
        }
    }
    EXPECT_FALSE(heard.multiUpdates.empty());
}

// What a host checks a user's field names against: the feed's catalogue, once ready.
TEST_F(NetworkHost, TheHostKnowsTheFieldsOfTheFeedsCatalogue) {
    open();
    const std::vector<std::string> fields = venue->host().fieldNames();
    for (const char* expected : {"LAST", "BID", "NAME", "TRDTIME", "VOLUME"}) {
        EXPECT_NE(std::find(fields.begin(), fields.end(), expected), fields.end()) << expected;
    }
    EXPECT_EQ(std::find(fields.begin(), fields.end(), "NOPE"), fields.end());
}

TEST_F(NetworkHost, AWrongPasswordIsRefusedWithoutShowingIt) {
    NatsServer::Options server;
    server.config = "authorization { user: viewer, password: \"right-secret\" }\n";
    NatsServer nats(server);
    Nats::NatsSettings settings;
    settings.servers = {nats.url()};
    settings.user = "viewer";
    settings.password = "wrong-secret";
    settings.connectTimeout = 2s;
    try {
        Nats::NatsPlatform platform(settings);
        FAIL() << "connected with a wrong password";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
}

// Three servers in a cluster on loopback: the feed on the first, a host on each of the other two
// (each learns the rest of the cluster from its own). The third is killed mid-run: its host fails
// over to another server, hears STALE then OK with fresh images, and its window is exact again;
// the host on the second hears every tick in order throughout, never STALE.
TEST_F(NetworkHost, ClusterServerLostTheHostFailsOverAndItsWindowStaysExact) {
    const Cluster cluster;
    NatsServer second(cluster.member(1));
    NatsServer third(cluster.member(2));
    NetworkVenue::Options options;
    options.server = cluster.member(0);
    options.replicas = 3;
    options.hostServers = {third.url()};
    options.host = [](Nats::NatsSettings& s) { s.heartbeatTimeout = 800ms; };
    open(options);
    Nats::NatsSettings otherSettings = second.hostSettings();
    // It must not go STALE for a loss it is not part of; a loaded machine may hold a heartbeat
    // up for seconds while the cluster reroutes, which is no loss.
    otherSettings.heartbeatTimeout = 10s;
    Nats::NatsPlatform other(otherSettings);
    ASSERT_TRUE(other.waitUntilReady(10s));
    Testing::VolumeClient watcher;
    IVelaRealtime* service = other.realtime(3);
    const std::vector<std::u16string> watched = venue->chainMembers("CHAIN.SMALL");
    watcher.subscribe(service, watched);
    venue->advance(1s);
    expectExactWindow();

    third.kill();
    ASSERT_TRUE(venue->waitFor([&] {
        const Nats::NatsStats s = venue->host().stats();
        return s.connected && !s.stale && s.recoveries >= 1;
    }));
    ASSERT_TRUE(venue->settle());
    EXPECT_EQ(membersLastHeard(SymStatus::OK), venue->chainMembers("CHAIN.MAJORS").size());
    for (int step = 0; step < 6; ++step) {
        venue->advance(500ms);
        expectExactWindow();
    }
    ASSERT_TRUE(venue->waitFor([&] { return other.idle(); }));
    watcher.withdraw(service);
    EXPECT_FALSE(other.stats().stale);
    EXPECT_EQ(other.stats().recoveries, 0U);
    for (const std::u16string& name : watched) {
        const std::vector<std::string>& heard = watcher.heard[narrow(name)];
        ASSERT_GT(heard.size(), 3U) << narrow(name);
        for (std::size_t i = 1; i < heard.size(); ++i) {
            EXPECT_LT(std::stoll(heard[i - 1]), std::stoll(heard[i])) << narrow(name);
        }
        EXPECT_EQ(heard.back(), narrow(venue->formattedValue(narrow(name), "VOLUME")));
    }
}

// The same cluster, and the server that leads the bucket's stream is killed, whichever it is
// (the feed's own, or a host's): the bucket's replicas elect another leader, the feed writes
// again what the bucket did not take, and once the cluster has settled the host's window and
// every image it holds are the market's.
TEST_F(NetworkHost, ClusterTheBucketsLeaderLostTheWindowIsExactAgain) {
    const Cluster cluster;
    NatsServer second(cluster.member(1));
    NatsServer third(cluster.member(2));
    NetworkVenue::Options options;
    options.server = cluster.member(0);
    options.replicas = 3;
    options.hostServers = {second.url(), third.url()};
    open(options);
    venue->advance(1s);
    expectExactWindow();

    std::string leader;
    ASSERT_TRUE(venue->waitFor([&] { return !(leader = Cluster::leader(second)).empty(); }));
    NatsServer* servers[] = {&venue->server(), &second, &third};
    SCOPED_TRACE("the bucket's leader was " + leader);
    NatsServer* lost = servers[static_cast<std::size_t>(leader.back() - '1')];
    lost->kill();
    NatsServer* up = lost == &second ? &third : &second;
    ASSERT_TRUE(venue->waitFor(
        [&] {
            const std::string now = Cluster::leader(*up);
            return !now.empty() && now != leader;
        },
        60s))
        << "no new leader for the bucket";
    ASSERT_TRUE(venue->waitFor(
        [&] {
            const Nats::NatsStats s = venue->host().stats();
            return s.connected && !s.stale && venue->feed()->stats().ready;
        },
        60s));
    for (int step = 0; step < 4; ++step) {
        venue->advance(500ms);
    }
    expectExactWindow();
    expectHostImagesCurrent();
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
