// Sorted windows: N members, a window of 10 (descending), each update gives k random members a
// new sort value. Every row runs, on the same update stream and behind the same interface, the
// engine, a std::set keyed like it, a threshold top-N over an ordered rest, and (up to 100,000
// members) the reference that stably sorts all members on every update. The row prints the
// engine's time against the faster alternative's, and its comparisons per moved member. Also:
// the end-to-end batch shape (5,000 members, 1,600 moved, window 20) against the full sort, the
// live shape (20,000 members, every one moved in each update), the k = 1 floor and what reading
// a k = 1 update costs beside it, and a check that all four give the same windows
// (norvane_bench --check).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>

#include "allocations.h"
#include "bridge/realtime_client.h"
#include "fake_accessors.h"
#include "heard.h"
#include "marshal/field_values.h"
#include "norvane/sim/market.h"
#include "norvane/text.h"
#include "sort_alternatives.h"
#include "sortfilter/sort_and_filter.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace Data::DataStreaming;
using Testing::FakeField;

enum class Shape { Prices, Integers, Texts };
constexpr const char* kShapeNames[] = {"prices", "20 integers", "texts"};
constexpr int kWindow = 10;
constexpr int kStream = 512;  // updates prepared before timing, used in turn

std::u16string memberName(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "M%06d", i);
    return {text, text + std::char_traits<char>::length(text)};
}

// Values of one shape, with their display texts; texts live as long as the generator.
class Values {
  public:
    explicit Values(Shape shape) : m_shape(shape) {}
    FakeField next(std::mt19937& rng) {
        switch (m_shape) {
            case Shape::Prices: {
                const double v = std::uniform_int_distribution<int>(5000, 15000)(rng) / 100.0;
                return FakeField{u"LAST", text(std::to_string(v)), Testing::price(v)};
            }
            case Shape::Integers: {
                const int v = std::uniform_int_distribution<int>(0, 19)(rng);
                return FakeField{u"LAST", text(std::to_string(v)), Testing::integer(v)};
            }
            case Shape::Texts: {
                std::string word(5, 'A');
                for (char& c : word) {
                    c = static_cast<char>('A' + std::uniform_int_distribution<int>(0, 25)(rng));
                }
                const std::string& kept = m_texts.emplace_back(word);
                return FakeField{u"LAST", text(kept), Testing::charLen(kept.c_str())};
            }
        }
        return {};
    }

  private:
    static std::u16string text(const std::string& s) { return {s.begin(), s.end()}; }
    Shape m_shape;
    std::deque<std::string> m_texts;
};

// N members holding values, and a stream of updates of k members each, for any of the engines.
struct Setup {
    Sim::SimulatedMarket market{Testing::stepped()};
    Sim::ScopedPlatform platform{market};
    DataStreamChannel sender;
    RealtimeClient owner{HandlerList<MultiUpdateEventArgs>(), nullptr, nullptr, 3, sender};
    Values values;
    std::unique_ptr<SortAndFilter> engine;
    std::unique_ptr<SortAlternative> alternative;
    std::vector<Testing::FakeMap> stream;
    HandlerList<MultiChangeEventArgs> changes =
        std::make_shared<const std::vector<MultiChangeEventHandler>>(
            std::vector<MultiChangeEventHandler>{
                [](DataStreamChannel&, const MultiChangeEventArgs& e) {
                    benchmark::DoNotOptimize(e);
                }});

    // kind: 0 the reference, 1 the engine, 2 the set, 3 the threshold top-N.
    Setup(int n, int k, Shape shape, int kind, int window = kWindow, int streamLength = kStream)
        : values(shape) {
        std::mt19937 rng(static_cast<unsigned>(n * 31 + k));
        WStringList names;
        for (int i = 0; i < n; ++i) {
            names.push_back(memberName(i));
        }
        if (kind <= 1) {
            engine = std::make_unique<SortAndFilter>(
                u"LAST", false, window, &owner,
                kind == 0 ? ResortMethod::FullStableSort : ResortMethod::Incremental);
            DSStringListAccessor list(names);
            engine->addInternalListSyms(&list, {}, {}, sender);
        } else {
            alternative = std::make_unique<SortAlternative>(
                kind == 2 ? AlternativeOrder::Set : AlternativeOrder::ThresholdTopN, false, window,
                &owner, 3);
            alternative->addMembers(names);
        }
        Testing::FakeMap initial;
        for (int i = 0; i < n; ++i) {
            initial.add(memberName(i), {values.next(rng)});
        }
        MultiFieldValueList out;
        update(&initial, out);
        // The stream is used in turn, so each slot's members come twice, with other values the
        // second time: every pass changes what the previous one set.
        std::uniform_int_distribution<int> member(0, n - 1);
        std::vector<std::vector<int>> slots(static_cast<std::size_t>(streamLength));
        for (std::vector<int>& slot : slots) {
            for (int j = 0; j < k; ++j) {
                slot.push_back(member(rng));
            }
        }
        stream.resize(2 * slots.size());
        for (std::size_t i = 0; i < stream.size(); ++i) {
            for (const int m : slots[i % slots.size()]) {
                stream[i].add(memberName(m), {values.next(rng)});
            }
        }
    }
    void update(MapInstrumentToFieldValueAccessor* map, MultiFieldValueList& out) {
        if (engine) {
            engine->updateSortAndFilter(map, out, changes, sender);
        } else {
            alternative->updateSortAndFilter(map, out, changes, sender);
        }
    }
    std::vector<std::u16string> window() const {
        if (alternative) {
            return alternative->window();
        }
        std::vector<std::u16string> out;
        const auto all = engine->elements();
        for (std::size_t j = 0; j < engine->windowSize(); ++j) {
            out.push_back(all[j]->sInstrument);
        }
        return out;
    }
};

constexpr const char* kKindNames[] = {"FullStableSort", "Engine", "Set", "ThresholdTopN"};

struct Figures {
    double microsPerUpdate = 0;
    double comparisonsPerUpdate = 0;
    double allocationsPerUpdate = 0;
};

// Row key to figures of each kind.
std::map<std::string, std::array<Figures, 4>> gFigures;

std::string rowKey(Shape shape, int n, int k) {
    return std::string(kShapeNames[static_cast<int>(shape)]) + "/" + std::to_string(n) + "/" +
           std::to_string(k);
}

std::uint64_t comparisonsSoFar(int kind) {
    return kind <= 1 ? SortAndFilter::comparisons() : SortAlternative::comparisons();
}

Figures run(benchmark::State& state, Setup& setup, int kind) {
    MultiFieldValueList out;
    std::size_t next = 0;
    const std::uint64_t before = comparisonsSoFar(kind);
    const std::uint64_t allocatedBefore = allocations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        out.clear();
        setup.update(&setup.stream[next], out);
        next = (next + 1) % setup.stream.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto updates = static_cast<double>(state.iterations());
    // Everything the update allocates, the window's field lists included (the host's records).
    Figures f{seconds / updates * 1e6,
              static_cast<double>(comparisonsSoFar(kind) - before) / updates,
              static_cast<double>(allocations() - allocatedBefore) / updates};
    state.SetItemsProcessed(state.iterations());
    state.counters["cmp/update"] = f.comparisonsPerUpdate;
    state.counters["allocs/update"] = f.allocationsPerUpdate;
    return f;
}

std::string micros(double value) {
    return value > 0 ? figure(value) : "-";
}

void reportRow(Shape shape, int n, int k) {
    const auto& f = gFigures[rowKey(shape, n, k)];
    const double engine = f[1].microsPerUpdate;
    const double faster = std::min(f[2].microsPerUpdate, f[3].microsPerUpdate);
    const double ratio = engine > 0 ? faster / engine : 0;
    const double perMoved = f[1].comparisonsPerUpdate / k;
    const double bound = 1.5 * std::log2(static_cast<double>(n)) + 4;
    report(
        "Sorted window of 10 (descending), us per update: the engine, the alternatives a good "
        "engineer would write, the full stable sort",
        {"values", "N", "k", "engine", "std::set", "threshold top-N", "full sort",
         "faster alt / engine", "cmp per moved", "1.5 log2 N + 4", "targets"},
        rowKey(shape, n, k),
        {kShapeNames[static_cast<int>(shape)], std::to_string(n), std::to_string(k), micros(engine),
         micros(f[2].microsPerUpdate), micros(f[3].microsPerUpdate), micros(f[0].microsPerUpdate),
         figure(ratio), figure(perMoved), figure(bound),
         std::string(ratio >= 1.0 ? "met" : "MISSED") +
             (perMoved <= bound ? ", met" : ", MISSED")});
    if (k == 1 && shape == Shape::Prices) {
        const auto& small = gFigures[rowKey(shape, 1000, 1)][1].microsPerUpdate;
        if (n > 1000 && small > 0 && engine > 0) {
            report("Growth of the engine's time per update at k = 1 (prices), from N = 1,000",
                   {"N", "us per update", "x N = 1,000", "target <= 4x at 1M"}, std::to_string(n),
                   {std::to_string(n), figure(engine), figure(engine / small),
                    n == 1000000 ? (engine / small <= 4 ? "met" : "MISSED") : ""});
        }
    }
}

void Row(benchmark::State& state, Shape shape, int n, int k, int kind) {
    Setup setup(n, k, shape, kind);
    gFigures[rowKey(shape, n, k)][static_cast<std::size_t>(kind)] = run(state, setup, kind);
    if (kind == 3) {
        reportRow(shape, n, k);
    }
}

// What any engine does with a k = 1 update before it orders anything, through the same accessor:
// walk the update's lists, read the instrument's name and hash it, find the sort field, read its
// text and its raw value. It does not depend on N.
double gReadMicros = 0;

void ReadUpdate(benchmark::State& state) {
    std::mt19937 rng(7);
    Values values(Shape::Prices);
    std::uniform_int_distribution<int> member(0, 999);
    std::vector<Testing::FakeMap> stream(static_cast<std::size_t>(2 * kStream));
    for (Testing::FakeMap& map : stream) {
        map.add(memberName(member(rng)), {values.next(rng)});
    }
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        MapInstrumentToFieldValueAccessor* map = &stream[next++ % stream.size()];
        benchmark::DoNotOptimize(map);  // called through the interface, as the engine is
        for (ListPairFieldValueAccessor* fields = map->getFirstFieldList(); fields != nullptr;
             fields = map->getNextFieldList()) {
            const char16_t* name = map->getCurrentInstrument();
            std::size_t hash = NameHash{}(name != nullptr ? name : u"");
            benchmark::DoNotOptimize(hash);
            if (MoveToField(fields, u"LAST")) {
                const char16_t* text = fields->getFormattedValue();
                const ORRA_Value* raw = &fields->getRawValue();
                benchmark::DoNotOptimize(text);
                benchmark::DoNotOptimize(raw);
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gReadMicros = seconds / static_cast<double>(state.iterations()) * 1e6;
}

// The floor of an update at k = 1: the binary search that finds where a new key goes in a
// sorted array of N keys like the engine's, and the move of one element there. What the engine
// does beyond it (the update walk, the window, the records) is its constant per update.
void Floor(benchmark::State& state, int n) {
    struct Entry {
        SortKey key;
        const void* element;
    };
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_int_distribution<std::uint64_t> value(0, 1ULL << 52U);
    std::vector<Entry> entries(static_cast<std::size_t>(n));
    for (Entry& entry : entries) {
        entry.key.cls = 1;
        entry.key.primary = value(rng);
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<SortKey> fresh(4096);
    for (SortKey& key : fresh) {
        key.cls = 1;
        key.primary = value(rng);
    }
    Entry moved{};
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const SortKey& key = fresh[next++ % fresh.size()];
        auto at = std::partition_point(entries.begin(), entries.end(),
                                       [&](const Entry& e) { return e.key < key; });
        if (at == entries.end()) {
            --at;
        }
        moved = *at;
        at->key.tie = static_cast<std::int64_t>(next);
        benchmark::DoNotOptimize(moved);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double floor = seconds / static_cast<double>(state.iterations()) * 1e6;
    const double engine = gFigures[rowKey(Shape::Prices, n, 1)][1].microsPerUpdate;
    if (engine > 0) {
        // The last column leaves out the reading of the update, which the floor does not do.
        report(
            "The engine at k = 1 (prices) against the floor: a binary search in a sorted array of "
            "N such keys and a one-element move",
            {"N", "engine us", "floor us", "engine / floor", "target <= 3", "reading the update us",
             "(engine - reading) / floor"},
            std::to_string(n),
            {std::to_string(n), figure(engine), figure(floor), figure(engine / floor),
             engine / floor <= 3 ? "met" : "MISSED", micros(gReadMicros),
             gReadMicros > 0 ? figure((engine - gReadMicros) / floor) : "-"});
    }
}

// The end-to-end batch shape: 5,000 members, 1,600 of them moved per update, a window of 20.
void Batch(benchmark::State& state, int kind) {
    Setup setup(5000, 1600, Shape::Prices, kind, 20, 16);
    static double reference = 0;
    const Figures f = run(state, setup, kind);
    if (kind == 0) {
        reference = f.microsPerUpdate;
        return;
    }
    report(
        "End-to-end batch shape: 5,000 members, 1,600 moved per update, window 20 (prices)",
        {"engine", "us per update", "x full stable sort", "target"}, kKindNames[kind],
        {kKindNames[kind], figure(f.microsPerUpdate), figure(reference / f.microsPerUpdate),
         kind == 1 ? (reference / f.microsPerUpdate >= 2 ? ">= 2x: met" : ">= 2x: MISSED") : ""});
}

// The live end-to-end shape: every member of a 20,000-member chain ticks in each update.
void WideBatch(benchmark::State& state, int kind) {
    Setup setup(20000, 20000, Shape::Prices, kind, 20, 4);
    static double reference = 0;
    const Figures f = run(state, setup, kind);
    if (kind == 0) {
        reference = f.microsPerUpdate;
        return;
    }
    report("Every member moved: 20,000 members, all ticking in each update, window 20 (prices)",
           {"engine", "us per member update", "x full stable sort"}, kKindNames[kind],
           {kKindNames[kind], figure(f.microsPerUpdate / 20000),
            figure(reference / f.microsPerUpdate)});
}

const bool kRegistered = [] {
    for (const Shape shape : {Shape::Prices, Shape::Integers, Shape::Texts}) {
        for (const int n : {1000, 10000, 100000, 1000000}) {
            for (const int k : {1, 10, 100}) {
                for (int kind = 0; kind < 4; ++kind) {
                    if (kind == 0 && (n > 100000 || (n == 100000 && k == 100))) {
                        continue;  // seconds per update: the reference is measured below that
                    }
                    auto* b = benchmark::RegisterBenchmark(
                        ("Sorted/" + std::string(kKindNames[kind]) + "/" + rowKey(shape, n, k))
                            .c_str(),
                        [=](benchmark::State& s) { Row(s, shape, n, k, kind); });
                    b->Unit(benchmark::kMicrosecond);
                    if (n >= 1000000) {
                        b->MinTime(0.2);
                    }
                }
            }
        }
    }
    benchmark::RegisterBenchmark("SortedRead", ReadUpdate)->Unit(benchmark::kMicrosecond);
    for (const int n : {1000, 10000, 100000, 1000000}) {
        benchmark::RegisterBenchmark(("SortedFloor/" + std::to_string(n)).c_str(),
                                     [=](benchmark::State& s) { Floor(s, n); })
            ->Unit(benchmark::kMicrosecond);
    }
    for (int kind = 0; kind < 4; ++kind) {
        benchmark::RegisterBenchmark(("SortedBatch/" + std::string(kKindNames[kind])).c_str(),
                                     [=](benchmark::State& s) { Batch(s, kind); })
            ->Unit(benchmark::kMicrosecond);
    }
    for (int kind = 0; kind < 2; ++kind) {
        benchmark::RegisterBenchmark(("SortedWideBatch/" + std::string(kKindNames[kind])).c_str(),
                                     [=](benchmark::State& s) { WideBatch(s, kind); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

// The four engines on the same streams give the same window after every update.
int checkSortAlternatives() {
    int failures = 0;
    for (const Shape shape : {Shape::Prices, Shape::Integers, Shape::Texts}) {
        for (const int k : {1, 10, 100}) {
            std::vector<std::unique_ptr<Setup>> setups;
            for (int kind = 0; kind < 4; ++kind) {
                setups.push_back(std::make_unique<Setup>(1000, k, shape, kind, kWindow, 64));
            }
            for (std::size_t u = 0; u < setups[0]->stream.size(); ++u) {
                MultiFieldValueList out;
                for (auto& setup : setups) {
                    setup->update(&setup->stream[u], out);
                }
                for (int kind = 1; kind < 4; ++kind) {
                    if (setups[static_cast<std::size_t>(kind)]->window() != setups[0]->window()) {
                        std::printf("MISMATCH: %s, %s, k = %d, update %zu\n", kKindNames[kind],
                                    kShapeNames[static_cast<int>(shape)], k, u);
                        ++failures;
                        break;
                    }
                }
            }
        }
    }
    std::printf("%s: the engine, the set and the threshold top-N give the full sort's windows\n",
                failures == 0 ? "check passed" : "check FAILED");
    return failures == 0 ? 0 : 1;
}

}  // namespace Norvane::Bench
