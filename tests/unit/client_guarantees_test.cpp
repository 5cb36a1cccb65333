// What the client guarantees whatever the services do: notifications of one client never overlap
// when the services call from several threads, no lock of the client is held across a service
// call that may call back, a withdrawn client asks nothing more of the services, and the release
// withdraws from both services whatever one of them throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/realtime_client.h"
#include "call_log.h"
#include "fake_accessors.h"
#include "norvane/datastreaming.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using ::testing::_;
using Testing::FakeField;
using Testing::FakeFieldList;
using Testing::FakeMap;

constexpr std::int32_t kRate = 2;  // HIGH, the rate these clients are made with

// Runs body on a thread of its own and tells whether it returned in time: a deadlock fails the
// test instead of hanging the suite (the stuck thread is left behind).
bool returnsWithin(std::chrono::seconds limit, std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, body = std::move(body)] {
        body();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

class ClientGuarantees : public ::testing::Test {
  protected:
    Testing::MockPlatform platform;
    Testing::CallLog log{platform};
    DataStreamChannel channel;
    std::vector<std::string> heard;
    std::map<std::u16string, FakeFieldList> current;  // what getCurrentFields answers

    ClientGuarantees() {
        ON_CALL(platform.realtimeAt(kRate), getCurrentFields(_, _, true))
            .WillByDefault([this](IVelaRealtimeClient*, const char16_t* name,
                                  bool) -> ListPairFieldValueAccessor* {
                auto it = current.find(name);
                return it == current.end() ? nullptr : &it->second;
            });
    }

    void sortedChain(std::int32_t window) {
        channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
        channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
            for (const ChangeItem& item : *e.MultiChangeList) {
                heard.push_back(std::to_string(static_cast<int>(item.Action)) + ":" +
                                ToUtf8(item.strInstrument) + ":" + std::to_string(item.Index));
            }
        });
        channel.set_Sym(u"CH");
        channel.get_Fields()->assign({FieldDescription(u"LAST")});
        channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
        channel.set_DisplayedInstruments(window);
        channel.set_UpdateRate(UpdateTickRate::HIGH);
        ASSERT_TRUE(channel.Subscribe());
        log.clear();
    }
    IVelaRealtimeClient& rt() { return *log.realtimeClient; }
    IVelaChainManagerClient& cm() { return *log.chainClient; }
};

TEST_F(ClientGuarantees, NotificationsFromTwoServiceThreadsNeverOverlap) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto enter = [&] {
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    channel.add_OnStatus([&](DataStreamChannel&, const StatusEventArgs&) { enter(); });
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs&) { enter(); });
    sortedChain(5);
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs&) { enter(); });
    for (char16_t c = u'A'; c < u'A' + 8; ++c) {
        current[std::u16string(1, c)] =
            FakeFieldList({FakeField{u"LAST", u"1", Testing::price(1)}});
    }
    // The chain manager's thread changes the membership while the realtime service's thread
    // updates the values: the engine sees both, one at a time.
    constexpr int kRounds = 3000;
    std::thread chainThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::u16string name(1, static_cast<char16_t>(u'A' + i % 8));
            cm().add(name.c_str(), i % 6);
            if (i % 3 == 0) {
                cm().remove(name.c_str(), i % 6);
            }
        }
    });
    std::thread realtimeThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            FakeMap map;
            const std::u16string name(1, static_cast<char16_t>(u'A' + (i * 5) % 8));
            const std::u16string text = std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
            map.add(name, {FakeField{u"LAST", text, Testing::price(i % 10)}});
            rt().updateMulti(&map);
            rt().status(name.c_str(), 0);
        }
    });
    chainThread.join();
    realtimeThread.join();
    EXPECT_FALSE(overlapped);
    const auto engine = static_cast<RealtimeClient*>(&rt())->sorter();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->elements().size(), engine->memberCount());
}

TEST_F(ClientGuarantees, ASortingOperationWaitsForANotificationInProgress) {
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    channel.add_OnStatus([&](DataStreamChannel&, const StatusEventArgs&) {
        entered.set_value();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    sortedChain(3);
    std::thread service([&] { rt().status(u"X", 0); });
    entered.get_future().wait();
    channel.SetSortingAndFilter(FieldDescription(u"LAST"), SortingDirection::DESCENDING, 3);
    EXPECT_TRUE(finished);
    service.join();
}

TEST_F(ClientGuarantees, AServiceCallingBackInsideAMemberSubscriptionMaySubscribeAgain) {
    // The realtime service answers a member's subscription at once, on the calling thread.
    ON_CALL(platform.realtimeAt(kRate), subscribeSingle(_, _, _, _, _, _))
        .WillByDefault([](IVelaRealtimeClient* client, const char16_t*, const char16_t*,
                          const char16_t*, const char16_t* instrument, IDSStringListAccessor*) {
            client->status(instrument, 0);
            return true;
        });
    int again = 0;
    channel.add_OnStatus([&](DataStreamChannel& sender, const StatusEventArgs&) {
        if (again++ == 0) {
            EXPECT_TRUE(sender.Subscribe());
        }
    });
    sortedChain(3);
    channel.set_SortedField(nullptr);  // the second opening is a plain chain on the same client
    EXPECT_TRUE(returnsWithin(10s, [&] { cm().add(u"M", 0); }));
    EXPECT_EQ(again, 1);
}

TEST_F(ClientGuarantees, AClientWithdrawnByAHandlerAsksTheServiceNothingMore) {
    bool armed = false;
    channel.add_OnMultiChange([&](DataStreamChannel& sender, const MultiChangeEventArgs&) {
        if (armed) {
            sender.Unsubscribe();
        }
    });
    current[u"B"] = FakeFieldList({FakeField{u"LAST", u"2", Testing::price(2)}});
    sortedChain(1);
    cm().add(u"A", 0);
    cm().add(u"B", 1);
    // The removal lets B into the window; the handler of that very record withdraws the client,
    // so B's current fields are not asked for.
    armed = true;
    EXPECT_CALL(platform.realtimeAt(kRate), getCurrentFields(_, _, _)).Times(0);
    cm().remove(u"A", 0);
    EXPECT_FALSE(channel.hasClient());
}

TEST_F(ClientGuarantees, PerPositionRemovalsAreToldEvenWithAnEngine) {
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
    channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
        heard.push_back(std::to_string(static_cast<int>(e.MultiChangeList->front().Action)));
    });
    channel.set_Sym(u"CH");
    channel.get_FieldsPerSym()->push_back({FieldDescription(u"LAST")});
    channel.set_RepetitionElements(1);
    ASSERT_TRUE(channel.Subscribe());
    channel.SetSortingAndFilter(FieldDescription(u"LAST"), SortingDirection::ASCENDING, 5);
    cm().add(u"M", 0);
    cm().change(u"M", u"N", 0);
    cm().remove(u"N", 0);
    EXPECT_EQ(heard, (Strings{"0", "2", "1"}));  // add, change, remove, each as it comes
}

TEST_F(ClientGuarantees, AChangeAtAPositionTheEngineDoesNotHoldChangesNoSubscription) {
    sortedChain(3);
    cm().change(u"O", u"N", 42);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(heard.empty());
}

TEST_F(ClientGuarantees, ALogHookTakingTheHostsLockDoesNotDeadlockAnUnsubscribeUnderIt) {
    std::mutex hostLock;
    std::promise<void> hookWaits;
    std::atomic<bool> once{false};
    SetLogHandler(LogLevel::Warning, [&](const LogRecord&) {
        if (!once.exchange(true)) {
            hookWaits.set_value();
        }
        const std::lock_guard lock(hostLock);
    });
    sortedChain(3);
    std::unique_lock held(hostLock);
    // The service's thread reports a change no copy can apply: the hook is called for it and
    // waits for the host's lock.
    std::thread service([&] { cm().change(u"O", u"N", -1); });
    // Before the fix the hook ran under the client's lock; give it the time to be there.
    (void)hookWaits.get_future().wait_for(2s);
    const bool returned = returnsWithin(10s, [&] { channel.Unsubscribe(); });
    held.unlock();
    service.join();
    SetLogHandler(LogLevel::Off, nullptr);
    EXPECT_TRUE(returned);
}

TEST_F(ClientGuarantees, SortingAPerPositionChainIsRefusedWithAReasonAndItsUpdatesGoOn) {
    std::vector<std::string> logged;
    SetLogHandler(LogLevel::Warning,
                  [&](const LogRecord& record) { logged.push_back(record.message); });
    int updates = 0;
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs&) { ++updates; });
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
    channel.set_Sym(u"CH");
    channel.get_FieldsPerSym()->push_back({FieldDescription(u"LAST")});
    channel.set_RepetitionElements(1);
    channel.set_UpdateRate(UpdateTickRate::HIGH);
    ASSERT_TRUE(channel.Subscribe());
    cm().add(u"M", 0);
    channel.SetSortingAndFilter(FieldDescription(u"LAST"), SortingDirection::ASCENDING, 5);
    SetLogHandler(LogLevel::Off, nullptr);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& message) {
        return message.find("per position cannot be sorted") != std::string::npos;
    }));
    EXPECT_EQ(static_cast<RealtimeClient*>(&rt())->sorter(), nullptr);
    FakeMap map;
    map.add(u"M", {FakeField{u"LAST", u"1", Testing::price(1)}});
    rt().updateMulti(&map);
    EXPECT_EQ(updates, 1);
}

// A notification waiting to enter while the one in progress destroys the client: the client
// goes when the last of them leaves, not before (under AddressSanitizer, an early deletion is a
// use after free of the client's lock).
TEST_F(ClientGuarantees, AClientDestroyedInsideANotificationOutlivesTheOneWaitingToEnter) {
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> statuses{0};
    channel.add_OnStatus([&](DataStreamChannel& sender, const StatusEventArgs& e) {
        ++statuses;
        if (e.Instrument == u"FIRST") {
            inside.set_value();
            released.wait();
            sender.Unsubscribe();
        }
    });
    sortedChain(3);
    IVelaRealtimeClient& client = rt();
    std::thread first([&] { client.status(u"FIRST", 0); });
    inside.get_future().wait();
    // The second is counted in flight before it waits for the client's lock.
    std::thread second([&] { client.status(u"SECOND", 0); });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    first.join();
    second.join();
    EXPECT_EQ(statuses, 1);  // the second finds the client withdrawn
    EXPECT_FALSE(channel.hasClient());
}

// A member listed twice re-sorts at once: its change record and then an update, raised in one
// notification. A handler of the first that withdraws the client stops the second.
TEST_F(ClientGuarantees, NoHandlerOfALaterEventRunsOnceAHandlerHasWithdrawnTheClient) {
    bool armed = false;
    std::vector<std::string> events;
    channel.add_OnMultiUpdate(
        [&](DataStreamChannel&, const MultiUpdateEventArgs&) { events.push_back("update"); });
    channel.add_OnMultiChange([&](DataStreamChannel& sender, const MultiChangeEventArgs&) {
        events.push_back("change");
        if (armed) {
            sender.Unsubscribe();
        }
    });
    sortedChain(3);
    cm().add(u"A", 0);
    armed = true;
    cm().add(u"A", 1);
    EXPECT_FALSE(channel.hasClient());
    EXPECT_EQ(events, (Strings{"change", "change"}));
}

struct ThrowingRelease {
    const char* name;
    bool chainThrows;
    bool realtimeThrows;
    bool dispose;  // else Unsubscribe
};

class ReleaseWhateverThrows : public ClientGuarantees,
                              public ::testing::WithParamInterface<ThrowingRelease> {};

TEST_P(ReleaseWhateverThrows, WithdrawsFromBothServicesThenDestroysTheClient) {
    const ThrowingRelease& c = GetParam();
    sortedChain(3);
    if (c.chainThrows) {
        ON_CALL(platform.chain, removeChainClient(_))
            .WillByDefault([](IVelaChainManagerClient*) -> bool {
                throw std::runtime_error("chain manager");
            });
    }
    EXPECT_CALL(platform.realtimeAt(kRate), removeClient(_))
        .WillOnce([&](IVelaRealtimeClient*) -> bool {
            if (c.realtimeThrows) {
                throw std::runtime_error("realtime");
            }
            return true;
        });
    if (c.dispose) {
        EXPECT_THROW(channel.Dispose(), std::runtime_error);
    } else {
        EXPECT_THROW(channel.Unsubscribe(), std::runtime_error);
    }
    EXPECT_FALSE(channel.hasClient());
    EXPECT_EQ(log.aggregatorReleases, 1);
    EXPECT_EQ(log.observerReleases, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseWhateverThrows,
    ::testing::Values(ThrowingRelease{"ChainManagerOnUnsubscribe", true, false, false},
                      ThrowingRelease{"RealtimeOnUnsubscribe", false, true, false},
                      ThrowingRelease{"BothOnDispose", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientGuarantees, TheDestructorLetsNoServiceExceptionOut) {
    auto doomed = std::make_unique<DataStreamChannel>();
    doomed->add_OnUpdate([](DataStreamChannel&, const UpdateEventArgs&) {});
    doomed->set_Sym(u"X");
    doomed->get_Fields()->assign({FieldDescription(u"BID")});
    ASSERT_TRUE(doomed->Subscribe());
    ON_CALL(platform.realtimeAt(0), removeClient(_))
        .WillByDefault([](IVelaRealtimeClient*) -> bool { throw std::runtime_error("realtime"); });
    EXPECT_NO_THROW(doomed.reset());
    EXPECT_EQ(log.aggregatorReleases, 1);
}

TEST_F(ClientGuarantees, AnEmptyFunctionIsNoHandler) {
    const std::function<void(DataStreamChannel&, const UpdateEventArgs&)> none;
    channel.add_OnUpdate(none);
    EXPECT_TRUE(channel.updateHandlers()->empty());
    EXPECT_FALSE(UpdateEventHandler(none));
    // Without it the list form is chosen, not the single instrument's.
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
    channel.add_OnMultiChange(
        std::function<void(DataStreamChannel&, const MultiChangeEventArgs&)>());
    channel.get_Syms()->assign({u"A", u"B"});
    channel.get_Fields()->assign({FieldDescription(u"BID")});
    ASSERT_TRUE(channel.Subscribe());
    EXPECT_FALSE(static_cast<RealtimeClient&>(*log.realtimeClient).isSorting());
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
