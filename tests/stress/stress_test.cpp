// Races and re-entrancy through the live simulated market at full tick: each row runs its cycle
// as often as its time budget allows, under a watchdog that fails a deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"

namespace Norvane::Data::DataStreaming {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives data channels against a live simulated market while the test thread opens, closes,
// re-sorts or disposes them, and checks that events arrive and that none starts after a close. The
// fixture owns the market and makes it the platform; configure shapes a channel for one of six
// forms, and Listeners counts its events. A generation number ties each handler to its
// subscription: the test raises a shared mark once the close has returned, and a handler that
// finds its own number at or below the mark counts itself late. Loops end at the time budget or at
// 10000 turns.
std::chrono::milliseconds budget() {
    const char* seconds = std::getenv("NORVANE_STRESS_SECONDS");
    // Fractions of a second survive down to the millisecond: "0.25" gives 250, and an unset
    // variable gives 1500. Text that does not start with a number makes atof return 0, which
    // leaves the loops no time for a turn.
    return std::chrono::milliseconds(
        static_cast<long>(1000 * (seconds != nullptr ? std::atof(seconds) : 1.5)));
}

// Aborts the process when a row is not done in time: a deadlock cannot be unwound.
class Watchdog {
  public:
    // The thread keeps the raw row pointer for its message, so the text must outlive the watchdog;
    // the callers pass literals or names from the parameter table.
    Watchdog(const char* row, std::chrono::seconds limit)
        : m_thread([this, row, limit] {
              std::unique_lock lock(m_mutex);
              // The predicate is tested before the first wait, so a row that finishes before this
              // thread gets going is still noticed, and a spurious wake-up does not end the wait.
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  std::fprintf(stderr, "watchdog: %s did not finish in %lld s: deadlock\n", row,
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            // The flag changes under the mutex so that the change cannot fall between the thread's
            // test of the predicate and its sleep, where the notification would be lost.
            const std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        // The thread uses the other members, so it has to end before they are destroyed.
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    // Declared last because members are built in order: the thread starts at once and needs the
    // mutex, the condition variable and the flag already constructed.
    std::thread m_thread;
};

Sim::MarketConfig liveMarket() {
    Sim::MarketConfig config;
    // The rows never advance the market themselves; events have to come while the test thread
    // sleeps or is calling the channel.
    config.mode = Sim::Mode::Live;
    config.wideChainSize = 1000;
    config.ticksPerSecond = 20;
    config.churnInterval = 20ms;
    return config;
}

// The order counts: formName uses the value as an index into its names, and the subscribe cycles
// derive their random seed from it.
enum class Form { Single, List, SortedList, Chain, SortedChain, PerPosition };

std::string formName(const ::testing::TestParamInfo<Form>& info) {
    constexpr const char* kNames[] = {"Single", "List",        "SortedList",
                                      "Chain",  "SortedChain", "PerPosition"};
    return kNames[static_cast<int>(info.param)];
}

// Sets the channel up for a form; handlers are the caller's.
void configure(DataStreamChannel& channel, Form form) {
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID")});
    channel.set_DisplayedInstruments(10);
    switch (form) {
        case Form::Single:
            channel.set_Sym(u"ALAX.NV");
            break;
        case Form::List:
        case Form::SortedList:
            channel.get_Syms()->assign(
                {u"ALAX.NV", u"BORAX.NV", u"CENAX.NV", u"DOVAX.NV", u"EBAX.NV"});
            channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
            break;
        case Form::Chain:
            channel.set_Sym(u"CHAIN.MAJORS");
            break;
        case Form::SortedChain:
            channel.set_Sym(u"CHAIN.WIDE");
            channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
            break;
        case Form::PerPosition:
            channel.set_Sym(u"CHAIN.TECH");
            // The common list filled above is emptied, which leaves the per-symbol lists, LAST
            // alone and BID alone, as the fields of this form.
            channel.get_Fields()->clear();
            channel.get_FieldsPerSym()->assign(
                {{FieldDescription(u"LAST")}, {FieldDescription(u"BID")}});
            channel.set_RepetitionElements(2);
            break;
    }
}

// Registers a counting handler on every event the form uses, each checking on entry that its
// subscription is still open.
struct Listeners {
    // Atomic because deliveries may run on other threads than the test that reads the counts.
    std::atomic<long> events{0};
    std::atomic<long> late{0};

    template <class Args>
    EventHandler<Args> handler(long generation, const std::atomic<long>& closedUpTo) {
        // The handler holds references to this object and to the mark, so both must outlive the
        // last delivery.
        return EventHandler<Args>([this, generation, &closedUpTo](DataStreamChannel&, const Args&) {
            // With the mark at 3, a handler of generation 3 or lower is late and one of generation
            // 4 is not. A start value of -1 means that nothing has been closed yet.
            if (closedUpTo.load() >= generation) {
                ++late;
            }
            ++events;
        });
    }
    void attach(DataStreamChannel& channel, Form form, long generation,
                const std::atomic<long>& closedUpTo) {
        if (form == Form::Single) {
            channel.add_OnUpdate(handler<UpdateEventArgs>(generation, closedUpTo));
        } else {
            channel.add_OnMultiUpdate(handler<MultiUpdateEventArgs>(generation, closedUpTo));
        }
        if (form != Form::Single && form != Form::List) {
            channel.add_OnMultiChange(handler<MultiChangeEventArgs>(generation, closedUpTo));
        }
        channel.add_OnStatus(handler<StatusEventArgs>(generation, closedUpTo));
        channel.add_OnChainStatus(handler<ChainStatusEventArgs>(generation, closedUpTo));
    }
};

// The remove method comes in as a pointer to member, so one template serves each event type.
// Handlers are taken from the channel's own list, so callers need not keep what they added.
template <class Args>
void clearList(const HandlerList<Args>& list,
               void (DataStreamChannel::*remove)(const EventHandler<Args>&),
               DataStreamChannel& channel) {
    const HandlerList<Args> held = list;  // a value: removing does not change it
    for (const EventHandler<Args>& handler : *held) {
        (channel.*remove)(handler);
    }
}

// Covers the five events that Listeners::attach can register; a list the form left empty costs
// nothing. Handlers for generic message errors are not removed here.
void clearHandlers(DataStreamChannel& channel) {
    clearList(channel.updateHandlers(), &DataStreamChannel::remove_OnUpdate, channel);
    clearList(channel.multiUpdateHandlers(), &DataStreamChannel::remove_OnMultiUpdate, channel);
    clearList(channel.multiChangeHandlers(), &DataStreamChannel::remove_OnMultiChange, channel);
    clearList(channel.statusHandlers(), &DataStreamChannel::remove_OnStatus, channel);
    clearList(channel.chainStatusHandlers(), &DataStreamChannel::remove_OnChainStatus, channel);
}

// RecordProperty attaches the count to the test that is running, so this belongs inside a test
// body. The row text is only read during the call, which lets a caller pass the buffer of a
// temporary string.
void report(const char* row, long iterations, long events) {
    std::printf("[ stress   ] %-44s %8ld iterations %10ld events\n", row, iterations, events);
    ::testing::Test::RecordProperty("iterations", std::to_string(iterations));
}

class Stress : public ::testing::Test {
  protected:
    // Declared before the scope that refers to it, so on teardown the scope ends first, while the
    // market still exists. Each test gets a market of its own.
    Sim::SimulatedMarket market{liveMarket()};
    Sim::ScopedPlatform scope{market};
};

TEST_F(Stress, SortingToggledFromTheHostWhileUpdatesFlowIntoAThousandMembers) {
    Watchdog watchdog("sorting toggle", 60s);
    DataStreamChannel channel;
    Listeners listeners;
    std::atomic<long> closed{-1};
    listeners.attach(channel, Form::SortedChain, 0, closed);
    configure(channel, Form::SortedChain);
    ASSERT_TRUE(channel.Subscribe());
    const Clock::time_point end = Clock::now() + budget();
    long iterations = 0;
    while (Clock::now() < end && iterations < 10000) {
        // Even turns set a sorting and odd turns reset it. Turn 6 sorts by BID, descending, with 6
        // as the last argument; turn 8 sorts by LAST, ascending, with 8. Since only even turns get
        // here, that argument runs over 0, 2 and so on up to 18.
        if (iterations % 2 == 0) {
            channel.SetSortingAndFilter(
                FieldDescription(iterations % 4 == 0 ? u"LAST" : u"BID"),
                iterations % 3 == 0 ? SortingDirection::DESCENDING : SortingDirection::ASCENDING,
                static_cast<std::int32_t>(iterations % 20));
        } else {
            channel.ResetSortingAndFilter();
        }
        // A short pause on every 64th turn, the first included, keeps this loop from being one
        // unbroken run of calls.
        if (iterations % 64 == 0) {
            std::this_thread::sleep_for(1ms);
        }
        ++iterations;
    }
    channel.Unsubscribe();
    // Raised only after Unsubscribe has returned; any earlier, and a delivery still allowed to run
    // would count as late. The sleep that follows gives a stray handler time to show itself.
    closed = 0;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listeners.late.load(), 0);
    EXPECT_GT(listeners.events.load(), 0);
    report("sorting set/reset during updates", iterations, listeners.events.load());
}

class SubscribeCycles : public Stress, public ::testing::WithParamInterface<Form> {};

TEST_P(SubscribeCycles, NoHandlerStartsOnceUnsubscribeOrDisposeHasReturned) {
    Watchdog watchdog("subscribe cycles", 120s);
    Listeners listeners;
    std::atomic<long> closedUpTo{-1};
    // A fixed seed for each form, 1 for Single up to 6 for PerPosition, repeats the same sequence
    // of delays on every run.
    std::mt19937 rng(static_cast<unsigned>(GetParam()) + 1);
    DataStreamChannel channel;
    configure(channel, GetParam());
    const Clock::time_point end = Clock::now() + budget();
    long generation = 0;
    for (; Clock::now() < end && generation < 10000; ++generation) {
        if (generation % 2 == 0) {
            // Unsubscribe and subscribe again on one channel, with handlers made for this round:
            // the next round's client is made with the next round's lists.
            listeners.attach(channel, GetParam(), generation, closedUpTo);
            ASSERT_TRUE(channel.Subscribe());
            // A delay of 0 to 2999 microseconds makes the close land at different points, from
            // before the first event to the middle of a delivery.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            channel.Unsubscribe();
            closedUpTo = generation;
            // Without this the reused channel would carry old handlers into its next round, where
            // their generations are already at or below the mark and each call would count as
            // late.
            clearHandlers(channel);
        } else {
            // A channel of its own, disposed (or destroyed) while deliveries run.
            auto owned = std::make_unique<DataStreamChannel>();
            configure(*owned, GetParam());
            listeners.attach(*owned, GetParam(), generation, closedUpTo);
            ASSERT_TRUE(owned->Subscribe());
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            // Generations 1, 5, 9 and so on dispose first and are then destroyed; 3, 7, 11 and so
            // on leave the closing to the destructor. The mark moves after the destruction in both
            // cases.
            if (generation % 4 == 1) {
                owned->Dispose();
            }
            owned.reset();
            closedUpTo = generation;
        }
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listeners.late.load(), 0);
    // The reused channel is still alive here, so the market's counts have to reach zero through
    // its Unsubscribe, not through its destructor.
    EXPECT_EQ(market.registeredClients(), 0U);
    const Sim::LiveObjects live = market.liveObjects();
    EXPECT_EQ(live.aggregators + live.observers + live.currentFieldLists, 0);
    report(("subscribe/unsubscribe/dispose, form " + std::to_string(static_cast<int>(GetParam())))
               .c_str(),
           generation, listeners.events.load());
}

INSTANTIATE_TEST_SUITE_P(EveryForm, SubscribeCycles,
                         ::testing::Values(Form::Single, Form::List, Form::SortedList, Form::Chain,
                                           Form::SortedChain, Form::PerPosition),
                         formName);

using Action = void (*)(DataStreamChannel&);

struct ReentrantCase {
    // Serves as the test's name suffix and as the watchdog's label, so it must be unique and hold
    // only characters GoogleTest accepts in a name.
    const char* name;
    Form form;
    // A plain function pointer, so the lambdas in the table cannot capture and work on the sender
    // alone.
    Action action;
};

class ReentrantHandlers : public Stress, public ::testing::WithParamInterface<ReentrantCase> {};

TEST_P(ReentrantHandlers, AHandlerCallsTheChannelFromInsideAnEvent) {
    Watchdog watchdog(GetParam().name, 120s);
    const Clock::time_point end = Clock::now() + budget();
    long iterations = 0;
    long events = 0;
    for (; Clock::now() < end && iterations < 10000; ++iterations) {
        DataStreamChannel channel;
        std::atomic<bool> acted{false};
        std::atomic<bool> done{false};
        std::atomic<long> count{0};
        auto once = [&](DataStreamChannel& sender) {
            ++count;
            // The exchange lets one event per channel run the action. Events raised during the
            // action, or by a subscription it opens, are counted without acting again, which
            // prevents endless recursion.
            if (!acted.exchange(true)) {
                GetParam().action(sender);
                // Set after the action returns, so the waiting test goes on only when the whole
                // re-entrant call is over.
                done = true;
            }
        };
        const Form form = GetParam().form;
        channel.add_OnStatus([&](DataStreamChannel& s, const StatusEventArgs&) { once(s); });
        if (form == Form::Single) {
            channel.add_OnUpdate([&](DataStreamChannel& s, const UpdateEventArgs&) { once(s); });
        } else {
            channel.add_OnMultiUpdate(
                [&](DataStreamChannel& s, const MultiUpdateEventArgs&) { once(s); });
        }
        if (form != Form::Single && form != Form::List) {
            channel.add_OnMultiChange(
                [&](DataStreamChannel& s, const MultiChangeEventArgs&) { once(s); });
        }
        configure(channel, GetParam().form);
        ASSERT_TRUE(channel.Subscribe());
        // Much shorter than the watchdog's limit, so a turn without an event fails with a message
        // instead of aborting the process.
        const Clock::time_point deadline = Clock::now() + 5s;
        while (!done && Clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
        }
        ASSERT_TRUE(done.load()) << "no event arrived";
        // The handlers refer to acted, done and count, which are destroyed before the channel
        // because they are declared after it; deliveries must therefore stop here. In the
        // DisposeInsideChain case this is a second Dispose.
        channel.Dispose();  // the handler no longer touches the channel
        events += count.load();
    }
    report(GetParam().name, iterations, events);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReentrantHandlers,
    ::testing::Values(ReentrantCase{"UnsubscribeInsideSortedChain", Form::SortedChain,
                                    [](DataStreamChannel& c) { c.Unsubscribe(); }},
                      ReentrantCase{"DisposeInsideChain", Form::Chain,
                                    [](DataStreamChannel& c) { c.Dispose(); }},
                      ReentrantCase{"UnsubscribeThenSubscribeInsideList", Form::List,
                                    [](DataStreamChannel& c) {
                                        // Leaves the channel subscribed again when the handler
                                        // returns, so the test's own Dispose has an open
                                        // subscription to close.
                                        c.Unsubscribe();
                                        c.Subscribe();
                                    }},
                      ReentrantCase{"SubscribeAgainInsideSortedChain", Form::SortedChain,
                                    [](DataStreamChannel& c) { c.Subscribe(); }},
                      ReentrantCase{"PauseResumeInsideSingle", Form::Single,
                                    [](DataStreamChannel& c) {
                                        c.Pause();
                                        c.Resume();
                                    }},
                      ReentrantCase{"SortingOperationsInsideSortedList", Form::SortedList,
                                    [](DataStreamChannel& c) {
                                        c.SetSortingAndFilter(FieldDescription(u"BID"),
                                                              SortingDirection::DESCENDING, 3);
                                        c.ResetSortingAndFilter();
                                        c.SetSortingAndFilter(FieldDescription(u"LAST"),
                                                              SortingDirection::ASCENDING, 2);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

class ThrowingHandlers : public Stress, public ::testing::WithParamInterface<Form> {};

TEST_P(ThrowingHandlers, TheLibraryKeepsWorkingAfterEveryEventThrows) {
    Watchdog watchdog("throwing handlers", 60s);
    DataStreamChannel channel;
    std::atomic<long> after{0};
    // The generic argument lets one lambda be wrapped for every event type used below.
    auto thrower = [](DataStreamChannel&, const auto&) { throw std::runtime_error("host fault"); };
    auto counter = [&](DataStreamChannel&, const auto&) { ++after; };
    if (GetParam() == Form::Single) {
        // The thrower is added ahead of the counter on the same event, so with handlers run in
        // that order, a count shows that the exception did not stop the ones behind it.
        channel.add_OnUpdate(UpdateEventHandler(thrower));
        channel.add_OnUpdate(UpdateEventHandler(counter));
    } else {
        channel.add_OnMultiUpdate(MultiUpdateEventHandler(thrower));
        channel.add_OnMultiUpdate(MultiUpdateEventHandler(counter));
    }
    if (GetParam() != Form::List && GetParam() != Form::Single) {
        channel.add_OnMultiChange(MultiChangeEventHandler(thrower));
        channel.add_OnMultiChange(MultiChangeEventHandler(counter));
    }
    // These events get a thrower and no counter, so the final check rests on data events alone.
    channel.add_OnStatus(StatusEventHandler(thrower));
    channel.add_OnChainStatus(ChainStatusEventHandler(thrower));
    channel.add_OnGenericMessageError(GenericMessageErrorEventHandler(thrower));
    configure(channel, GetParam());
    ASSERT_TRUE(channel.Subscribe());
    market.injectError(100, "injected");
    const Clock::time_point end =
        Clock::now() + std::min(budget(), std::chrono::milliseconds(1000));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    // Still delivering: the next event comes, however loaded the machine.
    const long before = after.load();
    // Together with the phase above this stays well below the 60 second watchdog, so a stalled
    // channel fails the expectation below instead of aborting.
    const Clock::time_point deadline = Clock::now() + 30s;
    while (after.load() <= before && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(after.load(), before);
    channel.Unsubscribe();
    report("throwing handlers", 1, after.load());
}

INSTANTIATE_TEST_SUITE_P(EveryForm, ThrowingHandlers,
                         ::testing::Values(Form::Single, Form::List, Form::SortedChain,
                                           Form::Chain),
                         formName);

}  // namespace
}  // namespace Norvane::Data::DataStreaming
