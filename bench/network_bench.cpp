// The network platform's rates against plain NATS, in one run: what a plain publisher and
// subscriber carry over the same subjects and message sizes, what the feed itself can publish,
// and instrument updates per second from a feed through one local nats-server to one host and to
// ten hosts at once. Everything runs on the secure deployment (TLS, the feed's and hosts' users).
// The rows run in this order: each later one is measured against the earlier ones' figures.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "nats_server.h"
#include "nats_tap.h"
#include "network_rows.h"
#include "norvane/nats/feed.h"
#include "norvane/nats/platform.h"
#include "norvane/sim/market.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace std::chrono_literals;

constexpr int kNamed = 300;
constexpr int kWide = 2000;
// Per instrument and second, in steps of 1 ms: 460k ticks/s offered, more than the feed can
// publish, so that its own ceiling shows.
constexpr double kTicks = 200;
constexpr int kSubjects = kNamed + kWide;
// A delta of a price tick as the feed sends it, nine fields (the wire rows measure one).
constexpr std::size_t kMessageBytes = 282;

Sim::MarketConfig fastMarket() {
    Sim::MarketConfig config = liveMarket(kNamed, kWide, kTicks);
    config.tickStep = 1ms;
    return config;
}

double gPlainRate = 0;    // plain NATS, publisher to subscriber, messages/s
double gFeedCeiling = 0;  // what the feed publishes with nobody subscribed, deltas/s
// updates/s of one host alone, a feed sending each delta on its own (0) and batching (1)
std::array<double, 2> gOneHostRate{};
double gPlainFanOut = 0;  // plain NATS, publisher to each of ten subscribers, messages/s
// plain NATS, one subscription per subject on the shared delivery threads, messages/s
double gPlainPerSubject = 0;

// Plain NATS on the same deployment: one publisher as fast as it can over the feed's subject
// count, `subscribers` subscribers of them all on connections of their own, messages of a
// delta's size. Ten subscribers bound what ten hosts can get: the server copies each message to
// every one of them on the publisher's connection. One subscriber with a subscription per subject
// on the client's shared delivery threads is the host's layout, and bounds one host: the client
// hands each message of each subscription to a delivery thread and wakes it.
void PlainNats(benchmark::State& state) {
    const auto subscribers = static_cast<std::size_t>(state.range(0));
    // 1: one subscription per subject on the client's shared delivery threads, as a host of one
    // subscription per instrument makes them (one subscriber).
    const bool perSubject = state.range(1) == 1;
    if (perSubject) {
        // As many delivery threads as a host's platform has.
        nats_SetMessageDeliveryPoolSize(
            static_cast<int>(std::max(2U, std::thread::hardware_concurrency() / 2)));
    }
    Testing::NatsServer server;
    natsConnection* publisher = Testing::NatsServer::connect(server.feedSettings());
    std::atomic<std::uint64_t> received{0};
    std::vector<std::unique_ptr<Testing::NatsTap>> taps;  // after what their handlers use
    std::vector<std::string> subjects;
    for (int i = 0; i < kSubjects; ++i) {
        subjects.push_back("nv.tick.P" + std::to_string(i));
    }
    for (std::size_t i = 0; i < subscribers; ++i) {
        taps.push_back(std::make_unique<Testing::NatsTap>(
            Testing::NatsServer::connect(server.hostSettings(), perSubject)));
        const auto count = perSubject ? subjects.size() : 1;
        for (std::size_t j = 0; j < count; ++j) {
            taps.back()->subscribe(
                perSubject ? subjects[j] : std::string("nv.tick.*"),
                [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
                    static_cast<std::atomic<std::uint64_t>*>(closure)->fetch_add(
                        1, std::memory_order_relaxed);
                    natsMsg_Destroy(msg);
                },
                &received, true);
        }
        natsConnection_Flush(taps.back()->connection());
    }
    const std::string payload(kMessageBytes, 'x');
    std::atomic<bool> stop{false};
    std::thread publishing([&] {
        for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            natsConnection_Publish(publisher, subjects[i % subjects.size()].c_str(), payload.data(),
                                   static_cast<int>(payload.size()));
        }
    });
    std::this_thread::sleep_for(500ms);
    const std::uint64_t before = received.load();
    for (auto _ : state) {
        std::this_thread::sleep_for(3s);
    }
    const double perSubscriber =
        static_cast<double>(received.load() - before) / 3.0 / static_cast<double>(subscribers);
    if (perSubject) {
        gPlainPerSubject = perSubscriber;
    } else if (subscribers == 1) {
        gPlainRate = perSubscriber;
    } else {
        gPlainFanOut = perSubscriber;
    }
    stop = true;
    publishing.join();
    taps.clear();
    natsConnection_Close(publisher);
    natsConnection_Destroy(publisher);
    state.counters["per_subscriber/s"] = perSubscriber;
}

BENCHMARK(PlainNats)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->ArgNames({"subscribers", "per_subject"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A server, a market offering more than the feed can publish, and the feed serving it.
struct FastFeed {
    explicit FastFeed(int shards = 0) : feed(settings(server, shards), market) {}
    static Nats::FeedSettings settings(const Testing::NatsServer& server, int shards) {
        Nats::FeedSettings out;
        out.network = server.feedSettings();
        out.shards = shards;
        return out;
    }
    Testing::NatsServer server;
    Sim::SimulatedMarket market{fastMarket()};
    Nats::Feed feed;
};

// The feed alone, its market offering more than it can publish: its own ceiling.
void FeedCeiling(benchmark::State& state) {
    FastFeed served;
    Nats::Feed& feed = served.feed;
    if (!feed.waitUntilReady(30s)) {
        state.SkipWithError("the feed did not come up");
        return;
    }
    std::this_thread::sleep_for(500ms);
    const std::uint64_t before = feed.stats().deltas;
    for (auto _ : state) {
        std::this_thread::sleep_for(3s);
    }
    gFeedCeiling = static_cast<double>(feed.stats().deltas - before) / 3.0;
    state.counters["deltas/s"] = gFeedCeiling;
}

BENCHMARK(FeedCeiling)->Iterations(1)->Unit(benchmark::kMillisecond);

// Instrument updates per second reaching each of `hosts` hosts over NATS, beside the same market
// in process.
void NetworkThroughput(benchmark::State& state) {
    const auto hosts = static_cast<int>(state.range(0));
    const auto shards = static_cast<int>(state.range(1));
    double& oneHost = gOneHostRate[shards > 0 ? 1 : 0];
    const auto measure = 3s;
    double inProcess = 0;
    {
        Sim::SimulatedMarket market(fastMarket());
        CountingClient client;
        client.subscribe(market.realtime(kFullTick), names(market));
        std::this_thread::sleep_for(1s);
        const std::uint64_t before = client.updates.load();
        std::this_thread::sleep_for(measure);
        inProcess = static_cast<double>(client.updates.load() - before) / 3.0;
        client.withdraw(market.realtime(kFullTick));
    }

    FastFeed served(shards);
    Testing::NatsServer& server = served.server;
    Sim::SimulatedMarket& market = served.market;
    Nats::Feed& feed = served.feed;
    if (!feed.waitUntilReady(30s)) {
        state.SkipWithError("the feed did not come up");
        return;
    }
    const std::vector<std::u16string> all = names(market);
    std::vector<std::unique_ptr<Nats::NatsPlatform>> platforms;
    std::vector<std::unique_ptr<CountingClient>> clients;
    Nats::NatsSettings settings = server.hostSettings();
    std::optional<std::chrono::steady_clock::time_point> joining;
    for (int i = 0; i < hosts; ++i) {
        platforms.push_back(std::make_unique<Nats::NatsPlatform>(settings));
        platforms.back()->waitUntilReady(10s);
        if (!joining) {
            joining = std::chrono::steady_clock::now();
        }
        clients.push_back(std::make_unique<CountingClient>());
        clients.back()->subscribe(platforms.back()->realtime(kFullTick), all);
    }
    bool joined = true;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        joined = waitFor(
                     [&] {
                         return clients[i]->served.load() >= all.size() &&
                                platforms[i]->stats().instrumentsReading == 0;
                     },
                     60s) &&
                 joined;
    }
    const double joinSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *joining).count();
    // Each host first takes what queued for it while the others joined: measured from there, a
    // row is what the hosts keep up with, not a backlog drained. A host has caught up once it
    // reaches where the feed stood within a quarter of a second; a host that cannot keep up
    // never does, and is measured at what it can take.
    const auto reached = [](Nats::NatsPlatform& platform, const Nats::NatsSequences& fed) {
        const Nats::NatsSequences heard = platform.sequences();
        return std::all_of(fed.instruments.begin(), fed.instruments.end(), [&](const auto& e) {
            const auto it = heard.instruments.find(e.first);
            return it != heard.instruments.end() && it->second >= e.second;
        });
    };
    bool caughtUp = false;
    for (const auto until = Clock::now() + 60s; !caughtUp && Clock::now() < until;) {
        const Nats::NatsSequences fed = feed.sequences();
        const auto from = Clock::now();
        // Looked at every 50 ms, not more often: each look copies every host's sequences
        // under the host's mutex, which its applier needs, and ten hosts looked at without a
        // pause kept a core busy and the appliers waiting while they caught up.
        const bool all = waitFor(
            [&] {
                return std::all_of(platforms.begin(), platforms.end(),
                                   [&](const auto& platform) { return reached(*platform, fed); });
            },
            std::max(until - Clock::now(), Clock::duration::zero()), 50ms);
        caughtUp = all && Clock::now() - from < 250ms;
    }
    std::this_thread::sleep_for(500ms);
    std::uint64_t before = 0;
    for (const auto& client : clients) {
        before += client->updates.load();
    }
    const std::uint64_t feedBefore = feed.stats().deltas;
    const std::uint64_t appliedBefore = platforms.front()->stats().deltasApplied;
    const std::uint64_t conflatedBefore = platforms.front()->marketStats().conflated;
    for (auto _ : state) {
        std::this_thread::sleep_for(measure);
    }
    std::uint64_t after = 0;
    for (const auto& client : clients) {
        after += client->updates.load();
    }
    const double published = static_cast<double>(feed.stats().deltas - feedBefore) / 3.0;
    state.counters["applied/s"] =
        static_cast<double>(platforms.front()->stats().deltasApplied - appliedBefore) / 3.0;
    // Deltas the first host folded into a later delivery because its client was behind.
    const double conflated =
        static_cast<double>(platforms.front()->marketStats().conflated - conflatedBefore) / 3.0;
    const double delivered = static_cast<double>(after - before) / 3.0;
    for (int i = 0; i < hosts; ++i) {
        clients[static_cast<std::size_t>(i)]->withdraw(
            platforms[static_cast<std::size_t>(i)]->realtime(kFullTick));
    }
    // Hosts that had not caught up drain a backlog as well: what they keep up with is at most
    // what the feed published meanwhile.
    const double perHost = caughtUp ? delivered / hosts : std::min(delivered / hosts, published);
    const double total = perHost * hosts;
    if (hosts == 1) {
        oneHost = perHost;
    }
    state.counters["per_host/s"] = perHost;
    state.counters["joined"] = joined ? 1 : 0;  // every host had every image in time
    state.counters["join_s"] = joinSeconds;     // from the first subscription to the last joined
    state.counters["caught_up"] = caughtUp ? 1 : 0;  // every host had caught up with the feed
    state.counters["delivered_per_host/s"] = delivered / hosts;
    state.counters["published/s"] = published;
    state.counters["conflated/s"] = conflated;
    state.counters["in_process/s"] = inProcess;
    // A host that fell behind shows here: what NATS let go, and the images read again for it.
    state.counters["gaps"] = static_cast<double>(platforms.front()->stats().gaps);
    state.counters["slow_consumer"] = static_cast<double>(platforms.front()->stats().slowConsumer);
    const double plain = hosts == 1 ? gPlainRate : gPlainFanOut;
    std::string targets;
    if (hosts == 1 && gPlainRate > 0) {
        targets = perHost >= 0.5 * gPlainRate ? ">= 0.5 plain: met" : ">= 0.5 plain: MISSED";
        if (gPlainPerSubject > 0) {
            // Plain NATS in the host's layout, one subscription per subject: the bound of this row.
            targets +=
                " (plain NATS of one subscription per subject: " + figure(gPlainPerSubject) + "/s)";
        }
    } else if (hosts > 1 && oneHost > 0) {
        const bool together = total >= 5 * oneHost;
        const bool each = perHost >= 0.5 * oneHost;
        targets = "all " + figure(total / oneHost) + "x one, each " + figure(perHost / oneHost) +
                  (together ? ": all >= 5x one: met" : ": all >= 5x one: MISSED") +
                  (each ? ", each >= 0.5 one: met" : ", each >= 0.5 one: MISSED");
        if (gPlainRate > 0 && shards == 0) {
            // What the same fan-out gives plain NATS itself, the bound of this row.
            targets += " (plain NATS: all " + figure(hosts * gPlainFanOut / gPlainRate) +
                       "x one, each " + figure(gPlainFanOut / gPlainRate) + ")";
        }
    }
    if (!caughtUp) {
        targets +=
            "; the hosts had not caught up with the feed in a minute: counted at what the "
            "feed published, " +
            figure(delivered / hosts) + "/s delivered";
    }
    report(
        "Network platform: a feed through one local nats-server, FULL_TICK, 2,300 instruments "
        "offered 200 ticks/s each; plain NATS: one publisher and as many subscribers as hosts, "
        "of " +
            std::to_string(kMessageBytes) +
            "-byte messages over 2,300 subjects, same server and deployment",
        {"hosts", "deltas sent", "plain NATS msgs/s per subscriber", "feed alone/s",
         "published by the feed/s", "updates per host/s", "all hosts/s", "in-process market/s",
         "per host / plain NATS", "targets"},
        std::to_string(hosts) + "/" + std::to_string(shards),
        {std::to_string(hosts),
         shards > 0 ? "batched on " + std::to_string(shards) + " shards" : "one a message",
         figure(plain), figure(gFeedCeiling), figure(published), figure(perHost), figure(total),
         figure(inProcess), plain > 0 ? figure(perHost / plain) : "-", targets});
}

BENCHMARK(NetworkThroughput)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, kShards})
    ->Args({10, kShards})
    ->ArgNames({"hosts", "shards"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Norvane::Bench
