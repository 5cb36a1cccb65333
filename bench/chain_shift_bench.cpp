// Big chains shifting: a member taken out at the front of a sorted chain moves every later member
// up one position, which the chain manager reports as a CHANGE at each of them (old and new
// instrument both still held elsewhere in the chain), then the removal of the last position. The
// row times the client absorbing such shifts on a stepped market (the member goes back at the end
// each time, so the chain keeps its size) and gives the cost per CHANGE, beside the same shifts
// told to a chain client that only counts: the chain manager's own cost, and what the library
// adds to it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "allocations.h"
#include "heard.h"
#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "service_client.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace Data::DataStreaming;

// Counts what the chain manager tells it; nothing else.
class CountingChainClient final : public IVelaChainManagerClient {
  public:
    void add(const char16_t* /*instrument*/, std::int32_t /*position*/) override { ++told; }
    void change(const char16_t* /*old*/, const char16_t* /*instrument*/,
                std::int32_t /*position*/) override {
        ++told;
    }
    void remove(const char16_t* /*instrument*/, std::int32_t /*position*/) override { ++told; }
    void isChain(bool /*isChain*/, std::int32_t /*position*/, std::int32_t /*status*/) override {}
    IChainElementsObserver* getChainElementsObserver() override { return m_observer; }
    void setChainElementsObserver(IChainElementsObserver* observer) override {
        m_observer = observer;
    }
    std::uint64_t told = 0;

  private:
    IChainElementsObserver* m_observer = nullptr;
};

// Per CHANGE, to a chain client that only counts, by the chain's size.
std::map<int, double> gBareMicros;

// A stepped market whose wide chain has the row's size, and its shift: the front member out,
// back at the end; seconds taken.
struct ShiftingChain {
    explicit ShiftingChain(int size) : market(configured(size)) {}
    static Sim::MarketConfig configured(int size) {
        Sim::MarketConfig config = Testing::stepped();
        config.wideChainSize = size;
        return config;
    }
    // Shifts once per iteration; microseconds per CHANGE (each shift reports one at each of
    // the members - 1 positions below the front, then the last one's removal and the
    // addition at the end).
    double microsPerChange(benchmark::State& state) {
        double seconds = 0;
        const std::uint64_t before = allocations();
        for (auto _ : state) {
            seconds += shift();
            ++shifts;
        }
        state.counters["allocs/CHANGE"] = static_cast<double>(allocations() - before) /
                                          (static_cast<double>(shifts) * (members - 1));
        return seconds / (static_cast<double>(shifts) * (members - 1)) * 1e6;
    }
    double shift() {
        // The front member is known from the rotation: a copy of the whole chain per shift
        // would leave tens of thousands of freed strings for the timed part's allocator to
        // consolidate.
        const std::string& front = order[shifts % order.size()];
        const auto start = std::chrono::steady_clock::now();
        market.chainErase(chain, 0);
        market.chainInsert(chain, members - 1, front);
        market.deliverPending();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    Sim::SimulatedMarket market;
    Platforms::ScopedPlatform platform{market};
    const std::string chain = "CHAIN.WIDE";
    const int members = static_cast<int>(market.chainMembers(chain).size());
    // The members in their order before the first shift; each shift rotates it by one.
    const std::vector<std::string> order = [this] {
        std::vector<std::string> names;
        for (const auto& member : market.chainMembers(chain)) {
            names.push_back(Data::DataStreaming::ToUtf8(member));
        }
        return names;
    }();
    std::uint64_t shifts = 0;
};

void ChainShiftBare(benchmark::State& state) {
    ShiftingChain shifting(static_cast<int>(state.range(0)));
    CountingChainClient client;
    Testing::ServiceClient realtime(true);
    IVelaChainManager* manager = Get_VelaChainManager();
    client.setChainElementsObserver(manager->addChainClient(&client));
    manager->openChain(&client, &realtime, u"", u"CHAIN.WIDE", 0, -1);
    shifting.market.deliverPending();
    const double micros = shifting.microsPerChange(state);
    gBareMicros[shifting.members] = micros;
    manager->removeChainClient(&client);
    if (IChainElementsObserver* observer = client.getChainElementsObserver()) {
        observer->release();
    }
    state.counters["us/CHANGE"] = micros;
    benchmark::DoNotOptimize(client.told);
}

void ChainShift(benchmark::State& state) {
    ShiftingChain shifting(static_cast<int>(state.range(0)));
    const int members = shifting.members;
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
    shifting.market.deliverPending();
    const double micros = shifting.microsPerChange(state);
    channel.Unsubscribe();
    state.counters["us/CHANGE"] = micros;
    const double bare = gBareMicros[members];
    const double library = micros - bare;
    report(
        "A sorted chain of " + std::to_string(members) +
            " shifting: one member out at the front, back at the end",
        {"members", "shifts", "us per CHANGE", "chain manager alone", "the library's share",
         "target <= 1 us"},
        std::to_string(members),
        {std::to_string(members), std::to_string(shifting.shifts), figure(micros), figure(bare),
         figure(library), micros <= 1 ? "met" : (library <= 1 ? "library's share met" : "MISSED")});
}

BENCHMARK(ChainShiftBare)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(ChainShift)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace Norvane::Bench
