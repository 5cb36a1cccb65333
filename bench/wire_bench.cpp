// The network platform's wire format on its own: one delta of a tick written and read back,
// without a server or a host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "market.pb.h"
#include "summary.h"

namespace Norvane::Bench {
namespace {

using Clock = std::chrono::steady_clock;

// The wire format's cost: one delta of a price tick (the nine fields a tick of the simulated
// market changes) written and read back.
void WireDelta(benchmark::State& state) {
    const bool decode = state.range(0) != 0;
    norvane::wire::Delta delta;
    delta.set_instrument("ALAX.NV");
    delta.set_epoch(1766500000000ULL);
    delta.set_seq(123456);
    delta.set_sent_ns(1766500000123456789ULL);  // as the feed stamps it
    delta.set_prev_digest(0x9e3779b97f4a7c15ULL);
    for (const char* name : {"BID", "ASK", "LAST", "NETCHNG", "PCTCHNG", "HIGH", "LOW"}) {
        auto* field = delta.add_fields();
        field->set_name(name);
        field->set_formatted("274.33");
        field->mutable_price()->set_value(274.33);
    }
    auto* volume = delta.add_fields();
    volume->set_name("VOLUME");
    volume->set_formatted("426398");
    volume->mutable_integer()->set_value(426398);
    auto* time = delta.add_fields();
    time->set_name("TRDTIME");
    time->set_formatted("09:00:03");
    time->mutable_time()->set_hour(9);
    time->mutable_time()->set_second(3);
    const std::string bytes = delta.SerializeAsString();
    std::string out;
    norvane::wire::Delta in;
    const auto start = Clock::now();
    for (auto _ : state) {
        if (decode) {
            in.ParseFromString(bytes);
            benchmark::DoNotOptimize(in.fields_size());
        } else {
            delta.SerializeToString(&out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    report("Wire format: one delta of a tick, nine fields (protobuf)",
           {"", "bytes", "ns per delta"}, decode ? "read" : "write",
           {decode ? "read" : "write", std::to_string(bytes.size()), figure(ns)});
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["per_delta"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(WireDelta)->Arg(0)->Arg(1)->ArgName("decode");

}  // namespace
}  // namespace Norvane::Bench
