// What hosts hear of a live market over the network, tick by tick, against what the feed put on
// the wire: a host joining mid-stream, and each update rate.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "market.pb.h"
#include "nats_server.h"
#include "nats_tap.h"
#include "norvane/nats/feed.h"
#include "norvane/nats/platform.h"
#include "norvane/sim/market.h"
#include "service_client.h"
#include "wait.h"
#include "wire_deltas.h"

namespace Norvane::Testing {
namespace {

using namespace std::chrono_literals;

// Every tick the feed publishes, straight off the wire, in order.
class WireTap {
  public:
    explicit WireTap(const Nats::NatsSettings& settings) : m_tap(NatsServer::connect(settings)) {
        m_tap.subscribe("nv.tick.*", &WireTap::onMessage, this);
        m_tap.subscribe("nv.batch.*", &WireTap::onMessage, this);
        natsConnection_Flush(m_tap.connection());
    }
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;

    std::vector<std::string> volumes(const std::string& instrument) {
        const std::lock_guard lock(m_mutex);
        return m_volumes[instrument];
    }

  private:
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* self = static_cast<WireTap*>(closure);
        forEachDelta(msg, [&](const norvane::wire::Delta& delta) {
            for (const auto& field : delta.fields()) {
                if (field.name() == "VOLUME") {
                    const std::lock_guard lock(self->m_mutex);
                    self->m_volumes[delta.instrument()].push_back(field.formatted());
                }
            }
        });
        natsMsg_Destroy(msg);
    }

    std::mutex m_mutex;
    std::map<std::string, std::vector<std::string>> m_volumes;
    Testing::NatsTap m_tap;  // last: it ends before what its handler uses
};

// A server of the test's own, a tap on its wire, and a live market of `instruments` that trades
// each of them every 10 ms, served by a feed.
struct LiveFeed {
    explicit LiveFeed(int instruments, int tickHistory = 128,
                      std::chrono::milliseconds imageInterval = 50ms, int shards = 0)
        : tap(server.hostSettings()),
          market(config(instruments)),
          feed(feedSettings(server, tickHistory, imageInterval, shards), market) {}
    static Sim::MarketConfig config(int instruments) {
        Sim::MarketConfig c;
        c.mode = Sim::Mode::Live;
        c.universeSize = instruments;
        c.wideChainSize = 0;
        c.ticksPerSecond = 100;
        c.churnInterval = 0ms;
        c.builtInChains = false;
        return c;
    }
    static Nats::FeedSettings feedSettings(const NatsServer& server, int tickHistory,
                                           std::chrono::milliseconds imageInterval, int shards) {
        Nats::FeedSettings s;
        s.network = server.feedSettings();
        s.tickHistory = tickHistory;
        s.imageInterval = imageInterval;
        s.shards = shards;
        return s;
    }
    // A loaded machine can hold the feed's heartbeat back past the default timeout. The host then
    // goes STALE and recovers from fresh images, which skip the ticks between by design: these
    // hosts wait long enough that only a real outage would, and these tests have none.
    Nats::NatsSettings hostSettings() const {
        Nats::NatsSettings s = server.hostSettings();
        s.heartbeatTimeout = 60s;
        return s;
    }

    NatsServer server;
    WireTap tap;
    Sim::SimulatedMarket market;
    Nats::Feed feed;
};

// Hosts subscribe at every moment of a market that trades every instrument every 10 ms, so ticks
// race the images they start from. Each host hears its image, then exactly the ticks after it:
// no gap, no duplicate, nothing older after something newer.
// How the feed keeps its images: at intervals, answering for the deltas an image lacks; or each
// written before its delta leaves. And how its deltas leave: each on its instrument's subject,
// or batched on shards (a host then hears its instruments among others').
struct ImageMode {
    const char* name;
    int tickHistory;
    std::chrono::milliseconds imageInterval;
    int shards = 0;
};

class JoiningHost : public ::testing::TestWithParam<ImageMode> {};

// Where two long sequences part, with what surrounds it: the framework shows only their start.
std::string firstDifference(const std::vector<std::string>& heard,
                            const std::vector<std::string>& sent) {
    std::size_t at = 0;
    while (at < heard.size() && at < sent.size() && heard[at] == sent[at]) {
        ++at;
    }
    auto around = [at](const std::vector<std::string>& values) {
        std::string out;
        for (std::size_t i = at > 3 ? at - 3 : 0; i < std::min(values.size(), at + 4); ++i) {
            out += (i == at ? " [" : " ") + values[i] + (i == at ? "]" : "");
        }
        return out;
    };
    return "; they part at " + std::to_string(at) + " of " + std::to_string(heard.size()) +
           ": heard" + around(heard) + "; sent" + around(sent);
}

TEST_P(JoiningHost, HearsItsImageThenExactlyEveryLaterTick) {
    if (NatsServer::binary().empty()) {
        GTEST_SKIP() << "nats-server is not installed";
    }
    LiveFeed live(60, GetParam().tickHistory, GetParam().imageInterval, GetParam().shards);
    std::uint64_t asked = 0;
    ASSERT_TRUE(live.feed.waitUntilReady(10s));
    WireTap& tap = live.tap;
    std::vector<std::string> names = live.market.instrumentNames();
    names.resize(60);

    for (int round = 0; round < 10; ++round) {
        Nats::NatsPlatform host(live.hostSettings());
        ASSERT_TRUE(host.waitUntilReady(10s));
        VolumeClient client;
        IVelaRealtime* service = host.realtime(3);
        for (const std::string& name : names) {
            client.subscribe(service, {std::u16string(name.begin(), name.end())});
            std::this_thread::sleep_for(std::chrono::microseconds(round * 700 + 100));
        }
        // Until every instrument has heard a few ticks after its image, however slow the machine.
        const auto until = std::chrono::steady_clock::now() + 60s;
        const auto allHeard = [&] {
            const std::lock_guard lock(client.mutex);
            return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                return client.heard[name].size() > 5;
            });
        };
        while (!allHeard() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        client.withdraw(service);
        const Nats::NatsStats stats = host.stats();
        asked += stats.deltasAsked;
        // What the host itself saw, should a sequence part: a drop or an outage it recovered
        // from, or nothing at all.
        const std::string saw = "; the host saw " + std::to_string(stats.gaps) + " gaps, " +
                                std::to_string(stats.slowConsumer) + " slow consumers, " +
                                std::to_string(stats.recoveries) + " recoveries, " +
                                std::to_string(stats.rereads) + " rereads";
        // The tap, a subscriber of its own, has heard as far as the host did: waited for, as it
        // may lag on a loaded machine.
        const auto tapCaughtUp = [&] {
            const std::lock_guard lock(client.mutex);
            return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                const std::vector<std::string>& heard = client.heard[name];
                if (heard.empty()) {
                    return true;  // told below
                }
                const std::vector<std::string> ticks = tap.volumes(name);
                const auto at = std::find(ticks.begin(), ticks.end(), heard.front());
                return at != ticks.end() &&
                       static_cast<std::size_t>(ticks.end() - at) >= heard.size();
            });
        };
        const auto caughtUpBy = std::chrono::steady_clock::now() + 30s;
        while (!tapCaughtUp() && std::chrono::steady_clock::now() < caughtUpBy) {
            std::this_thread::sleep_for(20ms);
        }
        for (const std::string& name : names) {
            const std::vector<std::string>& heard = client.heard[name];
            ASSERT_GT(heard.size(), 5U) << name;
            const std::vector<std::string> ticks = tap.volumes(name);
            const auto at = std::find(ticks.begin(), ticks.end(), heard.front());
            ASSERT_NE(at, ticks.end()) << name << " started from an image no tick had";
            const std::vector<std::string> after(
                at, at + static_cast<std::ptrdiff_t>(
                             std::min(heard.size(), static_cast<std::size_t>(ticks.end() - at))));
            EXPECT_EQ(heard, after)
                << name << ", round " << round << firstDifference(heard, after) << saw;
        }
    }
    if (GetParam().tickHistory > 0) {
        // Images 50 ms apart on a market that trades every 10 ms: joins needed the feed's
        // answers, and were exact with them.
        EXPECT_GT(asked, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Feeds, JoiningHost,
                         ::testing::Values(ImageMode{"ImagesAtIntervalsAndTheLatestDeltasOnRequest",
                                                     128, 50ms},
                                           // An image due in a minute, and deltas kept for 80 ms:
                                           // each is written sooner, once half of them passed.
                                           ImageMode{"ImagesRarelyDueAndAShortHistory", 8, 60s},
                                           ImageMode{"EachImageBeforeItsDelta", 0, 0ms},
                                           ImageMode{"BatchedOnShards", 128, 50ms, 7},
                                           ImageMode{"BatchedEachImageBeforeItsDelta", 0, 0ms, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The update rates over the network: LOW, MEDIUM and HIGH conflate to one update per interval
// (1 s, 250 ms, 50 ms), each carrying the newest value; FULL_TICK passes every delta. The counts
// are taken from the moment every client heard its image until FULL_TICK heard 300 more deltas,
// however long a loaded machine takes for them, and compared with the intervals in that time.
TEST(NetworkConsistency, EachRateConflatesToItsIntervalAndFullTickPassesEveryDelta) {
    if (NatsServer::binary().empty()) {
        GTEST_SKIP() << "nats-server is not installed";
    }
    LiveFeed live(1);
    ASSERT_TRUE(live.feed.waitUntilReady(10s));
    WireTap& tap = live.tap;
    const std::string name = live.market.instrumentNames().front();

    Nats::NatsPlatform host(live.hostSettings());
    ASSERT_TRUE(host.waitUntilReady(10s));
    std::array<VolumeClient, 4> clients;
    for (std::int32_t rate = 0; rate < 4; ++rate) {
        clients[static_cast<std::size_t>(rate)].subscribe(
            host.realtime(rate), {std::u16string(name.begin(), name.end())});
    }
    // What each client has heard so far, by rate.
    const auto counts = [&] {
        std::array<std::size_t, 4> out{};
        for (std::size_t rate = 0; rate < 4; ++rate) {
            const std::lock_guard lock(clients[rate].mutex);
            out[rate] = clients[rate].heard[name].size();
        }
        return out;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto heard = counts();
            return std::find(heard.begin(), heard.end(), 0U) == heard.end();
        },
        60s))
        << "a client never heard its image";
    const auto from = std::chrono::steady_clock::now();
    const std::array<std::size_t, 4> before = counts();
    ASSERT_TRUE(waitUntil([&] { return counts()[3] >= before[3] + 300; }, 120s, 10ms))
        << "FULL_TICK heard " << counts()[3] - before[3] << " deltas in two minutes";
    const std::array<std::size_t, 4> after = counts();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    for (std::int32_t rate = 0; rate < 4; ++rate) {
        clients[static_cast<std::size_t>(rate)].withdraw(host.realtime(rate));
    }
    const std::vector<std::string> ticks = tap.volumes(name);
    const std::array<double, 3> interval{1.0, 0.25, 0.05};
    for (std::size_t rate = 0; rate < 3; ++rate) {
        // Never more than one update an interval (a timer may fire a little late or early at the
        // ends); at least two in five intervals, so a longer interval or none at all is caught.
        const double intervals = seconds / interval[rate];
        const auto updates = static_cast<double>(after[rate] - before[rate]);
        EXPECT_LE(updates, (intervals * 1.2) + 2) << "rate " << rate << " in " << seconds << " s";
        EXPECT_GE(updates, intervals * 0.4) << "rate " << rate << " in " << seconds << " s";
        // Every value heard is one the feed sent, in its order, never one twice.
        const std::lock_guard lock(clients[rate].mutex);
        auto at = ticks.begin();
        for (const std::string& value : clients[rate].heard[name]) {
            at = std::find(at, ticks.end(), value);
            ASSERT_NE(at, ticks.end()) << "rate " << rate << " heard " << value << " out of order";
            ++at;
        }
    }
    const std::lock_guard lock(clients[3].mutex);
    const std::vector<std::string>& full = clients[3].heard[name];
    const auto first = std::find(ticks.begin(), ticks.end(), full.front());
    ASSERT_NE(first, ticks.end());
    ASSERT_LE(full.size(), static_cast<std::size_t>(ticks.end() - first));
    EXPECT_EQ(full,
              std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(full.size())));
}

}  // namespace
}  // namespace Norvane::Testing
