// The realtime client's registration, settings and destruction, against the platform doubles.
#include <gtest/gtest.h>

#include "bridge/realtime_client.h"
#include "call_log.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Strings = std::vector<std::string>;

// Builds a list holding one handler that does nothing. The client then has a handler of that kind
// to see, which matters to init, while the tests look only at calls made to the platform.
template <class Args>
HandlerList<Args> oneHandler() {
    return std::make_shared<const std::vector<EventHandler<Args>>>(std::vector<EventHandler<Args>>{
        EventHandler<Args>([](DataStreamChannel&, const Args&) {})});
}

// The platform is declared before the log because members are built in declaration order and the
// log takes the platform as its argument.
class RealtimeClientLifecycle : public ::testing::Test {
  protected:
    Testing::MockPlatform platform;
    Testing::CallLog log{platform};
    DataStreamChannel sender;

    // Picks the constructor overload by name; a form that matches none of the tests falls through
    // to the sorted chain. The default rate of 2 is what appears as "rt2" in the expected calls.
    std::unique_ptr<RealtimeClient> make(const std::string& form, std::int32_t rate = 2) {
        auto mu = oneHandler<MultiUpdateEventArgs>();
        auto mc = oneHandler<MultiChangeEventArgs>();
        auto st = oneHandler<StatusEventArgs>();
        auto cs = oneHandler<ChainStatusEventArgs>();
        auto ge = oneHandler<GenericMessageErrorEventArgs>();
        if (form == "single") {
            return std::make_unique<RealtimeClient>(oneHandler<UpdateEventArgs>(), st, ge, rate,
                                                    sender);
        }
        if (form == "list") {
            return std::make_unique<RealtimeClient>(mu, st, ge, rate, sender);
        }
        if (form == "chain") {
            return std::make_unique<RealtimeClient>(mu, mc, st, cs, ge, rate, sender);
        }
        // NONE is passed on purpose here, and DESCENDING in the sorted chain below, so that the
        // two sorted forms show both directions.
        if (form == "sortedList") {
            return std::make_unique<RealtimeClient>(mu, mc, st, ge, u"LAST", SortingDirection::NONE,
                                                    5, rate, sender);
        }
        return std::make_unique<RealtimeClient>(mu, mc, st, cs, ge, u"LAST",
                                                SortingDirection::DESCENDING, 5, rate, sender);
    }
};

// One row: the form given to make, the argument of init, and the whole sequence of platform calls
// expected, in order.
struct InitCase {
    const char* form;
    bool alsoChain;
    Strings calls;
};

// Deriving from the plain fixture and adding the parameter interface lets these table cases share
// make and the log with the TEST_F cases below.
class ClientInit : public RealtimeClientLifecycle,
                   public ::testing::WithParamInterface<InitCase> {};

// The log is compared as a whole, so an extra call fails as well as a missing or misplaced one.
// Registration comes first, the multi mode is set before the aggregator is activated, and the
// chain calls follow.
TEST_P(ClientInit, RegistersInOrderAndSwitchesMultiModeOnlyWithAMultiUpdateHandler) {
    auto client = make(GetParam().form);
    client->init(GetParam().alsoChain);
    EXPECT_EQ(log.calls, GetParam().calls);
}

// The "single" row is the one form built with a handler for UpdateEventArgs in place of
// MultiUpdateEventArgs, so it is the only row without putUpdateMultiSymMode. The rows with
// alsoChain set end with the chain registration and the observer's activation, in that order.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientInit,
    ::testing::Values(InitCase{.form = "single",
                               .alsoChain = false,
                               .calls = {"rt2.addClient", "aggregator0.putActive(true)"}},
                      InitCase{.form = "list",
                               .alsoChain = false,
                               .calls = {"rt2.addClient", "aggregator0.putUpdateMultiSymMode(true)",
                                         "aggregator0.putActive(true)"}},
                      InitCase{.form = "sortedList",
                               .alsoChain = false,
                               .calls = {"rt2.addClient", "aggregator0.putUpdateMultiSymMode(true)",
                                         "aggregator0.putActive(true)"}},
                      InitCase{.form = "chain",
                               .alsoChain = true,
                               .calls = {"rt2.addClient", "aggregator0.putUpdateMultiSymMode(true)",
                                         "aggregator0.putActive(true)", "cm.addChainClient",
                                         "observer0.putActive(true)"}},
                      InitCase{.form = "sortedChain",
                               .alsoChain = true,
                               .calls = {"rt2.addClient", "aggregator0.putUpdateMultiSymMode(true)",
                                         "aggregator0.putActive(true)", "cm.addChainClient",
                                         "observer0.putActive(true)"}}),
    [](const auto& info) { return std::string(info.param.form); });

// Before init there is no aggregator to forward to, so the queries answer false and the setters
// must return without effect, and destruction must not release anything either.
TEST_F(RealtimeClientLifecycle, BeforeInitTheForwardingOperationsDoNothing) {
    auto client = make("list");
    EXPECT_FALSE(client->isActive());
    EXPECT_FALSE(client->isUpdateMultiSymMode());
    client->putActive(true);
    client->putUpdateMultiSymMode(true);
    EXPECT_EQ(client->getChainElementsObserver(), nullptr);
    client.reset();
    EXPECT_TRUE(log.calls.empty());  // never registered: nothing at the services
}

TEST_F(RealtimeClientLifecycle, ForwardsActiveStateAndModeToTheAggregator) {
    auto client = make("list");
    client->init(false);
    // The log numbers aggregators as they are handed out, so the first one is the "aggregator0" of
    // the expected texts.
    auto& aggregator = *log.aggregators.at(0);
    // The answers come from the mock, so a true result shows that the client asked the aggregator.
    EXPECT_CALL(aggregator, isActive()).WillOnce(::testing::Return(true));
    EXPECT_CALL(aggregator, isUpdateMultiSymMode()).WillOnce(::testing::Return(true));
    EXPECT_TRUE(client->isActive());
    EXPECT_TRUE(client->isUpdateMultiSymMode());
    // Drops the calls that init made, so the next comparison sees only the forwarded putActive.
    log.clear();
    client->putActive(false);
    EXPECT_EQ(log.calls, (Strings{"aggregator0.putActive(false)"}));
    EXPECT_EQ(client->getRealtimeAggregator(), log.aggregators[0].get());
    EXPECT_EQ(client->getChainElementsObserver(), nullptr);  // init(false): no chain manager
}

TEST_F(RealtimeClientLifecycle, DestructionReleasesAggregatorAndObserverOnce) {
    auto client = make("sortedChain");
    client->init(true);
    EXPECT_EQ(client->getChainElementsObserver(), log.observers.at(0).get());
    log.clear();
    client.reset();
    // The exact list demands one release of each, the aggregator before the observer; a second
    // release would add an entry.
    EXPECT_EQ(log.calls, (Strings{"aggregator0.release", "observer0.release"}));
}

// With both hand-outs switched off the two registrations still take place, but no object comes
// back. The client must then skip activation, answer false, and have nothing to release: the count
// stays at 2 after destruction.
TEST_F(RealtimeClientLifecycle, MissingAggregatorOrObserverLeavesNothingToActivate) {
    log.handOutAggregators = false;
    log.handOutObservers = false;
    auto client = make("chain");
    client->init(true);
    EXPECT_EQ(log.calls, (Strings{"rt2.addClient", "cm.addChainClient"}));
    EXPECT_FALSE(client->isActive());
    client.reset();
    EXPECT_EQ(log.calls.size(), 2U);
}

// Built with rate 1 instead of the default, so that the updateRate check below tells the client's
// own rate from the usual 2.
TEST_F(RealtimeClientLifecycle, SortingIsOnExactlyWhileAnEngineExists) {
    auto client = make("chain", 1);
    EXPECT_FALSE(client->isSorting());
    client->resetSortingAndFilter();  // without an engine: nothing
    EXPECT_FALSE(client->isSorting());

    client->setSortingAndFilter(u"BID", SortingDirection::NONE, 3);
    // Holding the first engine keeps its address in use, so the later comparison with the second
    // engine cannot be upset by a new object placed at the same address.
    const std::shared_ptr<SortAndFilter> first = client->sorter();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ascending());
    EXPECT_EQ(first->sortField(), u"BID");
    EXPECT_EQ(first->displayedInstruments(), 3);
    EXPECT_EQ(first->updateRate(), 1);
    EXPECT_TRUE(first->elements().empty());
    EXPECT_FALSE(first->isSorted());

    // Setting again while an engine exists replaces it with a new one rather than changing the
    // direction of the old one.
    client->setSortingAndFilter(u"ASK", SortingDirection::DESCENDING, -1);
    EXPECT_TRUE(client->isSorting());
    EXPECT_FALSE(client->sorter()->ascending());
    EXPECT_NE(client->sorter(), first);

    client->resetSortingAndFilter();
    EXPECT_FALSE(client->isSorting());
    EXPECT_EQ(client->sorter(), nullptr);
}

// No init is needed: the constructors that take a sort field create the engine at once.
TEST_F(RealtimeClientLifecycle, SortedFormsBuildTheirEngineFromTheirArguments) {
    auto list = make("sortedList");
    ASSERT_TRUE(list->isSorting());
    EXPECT_TRUE(list->sorter()->ascending());  // NONE sorts ascending
    auto chain = make("sortedChain");
    EXPECT_FALSE(chain->sorter()->ascending());
    EXPECT_EQ(chain->sorter()->displayedInstruments(), 5);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
