// What each notification of the services raises, and what it asks of the services, unsorted.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge/realtime_client.h"
#include "call_log.h"
#include "fake_accessors.h"
#include "norvane/datastreaming.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Strings = std::vector<std::string>;
using Testing::FakeField;
using Testing::FakeFieldList;
using Testing::FakeMap;

// A field list that counts how often it is read.
class CountingFieldList : public FakeFieldList {
  public:
    using FakeFieldList::FakeFieldList;
    // Counts each rewind to the first field and then lets the base do the work, so the list still
    // reads normally. A reader that never rewinds leaves the count at zero, which is how a test
    // can tell that a list was not converted.
    bool moveFirst() override {
        ++reads;
        return FakeFieldList::moveFirst();
    }
    int reads = 0;
};

// Fixture that plays the service's part: a test subscribes the channel, calls the client's
// callbacks through rt() and cm(), then compares the events in heard and the service calls in
// log.calls, both in order.
class Notifications : public ::testing::Test {
  protected:
    // The order of these members matters. The log is built on the platform, and members are
    // destroyed in reverse, so the channel goes before the log and the platform it was used with.
    Testing::MockPlatform platform;
    Testing::CallLog log{platform};
    DataStreamChannel channel;
    // One line of text per raised event, in the order the handlers ran, so a single comparison
    // checks content, order and count.
    std::vector<std::string> heard;

    // Subscribes a chain with handlers on every event of the chain form.
    void chain(bool sorted = false) {
        // Sorting is set before Subscribe is called below, so the client starts out sorted.
        if (sorted) {
            channel.set_SortedField(std::make_shared<FieldDescription>(u"BID"));
            channel.set_SortDirection(SortingDirection::ASCENDING);
        }
        // Each instrument is followed by the number of its fields, in the order the map is walked,
        // as in "multi:B(1)A(0)".
        channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            std::string line = "multi:";
            for (const auto& [instrument, fields] : *e.SYMsAndFieldsAndValues) {
                line += Testing::narrow(instrument->c_str()) + "(" + std::to_string(fields.size()) +
                        ")";
            }
            heard.push_back(line);
        });
        {
            // Each item reads action, instrument, previous instrument, position. In the tables
            // below 0 comes from an addition, 1 from a removal and 2 from a change. A null
            // previous instrument prints as "-", which keeps it apart from an empty name.
            channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
                for (const ChangeItem& item : *e.MultiChangeList) {
                    heard.push_back("change:" + std::to_string(static_cast<int>(item.Action)) +
                                    ":" + Testing::narrow(item.strInstrument->c_str()) + ":" +
                                    (item.strPreviousInstrument
                                         ? Testing::narrow(item.strPreviousInstrument->c_str())
                                         : std::string("-")) +
                                    ":" + std::to_string(item.Index));
                }
            });
        }
        // The status is written as its number, so a value such as 42 can be checked whether or not
        // the enumeration names it.
        channel.add_OnStatus([this](DataStreamChannel&, const StatusEventArgs& e) {
            heard.push_back("status:" + Testing::narrow(e.Instrument->c_str()) + ":" +
                            std::to_string(static_cast<int>(e.Status)));
        });
        channel.add_OnChainStatus([this](DataStreamChannel&, const ChainStatusEventArgs& e) {
            heard.push_back("chain:" + std::to_string(e.IsChain) + ":" + std::to_string(e.Index) +
                            ":" + std::to_string(static_cast<int>(e.Status)));
        });
        channel.add_OnGenericMessageError(
            [this](DataStreamChannel&, const GenericMessageErrorEventArgs& e) {
                heard.push_back("error:" + std::to_string(e.ErrorCode) + ":" +
                                Testing::narrow(e.Description->c_str()));
            });
        // A failed ASSERT_TRUE returns from this helper only, and the calling test goes on. It
        // also requires the helper to return void.
        channel.set_Sym(u"CH");
        channel.get_Fields()->assign({FieldDescription(u"BID")});
        ASSERT_TRUE(channel.Subscribe());
        // Drops the calls that Subscribe made, so expected calls start with the first
        // notification. The client pointers must survive the clearing, since rt() and cm()
        // dereference them afterwards.
        log.clear();
    }
    // A chain client without change handlers, which no subscription form makes.
    void chainWithoutChangeHandlers() {
        // An empty list rather than a null pointer stands for "no change handlers". The other
        // lists come from a channel on which this path has registered nothing, so heard stays
        // empty in these cases.
        auto none = std::make_shared<const std::vector<MultiChangeEventHandler>>();
        direct = std::make_unique<RealtimeClient>(
            channel.multiUpdateHandlers(), none, channel.statusHandlers(),
            channel.chainStatusHandlers(), channel.genericMessageErrorHandlers(), 0, channel);
        // The client is started by hand because the channel is never subscribed here. The field
        // list follows, as chain() would have given it through the channel.
        direct->init(true);
        direct->setListFields({u"BID"});
        log.clear();
    }
    // Set only by chainWithoutChangeHandlers(). It is declared after the channel, so it is
    // destroyed first, while the channel passed to its constructor still exists.
    std::unique_ptr<RealtimeClient> direct;
    // Valid only once a client has been started. The pointer is read from the log at each call, so
    // after a new subscription this gives the new client; a test that needs the old one must keep
    // its address beforehand.
    IVelaRealtimeClient& rt() { return *log.realtimeClient; }
    IVelaChainManagerClient& cm() { return *log.chainClient; }
};

TEST_F(Notifications, UpdateWithANullListRaisesAnEmptyList) {
    // Starts at a value the event cannot give here, so the final zero proves that the handler ran
    // and saw an empty list, not that it was skipped.
    std::size_t fields = 99;
    channel.add_OnUpdate([&](DataStreamChannel& sender, const UpdateEventArgs& e) {
        EXPECT_EQ(&sender, &channel);
        EXPECT_EQ(e.Instrument, u"X");
        fields = e.FieldsAndValues->size();
    });
    channel.set_Sym(u"X");
    channel.get_Fields()->assign({FieldDescription(u"BID")});
    ASSERT_TRUE(channel.Subscribe());
    rt().update(u"X", nullptr);
    EXPECT_EQ(fields, 0U);
}

TEST_F(Notifications, UpdatesWithoutListenersAreNotConverted) {
    chain();  // no update handler on a chain client
    CountingFieldList list({FakeField{u"BID", u"1", Testing::price(1)}});
    rt().update(u"X", &list);
    EXPECT_EQ(list.reads, 0);
}

// B is added before A, so the expected text would differ if the instruments were sorted by name. A
// has no fields and is still reported, with a count of 0; only a map without instruments, or a
// null one, raises nothing.
TEST_F(Notifications, UpdateMultiRaisesOnceInTheMapsOrderAndIgnoresEmptyMaps) {
    chain();
    FakeMap empty;
    rt().updateMulti(&empty);
    rt().updateMulti(nullptr);
    EXPECT_TRUE(heard.empty());
    FakeMap map;
    map.add(u"B", {FakeField{u"BID", u"1", Testing::price(1)}});
    map.add(u"A", {});
    rt().updateMulti(&map);
    EXPECT_EQ(heard, (Strings{"multi:B(1)A(0)"}));
}

// The handlers dereference the instrument and the description, so a null from the service has to
// arrive as a pointer to an empty string: "status::42" has nothing between its colons.
TEST_F(Notifications, StatusNumbersPassUnchangedAndNullTextsBecomeEmpty) {
    chain();
    rt().status(u"X", 7);
    rt().status(nullptr, 42);
    cm().isChain(true, 3, 7);
    rt().genericMessageError(5, nullptr);
    EXPECT_EQ(heard, (Strings{"status:X:7", "status::42", "chain:1:3:7", "error:5:"}));
}

// One scripted run of chain notifications with the complete events and service calls it must give.
// The script is a plain function pointer, so its lambda cannot capture and works only through the
// client it is handed.
struct MembershipCase {
    const char* name;
    bool changeHandlers;
    void (*notify)(IVelaChainManagerClient&);
    Strings heard;
    Strings calls;
};

// The parameter interface is added separately because the fixture already derives from the plain
// test class.
class Membership : public Notifications, public ::testing::WithParamInterface<MembershipCase> {};

TEST_P(Membership, RaisesTheChangeAndKeepsTheMembersSubscriptionsInStep) {
    if (GetParam().changeHandlers) {
        chain();
    } else {
        chainWithoutChangeHandlers();
    }
    GetParam().notify(cm());
    EXPECT_EQ(heard, GetParam().heard);
    EXPECT_EQ(log.calls, GetParam().calls);
}

// In the expected calls, [BID] is the field list set by the fixture. The flag of unsubscribeSingle
// is true when a change replaces the instrument, and false when it is removed or displaced by an
// addition.
INSTANTIATE_TEST_SUITE_P(
    Table, Membership,
    ::testing::Values(
        MembershipCase{.name = "Add",
                       .changeHandlers = true,
                       .notify = [](IVelaChainManagerClient& c) { c.add(u"M", 4); },
                       .heard = {"change:0:M:-:4"},
                       .calls = {"rt0.subscribeSingle(,,mp,M,[BID])"}},
        MembershipCase{.name = "AddWithoutChangeHandlersDoesNothing",
                       .changeHandlers = false,
                       .notify = [](IVelaChainManagerClient& c) { c.add(u"M", 4); },
                       .heard = {},
                       .calls = {}},
        MembershipCase{
            .name = "Change",
            .changeHandlers = true,
            .notify =
                [](IVelaChainManagerClient& c) {
                    // The old instrument is withdrawn before the new one is subscribed, and one
                    // event carries both names: N as the instrument, O as the previous one.
                    c.add(u"O", 0);
                    c.change(u"O", u"N", 0);
                },
            .heard = {"change:0:O:-:0", "change:2:N:O:0"},
            .calls = {"rt0.subscribeSingle(,,mp,O,[BID])", "rt0.unsubscribeSingle(O,true)",
                      "rt0.subscribeSingle(,,mp,N,[BID])"}},
        MembershipCase{.name = "ChangeWithoutChangeHandlersStillWithdraws",
                       .changeHandlers = false,
                       .notify =
                           [](IVelaChainManagerClient& c) {
                               // Neither O nor N is subscribed without change handlers, yet the
                               // change still withdraws O.
                               c.add(u"O", 0);
                               c.change(u"O", u"N", 0);
                           },
                       .heard = {},
                       .calls = {"rt0.unsubscribeSingle(O,true)"}},
        MembershipCase{
            .name = "Remove",
            .changeHandlers = true,
            .notify =
                [](IVelaChainManagerClient& c) {
                    c.add(u"M", 0);
                    c.remove(u"M", 0);
                },
            .heard = {"change:0:M:-:0", "change:1:M:-:0"},
            .calls = {"rt0.subscribeSingle(,,mp,M,[BID])", "rt0.unsubscribeSingle(M,false)"}},
        MembershipCase{.name = "RemoveWithoutChangeHandlersStillWithdraws",
                       .changeHandlers = false,
                       .notify =
                           [](IVelaChainManagerClient& c) {
                               c.add(u"M", 0);
                               c.remove(u"M", 0);
                           },
                       .heard = {},
                       .calls = {"rt0.unsubscribeSingle(M,false)"}},
        // An instrument at two positions stays subscribed while either holds it.
        MembershipCase{
            .name = "AnInstrumentAtTwoPositionsIsWithdrawnWithTheLastOfThem",
            .changeHandlers = true,
            .notify =
                [](IVelaChainManagerClient& c) {
                    // Unsorted, each position makes its own subscribe call, even for the same
                    // instrument. Two additions and one removal therefore give two subscribes and
                    // one unsubscribe, and position 0 is left alone.
                    c.add(u"X", 0);
                    c.add(u"X", 1);
                    c.remove(u"X", 1);
                },
            .heard = {"change:0:X:-:0", "change:0:X:-:1", "change:1:X:-:1"},
            .calls = {"rt0.subscribeSingle(,,mp,X,[BID])", "rt0.subscribeSingle(,,mp,X,[BID])",
                      "rt0.unsubscribeSingle(X,false)"}},
        MembershipCase{
            .name = "AnAdditionAtAHeldPositionWithdrawsTheEarlierMember",
            .changeHandlers = true,
            .notify =
                [](IVelaChainManagerClient& c) {
                    // B takes over position 0, so A is withdrawn before B is subscribed. Listeners
                    // hear only the addition of B; no removal is raised for A.
                    c.add(u"A", 0);
                    c.add(u"B", 0);
                },
            .heard = {"change:0:A:-:0", "change:0:B:-:0"},
            .calls = {"rt0.subscribeSingle(,,mp,A,[BID])", "rt0.unsubscribeSingle(A,false)",
                      "rt0.subscribeSingle(,,mp,B,[BID])"}},
        // What no copy of the members could apply is left out, and no
        // subscription changes for it.
        MembershipCase{.name = "AChangeAtAPositionNoMemberHoldsChangesNothing",
                       .changeHandlers = true,
                       .notify =
                           [](IVelaChainManagerClient& c) {
                               // X is a member, but at position 0. A change must name a held
                               // position, so 5 raises no event and makes no call.
                               c.add(u"X", 0);
                               c.change(u"X", u"X", 5);
                           },
                       .heard = {"change:0:X:-:0"},
                       .calls = {"rt0.subscribeSingle(,,mp,X,[BID])"}},
        MembershipCase{.name = "ARemovalOfAnotherInstrumentThanThePositionsChangesNothing",
                       .changeHandlers = true,
                       .notify =
                           [](IVelaChainManagerClient& c) {
                               // Instrument and position must both match: Y is not what position 0
                               // holds, and nothing is held at 3.
                               c.add(u"X", 0);
                               c.remove(u"Y", 0);
                               c.remove(u"X", 3);
                           },
                       .heard = {"change:0:X:-:0"},
                       .calls = {"rt0.subscribeSingle(,,mp,X,[BID])"}},
        MembershipCase{.name = "NegativePositionsAreLeftOut",
                       .changeHandlers = true,
                       .notify =
                           [](IVelaChainManagerClient& c) {
                               // All three kinds of notification reject a negative position. The
                               // valid addition in the middle shows that a rejected one does not
                               // keep later ones from being applied.
                               c.add(u"X", -1);
                               c.add(u"Y", 0);
                               c.change(u"Y", u"Z", -2);
                               c.remove(u"Y", -1);
                           },
                       .heard = {"change:0:Y:-:0"},
                       .calls = {"rt0.subscribeSingle(,,mp,Y,[BID])"}},
        MembershipCase{
            .name = "AnAdditionPastTheEndOfTheMembersIsLeftOut",
            .changeHandlers = true,
            .notify =
                [](IVelaChainManagerClient& c) {
                    // Positions may leave a gap: A is accepted at 3 with nothing at 0 to 2, and B
                    // follows at 4. The largest 32-bit int is refused. These rows do not fix where
                    // the limit between them lies.
                    c.add(u"A", 3);
                    c.add(u"B", 4);
                    c.add(u"C", 2147483647);
                },
            .heard = {"change:0:A:-:3", "change:0:B:-:4"},
            .calls = {"rt0.subscribeSingle(,,mp,A,[BID])", "rt0.subscribeSingle(,,mp,B,[BID])"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a sort engine, the service holds one subscription per distinct instrument: the engine
// links each position of an instrument to the same values. A chain shifting (a CHANGE at every
// later position, each instrument still held at a neighbour) then calls the service only for
// the instrument that left.
struct SharedSubscriptionCase {
    const char* name;
    void (*notify)(IVelaChainManagerClient&);
    Strings calls;
};

class SortedMembership : public Notifications,
                         public ::testing::WithParamInterface<SharedSubscriptionCase> {};

// Compares the service calls only; the events raised along the way are not checked here.
TEST_P(SortedMembership, KeepsOneSubscriptionPerInstrument) {
    chain(true);
    GetParam().notify(cm());
    EXPECT_EQ(log.calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SortedMembership,
    ::testing::Values(
        SharedSubscriptionCase{
            .name = "AShiftCallsTheServiceOnlyForTheInstrumentThatLeft",
            .notify =
                [](IVelaChainManagerClient& c) {
                    // Positions go from A,B,C to B,B,C, then B,C,C, then B,C. Only the first step
                    // leaves an instrument without a position, so A alone is withdrawn, and B and
                    // C are never subscribed again.
                    c.add(u"A", 0);
                    c.add(u"B", 1);
                    c.add(u"C", 2);
                    c.change(u"A", u"B", 0);
                    c.change(u"B", u"C", 1);
                    c.remove(u"C", 2);
                },
            .calls = {"rt0.subscribeSingle(,,mp,A,[BID])", "rt0.subscribeSingle(,,mp,B,[BID])",
                      "rt0.subscribeSingle(,,mp,C,[BID])", "rt0.unsubscribeSingle(A,true)"}},
        SharedSubscriptionCase{
            .name = "AnInstrumentAtTwoPositionsIsSubscribedOnceAndWithdrawnWithTheLast",
            .notify =
                [](IVelaChainManagerClient& c) {
                    // The second addition finds X already subscribed and calls nothing. Removing
                    // position 1 is silent as well, because position 0 still holds X; the last
                    // removal withdraws it.
                    c.add(u"X", 0);
                    c.add(u"X", 1);
                    c.remove(u"X", 1);
                    c.remove(u"X", 0);
                },
            .calls = {"rt0.subscribeSingle(,,mp,X,[BID])", "rt0.unsubscribeSingle(X,false)"}},
        SharedSubscriptionCase{
            .name = "AChangeToANewInstrumentSubscribesIt",
            .notify =
                [](IVelaChainManagerClient& c) {
                    // N is new and gets subscribed, while A keeps its subscription because
                    // position 0 still holds it.
                    c.add(u"A", 0);
                    c.add(u"A", 1);
                    c.change(u"A", u"N", 1);
                },
            .calls = {"rt0.subscribeSingle(,,mp,A,[BID])", "rt0.subscribeSingle(,,mp,N,[BID])"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Describes a chain with several field lists, the position of one new member, and the list that
// member must be subscribed with, written as the log prints it.
struct PositionCase {
    const char* name;
    int repetitionElements;
    int lists;
    int position;
    std::string fields;
};

class PerPositionFields : public Notifications,
                          public ::testing::WithParamInterface<PositionCase> {};

TEST_P(PerPositionFields, EachMemberGetsTheListOfItsPosition) {
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
    // More than a recorder: without a change handler an added member would not be subscribed, and
    // there would be no call to compare.
    channel.add_OnMultiChange(
        [this](DataStreamChannel&, const MultiChangeEventArgs&) { heard.push_back("change"); });
    channel.set_Sym(u"CH");
    // Makes one-field lists F0, F1, F2 and so on, so the name in the logged call tells which list
    // was chosen. Adding to the digit gives a single character, so this holds for up to ten lists.
    for (int i = 0; i < GetParam().lists; ++i) {
        channel.get_FieldsPerSym()->push_back(
            {FieldDescription(u"F" + std::u16string(1, u'0' + i))});
    }
    channel.set_RepetitionElements(GetParam().repetitionElements);
    ASSERT_TRUE(channel.Subscribe());
    log.clear();
    cm().add(u"M", GetParam().position);
    EXPECT_EQ(log.calls, (Strings{"rt0.subscribeSingle(,,mp,M," + GetParam().fields + ")"}));
    EXPECT_EQ(heard, (Strings{"change"}));
}

// With 3 repetitions, position 5 takes list 5 % 3 = 2, which is F2. Position 2 also maps to index
// 2, but with two lists that index is past the end, so the list is empty. With 0 repetitions there
// is no modulo, and the common list is used, which this test never fills.
INSTANTIATE_TEST_SUITE_P(
    Table, PerPositionFields,
    ::testing::Values(PositionCase{"PositionModuloRepetition", 3, 3, 5, "[F2]"},
                      PositionCase{"NoListAtThatIndexGivesAnEmptyList", 3, 2, 2, "[]"},
                      PositionCase{"NoRepetitionUsesTheCommonListThisFormLeavesEmpty", 0, 3, 1,
                                   "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notifications, AThrowingHandlerDoesNotStopTheOthersNorReachTheService) {
    // Registered before chain() adds the recording handler, so the exception comes first and the
    // recorder must still be reached.
    channel.add_OnStatus(
        [](DataStreamChannel&, const StatusEventArgs&) { throw std::runtime_error("host"); });
    chain();
    EXPECT_NO_THROW(rt().status(u"X", 1));
    EXPECT_EQ(heard, (Strings{"status:X:1"}));
    EXPECT_NO_THROW(rt().status(u"Y", 1));
    EXPECT_EQ(heard.size(), 2U);
}

TEST_F(Notifications, UnsubscribeFromInsideAnEventStopsTheRestAndDestroysTheClientAfterwards) {
    // Registered ahead of the recorder in chain(), whose "change:" line must then be missing from
    // heard.
    channel.add_OnMultiChange([this](DataStreamChannel& sender, const MultiChangeEventArgs&) {
        heard.push_back("first");
        sender.Unsubscribe();
    });
    chain();
    cm().add(u"M", 0);  // the client is destroyed once this returns
    EXPECT_EQ(heard, (Strings{"first"}));
    // No subscribeSingle for M appears: once the handler has unsubscribed, the rest of the
    // addition is abandoned. The chain client is removed before the realtime client, and the
    // releases come last.
    EXPECT_EQ(log.calls, (Strings{"cm.removeChainClient", "rt0.removeClient", "aggregator0.release",
                                  "observer0.release"}));
    EXPECT_FALSE(channel.hasClient());
}

TEST_F(Notifications, AHandlerMaySubscribeAgainAfterUnsubscribingFromInside) {
    // Lets the handler resubscribe once only; the later status on the new client would otherwise
    // start the cycle again.
    bool again = true;
    channel.add_OnStatus([&](DataStreamChannel& sender, const StatusEventArgs&) {
        if (again) {
            again = false;
            sender.Unsubscribe();
            EXPECT_TRUE(sender.Subscribe());
            // These calls reach the new client while the old one is still inside its own callback,
            // so the two must not share state that either could upset.
            sender.Pause();
            sender.Resume();
            sender.SetSortingAndFilter(FieldDescription(u"BID"), SortingDirection::ASCENDING, 2);
            sender.ResetSortingAndFilter();
        }
    });
    chain();
    // Keeps the first client's address, because the log's pointer moves to the replacement during
    // the callback. It must not be used after that call returns, as the client may be gone by
    // then.
    IVelaRealtimeClient* first = &rt();
    first->status(u"X", 1);
    EXPECT_TRUE(channel.hasClient());
    EXPECT_NE(log.realtimeClient, nullptr);
    log.realtimeClient->status(u"Y", 1);
    channel.Dispose();
}

TEST_F(Notifications, AReusedClientKeepsTheHandlerListsItWasMadeWith) {
    int early = 0;
    int late = 0;
    // Kept in a named object so that the very same handler can be passed to both add and remove.
    const StatusEventHandler earlyHandler = [&](DataStreamChannel&, const StatusEventArgs&) {
        ++early;
    };
    channel.add_OnStatus(earlyHandler);
    chain();
    channel.add_OnStatus([&](DataStreamChannel&, const StatusEventArgs&) { ++late; });
    channel.remove_OnStatus(earlyHandler);
    // The channel still has its client, so this Subscribe reuses it, and the handler changes made
    // just above do not reach it: early still counts and late does not.
    ASSERT_TRUE(channel.Subscribe());
    rt().status(u"X", 1);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(late, 0);
    // Gives up the client, and with it the old handler lists, so that the next Subscribe has to
    // make a new one.
    channel.Unsubscribe();
    ASSERT_TRUE(channel.Subscribe());  // a new client gets the lists as they are now
    rt().status(u"X", 1);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
