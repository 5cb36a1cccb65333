// The soak: many subscriptions of every form on a large live market at full rate, with chain
// churn and subscription churn, for as long as asked. Samples resident memory and the heap in
// use, fails when the heap's level grows after warm-up, and after disposing everything checks
// that nothing of the market is left alive.
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"

namespace {

using namespace Norvane::Data::DataStreaming;
using Clock = std::chrono::steady_clock;

// Opens the subscriptions through configure(), then replaces a random one about every 200 ms while
// sampling memory, and at the end disposes them all and asks the market what is left. The market
// and its platform scope must be in place before the first Subscribe(), and the counters must
// outlive the channels whose handlers refer to them. Resident size, the second number of statm in
// pages times the page size, is only reported, and reads as 0 if the file cannot be read. The
// verdict rests on the growth of the heap in use and on the objects left over.
double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// What the allocator has handed out and not had back: unlike the resident size, it does not
// move with what the allocator keeps cached or gives back to the system.
double heapMegabytes() {
    // glibc serves large blocks by mmap and counts them in hblkhd, apart from uordblks, so both
    // are needed for the whole. mallinfo2 has size_t fields, where the older mallinfo's int ones
    // wrap on big heaps.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

enum class Form { Single, List, SortedList, Chain, SortedChain, PerPosition };
// Must equal the number of enumerators in Form: main casts n % kForms to a Form, so subscription 7
// is a List. A form added without raising this would not be opened.
constexpr int kForms = 6;

// Shared by the handlers of all channels and read by main while they run, hence atomic. A
// single-instrument event adds one to updates, a multi-update event adds the number of its
// entries; instrument and chain statuses go into one count.
struct Counters {
    std::atomic<std::uint64_t> updates{0};
    std::atomic<std::uint64_t> changes{0};
    std::atomic<std::uint64_t> statuses{0};
};

// One subscription; handlers only count, so the library and the market are what is measured.
void configure(DataStreamChannel& channel, Form form, int n, Counters& counters,
               std::mt19937& rng) {
    static const char16_t* chains[] = {u"CHAIN.MAJORS", u"CHAIN.TECH", u"CHAIN.SMALL", u"CHAIN.ALL",
                                       u"CHAIN.WIDE"};
    // An update handler makes any subscription a single-instrument one.
    if (form == Form::Single) {
        channel.add_OnUpdate(
            [&counters](DataStreamChannel&, const UpdateEventArgs&) { ++counters.updates; });
    } else {
        channel.add_OnMultiUpdate([&counters](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            counters.updates += e.SYMsAndFieldsAndValues->size();
        });
    }
    channel.add_OnStatus(
        [&counters](DataStreamChannel&, const StatusEventArgs&) { ++counters.statuses; });
    channel.add_OnChainStatus(
        [&counters](DataStreamChannel&, const ChainStatusEventArgs&) { ++counters.statuses; });
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID"),
                                  FieldDescription(u"ASK"), FieldDescription(u"PCTCHNG"),
                                  FieldDescription(u"VOLUME")});
    // Subscriptions whose number is a multiple of four ask for HIGH, the others for FULL_TICK, so
    // both rates run side by side.
    channel.set_UpdateRate(n % 4 == 0 ? UpdateTickRate::HIGH : UpdateTickRate::FULL_TICK);
    // Draws names from W00000.NV to W04999.NV, the range matching the wide chain's size in main.
    // The five-digit padding makes each name exactly 9 characters, which the copy below relies on:
    // 42 gives W00042.NV. The draws are independent, so a list may hold the same name twice.
    auto listOf = [&](int count) {
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "W%05d.NV", static_cast<int>(rng() % 5000));
            channel.get_Syms()->push_back(std::u16string(name, name + 9));
        }
    };
    const bool changesHeard = form != Form::Single && form != Form::List;
    if (changesHeard) {
        channel.add_OnMultiChange([&counters](DataStreamChannel&, const MultiChangeEventArgs& e) {
            counters.changes += e.MultiChangeList->size();
        });
    }
    switch (form) {
        case Form::Single:
            channel.set_Sym(u"ALAX.NV");
            break;
        case Form::List:
            listOf(40);
            break;
        case Form::SortedList:
            listOf(200);
            channel.set_SortedField(std::make_shared<FieldDescription>(u"PCTCHNG"));
            channel.set_SortDirection(SortingDirection::DESCENDING);
            channel.set_DisplayedInstruments(20);
            break;
        case Form::Chain:
            channel.set_Sym(chains[n % 5]);
            break;
        case Form::SortedChain:
            channel.set_Sym(chains[n % 5]);
            channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
            channel.set_SortDirection(n % 2 == 0 ? SortingDirection::ASCENDING
                                                 : SortingDirection::DESCENDING);
            // Windows of 10 to 29 rows: subscription 4 shows 14, subscription 16 shows 26.
            channel.set_DisplayedInstruments(10 + n % 20);
            break;
        case Form::PerPosition:
            channel.set_Sym(chains[n % 3]);
            channel.get_FieldsPerSym()->assign(
                {{FieldDescription(u"LAST")},
                 {FieldDescription(u"BID"), FieldDescription(u"ASK")}});
            channel.set_RepetitionElements(2);
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Soak: subscriptions of every form on a live market of 5,000 instruments at full rate"};
    double duration = 60;
    double sampleEvery = 10;
    double warmUp = -1;
    int subscriptions = 50;
    double maxGrowth = 2.0;
    double ticks = 8;
    app.add_option("--duration", duration, "Seconds to run, then report and exit")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--sample", sampleEvery, "Seconds between memory samples")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--warmup", warmUp,
                   "Seconds before growth is measured (default: a third of the run, at most 60)");
    app.add_option("--subscriptions", subscriptions, "Subscriptions, cycling through the forms")
        ->check(CLI::Range(1, 500))
        ->capture_default_str();
    app.add_option("--max-growth", maxGrowth,
                   "Fail when the heap in use grows more than this many MB after warm-up")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--ticks", ticks, "Average ticks per second of each subscribed instrument")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // On a parse error or --help this macro returns from main with CLI11's own exit code.
    CLI11_PARSE(app, argc, argv);
    // A negative value stands for "not given": a 60 s run warms up for 20 s, a 600 s run for 60 s,
    // since a third of it would be 200 s.
    if (warmUp < 0) {
        warmUp = std::min(60.0, duration / 3);
    }

    Norvane::Sim::MarketConfig config;
    config.mode = Norvane::Sim::Mode::Live;
    config.wideChainSize = 5000;
    config.ticksPerSecond = ticks;
    config.churnInterval = std::chrono::milliseconds(50);
    // Declared ahead of the counters and channels, so it is destroyed after them, and still alive
    // when it is asked below what remains.
    auto market = std::make_unique<Norvane::Sim::SimulatedMarket>(config);
    Norvane::Sim::ScopedPlatform platform(*market);

    Counters counters;
    // A fixed seed, so the sequence of draws is the same in each run; how far a run gets along it
    // depends on timing.
    std::mt19937 rng(20261222);
    std::vector<std::unique_ptr<DataStreamChannel>> channels;
    // The form follows from n alone, so reopening slot n gives the same form again, though a list
    // form draws new names. A Subscribe() that returns false is reported on stderr, and the
    // channel is kept in its slot all the same.
    auto open = [&](int n) {
        auto channel = std::make_unique<DataStreamChannel>();
        configure(*channel, static_cast<Form>(n % kForms), n, counters, rng);
        if (!channel->Subscribe()) {
            std::fprintf(stderr, "subscription %d did not open\n", n);
        }
        return channel;
    };
    for (int n = 0; n < subscriptions; ++n) {
        channels.push_back(open(n));
    }

    const Clock::time_point start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double nextSample = 0;
    double peak = 0;
    int reopened = 0;
    std::vector<std::pair<double, double>> afterWarmUp;  // (seconds, heap MB in use)
    while (since() < duration) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Subscription churn: one channel goes and comes back, in every form by turns.
        const int n = static_cast<int>(rng() % static_cast<unsigned>(subscriptions));
        // Half the time the old channel is disposed explicitly; otherwise the assignment below
        // destroys it as it is. Both ways of ending a subscription are exercised.
        if (rng() % 2 == 0) {
            channels[static_cast<std::size_t>(n)]->Dispose();
        }
        // open(n) finishes before the old channel is destroyed, so without the explicit Dispose()
        // the old and new subscriptions overlap for a moment.
        channels[static_cast<std::size_t>(n)] = open(n);
        ++reopened;
        const double t = since();
        const double rss = residentMegabytes();
        peak = std::max(peak, rss);
        // The heap is sampled in each round, not only when a line is printed, so the medians have
        // many values: at most about 200 in the 40 s after warm-up of a 60 s run.
        if (t >= warmUp) {
            afterWarmUp.emplace_back(t, heapMegabytes());
        }
        if (t >= nextSample) {
            std::printf("t=%5.0fs  rss %7.1f MB  updates %12llu  changes %10llu  statuses %9llu\n",
                        t, rss, static_cast<unsigned long long>(counters.updates.load()),
                        static_cast<unsigned long long>(counters.changes.load()),
                        static_cast<unsigned long long>(counters.statuses.load()));
            std::fflush(stdout);
            // Stepped from the planned time and not from t, so the lateness of one sample does not
            // push back the ones after it.
            nextSample += sampleEvery;
        }
    }
    // Taken while the subscriptions are still open, so it is the size under load, not after the
    // teardown.
    const double final = residentMegabytes();
    // A leak moves the whole level up: the median heap in use of the second half after warm-up
    // against that of the first, whose middles lie half the span apart, so twice that is the
    // growth over the span. What one sample catches in flight (deliveries waiting on a busy
    // machine) moves single samples, not the median.
    double growth = 0;
    // With fewer than four samples, as when the warm-up outlasts the run, growth stays 0.
    if (afterWarmUp.size() >= 4) {
        // Halves by time, not by count. Samples from 20 s to 60 s split at 40 s; a heap rising
        // 0.05 MB/s has medians about 1 MB apart, so growth is 2 MB, which is the rise over those
        // 40 s. The first sample falls before the middle and the last does not, so neither half is
        // empty.
        const double middle = (afterWarmUp.front().first + afterWarmUp.back().first) / 2;
        std::vector<double> first;
        std::vector<double> second;
        // The value bound as rss here is the heap in use, not the resident size.
        for (const auto& [t, rss] : afterWarmUp) {
            (t < middle ? first : second).push_back(rss);
        }
        // Reorders the vector it is given, which is not used in order afterwards. For an even
        // count it takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
        auto median = [](std::vector<double>& values) {
            const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
            std::nth_element(values.begin(), mid, values.end());
            return *mid;
        };
        growth = 2 * (median(second) - median(first));
    }
    for (auto& channel : channels) {
        channel->Dispose();
    }
    channels.clear();
    // Read only after the channels are both disposed and destroyed; any earlier, objects they
    // rightly hold would count as left over.
    const Norvane::Sim::LiveObjects left = market->liveObjects();
    const std::size_t registered = market->registeredClients();
    const Norvane::Sim::MarketStats stats = market->stats();

    std::printf("\nsoak: %.0f s, %d subscriptions, %d reopened\n", since(), subscriptions,
                reopened);
    std::printf("  updates delivered to handlers  %llu (%.0f/s)\n",
                static_cast<unsigned long long>(counters.updates.load()),
                static_cast<double>(counters.updates.load()) / duration);
    std::printf("  field lists sent by the market %llu, ticks %llu, churn events %llu\n",
                static_cast<unsigned long long>(stats.fieldUpdates),
                static_cast<unsigned long long>(stats.ticks),
                static_cast<unsigned long long>(stats.churnEvents));
    std::printf(
        "  resident memory: peak %.1f MB, final %.1f MB; heap in use: growth of its median level "
        "after %.0f s warm-up %.2f MB\n",
        peak, final, warmUp, growth);
    std::printf(
        "  after disposing: %lld aggregators, %lld observers, %lld field lists alive, %zu clients "
        "registered\n",
        static_cast<long long>(left.aggregators), static_cast<long long>(left.observers),
        static_cast<long long>(left.currentFieldLists), registered);
    // Both checks run even if the first one fails, so one run can report both faults.
    bool ok = true;
    if (left.aggregators != 0 || left.observers != 0 || left.currentFieldLists != 0 ||
        registered != 0) {
        std::printf("FAIL: the library left objects of the market alive\n");
        ok = false;
    }
    // Growth equal to the limit still passes, and a falling level gives a negative growth, which
    // passes too.
    if (growth > maxGrowth) {
        std::printf("FAIL: the heap in use grew %.2f MB after warm-up (limit %.2f MB)\n", growth,
                    maxGrowth);
        ok = false;
    }
    std::printf(ok ? "soak passed\n" : "soak failed\n");
    return ok ? 0 : 1;
}
