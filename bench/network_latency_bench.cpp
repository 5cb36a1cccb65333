// The network platform's latency and memory: the time from the feed's publish to the host's
// handler beside a plain subscriber of the same wire, and the heap a host holds per subscribed
// instrument. Both run on the secure deployment (TLS, the feed's and hosts' users).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "market.pb.h"
#include "nats_server.h"
#include "nats_tap.h"
#include "network_rows.h"
#include "norvane/datastreaming.h"
#include "norvane/nats/feed.h"
#include "norvane/nats/platform.h"
#include "norvane/sim/market.h"
#include "summary.h"
#include "wire_deltas.h"

namespace Norvane::Bench {
namespace {

using namespace std::chrono_literals;

// When each tick left the feed, read off the wire.
class SendTimes {
  public:
    explicit SendTimes(const Nats::NatsSettings& settings)
        : m_tap(Testing::NatsServer::connect(settings)) {
        m_tap.subscribe("nv.tick.*", &SendTimes::onMessage, this, true);
        m_tap.subscribe("nv.batch.*", &SendTimes::onMessage, this, true);
        natsConnection_Flush(m_tap.connection());
    }
    SendTimes(const SendTimes&) = delete;
    SendTimes& operator=(const SendTimes&) = delete;
    std::unordered_map<std::string, std::uint64_t> take() {
        const std::lock_guard lock(m_mutex);
        return m_sent;
    }
    // Publish to this plain subscriber: what NATS itself takes.
    std::vector<double> wireMicros() {
        const std::lock_guard lock(m_mutex);
        return m_wire;
    }

  private:
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* self = static_cast<SendTimes*>(closure);
        Testing::forEachDelta(msg, [&](const norvane::wire::Delta& delta) {
            for (const auto& field : delta.fields()) {
                if (field.name() == "VOLUME") {
                    const std::uint64_t now = wallNs();
                    const std::lock_guard lock(self->m_mutex);
                    self->m_sent.emplace(delta.instrument() + "|" + field.formatted(),
                                         delta.sent_ns());
                    if (now >= delta.sent_ns()) {
                        self->m_wire.push_back(static_cast<double>(now - delta.sent_ns()) / 1000);
                    }
                }
            }
        });
        natsMsg_Destroy(msg);
    }
    std::mutex m_mutex;
    std::unordered_map<std::string, std::uint64_t> m_sent;
    std::vector<double> m_wire;
    Testing::NatsTap m_tap;  // last: it ends before what its handler uses
};

// From the feed's publish to the host's handler, for every tick of a moderate market, beside a
// plain subscriber of the same wire (the same publisher and client options). Modes: 0 images
// written before each delta; 1 images at intervals, the latest deltas on request (the default);
// 2 the same with the feed's send-at-once option; 3 the default, batched on shards.
void NetworkLatency(benchmark::State& state) {
    const auto mode = state.range(0);
    Testing::NatsServer server;
    SendTimes sent(server.hostSettings());
    Sim::SimulatedMarket market(liveMarket(300, 0, 10));
    Nats::FeedSettings feedSettings;
    feedSettings.network = server.feedSettings();
    if (mode == 0) {
        feedSettings.tickHistory = 0;
        feedSettings.imageInterval = 0ms;
    }
    feedSettings.network.sendAtOnce = mode == 2;
    feedSettings.shards = mode == 3 ? kShards : 0;
    Nats::Feed feed(feedSettings, market);
    feed.waitUntilReady(30s);
    Nats::NatsSettings settings = server.hostSettings();
    Nats::NatsPlatform host(settings);
    host.waitUntilReady(10s);
    CountingClient client(true);
    const std::vector<std::u16string> all = names(market);
    client.subscribe(host.realtime(kFullTick), all);
    waitFor([&] { return client.statuses.load() >= all.size(); }, 60s);
    {
        const std::lock_guard lock(client.mutex);
        client.heardAt.clear();
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(3s);
    }
    client.withdraw(host.realtime(kFullTick));
    std::this_thread::sleep_for(100ms);
    const auto sendTimes = sent.take();
    std::vector<double> micros;
    {
        const std::lock_guard lock(client.mutex);
        for (const auto& [key, at] : client.heardAt) {
            if (auto it = sendTimes.find(key); it != sendTimes.end() && at >= it->second) {
                micros.push_back(static_cast<double>(at - it->second) / 1000.0);
            }
        }
    }
    std::vector<double> wire = sent.wireMicros();
    auto pct = [](std::vector<double>& v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    };
    state.counters["p50_us"] = pct(micros, 0.5);
    state.counters["p99_us"] = pct(micros, 0.99);
    const std::string title =
        "Network platform: latency from the feed's publish (3k ticks/s, one local server)";
    const std::vector<std::string> columns{"feed",
                                           "to",
                                           "ticks measured",
                                           "p50 µs",
                                           "p99 µs",
                                           "x plain p50 / p99",
                                           "targets <= 2 / 3"};
    const std::string interval = std::to_string(feedSettings.imageInterval.count()) + " ms";
    const std::string name = mode == 0   ? std::string("images before each delta")
                             : mode == 1 ? "images every " + interval + ", buffered"
                             : mode == 2 ? "images every " + interval + ", send at once"
                                         : "images every " + interval + ", buffered, batched on " +
                                               std::to_string(kShards) + " shards";
    const double p50 = pct(micros, 0.5);
    const double p99 = pct(micros, 0.99);
    const double wire50 = pct(wire, 0.5);
    const double wire99 = pct(wire, 0.99);
    const bool met = wire50 > 0 && p50 <= 2 * wire50 && p99 <= 3 * wire99;
    report(title, columns, name + " wire",
           {name, "a plain NATS subscriber", std::to_string(wire.size()), figure(wire50),
            figure(wire99), "", ""});
    report(title, columns, name + " host",
           {name, "the host's handler", std::to_string(micros.size()), figure(p50), figure(p99),
            wire50 > 0 ? figure(p50 / wire50) + " / " + figure(p99 / wire99) : "-",
            met ? "met" : "MISSED"});
}

BENCHMARK(NetworkLatency)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("mode")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Bytes the process's allocations hold: the arenas' chunks in use and the chunks mapped on their
// own. The large ones (an index of thousands of lines) are mapped until glibc raises its mapping
// threshold after freeing one, as every earlier row does: without them, the same host would
// count less alone than after the other rows.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap a host holds per instrument it subscribes through the library: the platform's image,
// line and subscription, and the library's own.
void NetworkMemory(benchmark::State& state) {
    Testing::NatsServer server;
    Sim::SimulatedMarket market(liveMarket(300, 2000, 1));
    Nats::FeedSettings feedSettings;
    feedSettings.network = server.feedSettings();
    // The feed shares the process: its latest deltas are kept few and full before the count
    // begins (a tick a second each), so that what grows is the host's alone.
    feedSettings.tickHistory = 2;
    Nats::Feed feed(feedSettings, market);
    feed.waitUntilReady(30s);
    std::this_thread::sleep_for(4s);
    Nats::NatsSettings settings = server.hostSettings();
    Nats::NatsPlatform host(settings);
    host.waitUntilReady(10s);
    const Platforms::ScopedPlatform scope(host);
    const std::vector<std::u16string> all = names(market);
    std::atomic<std::size_t> statuses{0};
    const std::size_t before = heapInUse();
    double perInstrument = 0;
    for (auto _ : state) {
        Data::DataStreaming::DataStreamChannel channel;
        channel.add_OnMultiUpdate([](Data::DataStreaming::DataStreamChannel&,
                                     const Data::DataStreaming::MultiUpdateEventArgs&) {});
        channel.add_OnStatus([&](Data::DataStreaming::DataStreamChannel&,
                                 const Data::DataStreaming::StatusEventArgs&) { ++statuses; });
        channel.get_Syms()->assign(all.begin(), all.end());
        channel.get_Fields()->assign({Data::DataStreaming::FieldDescription(u"LAST"),
                                      Data::DataStreaming::FieldDescription(u"BID"),
                                      Data::DataStreaming::FieldDescription(u"ASK"),
                                      Data::DataStreaming::FieldDescription(u"VOLUME")});
        channel.set_UpdateRate(Data::DataStreaming::UpdateTickRate::FULL_TICK);
        channel.Subscribe();
        waitFor([&] { return statuses.load() >= all.size(); }, 60s);
        std::this_thread::sleep_for(500ms);
        const std::size_t held = heapInUse();
        // What earlier rows left may still be freed meanwhile (the NATS client frees messages
        // on a thread of its own): a heap that shrank measures nothing.
        perInstrument = held > before
                            ? static_cast<double>(held - before) / static_cast<double>(all.size())
                            : 0;
        channel.Unsubscribe();
    }
    state.counters["bytes_per_instrument"] = perInstrument;
    report("Network platform: heap a host holds per subscribed instrument (4 fields)",
           {"instruments", "bytes per instrument"}, "memory",
           {std::to_string(all.size()),
            perInstrument > 0 ? figure(perInstrument)
                              : "- (the heap shrank meanwhile: what earlier rows left was freed)"});
}

BENCHMARK(NetworkMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Norvane::Bench
