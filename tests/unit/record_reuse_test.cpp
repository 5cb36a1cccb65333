// The update records' lists are used again once their last holder drops them: a record a host
// keeps stays as it was delivered, one it drops lends its storage to the next update.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "call_log.h"
#include "fake_accessors.h"
#include "marshal/record_pool.h"
#include "norvane/datastreaming.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::FakeField;
using Testing::FakeMap;

using Names = std::vector<std::u16string>;
using Pool = RecordPool<MultiFieldValueList>;

// Writes the names over whatever the list holds and gives each entry one field, so that each has
// field storage whose address can be compared. The fill lives until the function returns, and the
// tests count on the list then having exactly as many entries as there are names.
void fillNames(const Pool::Taken& taken, const Names& names) {
    RecordFill<MultiFieldValueList> fill(taken);
    for (const std::u16string& name : names) {
        InstrumentFields& entry = fill.next();
        entry.first = name;
        entry.second.resize(1);
    }
}

TEST(RecordPool, AListComesBackOnlyOnceItsLastHolderDropsIt) {
    const auto pool = Pool::make();
    Pool::Taken first = pool->take();
    fillNames(first, {u"A.LONG.INSTRUMENT.NAME"});
    std::shared_ptr<MultiFieldValueList> kept = first.list;  // a host keeps the record
    // Lets go of the test's own hold, which leaves kept as the only holder besides the pool.
    // Without this the list would count as held even after kept is reset, and the third take could
    // not return it.
    first = {};
    const Pool::Taken second = pool->take();
    EXPECT_NE(second.list.get(), kept.get());
    fillNames(second, {u"B.LONG.INSTRUMENT.NAME"});
    // The second fill must have gone to other storage; had the pool lent the held list again, this
    // would read the B name.
    EXPECT_EQ(kept->at(0).first, u"A.LONG.INSTRUMENT.NAME");

    // Both addresses are noted while the list is still held, and are used only for comparison
    // after it has gone back to the pool.
    const MultiFieldValueList* storage = kept.get();
    const char16_t* nameStorage = kept->at(0).first->data();
    kept.reset();
    const Pool::Taken third = pool->take();
    EXPECT_EQ(third.list.get(), storage);
    ASSERT_EQ(third.list->size(), 1U);  // as its holder left it, for the fill to write over
    EXPECT_EQ(third.list->at(0).first->data(), nameStorage);
}

// Both the pool pointer and the taken list end with the inner scope, so the record alone has to
// stay readable, and its final release has to work without the owner.
TEST(RecordPool, RecordsOutliveThePoolsOwner) {
    std::shared_ptr<MultiFieldValueList> kept;
    {
        auto pool = Pool::make();
        const Pool::Taken taken = pool->take();
        fillNames(taken, {u"X", u"Y"});
        kept = taken.list;
    }
    ASSERT_EQ(kept->size(), 2U);
    EXPECT_EQ(kept->at(1).first, u"Y");
    kept.reset();  // the pool goes with it
}

// The names of the first and third fill, and those of the fill between them, whose length decides
// whether entries are set aside, added or simply overwritten.
struct FillCase {
    const char* name;
    Names before;
    Names after;
};

class FillOverwrites : public ::testing::TestWithParam<FillCase> {};

// A vector keeps its buffer when it is moved, so equal data addresses show that an entry was kept
// rather than built anew. In "Shrinks", three buffers are noted, the fill with D leaves one entry
// in the list, and the third fill must bring the other two back to their old places.
TEST_P(FillOverwrites, KeepsTheStorageOfEveryEntryItWritesOrSetsAside) {
    const auto pool = Pool::make();
    const Pool::Taken taken = pool->take();
    fillNames(taken, GetParam().before);
    std::vector<const FieldAndValue*> fieldStorage;
    for (const InstrumentFields& entry : *taken.list) {
        fieldStorage.push_back(entry.second.data());
    }
    // The middle fill may set entries aside, and the one after it has to take them up again; the
    // two together make the round trip that the addresses check.
    fillNames(taken, GetParam().after);
    fillNames(taken, GetParam().before);
    ASSERT_EQ(taken.list->size(), GetParam().before.size());
    for (std::size_t i = 0; i < taken.list->size(); ++i) {
        EXPECT_EQ((*taken.list)[i].first, GetParam().before[i]);
        EXPECT_EQ((*taken.list)[i].second.data(), fieldStorage[i]) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FillOverwrites,
                         ::testing::Values(FillCase{"Shrinks", {u"A", u"B", u"C"}, {u"D"}},
                                           FillCase{"Empties", {u"A", u"B"}, {}},
                                           FillCase{"Grows", {u"A"}, {u"B", u"C", u"D"}},
                                           FillCase{"SameSize", {u"A", u"B"}, {u"C", u"D"}}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr std::int32_t kRate = 2;  // HIGH

// LAST of an instrument at update n: the two trade places at each update when sorted.
int valueOf(std::u16string_view instrument, int n) {
    // At n = 1 the values are 2 for AAA.NV and 3 for BBB.NV, at n = 2 they are 4 and 3, at n = 3
    // they are 6 and 7. Each value also belongs to its own update, so a record overwritten by a
    // later one shows a wrong number.
    return instrument == u"AAA.NV" ? 2 * n : 2 * n + (n % 2 == 1 ? 1 : -1);
}

std::u16string textOf(int value) {
    const std::string text = std::to_string(value);
    return {text.begin(), text.end()};
}

// A list subscription through the channel, sorted or not, the service's notifications made by
// hand.
class UpdateRecords : public ::testing::Test {
  protected:
    Testing::MockPlatform platform;
    Testing::CallLog log{platform};
    DataStreamChannel channel;
    std::map<std::u16string, Testing::FakeFieldList> current;  // what getCurrentFields answers

    // Lets the service answer a request for current fields from the map that tick keeps up to
    // date, and with null for an instrument that has had no tick yet.
    UpdateRecords() {
        ON_CALL(platform.realtimeAt(kRate), getCurrentFields(::testing::_, ::testing::_, true))
            .WillByDefault([this](IVelaRealtimeClient*, const char16_t* name,
                                  bool) -> ListPairFieldValueAccessor* {
                auto it = current.find(name);
                // The pointer stays good across later ticks because a std::map does not move its
                // entries, and tick assigns to an existing entry in place.
                return it == current.end() ? nullptr : &it->second;
            });
    }

    // Unsorted, a list of the two; sorted, a chain of them with a window of both.
    void subscribeList(std::function<void(const MultiUpdateEventArgs&)> handler,
                       bool sorted = false) {
        channel.add_OnMultiUpdate(
            [handler = std::move(handler)](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                handler(e);
            });
        channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"NAME")});
        channel.set_UpdateRate(UpdateTickRate::HIGH);
        if (!sorted) {
            channel.set_Syms(std::make_shared<TextList>(TextList{u"AAA.NV", u"BBB.NV"}));
            ASSERT_TRUE(channel.Subscribe());
            return;
        }
        // The sorted form also takes change records; this handler ignores them, since these tests
        // look at updates alone.
        channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs&) {});
        channel.set_Sym(u"CH");
        channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
        channel.set_SortDirection(SortingDirection::DESCENDING);
        channel.set_DisplayedInstruments(2);
        ASSERT_TRUE(channel.Subscribe());
        // Members arrive through the chain client, so they are added after Subscribe. Two members
        // with a window of 2 keep both instruments displayed whichever way they are sorted.
        log.chainClient->add(u"AAA.NV", 0);
        log.chainClient->add(u"BBB.NV", 1);
    }

    // Update number n: each instrument's LAST is n, its NAME a text too long to be held inline.
    void tick(int n, const Names& instruments = {u"AAA.NV", u"BBB.NV"}) {
        // The map lives only for this call, so whatever a host keeps afterwards has to be the
        // record's own copy.
        FakeMap map;
        for (const std::u16string& instrument : instruments) {
            const int value = valueOf(instrument, n);
            const std::string last = std::to_string(value);
            std::vector<FakeField> fields{
                FakeField{u"LAST", std::u16string(last.begin(), last.end()), Testing::price(value)},
                FakeField{u"NAME", u"a name longer than a string holds inline",
                          Testing::text8("a name longer than a string holds inline")}};
            // Stored before the notification goes out, so that a request made while the update is
            // handled sees the same values. The list is copied here because the next line moves it
            // away.
            current.insert_or_assign(instrument, Testing::FakeFieldList(fields));
            map.add(instrument, std::move(fields));
        }
        log.realtimeClient->updateMulti(&map);
    }
};

// The parameter is passed on as the sorted flag of subscribeList.
class KeptRecords : public UpdateRecords, public ::testing::WithParamInterface<bool> {};

// Each delivery is stored twice, as the shared record and as a copy made inside the handler. Since
// every record is still held, none may be written again, and each must equal its copy after all
// ticks.
TEST_P(KeptRecords, StayAsTheyWereDelivered) {
    std::vector<std::pair<std::shared_ptr<MultiFieldValueList>, MultiFieldValueList>> kept;
    subscribeList(
        [&](const MultiUpdateEventArgs& e) {
            kept.emplace_back(e.SYMsAndFieldsAndValues, *e.SYMsAndFieldsAndValues);
        },
        GetParam());
    for (int n = 1; n <= 8; ++n) {
        // Ticks 3 and 6 carry only BBB.NV, so the updates change length both ways while earlier
        // records are held.
        tick(n, n % 3 == 0 ? Names{u"BBB.NV"} : Names{u"AAA.NV", u"BBB.NV"});
    }
    // Guards the loop below, which would pass on an empty list, and leaves room for more than one
    // delivery in a tick.
    ASSERT_GE(kept.size(), 8U);
    for (const auto& [record, copy] : kept) {
        EXPECT_EQ(*record, copy);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, KeptRecords, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Sorted" : "Unsorted");
});

TEST_F(UpdateRecords, ARecordTheHostDropsLendsItsStorageToTheNext) {
    std::vector<const MultiFieldValueList*> lists;
    std::vector<const char16_t*> names;
    std::vector<MultiFieldValueList> seen;
    subscribeList([&](const MultiUpdateEventArgs& e) {
        // A raw address does not hold the record, so the list is free for reuse once the handler
        // returns.
        lists.push_back(e.SYMsAndFieldsAndValues.get());
        // The second field is NAME, whose text is too long to be stored inline, so the address is
        // that of its own buffer and reuse of the text storage can be seen too.
        names.push_back(e.SYMsAndFieldsAndValues->at(0).second.at(1).second.FormattedValue->data());
        seen.push_back(*e.SYMsAndFieldsAndValues);
        // The host's own part of an entry, written into a record it then drops.
        e.SYMsAndFieldsAndValues->at(0).second.at(0).first.FieldParameter = u"mine";
    });
    for (int n = 1; n <= 4; ++n) {
        tick(n);
    }
    ASSERT_EQ(lists.size(), 4U);
    for (std::size_t i = 1; i < lists.size(); ++i) {
        // Same list and same text buffer on every tick: updating in a steady state takes no new
        // storage for them.
        EXPECT_EQ(lists[i], lists[0]);
        EXPECT_EQ(names[i], names[0]);
    }
    // Written over whole: each update is what the service sent, nothing of the one before.
    EXPECT_EQ(seen[3].size(), 2U);
    EXPECT_EQ(seen[3][1].first, u"BBB.NV");
    // Fourth update of BBB.NV: 2 * 4 - 1 = 7.
    EXPECT_EQ(seen[3][1].second.at(0).second.RawValue, RawFieldValue(7.0));
    EXPECT_EQ(seen[3][1].second.at(0).second.FormattedValue, u"7");
    // The handler wrote "mine" into this very field on each earlier tick, and the list is the same
    // one, so an absent parameter shows that the fill cleared what the host had left.
    EXPECT_EQ(seen[3][0].second.at(0).first.FieldParameter, std::nullopt);
}

// The records are read without the lock while ticks go on, so a list taken back too early would
// show the number of a later update.
TEST_F(UpdateRecords, RecordsDroppedOnAnotherThreadAreNeverWrittenWhileHeld) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, std::shared_ptr<MultiFieldValueList>>> handedOver;
    bool done = false;
    int delivered = 0;
    subscribeList([&](const MultiUpdateEventArgs& e) {
        const std::lock_guard lock(mutex);
        // An unsorted tick delivers one update, so the count equals the n given to tick and tells
        // the host thread which values to expect.
        handedOver.emplace_back(++delivered, e.SYMsAndFieldsAndValues);
        ready.notify_one();
    });
    int mismatches = 0;
    std::thread host([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            // Waking with an empty queue can only mean done, and records still queued at that
            // point are worked off before the thread returns.
            ready.wait(lock, [&] { return done || !handedOver.empty(); });
            if (handedOver.empty()) {
                return;
            }
            // Moving the record out leaves no second holder in the queue, so the local one is the
            // last and its end at the bottom of the loop returns the list to the pool from this
            // thread.
            auto [n, record] = std::move(handedOver.front());
            handedOver.pop_front();
            // The lock is released before reading, so that delivery and reading really overlap.
            lock.unlock();
            for (const InstrumentFields& entry : *record) {
                // For record 3 the texts must be "6" for AAA.NV and "7" for BBB.NV.
                if (entry.second.at(0).second.FormattedValue != textOf(valueOf(*entry.first, n))) {
                    ++mismatches;
                }
            }
        }  // the record is dropped here, on the host's thread
    });
    for (int n = 1; n <= 2000; ++n) {
        tick(n);
    }
    {
        const std::lock_guard lock(mutex);
        // Set under the mutex, so that the host thread cannot miss it between testing its
        // condition and going to sleep.
        done = true;
        ready.notify_one();
    }
    // After the join the two counters can be read without the lock.
    host.join();
    EXPECT_EQ(delivered, 2000);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
