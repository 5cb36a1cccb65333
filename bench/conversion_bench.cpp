// The field conversion: a service field list of ten mixed kinds into the host's field/value
// list. The baseline copies the same twenty texts into strings and nothing else: the least any
// conversion must do.
#include <benchmark/benchmark.h>

#include <chrono>

#include "allocations.h"
#include "fake_accessors.h"
#include "marshal/field_values.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using namespace Data::DataStreaming;
using Testing::FakeField;
using Testing::FakeFieldList;

// Both field lists below hold exactly ten entries. CopyTexts sizes its arrays by this number and
// run() divides by it, so a field added to a list must change it too, or the copies would run past
// the arrays.
constexpr int kFields = 10;

// Every name and text fits in a string's own buffer (seven 16-bit units).
FakeFieldList shortTexts() {
    // The typed values match those of mixedTexts in the first nine fields; only names and texts
    // get shorter, so the two lists differ mainly in text length. The longest names here, NETCHNG
    // and TRDTIME, just fit the seven units.
    return FakeFieldList({FakeField{u"LAST", u"101.25", Testing::price(101.25)},
                          FakeField{u"BID", u"101.20", Testing::price(101.20)},
                          FakeField{u"ASK", u"101.30", Testing::price(101.30)},
                          FakeField{u"NETCHNG", u"-2.25", Testing::price(-2.25)},
                          FakeField{u"VOLUME", u"132462", Testing::integer(132462)},
                          FakeField{u"TRDTIME", u"09:00", Testing::timeOfDay(9, 0, 1)},
                          FakeField{u"TRDDATE", u"22.12", Testing::date(2026, 12, 22)},
                          FakeField{u"CCY", u"EUR", Testing::enumerated("EUR", 3)},
                          FakeField{u"EXCH", u"NV", Testing::text8("NV")},
                          FakeField{u"SECT", u"Tech", Testing::charLen("Tech")}});
}

// As a feed sends them: some names and texts are longer.
FakeFieldList mixedTexts() {
    // Four strings go past seven units: 09:00:01 and CURRENCY with eight, 2026-12-22 with ten and
    // Alax Systems with twelve.
    return FakeFieldList({FakeField{u"LAST", u"101.25", Testing::price(101.25)},
                          FakeField{u"BID", u"101.20", Testing::price(101.20)},
                          FakeField{u"ASK", u"101.30", Testing::price(101.30)},
                          FakeField{u"NETCHNG", u"-2.25", Testing::price(-2.25)},
                          FakeField{u"VOLUME", u"132462", Testing::integer(132462)},
                          FakeField{u"TRDTIME", u"09:00:01", Testing::timeOfDay(9, 0, 1)},
                          FakeField{u"TRDDATE", u"2026-12-22", Testing::date(2026, 12, 22)},
                          FakeField{u"CURRENCY", u"EUR", Testing::enumerated("EUR", 3)},
                          FakeField{u"EXCH", u"NV", Testing::text8("NV")},
                          FakeField{u"NAME", u"Alax Systems", Testing::charLen("Alax Systems")}});
}

// Both figures are per field, not per list or per iteration.
struct Measure {
    double nsPerField = 0;
    double allocationsPerField = 0;
};

// Times the whole benchmark loop with its own clock, because Convert needs the number at once to
// set it against the baseline; the counters only show the same figures in the library's output.
template <class Body>
Measure run(benchmark::State& state, Body&& body) {
    const std::uint64_t before = allocations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        body();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With 1,000 iterations this is 10,000 fields, so a loop of 0.5 ms comes to 50 ns per field.
    const double fields = static_cast<double>(state.iterations()) * kFields;
    state.SetItemsProcessed(static_cast<std::int64_t>(fields));
    Measure m{seconds * 1e9 / fields, static_cast<double>(allocations() - before) / fields};
    state.counters["ns/field"] = m.nsPerField;
    state.counters["allocs/field"] = m.allocationsPerField;
    return m;
}

// Index 0 is for the short texts, 1 for the mixed ones. CopyTexts writes them and Convert reads
// them; when a filter leaves CopyTexts out they stay zero and the ratio is printed as "-".
double gBaselineNs[2] = {0, 0};

// The row's key is the two labels joined, so each pairing of texts and target has one row, and a
// later run of the same benchmark replaces it.
void reportRow(const char* texts, const char* into, const Measure& m, double baseline) {
    report("Conversion of a 10-field list",
           {"texts", "into", "ns/field", "allocs/field", "x copy of the texts"},
           std::string(texts) + into,
           {texts, into, figure(m.nsPerField), figure(m.allocationsPerField),
            baseline > 0 ? figure(m.nsPerField / baseline) : "-"});
}

// The baseline: both texts of each field copied into reused strings.
void CopyTexts(benchmark::State& state) {
    const bool mixed = state.range(0) != 0;
    FakeFieldList list = mixed ? mixedTexts() : shortTexts();
    std::u16string names[kFields];
    std::u16string texts[kFields];
    // The strings live outside the timed body, so once the first pass has grown them the later
    // copies go into buffers they already have.
    const Measure m = run(state, [&] {
        int i = 0;
        for (bool more = list.moveFirst(); more; more = list.moveNext(), ++i) {
            names[i] = list.getFieldName();
            texts[i] = list.getFormattedValue();
        }
        // Without these two calls the compiler could drop copies that nobody reads.
        benchmark::DoNotOptimize(names);
        benchmark::DoNotOptimize(texts);
    });
    gBaselineNs[mixed ? 1 : 0] = m.nsPerField;
}

void Convert(benchmark::State& state) {
    const bool mixed = state.range(0) != 0;
    const bool fresh = state.range(1) != 0;
    FakeFieldList list = mixed ? mixedTexts() : shortTexts();
    FieldValueList reused;
    const Measure m = run(state, [&] {
        // The new list is built and destroyed inside the timed body, so its own allocations count,
        // while the reused one carries its storage from pass to pass.
        if (fresh) {
            // As the client does: every update gets a list of its own.
            FieldValueList out;
            ListWithRawData_Accessor2CLI(&list, out);
            benchmark::DoNotOptimize(out.data());
        } else {
            ListWithRawData_Accessor2CLI(&list, reused);
            benchmark::DoNotOptimize(reused.data());
        }
    });
    reportRow(mixed ? "mixed" : "short", fresh ? "a new list" : "a reused list", m,
              gBaselineNs[mixed ? 1 : 0]);
}

// Benchmarks run in the order they are registered, so the baselines exist before Convert divides
// by them. ArgsProduct gives Convert four runs: each kind of text into a reused and a new list.
BENCHMARK(CopyTexts)->Arg(0)->Arg(1)->ArgName("mixed");
BENCHMARK(Convert)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"mixed", "fresh"});

}  // namespace
}  // namespace Norvane::Bench
