// Sorted windows: N members, a window of 10, each update gives k random members a new sort
// value. Every row runs the incremental engine and, on the same update stream, the reference
// engine that stably sorts all members on every update; the row prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>

#include "bridge/realtime_client.h"
#include "fake_accessors.h"
#include "heard.h"
#include "norvane/sim/market.h"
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

// An engine with n members holding values, and a stream of updates of k members each.
struct Setup {
    Sim::SimulatedMarket market{Testing::stepped()};
    Sim::ScopedPlatform platform{market};
    DataStreamChannel sender;
    RealtimeClient owner{HandlerList<MultiUpdateEventArgs>(), nullptr, nullptr, 3, sender};
    Values values;
    std::unique_ptr<SortAndFilter> engine;
    std::vector<Testing::FakeMap> stream;
    HandlerList<MultiChangeEventArgs> changes =
        std::make_shared<const std::vector<MultiChangeEventHandler>>(
            std::vector<MultiChangeEventHandler>{
                [](DataStreamChannel&, const MultiChangeEventArgs& e) {
                    benchmark::DoNotOptimize(e);
                }});

    Setup(int n, int k, Shape shape, ResortMethod method) : values(shape) {
        std::mt19937 rng(static_cast<unsigned>(n * 31 + k));
        engine = std::make_unique<SortAndFilter>(u"LAST", false, kWindow, &owner, method);
        WStringList names;
        for (int i = 0; i < n; ++i) {
            names.push_back(memberName(i));
        }
        DSStringListAccessor list(names);
        engine->addInternalListSyms(&list, {}, {}, sender);
        Testing::FakeMap initial;
        for (int i = 0; i < n; ++i) {
            initial.add(memberName(i), {values.next(rng)});
        }
        MultiFieldValueList out;
        engine->updateSortAndFilter(&initial, out, changes, sender);
        // The stream is used in turn, so each slot's members come twice, with other values the
        // second time: every pass changes what the previous one set.
        std::uniform_int_distribution<int> member(0, n - 1);
        std::vector<std::vector<int>> slots(kStream);
        for (std::vector<int>& slot : slots) {
            for (int j = 0; j < k; ++j) {
                slot.push_back(member(rng));
            }
        }
        stream.resize(2 * kStream);
        for (std::size_t i = 0; i < stream.size(); ++i) {
            for (const int m : slots[i % kStream]) {
                stream[i].add(memberName(m), {values.next(rng)});
            }
        }
    }
};

struct Figures {
    double updatesPerSecond = 0;
    double comparisonsPerUpdate = 0;
};

std::map<std::string, Figures> gBaselines;

std::string rowKey(Shape shape, int n, int k) {
    return std::string(kShapeNames[static_cast<int>(shape)]) + "/" + std::to_string(n) + "/" +
           std::to_string(k);
}

Figures run(benchmark::State& state, Setup& setup) {
    MultiFieldValueList out;
    std::size_t next = 0;
    const std::uint64_t before = SortAndFilter::comparisons();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        out.clear();
        setup.engine->updateSortAndFilter(&setup.stream[next], out, setup.changes, setup.sender);
        next = (next + 1) % setup.stream.size();
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto updates = static_cast<double>(state.iterations());
    Figures f{updates / seconds,
              static_cast<double>(SortAndFilter::comparisons() - before) / updates};
    state.SetItemsProcessed(state.iterations());
    state.counters["cmp/update"] = f.comparisonsPerUpdate;
    return f;
}

void Baseline(benchmark::State& state, Shape shape, int n, int k) {
    Setup setup(n, k, shape, ResortMethod::FullStableSort);
    gBaselines[rowKey(shape, n, k)] = run(state, setup);
}

void Incremental(benchmark::State& state, Shape shape, int n, int k) {
    Setup setup(n, k, shape, ResortMethod::Incremental);
    const Figures f = run(state, setup);
    const Figures base = gBaselines[rowKey(shape, n, k)];
    const double ratio = base.updatesPerSecond > 0 ? f.updatesPerSecond / base.updatesPerSecond : 0;
    state.counters["x_baseline"] = ratio;
    const double bound = 3 * std::log2(static_cast<double>(n));
    std::string target = "-";
    if (shape == Shape::Prices && k == 1 && (n == 10000 || n == 100000)) {
        const double wanted = n == 10000 ? 100 : 500;
        const bool met = ratio >= wanted && (n != 10000 || f.comparisonsPerUpdate <= bound);
        target = (met ? "met: " : "MISSED: ") +
                 std::string(n == 10000 ? ">=100x, <=3log2N cmp" : ">=500x");
    }
    report(
        "Sorted window of 10 (descending), incremental engine against the full stable sort",
        {"values", "N", "k", "updates/s", "baseline updates/s", "ratio", "cmp/update", "3 log2 N",
         "baseline cmp/update", "target"},
        rowKey(shape, n, k),
        {kShapeNames[static_cast<int>(shape)], std::to_string(n), std::to_string(k),
         figure(f.updatesPerSecond), figure(base.updatesPerSecond), figure(ratio),
         figure(f.comparisonsPerUpdate), figure(bound), figure(base.comparisonsPerUpdate), target});
}

const bool kRegistered = [] {
    for (const Shape shape : {Shape::Prices, Shape::Integers, Shape::Texts}) {
        for (const int n : {100, 1000, 10000, 100000}) {
            for (const int k : {1, 10}) {
                const std::string suffix = "/" + rowKey(shape, n, k);
                auto* baseline = benchmark::RegisterBenchmark(
                    ("Sorted/FullStableSort" + suffix).c_str(),
                    [=](benchmark::State& s) { Baseline(s, shape, n, k); });
                auto* fast = benchmark::RegisterBenchmark(
                    ("Sorted/Incremental" + suffix).c_str(),
                    [=](benchmark::State& s) { Incremental(s, shape, n, k); });
                baseline->Unit(benchmark::kMicrosecond);
                fast->Unit(benchmark::kMicrosecond);
                if (n >= 100000) {
                    baseline->MinTime(0.3);
                }
            }
        }
    }
    return true;
}();

}  // namespace
}  // namespace Norvane::Bench
