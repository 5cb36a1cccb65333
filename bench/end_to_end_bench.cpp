// End to end on the live simulated market at FULL_TICK: a chain of 20,000 members whose every
// member ticks every 10 ms (2,000,000 ticks offered a second). One row subscribes the chain
// sorted with a window of 20, one unsorted with a handler that only counts, and one subscribes
// the members straight at the market's realtime service with a client that only counts: what the
// market delivers when nothing else costs, the ceiling of the other two.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "service_client.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace Data::DataStreaming;
using namespace std::chrono_literals;

// Counts the instruments of every multi-instrument update; nothing else.
class CountingClient final : public Testing::ServiceClient {
  public:
    CountingClient() : ServiceClient(true) {}
    void updateMulti(MapInstrumentToFieldValueAccessor* map) override {
        // Counting in a local and adding once keeps it to two atomic additions per event, however
        // many instruments the event carries.
        std::uint64_t n = 0;
        for (auto* f = map->getFirstFieldList(); f != nullptr; f = map->getNextFieldList()) {
            ++n;
        }
        // Relaxed order is enough: the counters are plain totals and no other data is handed over
        // through them.
        updates.fetch_add(n, std::memory_order_relaxed);
        events.fetch_add(1, std::memory_order_relaxed);
    }

    // Atomic because deliveries add to them while the benchmark's thread sleeps and then reads
    // them.
    std::atomic<std::uint64_t> updates{0};
    std::atomic<std::uint64_t> events{0};
};

// The market's own delivery to a client that costs nothing.
void EndToEndRaw(Sim::SimulatedMarket& market, benchmark::State& state) {
    CountingClient client;
    IVelaRealtime* service = market.realtime(3);
    client.subscribe(service, market.chainMembers("CHAIN.WIDE"),
                     {u"LAST", u"BID", u"ASK", u"PCTCHNG"}, true);
    // The subscription settles for a second before the measured window opens.
    std::this_thread::sleep_for(1s);
    // Declared outside the loop because the rates are worked out after it. The benchmark is
    // registered with one iteration, so they describe that single window; with more, only the last
    // would remain.
    double seconds = 0;
    Sim::MarketStats first;
    Sim::MarketStats last;
    std::uint64_t before = 0;
    std::uint64_t eventsBefore = 0;
    for (auto _ : state) {
        first = market.stats();
        before = client.updates.load();
        eventsBefore = client.events.load();
        // The clock is read around the sleep and the rates use the time that really passed, since
        // a sleep may last longer than the three seconds asked for.
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        last = market.stats();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // If the market keeps up with its offered rate, three seconds add 6,000,000 ticks and this
    // gives 2M a second.
    const double ticks = static_cast<double>(last.ticks - first.ticks) / seconds;
    const double delivered = static_cast<double>(last.fieldUpdates - first.fieldUpdates) / seconds;
    const double reached = static_cast<double>(client.updates.load() - before) / seconds;
    const double perSecond = static_cast<double>(client.events.load() - eventsBefore) / seconds;
    // The client is a local while the market belongs to the caller and lives on, so the
    // subscription ends before the client does.
    client.withdraw(service);
    state.counters["delivered/s"] = delivered;
    report("End to end, live market at FULL_TICK, chain of 20,000 members ticking every 10 ms",
           {"subscription", "ticks/s", "updates delivered to the client/s",
            "instrument updates reaching the handler/s", "events/s"},
           "raw",
           {"the market to a counting client, no library", figure(ticks), figure(delivered),
            figure(reached), figure(perSecond)});
}

void EndToEnd(benchmark::State& state) {
    // The argument picks the row: 0 is unsorted, 1 is sorted and 2 is the raw client without the
    // library.
    const bool sorted = state.range(0) == 1;
    Sim::MarketConfig config;
    config.mode = Sim::Mode::Live;
    config.wideChainSize = 20000;
    // 20,000 members at 100 ticks each make the 2,000,000 ticks a second on offer.
    config.ticksPerSecond = 100;  // every member, every 10 ms step
    Sim::SimulatedMarket market(config);
    const Sim::ScopedPlatform platform(market);
    // The raw row branches off only after the market is set up, so all three rows run on the same
    // configuration.
    if (state.range(0) == 2) {
        EndToEndRaw(market, state);
        return;
    }

    // The update handler captures both counters by reference, so they are declared before the
    // channel and outlive it.
    std::atomic<std::uint64_t> reached{0};
    std::atomic<std::uint64_t> events{0};
    DataStreamChannel channel;
    channel.set_Sym(u"CHAIN.WIDE");
    // The same four fields as in the raw row, so each row asks for equal data. PCTCHNG is also the
    // field the sorted row sorts by.
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID"),
                                  FieldDescription(u"ASK"), FieldDescription(u"PCTCHNG")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    if (sorted) {
        channel.set_SortedField(std::make_shared<FieldDescription>(u"PCTCHNG"));
        channel.set_SortDirection(SortingDirection::DESCENDING);
        channel.set_DisplayedInstruments(20);
    }
    // Left empty so that no handler work of ours enters the figures.
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        // Adds the instruments in the event, not one per event, which makes it comparable with the
        // raw client's count; events are counted apart.
        reached.fetch_add(e.SYMsAndFieldsAndValues->size(), std::memory_order_relaxed);
        events.fetch_add(1, std::memory_order_relaxed);
    });
    channel.Subscribe();
    std::this_thread::sleep_for(1s);  // the chain opens and every member gets its image

    double seconds = 0;
    Sim::MarketStats first;
    Sim::MarketStats last;
    std::uint64_t reachedBefore = 0;
    std::uint64_t eventsBefore = 0;
    for (auto _ : state) {
        first = market.stats();
        // The counters already hold what came in during the settling second, so only the growth
        // from here on is used.
        reachedBefore = reached.load();
        eventsBefore = events.load();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        last = market.stats();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double ticks = static_cast<double>(last.ticks - first.ticks) / seconds;
    // This is the market's own count, while the next figure is taken in the handler: the two sides
    // of the library.
    const double delivered = static_cast<double>(last.fieldUpdates - first.fieldUpdates) / seconds;
    const double handler = static_cast<double>(reached.load() - reachedBefore) / seconds;
    const double perSecond = static_cast<double>(events.load() - eventsBefore) / seconds;
    // The counters have been read by now, so ending the subscription cannot touch the figures.
    channel.Unsubscribe();
    state.counters["ticks/s"] = ticks;
    state.counters["delivered/s"] = delivered;
    state.counters["to_handler/s"] = handler;
    // Title and columns repeat those of the raw row word for word: report() finds a section by its
    // name, and another title would start a second table.
    report("End to end, live market at FULL_TICK, chain of 20,000 members ticking every 10 ms",
           {"subscription", "ticks/s", "updates delivered to the client/s",
            "instrument updates reaching the handler/s", "events/s"},
           sorted ? "sorted" : "unsorted",
           {sorted ? "sorted by PCTCHNG, window 20" : "unsorted, counting handler", figure(ticks),
            figure(delivered), figure(handler), figure(perSecond)});
}

// Rows are printed in the order they first report, so this order puts the raw ceiling on top, then
// unsorted, then sorted. One iteration is fixed because each one sleeps for three seconds.
BENCHMARK(EndToEnd)->Arg(2)->Arg(0)->Arg(1)->ArgName("sorted")->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace Norvane::Bench
