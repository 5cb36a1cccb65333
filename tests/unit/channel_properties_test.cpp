// The channel's properties, their defaults and side effects, and handler registration.
#include <gtest/gtest.h>

#include "norvane/datastreaming.h"

namespace Norvane::Data::DataStreaming {
namespace {

// Checks the channel as a plain holder of settings and handlers, without ever subscribing. Some
// setters reach beyond their own property: Service and ServiceName empty each other, FullTick is a
// view of UpdateRate, and a null list empties the list already held. Handlers are compared by
// function and target, and that equality decides which registration a removal takes. Adding or
// removing leaves handler lists obtained earlier as they were.
TEST(ChannelProperties, NewChannelHasTheDefaults) {
    const DataStreamChannel channel;
    EXPECT_EQ(channel.get_Service(), u"Q");
    EXPECT_EQ(channel.get_ServiceName(), u"");
    EXPECT_EQ(channel.get_Sym(), u"");
    EXPECT_TRUE(channel.get_Syms()->empty());
    EXPECT_TRUE(channel.get_Fields()->empty());
    EXPECT_TRUE(channel.get_FieldsPerSym()->empty());
    EXPECT_EQ(channel.get_BeginIndex(), 0);
    EXPECT_EQ(channel.get_DisplayedInstruments(), -1);
    EXPECT_EQ(channel.get_BeginRepetitionIndex(), 0);
    EXPECT_EQ(channel.get_RepetitionElements(), 0);
    EXPECT_EQ(channel.get_SortedField(), nullptr);
    EXPECT_EQ(channel.get_SortDirection(), SortingDirection::NONE);
    EXPECT_EQ(channel.get_UpdateRate(), UpdateTickRate::LOW);
    EXPECT_FALSE(channel.get_FullTick());
    EXPECT_FALSE(channel.hasClient());
}

TEST(ChannelProperties, ServiceAndServiceNameEmptyEachOther) {
    DataStreamChannel channel;
    // A new channel has the service Q, so this also shows that naming a ServiceName clears a
    // default that the host did not set itself.
    channel.set_ServiceName(u"SIMFEED");
    EXPECT_EQ(channel.get_Service(), u"");
    EXPECT_EQ(channel.get_ServiceName(), u"SIMFEED");
    // Service is already empty here; the point is that a none does not count as a choice of
    // Service and so leaves SIMFEED in place.
    channel.set_Service(std::nullopt);  // empties only Service
    EXPECT_EQ(channel.get_ServiceName(), u"SIMFEED");
    channel.set_ServiceName(std::nullopt);
    EXPECT_EQ(channel.get_Service(), u"");
    EXPECT_EQ(channel.get_ServiceName(), u"");
    channel.set_Service(u"X");
    channel.set_ServiceName(std::nullopt);  // a none leaves the other alone
    EXPECT_EQ(channel.get_Service(), u"X");
    channel.set_Sym(std::nullopt);
    EXPECT_EQ(channel.get_Sym(), u"");
}

TEST(ChannelProperties, ListsAreSharedWithTheHostAndNoneEmptiesInPlace) {
    DataStreamChannel channel;
    // The channel keeps this very pointer, not a copy, so the host can go on editing the list
    // after handing it over, as the push_back below does.
    auto mine = std::make_shared<TextList>(TextList{u"A", u"B"});
    channel.set_Syms(mine);
    EXPECT_EQ(channel.get_Syms(), mine);
    mine->push_back(u"C");
    EXPECT_EQ(channel.get_Syms()->size(), 3U);
    // Null does not replace the pointer. The shared list itself is cleared, so each holder of it
    // sees it become empty.
    channel.set_Syms(nullptr);
    EXPECT_TRUE(mine->empty());  // the host's own list, emptied in place
    EXPECT_EQ(channel.get_Syms(), mine);

    channel.get_Fields()->emplace_back(u"BID");
    EXPECT_EQ(channel.get_Fields()->size(), 1U);
    // Keeping the pointer taken before the call shows that the channel's own initial list is
    // cleared in place too, not swapped for a new one.
    auto fields = channel.get_Fields();
    channel.set_Fields(nullptr);
    EXPECT_TRUE(fields->empty());

    // One entry to start with, so that finding the list empty afterwards proves it was cleared.
    auto perSym = std::make_shared<FieldListPerSym>(1);
    channel.set_FieldsPerSym(perSym);
    channel.set_FieldsPerSym(nullptr);
    EXPECT_TRUE(perSym->empty());
}

TEST(ChannelProperties, FullTickIsTrueOnlyAtFullTick) {
    DataStreamChannel channel;
    channel.set_UpdateRate(UpdateTickRate::HIGH);
    EXPECT_FALSE(channel.get_FullTick());
    // Turning FullTick off sets the rate to LOW even when it was HIGH, so this call loses a rate
    // chosen before.
    channel.set_FullTick(false);
    EXPECT_EQ(channel.get_UpdateRate(), UpdateTickRate::LOW);
    channel.set_FullTick(true);
    EXPECT_EQ(channel.get_UpdateRate(), UpdateTickRate::FULL_TICK);
    EXPECT_TRUE(channel.get_FullTick());
}

void onStatusA(DataStreamChannel&, const StatusEventArgs&) {}
void onStatusB(DataStreamChannel&, const StatusEventArgs&) {}

// Two objects of this type share one member function, which lets the tests tell handlers apart by
// target alone.
struct Listener {
    int calls = 0;
    void onStatus(DataStreamChannel&, const StatusEventArgs&) { ++calls; }
};

TEST(HandlerEquality, SameFunctionOnSameTargetIsEqual) {
    Listener a;
    Listener b;
    // A function name and its address give the same pointer, so both spellings must compare equal;
    // a host may add with one and remove with the other.
    EXPECT_EQ(StatusEventHandler(onStatusA), StatusEventHandler(&onStatusA));
    EXPECT_NE(StatusEventHandler(onStatusA), StatusEventHandler(onStatusB));
    EXPECT_EQ(StatusEventHandler(&a, &Listener::onStatus),
              StatusEventHandler(&a, &Listener::onStatus));
    EXPECT_NE(StatusEventHandler(&a, &Listener::onStatus),
              StatusEventHandler(&b, &Listener::onStatus));
    // A lambda has no comparison of its own. A copied handler equals its source, while a second
    // lambda with the same text is a different one, so a host has to keep the handler it wants to
    // remove later.
    const StatusEventHandler lambda = [](DataStreamChannel&, const StatusEventArgs&) {};
    const StatusEventHandler copy = lambda;
    EXPECT_EQ(lambda, copy);
    EXPECT_NE(lambda, StatusEventHandler([](DataStreamChannel&, const StatusEventArgs&) {}));
    EXPECT_FALSE(static_cast<bool>(StatusEventHandler()));
}

TEST(HandlerRegistration, AddAppendsAndRemoveTakesTheLatestEqualRegistration) {
    DataStreamChannel channel;
    Listener a;
    const StatusEventHandler fromA(&a, &Listener::onStatus);
    channel.add_OnStatus(fromA);
    channel.add_OnStatus(onStatusB);
    channel.add_OnStatus(fromA);
    // Holds the list as it is with three entries, to be compared after the removal.
    const HandlerList<StatusEventArgs> before = channel.statusHandlers();
    // The list is A, B, A. Taking the latest equal entry leaves A, B; taking the first would leave
    // B, A, which the two order checks below would catch.
    channel.remove_OnStatus(fromA);
    ASSERT_EQ(channel.statusHandlers()->size(), 2U);
    EXPECT_EQ((*channel.statusHandlers())[0], fromA);
    EXPECT_EQ((*channel.statusHandlers())[1], StatusEventHandler(onStatusB));
    EXPECT_EQ(before->size(), 3U);  // a list handed out earlier never changes

    // Removing a handler that is not registered and adding an empty one both leave the list as it
    // is, without an error.
    channel.remove_OnStatus(onStatusA);  // never added
    EXPECT_EQ(channel.statusHandlers()->size(), 2U);
    channel.add_OnStatus(StatusEventHandler());  // none
    EXPECT_EQ(channel.statusHandlers()->size(), 2U);
    channel.remove_OnStatus(fromA);
    channel.remove_OnStatus(onStatusB);
    EXPECT_TRUE(channel.statusHandlers()->empty());
}

TEST(HandlerRegistration, EveryEventHasItsOwnList) {
    DataStreamChannel channel;
    // Generic parameters let one lambda convert to the handler type of each event.
    auto none = [](auto&, const auto&) {};
    channel.add_OnUpdate(UpdateEventHandler(none));
    channel.add_OnMultiUpdate(MultiUpdateEventHandler(none));
    channel.add_OnMultiChange(MultiChangeEventHandler(none));
    channel.add_OnChainStatus(ChainStatusEventHandler(none));
    channel.add_OnGenericMessageError(GenericMessageErrorEventHandler(none));
    EXPECT_EQ(channel.updateHandlers()->size(), 1U);
    EXPECT_EQ(channel.multiUpdateHandlers()->size(), 1U);
    EXPECT_EQ(channel.multiChangeHandlers()->size(), 1U);
    EXPECT_EQ(channel.chainStatusHandlers()->size(), 1U);
    EXPECT_EQ(channel.genericMessageErrorHandlers()->size(), 1U);
    // No status handler was added, so an entry here would mean that another event's registration
    // landed in the wrong list.
    EXPECT_TRUE(channel.statusHandlers()->empty());
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
