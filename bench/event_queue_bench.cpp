// Events through the host's queue: the cost per event against calling the handler directly
// (the same client, the same event), the events per second one dispatching thread sustains
// while another thread posts, and with conflation the share of instrument updates merged when a
// host dispatches 10 and 60 times a second on the live market.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/realtime_client.h"
#include "fake_accessors.h"
#include "heard.h"
#include "norvane/sim/market.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace Data::DataStreaming;
using Testing::FakeField;
using Clock = std::chrono::steady_clock;

// The direct and the queued run use the same batch, so their loops differ only by the queue, and
// the cost of one dispatch call is spread over 64 events.
constexpr int kBatch = 64;  // events posted between two dispatches

// QueueDirectCall sets this and QueueThroughQueue divides by it; if the direct run was left out it
// is zero and the ratio is printed as "-".
double gDirectSeconds = 0;  // per event

Testing::FakeMap oneInstrument() {
    Testing::FakeMap map;
    map.add(u"ALAX.NV", {FakeField{u"LAST", u"101.25", Testing::price(101.25)},
                         FakeField{u"BID", u"101.20", Testing::price(101.2)}});
    return map;
}

// The handler keeps a reference to the caller's counter, so the counter must outlive every client
// given this list. The benchmarks below declare it before their client.
HandlerList<MultiUpdateEventArgs> counting(std::uint64_t& heard) {
    return std::make_shared<const std::vector<MultiUpdateEventHandler>>(
        std::vector<MultiUpdateEventHandler>{
            [&heard](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                heard += e.SYMsAndFieldsAndValues->size();
            }});
}

void QueueDirectCall(benchmark::State& state) {
    Sim::SimulatedMarket market(Testing::stepped());
    const Sim::ScopedPlatform platform(market);
    DataStreamChannel sender;
    std::uint64_t heard = 0;
    // This client gets no event queue, which is what makes it the direct case.
    RealtimeClient client(counting(heard), nullptr, nullptr, 3, sender);
    Testing::FakeMap map = oneInstrument();
    const auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            client.updateMulti(&map);
        }
    }
    // Iterations times the batch is the number of events: 1,000 iterations are 64,000.
    gDirectSeconds = std::chrono::duration<double>(Clock::now() - start).count() /
                     static_cast<double>(state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
    benchmark::DoNotOptimize(heard);
}

void QueueThroughQueue(benchmark::State& state) {
    Sim::SimulatedMarket market(Testing::stepped());
    const Sim::ScopedPlatform platform(market);
    DataStreamChannel sender;
    std::uint64_t heard = 0;
    auto queue = std::make_shared<EventQueue>();
    RealtimeClient client(counting(heard), nullptr, nullptr, 3, sender);
    // Apart from the dispatch call in the loop, this is the only step that differs from the direct
    // run.
    client.setEventQueue(queue);
    Testing::FakeMap map = oneInstrument();
    const auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            client.updateMulti(&map);
        }
        // Dispatching inside the timed loop makes the figure cover both halves, posting an event
        // and running it.
        queue->dispatch();
    }
    const double perEvent = std::chrono::duration<double>(Clock::now() - start).count() /
                            static_cast<double>(state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
    report("Event queue, one update of one instrument with two fields",
           {"ns/event direct", "ns/event queued", "x direct call"}, "queue",
           {figure(gDirectSeconds * 1e9), figure(perEvent * 1e9),
            gDirectSeconds > 0 ? figure(perEvent / gDirectSeconds) : "-"});
    benchmark::DoNotOptimize(heard);
}

// One thread posts as fast as it can, the benchmark's thread dispatches: the events per second
// the dispatching side runs.
void QueueSustained(benchmark::State& state) {
    Sim::SimulatedMarket market(Testing::stepped());
    const Sim::ScopedPlatform platform(market);
    DataStreamChannel sender;
    std::uint64_t heard = 0;
    auto queue = std::make_shared<EventQueue>();
    RealtimeClient client(counting(heard), nullptr, nullptr, 3, sender);
    client.setEventQueue(queue);
    for (auto _ : state) {
        // Made anew for each iteration and declared before the thread that reads it.
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            // The producer builds its own map, since walking a map moves its position and must not
            // be shared between threads.
            Testing::FakeMap map = oneInstrument();
            // Relaxed is enough, as the flag hands over no data; the join below does the
            // synchronising.
            while (!stop.load(std::memory_order_relaxed)) {
                // Bounded: the producer waits while much is waiting, as a market would not.
                if (queue->stats().waiting < 100000) {
                    // The limit is checked once per batch, so the backlog can pass it by less than
                    // one batch: from 99,999 waiting it may reach 100,063.
                    for (int i = 0; i < kBatch; ++i) {
                        client.updateMulti(&map);
                    }
                } else {
                    std::this_thread::yield();
                }
            }
        });
        const auto start = Clock::now();
        std::size_t ran = 0;
        while (Clock::now() - start < std::chrono::milliseconds(500)) {
            // Each call returns how many events it ran, and only those run inside the half second
            // count.
            ran += queue->dispatch(std::chrono::milliseconds(1));
        }
        // The time is taken before the producer is stopped, so waiting for the join does not lower
        // the rate.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The order matters: after the join nothing posts any more, and the last dispatch runs
        // what is left while the client and the counter still exist. Its events are not added to
        // the rate.
        stop = true;
        producer.join();
        queue->dispatch();
        state.counters["events/s"] = static_cast<double>(ran) / seconds;
        report("Event queue, one dispatching thread", {"events/s"}, "sustained",
               {figure(static_cast<double>(ran) / seconds)});
    }
    benchmark::DoNotOptimize(heard);
}

// The live market at full tick, 1,000 members of a chain; the host dispatches at a rate.
void QueueConflationShare(benchmark::State& state) {
    const int perSecond = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Sim::MarketConfig config;
        // A fixed seed gives the runs at both dispatch rates the same market configuration.
        config.seed = 17;
        config.wideChainSize = 1000;
        // 1,000 members at 10 ticks each offer 10,000 ticks a second.
        config.ticksPerSecond = 10;
        Sim::SimulatedMarket market(config);
        const Sim::ScopedPlatform platform(market);
        auto queue = std::make_shared<EventQueue>(EventQueueOptions{true});
        DataStreamChannel channel;
        channel.set_EventQueue(queue);
        channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
        channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
        channel.set_Sym(u"CHAIN.WIDE");
        channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
        channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
        channel.Subscribe();
        // Whole microseconds: 10 a second gives 100,000, and 60 gives 16,666 with the fraction
        // dropped.
        const auto every = std::chrono::microseconds(1000000 / perSecond);
        // Taken before the 300 ms settling sleep, so the loop that runs until 2,300 ms covers
        // about two seconds. The division by 2.0 in the report relies on that, so the three
        // numbers change together.
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the images first
        // Runs what the images queued before the first reading of the statistics, so that the
        // difference describes the ticks.
        queue->dispatch();
        const EventQueueStats before = queue->stats();
        while (Clock::now() - start < std::chrono::milliseconds(2300)) {
            // The pause is a full interval and the dispatch comes on top, so the true rate is a
            // little under the nominal one.
            std::this_thread::sleep_for(every);
            queue->dispatch();
        }
        const EventQueueStats after = queue->stats();
        channel.Unsubscribe();
        const auto updates = static_cast<double>(after.updates - before.updates);
        // If 20,000 updates came in and 15,000 were merged, the share is 0.75, and the table shows
        // 10k updates a second and 75%.
        const double share =
            updates > 0 ? static_cast<double>(after.merged - before.merged) / updates : 0;
        state.counters["merged"] = share;
        report("Event queue with conflation, live market, 1,000 members at full tick",
               {"dispatches/s", "instrument updates/s", "share merged"}, std::to_string(perSecond),
               {std::to_string(perSecond), figure(updates / 2.0), figure(100.0 * share) + "%"});
    }
}

BENCHMARK(QueueDirectCall);
BENCHMARK(QueueThroughQueue);
// One iteration each, as these functions run for a set time on their own clock. Real time is used
// because the thread's CPU time would leave out its sleeps.
BENCHMARK(QueueSustained)->Iterations(1)->UseRealTime();
BENCHMARK(QueueConflationShare)->Arg(10)->Arg(60)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace Norvane::Bench
