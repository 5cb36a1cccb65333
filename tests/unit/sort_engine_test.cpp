// The sort engine: its comparator, its re-sort and window changes, its member bookkeeping, and
// the host's copy of the window kept from its change records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "bridge/realtime_client.h"
#include "fake_accessors.h"
#include "mock_platform.h"
#include "sortfilter/sort_and_filter.h"
#include "window_mirror.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::FakeField;
using Testing::FakeFieldList;
using Testing::FakeMap;
using Element = SortAndFilter::SortingElement;
using Names = std::vector<std::u16string>;

// --- the comparator ---

struct Side {
    // False makes the test pass a null value pointer to the comparator, which is a different state
    // from a value that exists but whose raw price, date or text is empty; the table covers both.
    bool hasValue;
    ORRA_Value raw;
    // The comparator falls back on this text when the two raw kinds differ or when neither side
    // has a kind. When both raw values are of one kind, differing texts here do not decide.
    std::u16string formatted;
    // Breaks ties between missing, empty or equal text values, lower index first in both sort
    // directions. Equal prices, dates and times do not use it.
    std::int32_t index;
};

Side value(ORRA_Value raw, std::u16string formatted, std::int32_t index) {
    return Side{true, std::move(raw), std::move(formatted), index};
}
Side missing(std::int32_t index) {
    return Side{false, ORRA_Value(), u"", index};
}

struct CompareCase {
    const char* name;
    Side first;
    Side second;
    bool ascending;   // SortFunction(first, second, true)
    // Read this answer the other way round: with ascending false, true means that the first member
    // belongs after the second. A price of 1 against 2 therefore gives true in both columns, and a
    // missing value against a present one gives false ascending and true descending, which puts it
    // last either way.
    bool descending;  // SortFunction(first, second, false)
};

class Comparator : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Comparator, OrdersTwoMembersByKindThenText) {
    const CompareCase& c = GetParam();
    // Both value objects are built even for a side without a value, because the elements below
    // only point at them and they must live until the last comparison.
    FormatAndRawFieldValueDS a(c.first.formatted, c.first.raw);
    FormatAndRawFieldValueDS b(c.second.formatted, c.second.raw);
    const Element first{u"A", c.first.hasValue ? &a : nullptr, c.first.index};
    const Element second{u"B", c.second.hasValue ? &b : nullptr, c.second.index};
    EXPECT_EQ(SortAndFilter::SortFunction(&first, &second, true), c.ascending);
    EXPECT_EQ(SortAndFilter::SortFunction(&first, &second, false), c.descending);
    // The two fixed-direction functions must give the same answers as the general one for each
    // row, so a change to the tie or empty rules has to reach all three.
    EXPECT_EQ(SortAndFilter::SortFunctionAscending(&first, &second), c.ascending);
    EXPECT_EQ(SortAndFilter::SortFunctionDescending(&first, &second), c.descending);
}

using namespace Testing;
// NaN compares false with every number, so left to a plain less-than it would look equal to all
// prices and break the ordering. The table expects it to be treated like an empty price instead.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Some rows pin rules that are easy to lose. Equal prices answer false both ways, which leaves
// their order to a stable sort, while equal strings fall back on the index. Byte C3 is 195 and
// sorts after "a" (97); as a signed char it would be negative and sort before it. Price 10 against
// integer 9 compares the texts "10" and "9", so 10 comes first. Times that differ only below the
// second count as equal.
INSTANTIATE_TEST_SUITE_P(
    Table, Comparator,
    ::testing::Values(
        CompareCase{"NeitherHasAValueTiesByIndex", missing(1), missing(2), true, false},
        CompareCase{"NeitherHasAValueHigherIndexFirst", missing(2), missing(1), false, true},
        CompareCase{"OnlySecondHasAValue", missing(1), value(price(1), u"1", 2), false, true},
        CompareCase{"OnlyFirstHasAValue", value(price(1), u"1", 1), missing(2), true, false},
        CompareCase{"SmallerPrice", value(price(1), u"1", 2), value(price(2), u"2", 1), true, true},
        CompareCase{"LargerPrice", value(price(2), u"2", 1), value(price(1), u"1", 2), false,
                    false},
        CompareCase{"EqualPrices", value(price(1), u"1", 1), value(price(1), u"1", 2), false,
                    false},
        CompareCase{"BothPricesEmpty", value(price(0, true), u"", 1), value(price(0, true), u"", 2),
                    true, false},
        CompareCase{"FirstPriceEmpty", value(price(0, true), u"", 1), value(price(5), u"5", 2),
                    false, true},
        CompareCase{"SecondPriceEmpty", value(price(5), u"5", 1), value(price(0, true), u"", 2),
                    true, false},
        CompareCase{"NotANumberSortsAsAnEmptyPrice", value(price(kNaN), u"nan", 1),
                    value(price(1), u"1", 2), false, true},
        CompareCase{"SmallerInteger", value(integer(-5), u"-5", 1), value(integer(7), u"7", 2),
                    true, true},
        CompareCase{"FirstIntegerEmpty", value(integer(0, true), u"", 1),
                    value(integer(7), u"7", 2), false, true},
        CompareCase{"EarlierDate", value(date(2014, 1, 31), u"", 1),
                    value(date(2014, 2, 1), u"", 2), true, true},
        CompareCase{"LaterYearFirstMonthSmaller", value(date(2015, 1, 1), u"", 1),
                    value(date(2014, 12, 1), u"", 2), false, false},
        CompareCase{"EqualDates", value(date(2014, 1, 1), u"", 1), value(date(2014, 1, 1), u"", 2),
                    false, false},
        CompareCase{"EmptyDate", value(date(0, 0, 0, true), u"", 1),
                    value(date(2014, 1, 1), u"", 2), false, true},
        CompareCase{"EarlierTime", value(timeOfDay(9, 59, 59), u"", 1),
                    value(timeOfDay(10, 0, 0), u"", 2), true, true},
        CompareCase{"TimesEqualBelowTheSecond", value(timeOfDay(10, 0, 0, false, 100), u"", 1),
                    value(timeOfDay(10, 0, 0, false, 900), u"", 2), false, false},
        CompareCase{"StringsByBytes", value(charLen("abc"), u"abc", 2),
                    value(charLen("abd"), u"abd", 1), true, true},
        CompareCase{"EqualStringsTieByIndex", value(charLen("abc"), u"x", 1),
                    value(charLen("abc"), u"y", 2), true, false},
        CompareCase{"ShorterStringFirst", value(charLen("ab"), u"", 2),
                    value(charLen("abc"), u"", 1), true, true},
        CompareCase{"BytesAreUnsigned", value(charLen("\xC3"), u"", 1), value(charLen("a"), u"", 2),
                    false, false},
        CompareCase{"Enumerations", value(enumerated("EUR"), u"EUR", 2),
                    value(enumerated("USD"), u"USD", 1), true, true},
        CompareCase{"EightBitTexts", value(text8("a"), u"", 2), value(text8("b"), u"", 1), true,
                    true},
        CompareCase{"BothEightBitTextsAbsent", value(text8(nullptr), u"", 1),
                    value(text8(nullptr), u"", 2), true, false},
        CompareCase{"FirstEightBitTextAbsent", value(text8(nullptr), u"", 1),
                    value(text8("a"), u"", 2), false, true},
        CompareCase{"SecondEightBitTextAbsent", value(text8("a"), u"", 1),
                    value(text8(nullptr), u"", 2), true, false},
        CompareCase{"PriceAgainstIntegerByFormattedText", value(price(10), u"10", 1),
                    value(integer(9), u"9", 2), true, true},
        CompareCase{"NoKindEmptyTextFirst", value(ORRA_Value(), u"", 2), value(price(5), u"5", 1),
                    true, true},
        CompareCase{"EqualFormattedTextsTieByIndex", value(ORRA_Value(), u"x", 2),
                    value(ORRA_Value(), u"x", 1), false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the engine ---

class Engine : public ::testing::Test {
  protected:
    Testing::MockPlatform platform;
    DataStreamChannel sender;
    std::unique_ptr<RealtimeClient> owner;
    // Declared after the owner because the engine is given a raw pointer to it: members are
    // destroyed in reverse order, so the engine goes first, then the client, then the channel and
    // the platform.
    std::unique_ptr<SortAndFilter> engine;
    std::vector<std::string> events;  // in the order raised
    std::vector<ChangeItemList> changes;
    std::vector<MultiFieldValueList> updates;
    // Entries are handed out by address. A std::map keeps its nodes in place, so adding another
    // instrument does not invalidate a pointer already given to the engine.
    std::map<std::u16string, FakeFieldList> current;  // what getCurrentFields answers
    HandlerList<MultiChangeEventArgs> mc;
    HandlerList<MultiUpdateEventArgs> mu;

    Engine() {
        owner = std::make_unique<RealtimeClient>(HandlerList<MultiUpdateEventArgs>(), nullptr,
                                                 nullptr, 2, sender);
        // A handler list is a shared pointer to a constant vector, so it is replaced as a whole
        // and not appended to. The random trace test does this to install its own handlers.
        mc = std::make_shared<const std::vector<MultiChangeEventHandler>>(
            std::vector<MultiChangeEventHandler>{
                [this](DataStreamChannel& s, const MultiChangeEventArgs& e) {
                    EXPECT_EQ(&s, &sender);
                    events.push_back("change");
                    // Copies the records, since the arguments only point at the list and the tests
                    // look at it after the call has returned.
                    changes.push_back(*e.MultiChangeList);
                }});
        mu = std::make_shared<const std::vector<MultiUpdateEventHandler>>(
            std::vector<MultiUpdateEventHandler>{
                [this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                    events.push_back("update");
                    updates.push_back(*e.SYMsAndFieldsAndValues);
                }});
        // Stands in for the client's field lookup at rate 2, the rate the owner was built with.
        // The matcher covers calls whose last argument is true, and an instrument without an entry
        // gets null, which the engine has to accept.
        ON_CALL(platform.realtimeAt(2), getCurrentFields(::testing::_, ::testing::_, true))
            .WillByDefault([this](IVelaRealtimeClient* client, const char16_t* name,
                                  bool) -> ListPairFieldValueAccessor* {
                EXPECT_EQ(client, owner.get());
                auto it = current.find(name);
                return it == current.end() ? nullptr : &it->second;
            });
    }

    // Replaces the engine but leaves the recorded events alone, so a test that makes a second
    // engine must clear them or look only at the last entry.
    void make(bool ascending, std::int32_t window) {
        engine = std::make_unique<SortAndFilter>(u"LAST", ascending, window, owner.get());
    }
    // The handler lists travel with each call, so replacing mu or mc takes effect from the next
    // operation on, without a new engine.
    void add(const std::u16string& name, std::int32_t index) {
        engine->addItemForSF(name, index, mu, mc, sender);
    }
    void remove(const std::u16string& name, std::int32_t index) {
        engine->removeItemForSF(name, index, mu, mc, sender);
    }
    void change(const std::u16string& from, const std::u16string& to, std::int32_t index) {
        engine->changeItemForSF(from, to, index, mu, mc, sender);
    }
    // One multi-instrument update; returns the update list the client would raise.
    MultiFieldValueList update(
        std::vector<std::pair<std::u16string, std::vector<FakeField>>> entries) {
        FakeMap map;
        for (auto& [name, fields] : entries) {
            map.add(name, std::move(fields));
        }
        MultiFieldValueList list;
        // Only the change handlers are passed: changes are raised during the call, while the
        // fields for the window come back in the list and do not pass through mu.
        engine->updateSortAndFilter(&map, list, mc, sender);
        return list;
    }
    MultiFieldValueList prices(std::vector<std::pair<std::u16string, double>> values) {
        std::vector<std::pair<std::u16string, std::vector<FakeField>>> entries;
        for (const auto& [name, v] : values) {
            // Writes six decimals, so 2 becomes "2.000000". Tests that want an update with an
            // unchanged text have to spell it exactly like that. The characters are plain ASCII,
            // so widening them one by one is enough.
            const std::string text = std::to_string(v);
            entries.push_back({name,
                               {FakeField{u"LAST", std::u16string(text.begin(), text.end()),
                                          Testing::price(v)}}});
        }
        return update(std::move(entries));
    }
    // Gives the whole sorted order, including members beyond the window; the window is its first
    // part.
    Names order() const {
        Names out;
        for (const Element* e : engine->elements()) {
            out.push_back(e->sInstrument);
        }
        return out;
    }
    static Names namesOf(const MultiFieldValueList& list) {
        Names out;
        for (const auto& [name, fields] : list) {
            out.push_back(*name);
        }
        return out;
    }
    void clearEvents() {
        events.clear();
        changes.clear();
        updates.clear();
    }
};

// The index is a position in the window, not the member's original index. Only a CHANGE_ITEM
// carries a previous instrument; for the other actions it stays unset and takes part in the
// comparison that way.
ChangeItem item(ActionType action, std::u16string instrument, std::int32_t index,
                Text previous = std::nullopt) {
    ChangeItem c;
    c.Action = action;
    c.strInstrument = std::move(instrument);
    c.Index = index;
    c.strPreviousInstrument = std::move(previous);
    return c;
}

TEST_F(Engine, ANewEngineIsEmptyAndCopiesTheOwnersRate) {
    make(true, 10);
    EXPECT_TRUE(engine->elements().empty());
    EXPECT_EQ(engine->valueCount(), 0U);
    EXPECT_FALSE(engine->isSorted());
    // The 2 comes from the client built in the fixture; the engine is not given a rate of its own.
    EXPECT_EQ(engine->updateRate(), 2);
    MultiFieldValueList list;
    MultiRecordFill fill(list);
    engine->sort(nullptr, fill, mc, sender);  // nothing to report, but sorted
    EXPECT_TRUE(engine->isSorted());
    EXPECT_TRUE(events.empty());
}

TEST_F(Engine, MembersSharingAnInstrumentShareOneValueAndAreFreedOnce) {
    make(true, -1);
    add(u"A", 0);
    add(u"A", 1);
    add(u"B", 2);
    // Counts instruments, not members: three members over the names A and B give 2, even before a
    // price has arrived.
    EXPECT_EQ(engine->valueCount(), 2U);
    EXPECT_EQ(engine->memberAt(0)->pFieldValue, engine->memberAt(1)->pFieldValue);
    engine.reset();  // a double free would show under the sanitizers
}

TEST_F(Engine, AscendingAndDescendingOrdersPutMissingValuesLast) {
    for (const bool ascending : {true, false}) {
        make(ascending, -1);
        for (int i = 0; i < 4; ++i) {
            add(std::u16string(1, static_cast<char16_t>(u'A' + i)), i);
        }
        update({{u"A", {FakeField{u"LAST", u"3", price(3)}}},
                {u"B", {FakeField{u"LAST", u"1", price(1)}}},
                {u"C", {FakeField{u"LAST", u"", price(0, true)}}},
                {u"D", {FakeField{u"LAST", u"2", price(2)}}}});
        // With A at 3, B at 1, D at 2 and C empty, turning the direction reverses only the three
        // real prices. Sorting ascending and then reversing the result would wrongly bring C to
        // the front.
        EXPECT_EQ(order(),
                  ascending ? (Names{u"B", u"D", u"A", u"C"}) : (Names{u"A", u"D", u"B", u"C"}));
    }
}

TEST_F(Engine, EqualPricesKeepTheirOrderAndEqualTextsGoByIndexInBothDirections) {
    for (const bool ascending : {true, false}) {
        make(ascending, -1);
        // The indices 5, 1 and 3 deliberately disagree with the order of the adds, so that keeping
        // the present order and ordering by index give different results.
        add(u"A", 5);
        add(u"B", 1);
        add(u"C", 3);
        prices({{u"A", 1}, {u"B", 1}, {u"C", 1}});
        EXPECT_EQ(order(), (Names{u"A", u"B", u"C"}));  // the order they had
        // The new text "x" is what sets off the re-sort, as the members held "1.000000" before.
        // Equal strings then go by index: B with 1, C with 3, A with 5.
        update({{u"A", {FakeField{u"LAST", u"x", charLen("same")}}},
                {u"B", {FakeField{u"LAST", u"x", charLen("same")}}},
                {u"C", {FakeField{u"LAST", u"x", charLen("same")}}}});
        EXPECT_EQ(order(), (Names{u"B", u"C", u"A"}));  // by original index
    }
}

TEST_F(Engine, ASwapInsideTheWindowReportsBothPositionsWithCurrentFields) {
    make(true, 3);
    add(u"A", 0);
    add(u"B", 1);
    prices({{u"A", 1}, {u"B", 2}});
    current[u"A"] = FakeFieldList({FakeField{u"LAST", u"5", price(5)}});
    current[u"B"] = FakeFieldList({FakeField{u"LAST", u"1", price(1)}});
    clearEvents();
    const MultiFieldValueList list = prices({{u"A", 5}, {u"B", 1}});
    ASSERT_EQ(changes.size(), 1U);
    // The records come in one list, ordered by position, each naming the new instrument of that
    // row and the one it replaces.
    EXPECT_EQ(changes[0], (ChangeItemList{item(ActionType::CHANGE_ITEM, u"B", 0, u"A"),
                                          item(ActionType::CHANGE_ITEM, u"A", 1, u"B")}));
    // Each instrument appears once and in window order, although both were in the update and both
    // also moved.
    EXPECT_EQ(namesOf(list), (Names{u"B", u"A"}));
    // Field lists fetched from the client are borrowed: the engine must release each exactly once,
    // and only after it has read it.
    EXPECT_EQ(current[u"A"].releases, 1);
    EXPECT_EQ(current[u"B"].releases, 1);
}

TEST_F(Engine, UpdatesBringFieldsOnlyForTheWindowAndResortOnlyOnANewText) {
    make(true, 1);
    add(u"A", 0);
    add(u"B", 1);
    prices({{u"A", 1}, {u"B", 2}});
    clearEvents();
    // a non-sort field of the window's member: its fields, no change
    MultiFieldValueList list = update({{u"A", {FakeField{u"BID", u"0.9", price(0.9)}}},
                                       {u"B", {FakeField{u"BID", u"1.9", price(1.9)}}}});
    EXPECT_EQ(namesOf(list), (Names{u"A"}));
    EXPECT_TRUE(changes.empty());
    // same text, another raw value: stored, no re-sort
    list = update({{u"B", {FakeField{u"LAST", u"2.000000", price(0.5)}}}});
    EXPECT_EQ(order(), (Names{u"A", u"B"}));
    ORRA_Price stored;
    ASSERT_TRUE(ORRA_ValueMgr<ORRA_Price>::getValue(engine->valueOf(u"B")->m_rawValue, stored));
    EXPECT_EQ(stored.getValue(), 0.5);
    // Brings B's raw value back above A's 1 before the next line sets off a re-sort. With 0.5
    // still stored, B would move into the window there and the check for no changes would fail.
    update({{u"B", {FakeField{u"LAST", u"2.000000", price(3)}}}});
    // a value for an instrument that is no member: kept for later, re-sort reports nothing
    list = prices({{u"Z", 0}});
    EXPECT_TRUE(changes.empty());
    EXPECT_NE(engine->valueOf(u"Z"), nullptr);
}

TEST_F(Engine, RemovalInsideTheWindowLetsTheNextMemberIn) {
    make(true, 3);
    for (const auto& [name, index] : std::vector<std::pair<std::u16string, int>>{
             {u"A", 0}, {u"B", 1}, {u"C", 2}, {u"D", 3}, {u"E", 4}}) {
        add(name, index);
    }
    // D is the member that will enter the window, so its fields must be available before the
    // removal; the update that follows the change is filled from them.
    current[u"D"] = FakeFieldList({FakeField{u"LAST", u"4", price(4)}});
    clearEvents();
    remove(u"B", 1);
    // The change has to come first: the host must have the row for D before it receives fields for
    // it.
    EXPECT_EQ(events, (std::vector<std::string>{"change", "update"}));
    // C sliding from position 2 to 1 gets no record of its own. The host is expected to close the
    // gap left by the REMOVE_ITEM, after which position 2 is free for D.
    EXPECT_EQ(changes[0], (ChangeItemList{item(ActionType::REMOVE_ITEM, u"B", 1),
                                          item(ActionType::ADD_ITEM, u"D", 2)}));
    EXPECT_EQ(namesOf(updates[0]), (Names{u"D"}));
    EXPECT_EQ(order(), (Names{u"A", u"C", u"D", u"E"}));
    EXPECT_EQ(engine->memberAt(1), nullptr);
}

struct RemovalCase {
    const char* name;
    // A window of -1 shows all members; other values limit the shown rows to that many from the
    // front.
    std::int32_t window;
    std::u16string removed;
    std::int32_t index;
    // One entry per raised event, each holding that event's records; empty means that no event may
    // come.
    std::vector<ChangeItemList> changes;
    Names after;
};

// Engine is already a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Removal : public Engine, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(Removal, RaisesWhatTheWindowLoses) {
    make(true, GetParam().window);
    add(u"A", 0);
    add(u"B", 1);
    add(u"C", 2);
    clearEvents();
    remove(GetParam().removed, GetParam().index);
    EXPECT_EQ(changes, GetParam().changes);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(order(), GetParam().after);
}

// The index picks the member and the name must confirm it: index 9 finds nobody, and name X at
// index 1 finds B and leaves it in place. Removing C beyond a window of 2 changes the order but
// tells the host nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Removal,
    ::testing::Values(
        RemovalCase{"InsideWithNobodyToEnter",
                    3,
                    u"B",
                    1,
                    {{item(ActionType::REMOVE_ITEM, u"B", 1)}},
                    {u"A", u"C"}},
        RemovalCase{"OutsideALimitedWindow", 2, u"C", 2, {}, {u"A", u"B"}},
        RemovalCase{
            "AllShown", -1, u"C", 2, {{item(ActionType::REMOVE_ITEM, u"C", 2)}}, {u"A", u"B"}},
        RemovalCase{"UnknownIndex", 3, u"B", 9, {}, {u"A", u"B", u"C"}},
        RemovalCase{"NameNotTheMembersKeepsIt", 3, u"X", 1, {}, {u"A", u"B", u"C"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engine, AddsRaiseInsideTheWindowOnly) {
    make(true, 3);
    add(u"A", 0);
    add(u"B", 1);
    clearEvents();
    add(u"C", 2);
    EXPECT_EQ(changes, (std::vector<ChangeItemList>{{item(ActionType::ADD_ITEM, u"C", 2)}}));
    clearEvents();
    add(u"D", 3);  // outside, value unknown: nothing
    EXPECT_TRUE(events.empty());

    make(true, -1);
    add(u"A", 7);
    add(u"B", 3);
    // B was added under original index 3 but is the second row, so the record says 1.
    EXPECT_EQ(changes.back(), (ChangeItemList{item(ActionType::ADD_ITEM, u"B", 1)}));
}

TEST_F(Engine, AddOfAnInstrumentWithAKnownValueResortsAtOnce) {
    make(true, 2);
    add(u"A", 0);
    prices({{u"A", 5}, {u"B", 1}});  // B is no member yet
    clearEvents();
    add(u"B", 1);
    // The new member is first told at the end, at position 1, and only then moved by the re-sort
    // to position 0, its price of 1 being below A's 5. The host therefore gets two change lists
    // that must be applied in this order.
    EXPECT_EQ(events, (std::vector<std::string>{"change", "change", "update"}));
    EXPECT_EQ(changes[0], (ChangeItemList{item(ActionType::ADD_ITEM, u"B", 1)}));
    EXPECT_EQ(changes[1], (ChangeItemList{item(ActionType::CHANGE_ITEM, u"B", 0, u"A"),
                                          item(ActionType::CHANGE_ITEM, u"A", 1, u"B")}));
    EXPECT_EQ(order(), (Names{u"B", u"A"}));
    clearEvents();
    add(u"A", 2);  // the same instrument again: shares the value, re-sorts, empty update raised
    EXPECT_EQ(events, (std::vector<std::string>{"update"}));
    EXPECT_TRUE(updates[0].empty());
}

TEST_F(Engine, AnIndexAlreadyTakenMakesTheEarlierMemberLeaveFirst) {
    make(true, 3);
    add(u"A", 0);
    add(u"B", 1);
    clearEvents();
    add(u"C", 0);
    // An original index belongs to one member at a time. A leaves position 0, B moves up to it,
    // and C joins at the end, at position 1, although it holds original index 0.
    EXPECT_EQ(changes, (std::vector<ChangeItemList>{{item(ActionType::REMOVE_ITEM, u"A", 0)},
                                                    {item(ActionType::ADD_ITEM, u"C", 1)}}));
    EXPECT_EQ(order(), (Names{u"B", u"C"}));
    EXPECT_EQ(engine->memberCount(), 2U);
    EXPECT_EQ(engine->memberAt(0)->sInstrument, u"C");
}

TEST_F(Engine, AnInstrumentChangeInsideTheWindowIsToldToTheHost) {
    make(true, 3);
    add(u"A", 0);
    add(u"B", 1);
    prices({{u"A", 1}, {u"B", 2}});
    current[u"N"] = FakeFieldList({FakeField{u"LAST", u"9", price(9)}});
    clearEvents();
    change(u"A", u"N", 0);  // N has no value yet: keeps A's position
    // A member without a value sorts last, so a re-sort would have put N behind B. Position 0
    // shows that the instrument change alone does not sort.
    EXPECT_EQ(changes,
              (std::vector<ChangeItemList>{{item(ActionType::CHANGE_ITEM, u"N", 0, u"A")}}));
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(namesOf(updates[0]), (Names{u"N"}));
    clearEvents();
    change(u"X", u"Y", 42);  // no member under that index
    EXPECT_TRUE(events.empty());
}

TEST_F(Engine, TheInitialListJoinsAtTheEndWithoutEvents) {
    make(true, 10);
    add(u"A", 0);
    add(u"B", 1);
    clearEvents();
    DSStringListAccessor list(WStringList{u"C", u"D", u"E"});
    engine->addInternalListSyms(&list, {}, {}, sender);
    // A null list must be accepted and add nobody.
    engine->addInternalListSyms(nullptr, {}, {}, sender);
    EXPECT_TRUE(events.empty());
    // With two members held, the list takes the indices 2, 3 and 4, in its own order.
    EXPECT_EQ(order(), (Names{u"A", u"B", u"C", u"D", u"E"}));
    EXPECT_EQ(engine->memberAt(4)->sInstrument, u"E");
}

TEST_F(Engine, AListJoiningMembersAlreadyHeldTellsTheMemberItDisplaces) {
    make(true, 3);
    add(u"A", 0);
    add(u"B", 1);
    add(u"C", 5);
    remove(u"B", 1);  // two members: the list takes indices from 2 on, and meets C at 5
    clearEvents();
    // D, E, F and G take the indices 2, 3, 4 and 5, so the clash comes only with the last of them.
    DSStringListAccessor list(WStringList{u"D", u"E", u"F", u"G"});
    engine->addInternalListSyms(&list, mu, mc, sender);
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].front().Action, ActionType::REMOVE_ITEM);
    EXPECT_EQ(changes[0].front().strInstrument, Text(u"C"));
    EXPECT_EQ(engine->memberAt(5)->sInstrument, u"G");
}

// A stable sort of values of mixed kinds can leave members of one kind out of order among
// themselves (a typed comparison beside comparisons of texts is no order): once the kinds agree,
// the order is the full sort's all the same.
TEST_F(Engine, OrderIsExactOnceTheKindsAgreeAgain) {
    for (const ResortMethod method : {ResortMethod::Incremental, ResortMethod::FullStableSort}) {
        engine = std::make_unique<SortAndFilter>(u"LAST", true, -1, owner.get(), method);
        add(u"Z", 0);
        add(u"X", 1);
        add(u"Y", 2);
        add(u"W", 3);
        // Z is an integer, so it meets the prices by text: "15" is after "11.000000" but before
        // "2.000000". The prices go 2, 10, 11 by number, which closes a circle: X, Y, W, Z and X
        // again. No order can satisfy all of these comparisons.
        update({{u"Z", {FakeField{u"LAST", u"15", integer(15)}}},
                {u"X", {FakeField{u"LAST", u"2.000000", price(2)}}},
                {u"Y", {FakeField{u"LAST", u"10.000000", price(10)}}},
                {u"W", {FakeField{u"LAST", u"11.000000", price(11)}}}});
        // Only Z is updated, yet now all four are prices. A method that merely moved Z would keep
        // any disorder among X, Y and W, so the incremental one must notice this case and still
        // reach 2, 10, 11, 100.
        prices({{u"Z", 100}});
        EXPECT_EQ(order(), (Names{u"X", u"Y", u"W", u"Z"}));
    }
}

TEST_F(Engine, AFilledEngineSortsItsMembersWithoutEvents) {
    make(false, 2);
    FormatAndRawFieldValueDS one(u"1", price(1));
    FormatAndRawFieldValueDS three(u"3", price(3));
    engine->fill({{u"A", 0, &one}, {u"B", 1, nullptr}, {u"C", 2, &three}, {u"A", 3, &one}});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(order(), (Names{u"C", u"A", u"A", u"B"}));
    // B counts although its value is null, and the two members of A count once.
    EXPECT_EQ(engine->valueCount(), 3U);
}

TEST_F(Engine, WithoutAChangeHandlerRecordsAreDroppedAndUpdatesStillCome) {
    make(true, 1);
    add(u"A", 0);
    add(u"B", 1);
    FakeMap map;
    map.add(u"A", {FakeField{u"LAST", u"2", price(2)}});
    map.add(u"B", {FakeField{u"LAST", u"1", price(1)}});
    current[u"B"] = FakeFieldList({FakeField{u"LAST", u"1", price(1)}});
    clearEvents();
    MultiFieldValueList list;
    // The null handler list must not stop the sort or the filling of the list: B moves into the
    // one-row window and its fields are returned, while A, now outside, brings none.
    engine->updateSortAndFilter(&map, list, nullptr, sender);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(order(), (Names{u"B", u"A"}));
    EXPECT_EQ(namesOf(list), (Names{u"B"}));
}

// --- the host's copy, over random traces ---

TEST_F(Engine, TheMirrorEqualsTheWindowAfterEveryOperationOfRandomTraces) {
    // The sizes cover all rows, none, one, a few, and more than can exist: indices run from 0 to
    // 15, so there are at most 16 members and 50 is never filled.
    const std::vector<std::int32_t> windows{-1, 0, 1, 3, 50};
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        // Window, kind and direction follow the seed modulo 5, 7 and 2. These share no factor, so
        // the 60 seeds give 60 different combinations; seed 1, for example, has window 0, kind 1
        // and descending order.
        const std::int32_t window = windows[seed % windows.size()];
        const int kind = static_cast<int>(seed % 7);
        make(seed % 2 == 0, window);
        Testing::WindowMirror mirror;
        bool consistent = true;
        bool updatesInside = true;
        // The handlers refer to this round's mirror and flags, so both lists are built anew for
        // each seed and must not be called once the round is over.
        mc = std::make_shared<const std::vector<MultiChangeEventHandler>>(
            std::vector<MultiChangeEventHandler>{
                [&](DataStreamChannel&, const MultiChangeEventArgs& e) {
                    // The call to apply stands first on purpose: with the operands swapped, one
                    // failure would stop later records from reaching the mirror.
                    consistent = mirror.apply(*e.MultiChangeList) && consistent;
                }});
        mu = std::make_shared<const std::vector<MultiUpdateEventHandler>>(
            std::vector<MultiUpdateEventHandler>{
                [&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                    for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                        // Checked while the event is being raised, so an update that came before
                        // the change announcing its row would fail here.
                        updatesInside = updatesInside && mirror.contains(*name);
                    }
                }});
        auto windowNames = [&] {
            Names out;
            for (std::size_t j = 0; j < engine->windowSize(); ++j) {
                out.push_back(engine->elements().at(j)->sInstrument);
            }
            return out;
        };
        // Twelve names against sixteen indices make repeats common, which exercises shared values
        // and indices that are already taken.
        auto name = [&] { return std::u16string(1, static_cast<char16_t>(u'A' + rng() % 12)); };
        for (char16_t c = u'A'; c < u'A' + 12; ++c) {
            current[std::u16string(1, c)] = FakeFieldList({FakeField{u"LAST", u"c", price(1)}});
        }
        if (seed % 3 == 0) {
            DSStringListAccessor initial(WStringList{u"A", u"B", u"C", u"D"});
            engine->addInternalListSyms(&initial, {}, {}, sender);
            // The initial list was added without handlers, so the mirror has heard nothing and
            // must start from the window as it stands.
            mirror = Testing::WindowMirror(windowNames());
        }
        for (int step = 0; step < 300; ++step) {
            const int op = static_cast<int>(rng() % 10);
            const auto index = static_cast<std::int32_t>(rng() % 16);
            if (op < 3) {
                add(name(), index);
            } else if (op < 4) {
                change(u"?", name(), index);
            } else if (op < 6) {
                const Element* member = engine->memberAt(index);
                // An occupied index is usually removed under its right name; one time in five a
                // random name is used, which mostly reaches the case where the member must stay. A
                // free index is tried as well.
                remove(member != nullptr && rng() % 5 != 0 ? member->sInstrument : name(), index);
            } else {
                std::vector<std::pair<std::u16string, std::vector<FakeField>>> entries;
                const int count = 1 + static_cast<int>(rng() % 4);
                for (int i = 0; i < count; ++i) {
                    ORRA_Value raw = Testing::randomSortValue(rng, kind, 7);
                    // Drawn independently of the raw value and from only five digits, so a new raw
                    // value often arrives with the old text and is stored without a re-sort.
                    const std::u16string text(1, static_cast<char16_t>(u'0' + rng() % 5));
                    std::vector<FakeField> fields{FakeField{u"BID", u"1", price(1)}};
                    if (rng() % 4 != 0) {
                        fields.push_back(FakeField{u"LAST", text, raw});
                    }
                    entries.emplace_back(name(), std::move(fields));
                }
                MultiFieldValueList list = update(std::move(entries));
                for (const auto& [n, fields] : list) {
                    // The changes were raised during the update call, so the mirror already shows
                    // the new window, and the returned fields must belong to it.
                    updatesInside = updatesInside && mirror.contains(*n);
                }
            }
            ASSERT_TRUE(consistent) << "seed " << seed << " step " << step;
            ASSERT_TRUE(updatesInside) << "seed " << seed << " step " << step;
            // The central check: a host that applies nothing but the change records must hold the
            // same rows in the same order as the engine's window.
            ASSERT_EQ(mirror.rows(), windowNames()) << "seed " << seed << " step " << step;
            ASSERT_EQ(engine->elements().size(), engine->memberCount());
            for (const Element* e : engine->elements()) {
                // The sorted list and the lookup by index must point at the same member objects;
                // together with the equal sizes this rules out a stale or doubled entry in either.
                ASSERT_EQ(engine->memberAt(e->nIndexOriginal), e);
                // Compares addresses, not contents: a member left with an old value object after a
                // change, removal or update would sort by outdated data.
                ASSERT_EQ(engine->valueOf(e->sInstrument), e->pFieldValue);
            }
        }
    }
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
