// Big chains shifting: a member taken out at the front of a sorted chain moves every later member
// up one position, which the chain manager reports as a CHANGE at each of them (old and new
// instrument both still held elsewhere in the chain), then the removal of the last position. The
// row times the client absorbing such shifts on a stepped market (the member goes back at the end
// each time, so the chain keeps its size) and gives the cost per CHANGE.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "heard.h"
#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace Data::DataStreaming;

void ChainShift(benchmark::State& state) {
    Sim::MarketConfig config = Testing::stepped();
    config.wideChainSize = static_cast<int>(state.range(0));
    Sim::SimulatedMarket market(config);
    Platforms::ScopedPlatform platform(market);
    const std::string chain = "CHAIN.WIDE";
    const auto members = static_cast<int>(market.chainMembers(chain).size());
    std::atomic<std::uint64_t> records{0};
    DataStreamChannel channel;
    channel.set_Sym(u"CHAIN.WIDE");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
    channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
    channel.set_SortDirection(SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(10);
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        records.fetch_add(e.MultiChangeList->size(), std::memory_order_relaxed);
    });
    channel.add_OnMultiUpdate(
        [](DataStreamChannel&, const MultiUpdateEventArgs& e) { benchmark::DoNotOptimize(e); });
    channel.Subscribe();
    market.deliverPending();
    double seconds = 0;
    std::uint64_t shifts = 0;
    for (auto _ : state) {
        const std::string front = Data::DataStreaming::ToUtf8(market.chainMembers(chain).front());
        const auto start = std::chrono::steady_clock::now();
        market.chainErase(chain, 0);
        market.chainInsert(chain, members - 1, front);
        market.deliverPending();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++shifts;
    }
    channel.Unsubscribe();
    // Each shift: a CHANGE at each of the members - 1 positions below the front, the removal of
    // the last one, and the member's addition at the end.
    const double changes = static_cast<double>(shifts) * (members - 1);
    const double micros = seconds / changes * 1e6;
    state.counters["us/CHANGE"] = micros;
    report("A sorted chain of " + std::to_string(members) +
               " shifting: one member out at the front, back at the end",
           {"members", "shifts", "us per CHANGE", "target <= 1 us"}, std::to_string(members),
           {std::to_string(members), std::to_string(shifts), figure(micros),
            micros <= 1 ? "met" : "MISSED"});
}

BENCHMARK(ChainShift)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace Norvane::Bench
