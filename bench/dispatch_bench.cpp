// Unsorted dispatch: one multi-instrument update of 50 instruments x 10 fields through the
// client to a handler that does nothing. The baseline is the bare conversion of the same 500
// fields into reused lists: what the dispatch adds beyond converting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "allocations.h"
#include "bridge/realtime_client.h"
#include "fake_accessors.h"
#include "heard.h"
#include "marshal/field_values.h"
#include "norvane/sim/market.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace Data::DataStreaming;
using Testing::FakeField;

// ConvertOnly makes this many lists and update() adds as many instruments, which keeps the index
// into the lists in range.
constexpr int kInstruments = 50;
constexpr int kFieldsEach = 10;

Testing::FakeMap update() {
    Testing::FakeMap map;
    for (int i = 0; i < kInstruments; ++i) {
        // Counting from 100 gives every name the same length, from I100.NV to I149.NV.
        const std::string name = "I" + std::to_string(100 + i) + ".NV";
        std::vector<FakeField> fields;
        for (int f = 0; f < kFieldsEach; ++f) {
            const std::string field = "F" + std::to_string(f);
            // Copying char by char into 16-bit units is enough because these names are plain
            // ASCII.
            fields.push_back(FakeField{std::u16string(field.begin(), field.end()), u"101.25",
                                       Testing::price(101.25)});
        }
        map.add(std::u16string(name.begin(), name.end()), std::move(fields));
    }
    return map;
}

// Dispatch compares itself with this, so ConvertOnly has to run first; at zero the ratio is
// printed as "-".
double gBaselineSeconds = 0;  // per update

void ConvertOnly(benchmark::State& state) {
    Testing::FakeMap map = update();
    MultiFieldValueList lists(kInstruments);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::size_t i = 0;
        // Asking for the first field list starts the map over, so one map serves every iteration;
        // null ends the walk.
        for (ListPairFieldValueAccessor* fields = map.getFirstFieldList(); fields != nullptr;
             fields = map.getNextFieldList(), ++i) {
            ListWithRawData_Accessor2CLI(fields, lists[i].second);
        }
        benchmark::DoNotOptimize(lists.data());
    }
    gBaselineSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kInstruments * kFieldsEach);
}

void Dispatch(benchmark::State& state) {
    Sim::SimulatedMarket market(Testing::stepped());
    const Sim::ScopedPlatform platform(market);
    DataStreamChannel sender;
    // Declared before the handlers that capture it by reference, so it outlives them.
    std::uint64_t delivered = 0;
    auto handlers = std::make_shared<const std::vector<MultiUpdateEventHandler>>(
        std::vector<MultiUpdateEventHandler>{
            [&delivered](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                delivered += e.SYMsAndFieldsAndValues->size();
            }});
    RealtimeClient client(handlers, nullptr, nullptr, 3, sender);
    Testing::FakeMap map = update();
    // Allocations and time are both read after the client and the map are built, so the set-up
    // stays out of the figures.
    const std::uint64_t before = allocations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        client.updateMulti(&map);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto updates = static_cast<double>(state.iterations());
    // For example, 1,000 updates in 0.1 s are 500,000 fields, or 5M fields a second.
    const double fieldsPerSecond = updates * kInstruments * kFieldsEach / seconds;
    const double allocationsPerUpdate = static_cast<double>(allocations() - before) / updates;
    state.SetItemsProcessed(state.iterations() * kInstruments * kFieldsEach);
    state.counters["allocs/update"] = allocationsPerUpdate;
    // Both sides are seconds per update of the same 500 fields: 60 µs here against 40 µs of bare
    // conversion gives 1.5.
    const double ratio = gBaselineSeconds > 0 ? (seconds / updates) / gBaselineSeconds : 0;
    report(
        "Unsorted dispatch, 50 instruments x 10 fields",
        {"fields/s", "allocs/update", "x bare conversion"}, "dispatch",
        {figure(fieldsPerSecond), figure(allocationsPerUpdate), ratio > 0 ? figure(ratio) : "-"});
    benchmark::DoNotOptimize(delivered);
}

// Registered first so that its time is known when Dispatch reports.
BENCHMARK(ConvertOnly);
BENCHMARK(Dispatch);

}  // namespace
}  // namespace Norvane::Bench
