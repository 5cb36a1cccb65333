// A recording played back as fast as the replay platform can (stepped by the benchmark's thread,
// which also delivers), beside the simulated market in the same process serving one client at
// full tick as fast as it ticks; and what a recording costs on disk per million updates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "norvane/replay/replay.h"
#include "norvane/sim/market.h"
#include "service_client.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts deliveries and ignores their contents. The counter is atomic because the live run reads
// it while the market goes on delivering; relaxed order is enough, as no other data is read on the
// strength of the count.
class Counting final : public Testing::ServiceClient {
  public:
    Counting() : ServiceClient(true) {}
    void update(const char16_t* /*instrument*/, ListPairFieldValueAccessor* /*fields*/) override {
        updates.fetch_add(1, std::memory_order_relaxed);
    }
    // A batch counts as one update per field list, so a map of three instruments adds 3, the same
    // as three calls to update().
    void updateMulti(MapInstrumentToFieldValueAccessor* map) override {
        std::uint64_t n = 0;
        for (auto* fields = map->getFirstFieldList(); fields != nullptr;
             fields = map->getNextFieldList()) {
            ++n;
        }
        updates.fetch_add(n, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> updates{0};
};

// Copies each char into one char16_t, so the names have to be ASCII; a multi-byte character would
// come out as several units.
std::vector<std::u16string> wide(const std::vector<std::string>& names) {
    std::vector<std::u16string> out;
    for (const std::string& name : names) {
        out.emplace_back(name.begin(), name.end());
    }
    return out;
}

const std::vector<std::u16string> kFields{u"LAST", u"BID", u"ASK", u"VOLUME"};

// Both runs start from this configuration, so the recorded and the live market differ only in mode
// and tick rate. universeSize and wideChainSize add up to the 2,300 instruments in the report's
// title, which is fixed text and has to be changed with them.
Sim::MarketConfig busyMarket(Sim::Mode mode) {
    Sim::MarketConfig config;
    config.mode = mode;
    config.universeSize = 300;
    config.wideChainSize = 2000;
    config.ticksPerSecond = 50;
    config.tickStep = 1ms;
    config.churnInterval = 0ms;
    config.builtInChains = false;
    config.noPermission.clear();
    config.stale.clear();
    return config;
}

void ReplayFastest(benchmark::State& state) {
    const std::string path =
        (std::filesystem::temp_directory_path() / "norvane-bench-replay.nvrec").string();
    // A stepped market's 20 seconds, recorded at full tick.
    std::uint64_t deltas = 0;
    std::uint64_t bytes = 0;
    {
        Sim::SimulatedMarket market(busyMarket(Sim::Mode::Stepped));
        Replay::RecorderSettings settings;
        settings.path = path;
        settings.instruments = market.instrumentNames();
        settings.fields = market.fieldNames();
        // The recorder is given the market's own time, not the wall clock's. The lambda holds
        // market by reference; market is declared first and so outlives the recorder.
        settings.clock = [&market] { return market.now().count(); };
        Replay::Recorder recorder(market, settings);
        market.deliverPending();
        for (int i = 0; i < 200; ++i) {
            market.advance(100ms);
        }
        recorder.close();
        deltas = recorder.stats().deltas;
        bytes = recorder.stats().bytesWritten;
    }
    // The same market live, in process, for one client at full tick.
    double inProcess = 0;
    {
        Sim::MarketConfig config = busyMarket(Sim::Mode::Live);
        config.ticksPerSecond = 200;  // more than it can tick (460k a second): its own ceiling
        Sim::SimulatedMarket market(config);
        Counting client;
        client.subscribe(market.realtime(3), wide(market.instrumentNames()), kFields, true);
        std::this_thread::sleep_for(500ms);
        // The half second before this keeps the start-up deliveries out of the count. The growth
        // over the next two seconds is halved: 900,000 more updates would give 450,000 a second.
        const std::uint64_t before = client.updates.load();
        std::this_thread::sleep_for(2s);
        inProcess = static_cast<double>(client.updates.load() - before) / 2.0;
        client.withdraw(market.realtime(3));
    }
    double replayed = 0;
    double records = 0;
    for (auto _ : state) {
        Replay::ReplaySettings settings;
        settings.path = path;
        settings.speed = 0;
        settings.mode = Platforms::Mode::Stepped;  // driven here, deliveries on this thread
        Replay::ReplayPlatform platform(settings);
        Counting client;
        client.subscribe(platform.realtime(3), wide(platform.instrumentNames()), kFields, true);
        platform.deliverPending();
        // What arrived through subscribing and the first deliverPending() is subtracted below, so
        // the rate covers only updates delivered by the timed loop.
        const std::uint64_t images = client.updates.load();
        const Clock::time_point start = Clock::now();
        while (!platform.stats().finished) {
            platform.advance(10ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        replayed = static_cast<double>(client.updates.load() - images) / seconds;
        records = static_cast<double>(platform.stats().records) / seconds;
        client.withdraw(platform.realtime(3));
    }
    // Removed only after the loop, because each pass opens the recording again.
    std::filesystem::remove(path);
    // 0 if nothing was recorded. As an example, 50,000,000 bytes for 2,000,000 updates give
    // 25,000,000, shown as 25 in MB_per_million.
    const double perMillion =
        deltas > 0 ? static_cast<double>(bytes) * 1e6 / static_cast<double>(deltas) : 0;
    state.counters["replayed/s"] = replayed;
    state.counters["records/s"] = records;
    state.counters["in_process/s"] = inProcess;
    state.counters["MB_per_million"] = perMillion / 1e6;
    report(
        "Replay: a recording of 2,300 instruments at full tick played as fast as it can, to one "
        "client of four fields, beside the simulated market live in process",
        {"updates recorded", "file bytes", "bytes per million updates", "records played/s",
         "updates delivered/s", "in-process market updates/s", "replay / market"},
        "replay",
        {figure(static_cast<double>(deltas)), figure(static_cast<double>(bytes)),
         figure(perMillion), figure(records), figure(replayed), figure(inProcess),
         inProcess > 0 ? figure(replayed / inProcess) : "-"});
}

// Each pass overwrites replayed and records, so with more iterations the report would show the
// last pass alone.
BENCHMARK(ReplayFastest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Norvane::Bench
