// A host's applier against an in-memory wire: the NATS threads that hand it deltas only queue
// them, and wait once too many are queued, so a host that falls behind leaves the rest to NATS's
// pending limits (which drop and report it) instead of queueing without end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "market.pb.h"
#include "memory_wire.h"
#include "network_source.h"
#include "service_client.h"
#include "wait.h"
#include "wire.h"

namespace Norvane {
namespace {

using namespace std::chrono_literals;
namespace detail = Nats::detail;
namespace wire = Nats::wire;

constexpr std::uint64_t kEpoch = 3;
const std::string kName = "A.NV";

// Generous: a loaded machine under the sanitizers is slow.
template <class Condition>
bool waitFor(Condition&& condition) {
    return Testing::waitUntil(condition, 60s);
}

std::string delta(std::uint64_t seq) {
    norvane::wire::Delta out;
    out.set_instrument(kName);
    out.set_epoch(kEpoch);
    out.set_seq(seq);
    norvane::wire::Field& field = *out.add_fields();
    field.set_name("LAST");
    field.set_formatted(std::to_string(seq));
    field.mutable_price()->set_value(static_cast<double>(seq));
    return out.SerializeAsString();
}

// A source whose one instrument is live at seq 1, on a wire the test delivers on.
struct Applier : ::testing::Test {
    void SetUp() override {
        source = std::make_unique<detail::NetworkSource>(
            Nats::NatsSettings{}, [this](const Nats::NatsSettings&, detail::TransportEvents e) {
                auto made = std::make_unique<Testing::MemoryWire>(std::move(e));
                w = made.get();
                norvane::wire::Catalogue catalogue;
                catalogue.add_fields("LAST");
                catalogue.set_epoch(kEpoch);
                made->put(wire::Names::catalogueKey(), catalogue.SerializeAsString());
                norvane::wire::Image image;
                image.set_instrument(kName);
                image.set_epoch(kEpoch);
                image.set_seq(1);
                made->put(wire::Names::imageKey(kName), image.SerializeAsString());
                return made;
            });
        norvane::wire::Heartbeat beat;
        beat.set_feed("feed");
        beat.set_epoch(kEpoch);
        w->deliver(names.heartbeatSubject(), beat.SerializeAsString());
        ASSERT_TRUE(source->waitUntilReady(60s));
        client.subscribe(source->core().service(3), {u"A.NV"}, {u"LAST"});
        ASSERT_TRUE(waitFor([&] { return source->idle(); }));
    }
    void TearDown() override { client.withdraw(source->core().service(3)); }

    wire::Names names;
    Testing::MemoryWire* w = nullptr;
    std::unique_ptr<detail::NetworkSource> source;
    Testing::ServiceClient client{true};
};

TEST_F(Applier, AHostThatFallsBehindHoldsUpItsNatsThreadsAndThenAppliesEveryDelta) {
    constexpr std::uint64_t kDeltas = 20000;  // several times what may wait for the applier
    // The core's mutex held elsewhere: the applier cannot apply what it takes.
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        source->core().exclusive([&](auto&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    std::atomic<std::uint64_t> handed{0};
    std::thread nats([&] {
        for (std::uint64_t seq = 2; seq < kDeltas + 2; ++seq) {
            w->deliver(names.tickSubject(kName), delta(seq));
            handed.fetch_add(1);
        }
    });
    ASSERT_TRUE(waitFor([&] { return handed.load() >= 1000; }));
    std::this_thread::sleep_for(500ms);  // room for a NATS thread that would not wait
    const std::uint64_t whileBehind = handed.load();
    release.set_value();
    holder.join();
    nats.join();

    EXPECT_LT(whileBehind, kDeltas / 2) << "the NATS thread queued without end";
    ASSERT_TRUE(waitFor([&] { return source->idle(); }));
    const Nats::NatsStats stats = source->stats();
    EXPECT_EQ(stats.deltasApplied, kDeltas);
    EXPECT_EQ(stats.gaps, 0U);
}

}  // namespace
}  // namespace Norvane
