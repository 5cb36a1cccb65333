// The tests' own NATS subscriptions: once a tap is gone, none of its handlers runs, so what a
// handler uses may go with it.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "nats_server.h"
#include "nats_tap.h"
#include "wait.h"

namespace Norvane::Testing {
namespace {

using namespace std::chrono_literals;

// Written on the NATS delivery thread and read by the test's, hence the atomics.
struct Handler {
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
};

TEST(NatsTap, NoHandlerRunsOnceTheTapIsGone) {
    NatsServer server;
    // Declared before the tap, so it is destroyed after it even when a failed ASSERT returns
    // early.
    Handler handler;
    auto tap = std::make_unique<NatsTap>(NatsServer::connect(server.hostSettings()));
    ASSERT_NE(tap->connection(), nullptr);
    ASSERT_EQ(tap->subscribe(
                  "nv.tick.*",
                  [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
                      auto* h = static_cast<Handler*>(closure);
                      h->inside = true;
                      ++h->calls;
                      std::this_thread::sleep_for(300ms);  // still in it when the tap goes
                      h->inside = false;
                      natsMsg_Destroy(msg);
                  },
                  &handler),
              NATS_OK);
    // The flush's round trip means the server has the subscription before the other connection
    // publishes; core NATS keeps nothing for late subscribers.
    ASSERT_EQ(natsConnection_Flush(tap->connection()), NATS_OK);
    natsConnection* feed = NatsServer::connect(server.feedSettings());
    ASSERT_NE(feed, nullptr);
    // A subscription's handler runs for one message at a time, so while the first sleeps the other
    // two can be waiting when the tap goes.
    for (int i = 0; i < 3; ++i) {
        natsConnection_PublishString(feed, "nv.tick.A", "x");
    }
    natsConnection_Flush(feed);
    // Polling every 1 ms catches the handler early in its 300 ms sleep, so the reset overlaps a
    // running call.
    ASSERT_TRUE(waitUntil([&] { return handler.inside.load(); }, 20s, 1ms));
    tap.reset();
    EXPECT_FALSE(handler.inside) << "the tap went while its handler ran";
    const int calls = handler.calls;
    // Longer than the gap between queued calls, so a leftover message would raise the count.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(handler.calls, calls) << "a handler ran after the tap went";
    natsConnection_Close(feed);
    natsConnection_Destroy(feed);
}

}  // namespace
}  // namespace Norvane::Testing
