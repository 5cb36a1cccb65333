// Events through the host's queue: they run inside dispatch on the dispatching thread, in the
// order raised, never after the subscription is withdrawn, with re-entrant handlers, shared
// queues, the wake-up and the descriptor, and a sorted window kept exact with and without
// conflation.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "heard.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::w;
using namespace std::chrono_literals;

// Every event of a channel as one line of text, in order.
struct Transcript {
    std::vector<std::string> lines;
    std::atomic<int> wrongThread{0};
    std::thread::id expected;

    void attach(DataStreamChannel& channel) {
        auto here = [this] {
            if (expected != std::thread::id{} && std::this_thread::get_id() != expected) {
                ++wrongThread;
            }
        };
        channel.add_OnMultiUpdate([this, here](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            here();
            std::ostringstream line;
            line << "update";
            for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                line << ' ' << ToUtf8(name) << '{';
                for (const auto& [field, value] : fields) {
                    line << ToUtf8(field.FieldName) << '=' << ToUtf8(value.FormattedValue) << ';';
                }
                line << '}';
            }
            lines.push_back(line.str());
        });
        channel.add_OnMultiChange([this, here](DataStreamChannel&, const MultiChangeEventArgs& e) {
            here();
            std::ostringstream line;
            line << "change";
            for (const ChangeItem& item : *e.MultiChangeList) {
                line << ' ' << static_cast<int>(item.Action) << ':' << ToUtf8(item.strInstrument)
                     << ':' << item.Index;
            }
            lines.push_back(line.str());
        });
        channel.add_OnStatus([this, here](DataStreamChannel&, const StatusEventArgs& e) {
            here();
            lines.push_back("status " + ToUtf8(e.Instrument) + " " +
                            std::to_string(static_cast<int>(e.Status)));
        });
        channel.add_OnChainStatus([this, here](DataStreamChannel&, const ChainStatusEventArgs& e) {
            here();
            lines.push_back("chain " + std::to_string(static_cast<int>(e.Status)));
        });
    }
};

// The settings of a sorted chain; a sorted chain is chosen only with a change handler.
void sortedChain(DataStreamChannel& channel, const char16_t* chain, std::int32_t window) {
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
    channel.set_Sym(chain);
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
    channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
    channel.set_SortDirection(SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(window);
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The same stepped market twice: a host whose handlers run inside the market's delivery, and one
// that drains a queue after each step, hear the same events in the same order.
TEST(EventQueueOrder, ThroughTheQueueTheHostHearsWhatDirectHandlersHear) {
    {
        Transcript direct;
        Transcript queued;
        for (Transcript* transcript : {&direct, &queued}) {
            Sim::SimulatedMarket market(Testing::stepped(200ms));
            Sim::ScopedPlatform scope(market);
            auto queue = std::make_shared<EventQueue>();
            DataStreamChannel channel;
            if (transcript == &queued) {
                channel.set_EventQueue(queue);
                transcript->expected = std::this_thread::get_id();
            }
            transcript->attach(channel);
            sortedChain(channel, u"CHAIN.MAJORS", 8);
            ASSERT_TRUE(channel.Subscribe());
            for (int step = 0; step < 40; ++step) {
                market.advance(50ms);
                // A change of the sorting on the running subscription goes through the queue too.
                if (step == 20) {
                    channel.SetSortingAndFilter(FieldDescription(u"BID"),
                                                SortingDirection::ASCENDING, 5);
                }
                queue->dispatch();
            }
            channel.Unsubscribe();
        }
        EXPECT_EQ(queued.wrongThread, 0);
        ASSERT_GT(direct.lines.size(), 50U);
        EXPECT_EQ(queued.lines, direct.lines);
    }
}

enum class Withdrawal { Unsubscribe, Dispose, Destroy };

struct WithdrawalCase {
    const char* name;
    Withdrawal how;
};

class EventQueueWithdrawal : public ::testing::TestWithParam<WithdrawalCase> {};

TEST_P(EventQueueWithdrawal, NoEventQueuedBeforeRunsAfterwards) {
    Sim::MarketConfig config;
    config.seed = 5;
    config.churnInterval = 100ms;
    Sim::SimulatedMarket market(config);
    Sim::ScopedPlatform scope(market);
    auto queue = std::make_shared<EventQueue>();
    auto channel = std::make_unique<DataStreamChannel>();
    channel->set_EventQueue(queue);
    std::atomic<int> heard{0};
    channel->add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs&) { ++heard; });
    channel->add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs&) { ++heard; });
    sortedChain(*channel, u"CHAIN.MAJORS", 10);
    ASSERT_TRUE(channel->Subscribe());
    // Let events pile up without dispatching.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue->stats().waiting < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(queue->stats().waiting, 20U);
    switch (GetParam().how) {
        case Withdrawal::Unsubscribe:
            channel->Unsubscribe();
            break;
        case Withdrawal::Dispose:
            channel->Dispose();
            break;
        case Withdrawal::Destroy:
            channel.reset();
            break;
    }
    EXPECT_EQ(queue->dispatch(50ms), 0U);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(queue->stats().waiting, 0U);
    EXPECT_FALSE(readable(queue->fd()));
}

INSTANTIATE_TEST_SUITE_P(Table, EventQueueWithdrawal,
                         ::testing::Values(WithdrawalCase{"Unsubscribe", Withdrawal::Unsubscribe},
                                           WithdrawalCase{"Dispose", Withdrawal::Dispose},
                                           WithdrawalCase{"Destroy", Withdrawal::Destroy}),
                         [](const auto& info) { return std::string(info.param.name); });

class EventQueueLive : public ::testing::Test {
  protected:
    static Sim::MarketConfig config() {
        Sim::MarketConfig c;
        c.seed = 9;
        c.churnInterval = 50ms;
        c.wideChainSize = 0;
        return c;
    }
    Sim::SimulatedMarket market{config()};
    Sim::ScopedPlatform scope{market};
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();

    // Dispatches until pred holds or 10 s pass.
    template <class Pred>
    bool dispatchUntil(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            queue->dispatch(20ms);
        }
        return true;
    }
};

TEST_F(EventQueueLive, AHandlerMayDestroyItsChannelAndSubscribeANewOne) {
    auto channel = std::make_unique<DataStreamChannel>();
    std::unique_ptr<DataStreamChannel> next;
    std::atomic<int> oldHeard{0};
    std::atomic<int> newHeard{0};
    std::atomic<int> foreignSender{0};
    channel->set_EventQueue(queue);
    channel->add_OnMultiUpdate([&](DataStreamChannel& sender, const MultiUpdateEventArgs&) {
        ++oldHeard;
        if (&sender != channel.get()) {
            ++foreignSender;
        }
        if (next == nullptr) {
            channel.reset();  // the channel that raised this very event
            next = std::make_unique<DataStreamChannel>();
            next->set_EventQueue(queue);
            next->add_OnMultiUpdate([&](DataStreamChannel& s, const MultiUpdateEventArgs&) {
                ++newHeard;
                if (&s != next.get()) {
                    ++foreignSender;
                }
            });
            sortedChain(*next, u"CHAIN.TECH", 5);
            EXPECT_TRUE(next->Subscribe());
        }
    });
    sortedChain(*channel, u"CHAIN.MAJORS", 10);
    ASSERT_TRUE(channel->Subscribe());
    ASSERT_TRUE(dispatchUntil([&] { return newHeard > 20; }));
    EXPECT_EQ(oldHeard, 1);
    EXPECT_EQ(foreignSender, 0);
}

TEST_F(EventQueueLive, TwoChannelsShareOneQueueEachWithItsOwnSender) {
    DataStreamChannel first;
    DataStreamChannel second;
    std::atomic<int> heard[2] = {0, 0};
    std::atomic<int> mixedUp{0};
    int n = 0;
    for (DataStreamChannel* channel : {&first, &second}) {
        channel->set_EventQueue(queue);
        channel->add_OnMultiUpdate(
            [&, channel, n](DataStreamChannel& sender, const MultiUpdateEventArgs&) {
                ++heard[n];
                if (&sender != channel) {
                    ++mixedUp;
                }
            });
        sortedChain(*channel, n == 0 ? u"CHAIN.MAJORS" : u"CHAIN.TECH", 5);
        ASSERT_TRUE(channel->Subscribe());
        ++n;
    }
    ASSERT_TRUE(dispatchUntil([&] { return heard[0] > 10 && heard[1] > 10; }));
    EXPECT_EQ(mixedUp, 0);
}

TEST_F(EventQueueLive, ALockHeldAroundUnsubscribeDoesNotDeadlock) {
    std::mutex hostLock;
    DataStreamChannel channel;
    channel.set_EventQueue(queue);
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs&) {
        const std::lock_guard lock(hostLock);  // the handler needs what the host holds
    });
    sortedChain(channel, u"CHAIN.MAJORS", 10);
    ASSERT_TRUE(channel.Subscribe());
    ASSERT_TRUE(dispatchUntil([&] { return queue->stats().dispatched > 5; }));
    std::this_thread::sleep_for(50ms);  // deliveries go on meanwhile
    {
        const std::lock_guard lock(hostLock);
        channel.Unsubscribe();
    }
    EXPECT_EQ(queue->dispatch(), 0U);
}

// The most ordinary loop: a wake-up that flags it under the host's lock, and the host calling
// Unsubscribe under that same lock while a delivery's wake-up waits for it.
TEST_F(EventQueueLive, AWakeupTakingTheHostsLockDoesNotDeadlockAnUnsubscribeUnderIt) {
    // Shared with the wake-up, which the queue's thread may still be running when the test's
    // body has returned.
    struct Loop {
        std::mutex hostLock;
        bool flagged = false;
        std::atomic<int> wakeupsWaiting{0};
    };
    auto loop = std::make_shared<Loop>();
    queue->setWakeup([loop] {
        ++loop->wakeupsWaiting;
        const std::lock_guard lock(loop->hostLock);
        loop->flagged = true;
        --loop->wakeupsWaiting;
    });
    std::mutex& hostLock = loop->hostLock;
    std::atomic<int>& wakeupsWaiting = loop->wakeupsWaiting;
    DataStreamChannel channel;
    channel.set_EventQueue(queue);
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
    sortedChain(channel, u"CHAIN.MAJORS", 10);
    ASSERT_TRUE(channel.Subscribe());
    ASSERT_TRUE(dispatchUntil([&] { return queue->stats().dispatched > 5; }));
    std::promise<void> done;
    std::thread host([&] {
        const std::lock_guard lock(hostLock);
        // Emptied under the lock, the queue's next event calls the wake-up, which now waits.
        queue->dispatch();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (wakeupsWaiting == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        channel.Unsubscribe();
        done.set_value();
    });
    const bool returned = done.get_future().wait_for(30s) == std::future_status::ready;
    if (!returned) {
        host.detach();  // stuck for good: the test fails instead of hanging the suite
        FAIL() << "Unsubscribe under the host's lock waited for the wake-up";
    }
    host.join();
    EXPECT_EQ(queue->dispatch(), 0U);
}

// Stepped: the wake-up and the descriptor follow the queue exactly.
TEST(EventQueueSignals, WakeupOncePerEmptyToNotEmptyAndFdReadableWhileEventsWait) {
    Sim::SimulatedMarket market(Testing::stepped());
    Sim::ScopedPlatform scope(market);
    std::atomic<int> wakeups{0};  // before the queue: its wake-up thread ends with it
    auto queue = std::make_shared<EventQueue>();
    queue->setWakeup([&] { ++wakeups; });
    DataStreamChannel channel;
    channel.set_EventQueue(queue);
    Transcript transcript;
    transcript.attach(channel);
    sortedChain(channel, u"CHAIN.MAJORS", 10);
    EXPECT_FALSE(readable(queue->fd()));
    ASSERT_TRUE(channel.Subscribe());
    for (int round = 1; round <= 5; ++round) {
        market.advance(200ms);  // many events
        // The wake-up runs on the queue's own thread: once, however many events came.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (wakeups < round && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(wakeups, round);
        EXPECT_TRUE(readable(queue->fd()));
        EXPECT_GT(queue->stats().waiting, 1U);
        EXPECT_GT(queue->dispatch(), 1U);
        EXPECT_FALSE(readable(queue->fd()));
        EXPECT_EQ(queue->stats().waiting, 0U);
    }
    EXPECT_EQ(queue->dispatch(), 0U);  // nothing waits: returns at once
    EXPECT_EQ(wakeups, 5);
}

// Live, at full tick: the host's copy of a sorted window, kept from the records that come
// through the queue, is exact at the end: changing the sorting then gives records that apply
// to it without a fault.
struct WindowCase {
    const char* name;
    bool conflate;
    std::chrono::milliseconds every;  // between two dispatches
};

class EventQueueWindow : public EventQueueLive, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(EventQueueWindow, TheHostsCopyStaysExact) {
    queue = std::make_shared<EventQueue>(EventQueueOptions{GetParam().conflate});
    DataStreamChannel channel;
    channel.set_EventQueue(queue);
    Testing::WindowMirror mirror;
    bool consistent = true;
    bool inside = true;
    std::atomic<int> wrongThread{0};
    const std::thread::id host = std::this_thread::get_id();
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        wrongThread += std::this_thread::get_id() != host ? 1 : 0;
        consistent = mirror.apply(*e.MultiChangeList) && consistent;
    });
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        wrongThread += std::this_thread::get_id() != host ? 1 : 0;
        for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
            inside = inside && mirror.contains(*name);
        }
    });
    sortedChain(channel, u"CHAIN.MAJORS", 10);
    ASSERT_TRUE(channel.Subscribe());
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(GetParam().every);
        queue->dispatch();
    }
    channel.SetSortingAndFilter(FieldDescription(u"BID"), SortingDirection::ASCENDING, 7);
    queue->dispatch();
    EXPECT_TRUE(consistent);
    EXPECT_TRUE(inside);
    EXPECT_EQ(mirror.rows().size(), 7U);
    EXPECT_EQ(wrongThread, 0);
    // At ten dispatches a second updates of one instrument surely meet while they wait; at
    // sixty they may not.
    if (GetParam().conflate && GetParam().every >= 100ms) {
        EXPECT_GT(queue->stats().merged, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventQueueWindow,
    ::testing::Values(WindowCase{.name = "EveryEvent", .conflate = false, .every = 5ms},
                      WindowCase{.name = "ConflatedTenPerSecond", .conflate = true, .every = 100ms},
                      WindowCase{
                          .name = "ConflatedSixtyPerSecond", .conflate = true, .every = 16ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Conflation bounds what waits: 5,000 members ticking at full rate, a host that dispatches ten
// times a second. What the plain chain's queue holds stays under 512 bytes per member and field
// plus 1 KB per member for its records (the opening's additions), and both copies are exact at
// the end.
TEST(EventQueueConflation, MemoryHeldIsBoundedAndTheCopiesStayExact) {
    const char* env = std::getenv("NORVANE_QUEUE_SECONDS");
    const int seconds = env != nullptr ? std::atoi(env) : 30;
    Sim::MarketConfig config;
    config.seed = 3;
    config.ticksPerSecond = 20;
    config.churnInterval = 200ms;
    Sim::SimulatedMarket market(config);
    Sim::ScopedPlatform scope(market);
    // The plain chain's records come only from churn, so what its queue holds is what
    // conflation bounds. The sorted window's records come with every re-sort and are never
    // merged, so what they hold follows how often the host dispatches: it has a queue of its own.
    auto queue = std::make_shared<EventQueue>(EventQueueOptions{true});
    auto windowQueue = std::make_shared<EventQueue>(EventQueueOptions{true});
    struct Copy {
        DataStreamChannel channel;
        Testing::WindowMirror mirror;
        bool consistent = true;
    };
    Copy all;     // every member, in chain order
    Copy window;  // the 20 best
    for (Copy* copy : {&all, &window}) {
        copy->channel.set_EventQueue(copy == &all ? queue : windowQueue);
        copy->channel.add_OnMultiChange([copy](DataStreamChannel&, const MultiChangeEventArgs& e) {
            copy->consistent = copy->mirror.apply(*e.MultiChangeList) && copy->consistent;
        });
        copy->channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
        copy->channel.set_Sym(u"CHAIN.WIDE");
        copy->channel.get_Fields()->assign(
            {FieldDescription(u"LAST"), FieldDescription(u"BID"), FieldDescription(u"ASK")});
        copy->channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    }
    window.channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
    window.channel.set_DisplayedInstruments(20);
    ASSERT_TRUE(all.channel.Subscribe());
    ASSERT_TRUE(window.channel.Subscribe());
    const std::size_t members = market.chainMembers("CHAIN.WIDE").size();
    const std::size_t bound = members * (3 * 512 + 1024);
    std::size_t most = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        most = std::max(most, queue->stats().bytesHeld);
        queue->dispatch();
        windowQueue->dispatch();
    }
    // The copies hold exactly what the client holds: changing the sorting on each gives records
    // that apply to them without a fault.
    all.channel.SetSortingAndFilter(FieldDescription(u"BID"), SortingDirection::ASCENDING, 5);
    window.channel.SetSortingAndFilter(FieldDescription(u"BID"), SortingDirection::ASCENDING, 5);
    queue->dispatch();
    windowQueue->dispatch();
    const EventQueueStats stats = queue->stats();
    std::printf(
        "queue: %llu events, %llu instrument updates, %llu merged (%.0f%%), most held "
        "%.2f MB, bound %.2f MB\n",
        static_cast<unsigned long long>(stats.queued),
        static_cast<unsigned long long>(stats.updates),
        static_cast<unsigned long long>(stats.merged),
        100.0 * static_cast<double>(stats.merged) / static_cast<double>(stats.updates),
        static_cast<double>(most) / 1e6, static_cast<double>(bound) / 1e6);
    // How much merges here depends on how fast the market runs against the dispatches (a slow
    // build's market merges at its source first); what merges, and where it must not, is pinned
    // by the queue's own tests.
    EXPECT_LT(most, bound);
    EXPECT_TRUE(all.consistent);
    EXPECT_TRUE(window.consistent);
    EXPECT_EQ(all.mirror.rows().size(), 5U);
    EXPECT_EQ(window.mirror.rows().size(), 5U);
}

TEST(EventQueueHandlers, AThrowingHandlerIsContainedInsideDispatch) {
    Sim::SimulatedMarket market(Testing::stepped());
    Sim::ScopedPlatform scope(market);
    auto queue = std::make_shared<EventQueue>();
    DataStreamChannel channel;
    channel.set_EventQueue(queue);
    int after = 0;
    channel.add_OnMultiChange(
        [](DataStreamChannel&, const MultiChangeEventArgs&) { throw std::runtime_error("host"); });
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs&) { ++after; });
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) { throw 42; });
    sortedChain(channel, u"CHAIN.SMALL", 3);
    ASSERT_TRUE(channel.Subscribe());
    market.advance(500ms);
    EXPECT_NO_THROW(queue->dispatch());
    EXPECT_GT(after, 0);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
