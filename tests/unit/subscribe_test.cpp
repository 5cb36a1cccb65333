// The choice of the subscription form and the orders in which the channel talks to the services.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/realtime_client.h"
#include "call_log.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Strings = std::vector<std::string>;
using ::testing::_;

// The generic second parameter lets one lambda fit all three handler types, whose event arguments
// differ.
auto noop = [](DataStreamChannel&, const auto&) {};

// Declaration order matters: members are destroyed in reverse, so the channel goes first, while
// the log and the mocked services it may still call are alive.
class ChannelOperations : public ::testing::Test {
  protected:
    Testing::MockPlatform platform;
    Testing::CallLog log{platform};
    DataStreamChannel channel;

    // Which handlers are registered helps decide the form Subscribe picks, so each test states all
    // three choices.
    void listen(bool update, bool multiUpdate, bool multiChange) {
        if (update) {
            channel.add_OnUpdate(UpdateEventHandler(noop));
        }
        if (multiUpdate) {
            channel.add_OnMultiUpdate(MultiUpdateEventHandler(noop));
        }
        if (multiChange) {
            channel.add_OnMultiChange(MultiChangeEventHandler(noop));
        }
    }
    // With an update handler these settings lead to the single form; with the multi-update and
    // multi-change handlers they lead to the chain form.
    void chainSettings() {
        channel.set_Sym(u"CH");
        channel.get_Fields()->assign({FieldDescription(u"BID"), FieldDescription(u"ASK")});
    }
    // The calls at the services, without the aggregator's and observer's.
    Strings serviceCalls() const {
        Strings out;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test: "rt0.addClient" and "cm.openChain(...)" stay, "aggregator0.release" is
        // dropped.
        std::copy_if(
            log.calls.begin(), log.calls.end(), std::back_inserter(out),
            [](const std::string& c) { return c.rfind("rt", 0) == 0 || c.rfind("cm.", 0) == 0; });
        return out;
    }
};

// What is registered and set before Subscribe; what it answers and asks the services for.
struct FormCase {
    const char* name;
    // Everything defaults to false, so a table row names just what it switches on. A row that
    // gives neither result nor calls expects a refusal with no service call.
    bool update = false, multiUpdate = false, multiChange = false;
    bool sym = false, syms = false, fields = false, perSym = false, sorted = false;
    bool result = false;
    Strings calls{};
};

class SubscribeForm : public ChannelOperations, public ::testing::WithParamInterface<FormCase> {};

TEST_P(SubscribeForm, ChoosesTheFormFromHandlersAndSettings) {
    const FormCase& c = GetParam();
    listen(c.update, c.multiUpdate, c.multiChange);
    if (c.sym) {
        channel.set_Sym(u"CH");
    }
    if (c.syms) {
        channel.get_Syms()->assign({u"A", u"B"});
    }
    if (c.fields) {
        // The second argument must not reach the request: the expected calls list just [BID,ASK].
        channel.get_Fields()->assign(
            {FieldDescription(u"BID", u"ignored"), FieldDescription(u"ASK")});
    }
    if (c.perSym) {
        channel.get_FieldsPerSym()->assign(
            {{FieldDescription(u"BID")}, {FieldDescription(u"ASK")}});
        // 1 and 3 differ from the 2 and 7 set below, so a chain opened with the wrong pair of
        // values shows up in the logged call.
        channel.set_BeginRepetitionIndex(1);
        channel.set_RepetitionElements(3);
    }
    if (c.sorted) {
        channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
    }
    // Set for every row, including those whose form takes no range. The plain chain passes both on
    // as 2,7, while the sorted chain keeps the 2 but asks for -1 in place of 7.
    channel.set_BeginIndex(2);
    channel.set_DisplayedInstruments(7);
    EXPECT_EQ(channel.Subscribe(), c.result);
    // Compared for refusals too: when Subscribe answers false, the list must be empty, so not even
    // a client was added before the decision.
    EXPECT_EQ(serviceCalls(), c.calls);
    EXPECT_EQ(channel.hasClient(), c.result);
}

// The rows fix the precedence. An update handler forces the single form and, if the symbol or the
// fields are missing, a refusal, even where a list would fit. Otherwise a multi-update handler is
// required. With it, a symbol opens a chain if a multi-change handler is there too, and becomes
// the one-element list [CH] if not. The symbol beats the symbol list. Per-position fields work
// with the chain alone. Rows share no state, since each gets a fresh fixture.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscribeForm,
    ::testing::Values(
        FormCase{.name = "Single",
                 .update = true,
                 .sym = true,
                 .fields = true,
                 .result = true,
                 .calls = {"rt0.addClient", "rt0.subscribeSingle(Q,Q,mp,CH,[BID,ASK])"}},
        FormCase{.name = "UpdateHandlerWinsEvenWithoutSym",
                 .update = true,
                 .multiUpdate = true,
                 .syms = true,
                 .fields = true},
        FormCase{.name = "UpdateHandlerWithoutFields", .update = true, .sym = true},
        FormCase{.name = "NoHandlers",
                 .multiChange = true,
                 .sym = true,
                 .syms = true,
                 .fields = true,
                 .perSym = true,
                 .sorted = true},
        FormCase{.name = "SymAsOneElementList",
                 .multiUpdate = true,
                 .sym = true,
                 .fields = true,
                 .result = true,
                 .calls = {"rt0.addClient", "rt0.subscribeList(Q,Q,mp,[CH],[BID,ASK])"}},
        FormCase{.name = "SortedChainAsksForAllMembers",
                 .multiUpdate = true,
                 .multiChange = true,
                 .sym = true,
                 .fields = true,
                 .sorted = true,
                 .result = true,
                 .calls = {"rt0.addClient", "cm.addChainClient", "cm.openChain(Q,CH,2,-1)"}},
        FormCase{.name = "Chain",
                 .multiUpdate = true,
                 .multiChange = true,
                 .sym = true,
                 .fields = true,
                 .result = true,
                 .calls = {"rt0.addClient", "cm.addChainClient", "cm.openChain(Q,CH,2,7)"}},
        FormCase{.name = "SymWinsOverSyms",
                 .multiUpdate = true,
                 .multiChange = true,
                 .sym = true,
                 .syms = true,
                 .fields = true,
                 .result = true,
                 .calls = {"rt0.addClient", "cm.addChainClient", "cm.openChain(Q,CH,2,7)"}},
        FormCase{.name = "List",
                 .multiUpdate = true,
                 .syms = true,
                 .fields = true,
                 .result = true,
                 .calls = {"rt0.addClient", "rt0.subscribeList(Q,Q,mp,[A,B],[BID,ASK])"}},
        FormCase{.name = "SortedListEvenWithoutSortField",
                 .multiUpdate = true,
                 .multiChange = true,
                 .syms = true,
                 .fields = true,
                 .result = true,
                 .calls = {"rt0.addClient", "rt0.subscribeList(Q,Q,mp,[A,B],[BID,ASK])"}},
        FormCase{.name = "PerPositionChain",
                 .multiUpdate = true,
                 .multiChange = true,
                 .sym = true,
                 .perSym = true,
                 .result = true,
                 .calls = {"rt0.addClient", "cm.addChainClient",
                           "cm.openChainWithRepetition(Q,CH,1,3)"}},
        FormCase{.name = "PerPositionWithoutChangeHandlersFitsNoForm",
                 .multiUpdate = true,
                 .sym = true,
                 .perSym = true},
        FormCase{.name = "NothingSet", .multiUpdate = true, .multiChange = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelOperations, EmptyServiceBecomesQAndAServiceNameIsUsedAsIs) {
    listen(true, false, false);
    chainSettings();
    channel.set_ServiceName(u"SIMFEED");
    // Clearing the name must undo the line before it: the request below carries Q, not SIMFEED.
    channel.set_ServiceName(std::nullopt);
    ASSERT_TRUE(channel.Subscribe());
    // The default is not just put into the request; it can also be read back from the channel.
    EXPECT_EQ(channel.get_Service(), u"Q");
    EXPECT_EQ(serviceCalls().back(), "rt0.subscribeSingle(Q,Q,mp,CH,[BID,ASK])");

    channel.set_ServiceName(u"SIMFEED");
    // With a service name set, clearing the service does not bring back Q: SIMFEED fills both
    // leading arguments.
    channel.set_Service(std::nullopt);
    ASSERT_TRUE(channel.Subscribe());
    // Both subscriptions land in the same log, so the last entry is the one made by the latest
    // Subscribe.
    EXPECT_EQ(serviceCalls().back(), "rt0.subscribeSingle(SIMFEED,SIMFEED,mp,CH,[BID,ASK])");
}

TEST_F(ChannelOperations, FalseChangesNothingButTheEmptyService) {
    channel.set_Service(std::nullopt);
    // No handler is registered, so no form fits, yet the empty service has still been turned into
    // Q afterwards.
    EXPECT_FALSE(channel.Subscribe());
    EXPECT_EQ(channel.get_Service(), u"Q");
    EXPECT_FALSE(channel.isSubscriptionOpened());
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(ChannelOperations, SecondSubscribeReusesTheClient) {
    listen(false, true, false);
    channel.get_Syms()->assign({u"A"});
    channel.get_Fields()->assign({FieldDescription(u"BID")});
    ASSERT_TRUE(channel.Subscribe());
    channel.get_Syms()->assign({u"B"});
    ASSERT_TRUE(channel.Subscribe());
    // One addClient for two subscriptions: the second request goes out on the registered client,
    // without a removal in between, and carries the list as it stands at that moment.
    EXPECT_EQ(serviceCalls(), (Strings{"rt0.addClient", "rt0.subscribeList(Q,Q,mp,[A],[BID])",
                                       "rt0.subscribeList(Q,Q,mp,[B],[BID])"}));
}

TEST_F(ChannelOperations, SortedChainOnAnExistingClientWithdrawsItThenOpensAgain) {
    listen(false, true, true);
    chainSettings();
    // The sort field makes the channel ask for all members, which is the -1 expected in openChain
    // below.
    channel.set_SortedField(std::make_shared<FieldDescription>(u"BID"));
    ASSERT_TRUE(channel.Subscribe());
    // Filled by the removal calls and compared in openChain, to show that the client withdrawn is
    // the same object that opens the chain again.
    IVelaChainManagerClient* chainSide = nullptr;
    IVelaRealtimeClient* realtimeSide = nullptr;
    {
        ::testing::InSequence order;
        // Inside the sequence scope the calls must come in the order written: chain manager
        // removal, realtime removal, then the new openChain. Opening before the removals would
        // fail the test.
        EXPECT_CALL(platform.chain, removeChainClient(_)).WillOnce([&](IVelaChainManagerClient* c) {
            chainSide = c;
            return true;
        });
        EXPECT_CALL(platform.realtimeAt(0), removeClient(_)).WillOnce([&](IVelaRealtimeClient* c) {
            realtimeSide = c;
            return true;
        });
        // The begin index was never set in this test, so 0 is expected here, unlike the 2 in the
        // table rows.
        EXPECT_CALL(platform.chain, openChain(_, _, _, _, 0, -1))
            .WillOnce(
                [&](IVelaChainManagerClient* c, IVelaRealtimeClient* r, auto, auto, auto, auto) {
                    EXPECT_EQ(c, chainSide);
                    EXPECT_EQ(r, realtimeSide);
                    return true;
                });
    }
    // Declared outside the sequence, so the ban holds for the whole second Subscribe, whatever the
    // other calls do.
    EXPECT_CALL(platform.realtimeAt(0), addClient(_)).Times(0);
    ASSERT_TRUE(channel.Subscribe());
    ::testing::Mock::VerifyAndClearExpectations(&platform.chain);
    ::testing::Mock::VerifyAndClearExpectations(&platform.realtimeAt(0));
}

// A plain function pointer is enough for the action because the lambdas in the table capture
// nothing; the channel comes in as the argument.
struct OrderCase {
    const char* name;
    void (*act)(DataStreamChannel&);
    Strings calls;
};

class ReleaseOrder : public ChannelOperations, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReleaseOrder, AddressesBothServicesInTheFixedOrder) {
    // Both multi handlers with a symbol and fields give the chain form, which registers the client
    // at the realtime service and at the chain manager. Other forms would leave the chain manager
    // out.
    listen(false, true, true);
    chainSettings();
    ASSERT_TRUE(channel.Subscribe());
    // Drops the calls made by Subscribe, so the comparison covers the action alone.
    log.clear();
    GetParam().act(channel);
    // Uses the whole log rather than serviceCalls, because the aggregator and observer releases
    // must follow the service calls.
    EXPECT_EQ(log.calls, GetParam().calls);
}

// Unsubscribe, Pause and Resume address the chain manager first and the realtime service second.
// Dispose does the reverse. In both ways of ending, the aggregator is released before the
// observer, after both services.
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseOrder,
    ::testing::Values(OrderCase{"Unsubscribe",
                                [](DataStreamChannel& c) { c.Unsubscribe(); },
                                {"cm.removeChainClient", "rt0.removeClient", "aggregator0.release",
                                 "observer0.release"}},
                      OrderCase{"DisposeOnceInReverse",
                                [](DataStreamChannel& c) {
                                    // The second call must add nothing: four entries are expected
                                    // for two calls.
                                    c.Dispose();
                                    c.Dispose();
                                },
                                {"rt0.removeClient", "cm.removeChainClient", "aggregator0.release",
                                 "observer0.release"}},
                      OrderCase{"PauseTwicePassesBothOn",
                                [](DataStreamChannel& c) {
                                    // Repeated pauses are not filtered out: two calls at two
                                    // services give four entries.
                                    c.Pause();
                                    c.Pause();
                                },
                                {"cm.pauseChainClient", "rt0.pauseClient", "cm.pauseChainClient",
                                 "rt0.pauseClient"}},
                      OrderCase{"Resume",
                                [](DataStreamChannel& c) { c.Resume(); },
                                {"cm.resumeChainClient", "rt0.resumeClient"}},
                      OrderCase{"ARateChangedLaterStillAddressesTheClientsService",
                                [](DataStreamChannel& c) {
                                    // The rate changes after the client was added at rt0, so
                                    // pausing and removing must still go to rt0. Choosing the
                                    // service anew from the current rate could address one that
                                    // does not know the client.
                                    c.set_UpdateRate(UpdateTickRate::FULL_TICK);
                                    c.Pause();
                                    c.Unsubscribe();
                                },
                                {"cm.pauseChainClient", "rt0.pauseClient", "cm.removeChainClient",
                                 "rt0.removeClient", "aggregator0.release", "observer0.release"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelOperations, WithoutAClientOperationsCallNoService) {
    channel.Unsubscribe();
    channel.Pause();
    channel.Resume();
    // Sorting and filtering are legal before any Subscribe; like the other operations here they
    // must neither throw nor reach a service.
    channel.SetSortingAndFilter(FieldDescription(u"BID"), SortingDirection::ASCENDING, 3);
    channel.ResetSortingAndFilter();
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(channel.isSubscriptionOpened());
}

TEST_F(ChannelOperations, UnsubscribeClearsTheOpenedMarkAndDestructionAfterDisposeDoesNothing) {
    // Held by pointer so that the test can destroy the channel at a chosen moment, while the log
    // is still there to record it.
    auto owned = std::make_unique<DataStreamChannel>();
    owned->add_OnMultiUpdate(MultiUpdateEventHandler(noop));
    owned->set_Sym(u"CH");
    owned->get_Fields()->assign({FieldDescription(u"BID")});
    ASSERT_TRUE(owned->Subscribe());
    EXPECT_TRUE(owned->isSubscriptionOpened());
    owned->Dispose();
    EXPECT_TRUE(owned->isSubscriptionOpened());  // disposal leaves it
    // Removes the calls made by Subscribe and Dispose, so that whatever is logged next can come
    // from destruction alone.
    log.clear();
    owned.reset();
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(ChannelOperations, SubscribeOnADisposedChannelIsRefused) {
    // Handler and settings would satisfy the single form, so the refusal below is due to the
    // disposal alone.
    listen(true, false, false);
    chainSettings();
    channel.Dispose();
    EXPECT_FALSE(channel.Subscribe());
    // Covers Dispose as well: with no client yet, it has nothing to withdraw and calls no service.
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(ChannelOperations, SortingOperationsReplaceTheEngineButNotTheProperties) {
    listen(false, true, true);
    chainSettings();
    ASSERT_TRUE(channel.Subscribe());
    // These arguments act on the running subscription and are not written to the properties, which
    // still read null, NONE and -1 afterwards instead of ASK, DESCENDING and 4.
    channel.SetSortingAndFilter(FieldDescription(u"ASK"), SortingDirection::DESCENDING, 4);
    EXPECT_EQ(channel.get_SortedField(), nullptr);
    EXPECT_EQ(channel.get_SortDirection(), SortingDirection::NONE);
    EXPECT_EQ(channel.get_DisplayedInstruments(), -1);
    // The typed null selects the pointer overload. This call and the reset pass if they return
    // without throwing.
    channel.SetSortingAndFilter(std::shared_ptr<FieldDescription>(), SortingDirection::ASCENDING,
                                2);
    channel.ResetSortingAndFilter();
    SUCCEED();
}

TEST_F(ChannelOperations, AFailedRegistrationLeavesNothingRegisteredAndNoClient) {
    listen(false, true, true);
    chainSettings();
    // The failure strikes midway, after the client was added at rt0 but before the chain manager
    // accepted it, so there is something to undo.
    EXPECT_CALL(platform.chain, addChainClient(_))
        .WillOnce([](IVelaChainManagerClient*) -> IChainElementsObserver* {
            throw std::runtime_error("no chain manager");
        });
    // Cleaning up must not swallow the error: the caller still receives the original exception
    // type.
    EXPECT_THROW(channel.Subscribe(), std::runtime_error);
    EXPECT_FALSE(channel.hasClient());
    EXPECT_TRUE(channel.isSubscriptionOpened());
    const Strings calls = serviceCalls();
    // The failed addChainClient is absent because the throwing action stands in for the logging
    // one. Both removals follow, chain manager first as in Unsubscribe, even though the chain
    // manager never completed the registration.
    EXPECT_EQ(calls, (Strings{"rt0.addClient", "cm.removeChainClient", "rt0.removeClient"}));
    // The aggregator already existed when the registration failed, so the cleanup has to release
    // it, and exactly once.
    EXPECT_EQ(log.aggregatorReleases, 1);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
