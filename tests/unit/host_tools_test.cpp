// What a host reaches for beside the channel: the log hook and what it reports, names and
// one-line texts of records, UTF-8 in both directions, and the window model.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <stdexcept>

#include "call_log.h"
#include "marshal/field_values.h"
#include "norvane/datastreaming.h"

namespace Norvane::Data::DataStreaming {
namespace {

// Collects the records of the log hook while it lives; the hook is library-wide.
class LogCapture {
  public:
    // The hook captures this object's address, so the object must stay where it is for as long as
    // the hook is set.
    explicit LogCapture(LogLevel minimum = LogLevel::Debug) {
        SetLogHandler(minimum, [this](const LogRecord& record) {
            const std::lock_guard lock(m_mutex);
            records.push_back(record);
        });
    }
    // Takes the hook away before the records go; a later record would otherwise be written into a
    // destroyed object. It switches logging off instead of restoring an earlier handler, so
    // captures must not be nested: the end of the inner one would silence the outer.
    ~LogCapture() { SetLogHandler(LogLevel::Off, nullptr); }
    // A copy would not be the object the hook writes to, yet its destructor would switch the hook
    // off for the original.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The category has to match exactly, the message only has to contain the part, so tests do not
    // depend on the full wording.
    bool heard(const std::string& category, const std::string& part) {
        const std::lock_guard lock(m_mutex);
        return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
            return r.category == category && r.message.find(part) != std::string::npos;
        });
    }
    // Tests also read this directly, without the lock, once the call that logs has returned on
    // their own thread.
    std::vector<LogRecord> records;

  private:
    std::mutex m_mutex;
};

class Diagnostics : public ::testing::Test {
  protected:
    // Order matters: log takes platform when it is constructed, and channel, declared last, is
    // destroyed first, while both are still there for its release.
    Testing::MockPlatform platform;
    Testing::CallLog log{platform};
    DataStreamChannel channel;
};

// The setup is a plain function pointer, so the table can use lambdas as long as they capture
// nothing. The last member is a part of the message expected in the log.
struct RefusalCase {
    const char* name;
    void (*setUp)(DataStreamChannel&);
    const char* why;
};

// Takes the parameter through WithParamInterface because Diagnostics is already a test fixture;
// TestWithParam would bring in a second Test base.
class SubscribeRefusals : public Diagnostics, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SubscribeRefusals, AFalseSubscribeSaysWhy) {
    // Set before the setup runs, so whatever the setup logs is captured too; the checks on the
    // last record rely on the refusal being logged after it.
    LogCapture capture;
    GetParam().setUp(channel);
    EXPECT_FALSE(channel.Subscribe());
    EXPECT_TRUE(capture.heard("subscribe", GetParam().why));
    ASSERT_FALSE(capture.records.empty());
    // The record names the channel it concerns, which lets a host with several channels and one
    // library-wide hook tell them apart.
    EXPECT_EQ(capture.records.back().channel, &channel);
    EXPECT_EQ(capture.records.back().level, LogLevel::Warning);
}

// Each setup stops one step short of a subscription that could work: the third, for instance, has
// a handler and a Sym but no Fields. The last has a list handler and nothing to ask for, so its
// message differs from the one for a missing handler.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscribeRefusals,
    ::testing::Values(
        RefusalCase{"Disposed", [](DataStreamChannel& c) { c.Dispose(); }, "disposed"},
        RefusalCase{"NoHandler", [](DataStreamChannel&) {}, "no OnUpdate or OnMultiUpdate"},
        RefusalCase{"UpdateWithoutFields",
                    [](DataStreamChannel& c) {
                        c.add_OnUpdate([](DataStreamChannel&, const UpdateEventArgs&) {});
                        c.set_Sym(u"X");
                    },
                    "needs Sym and Fields"},
        RefusalCase{"NothingToSubscribe",
                    [](DataStreamChannel& c) {
                        c.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
                    },
                    "no form fits"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Diagnostics, WhatWouldVanishIsReported) {
    LogCapture capture;
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs&) {});
    // Throws a standard exception, whose text must appear in the record, while the status handler
    // below throws an int, which has no text to report.
    channel.add_OnMultiChange(
        [](DataStreamChannel&, const MultiChangeEventArgs&) { throw std::runtime_error("oops"); });
    channel.add_OnStatus([](DataStreamChannel&, const StatusEventArgs&) { throw 7; });
    channel.set_Sym(u"CH");
    channel.get_Fields()->assign({FieldDescription(u"BID")});
    // The chain asks for BID alone, so sorting by LAST has no values to work with. Subscribe still
    // succeeds, and the log is where the host learns of it.
    channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
    ASSERT_TRUE(channel.Subscribe());
    EXPECT_TRUE(capture.heard("sort", "\"LAST\" is not among the fields"));
    // The service's call reaches the throwing handler. The test going on to the next line shows
    // that the exception stops inside the library and does not return to the service.
    log.chainClient->add(u"M", 0);
    EXPECT_TRUE(capture.heard("handler", "OnMultiChange threw: oops"));
    log.realtimeClient->status(u"M", 1);
    EXPECT_TRUE(capture.heard("handler", "OnStatus threw a non-standard exception"));
    // No handler is registered for this event, so the log record is what remains of the error.
    log.realtimeClient->genericMessageError(5, u"Unknown field: Z");
    EXPECT_TRUE(capture.heard("service", "error 5, Unknown field: Z"));
    channel.Dispose();
}

TEST_F(Diagnostics, AnUpdateRateOutsideTheEnumerationIsReported) {
    LogCapture capture;
    channel.add_OnUpdate([](DataStreamChannel&, const UpdateEventArgs&) {});
    channel.set_Sym(u"X");
    channel.get_Fields()->assign({FieldDescription(u"BID")});
    // The enumeration's cast accepts the number 9, so the range has to be checked at run time.
    channel.set_UpdateRate(static_cast<UpdateTickRate>(9));
    // The doubles serve four rates only; the report comes before the service is asked.
    EXPECT_ANY_THROW(channel.Subscribe());
    EXPECT_TRUE(capture.heard("subscribe", "update rate 9 is outside"));
}

TEST_F(Diagnostics, NothingIsLoggedByDefaultAndAThrowingHookIsContained) {
    // The refusal is logged as a warning, which this minimum lets through. Subscribe must still
    // return false normally instead of passing on the hook's exception.
    SetLogHandler(LogLevel::Debug, [](const LogRecord&) { throw std::runtime_error("hook"); });
    EXPECT_FALSE(channel.Subscribe());  // reaches the hook, which throws
    // A null handler together with a level other than Off is a valid call, and it removes the
    // throwing hook.
    SetLogHandler(LogLevel::Error, nullptr);
    int calls = 0;
    // With the minimum at Error, the warning of the next refusal must not reach the hook, so the
    // count stays 0.
    SetLogHandler(LogLevel::Error, [&](const LogRecord&) { ++calls; });
    EXPECT_FALSE(channel.Subscribe());  // a warning, below the minimum
    // The hook refers to the local counter, so it has to be removed before the test returns.
    SetLogHandler(LogLevel::Off, nullptr);
    EXPECT_EQ(calls, 0);
}

// The text is produced while the table is built, so one comparison serves values of unrelated
// types.
struct NameCase {
    const char* name;
    std::string printed;
    std::string expected;
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, PrintInOneReadableLine) {
    EXPECT_EQ(GetParam().printed, GetParam().expected);
}

// Builds one record; the previous instrument matters for CHANGE_ITEM, where it names who held the
// row before, and stays none otherwise.
ChangeItem change(ActionType action, const char16_t* instrument, std::int32_t index,
                  Text previous = std::nullopt) {
    ChangeItem item;
    item.Action = action;
    item.strInstrument = instrument;
    item.Index = index;
    item.strPreviousInstrument = std::move(previous);
    return item;
}

// Goes through the stream operator, so the table covers that way of printing beside ToString.
std::string streamed(const ChangeItem& item) {
    std::ostringstream out;
    out << item;
    return out.str();
}

// Values outside an enumeration print as their number, negative ones included. A typed value
// follows the text in brackets, so an empty text leaves a leading space before "(nothing)". Months
// and days are padded to two digits, and the previous instrument is printed only when there is
// one.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(
        NameCase{"SymStatus", ToString(SymStatus::NOPERMISSION), "NOPERMISSION"},
        NameCase{"SymStatusOutside", ToString(static_cast<SymStatus>(42)), "42"},
        NameCase{"ChainStatus", ToString(ChainStatus::BEGIN_NOT_FOUND), "BEGIN_NOT_FOUND"},
        NameCase{"ActionType", ToString(ActionType::REMOVE_ITEM), "REMOVE_ITEM"},
        NameCase{"Direction", ToString(SortingDirection::DESCENDING), "DESCENDING"},
        NameCase{"Rate", ToString(UpdateTickRate::FULL_TICK), "FULL_TICK"},
        NameCase{"RateOutside", ToString(static_cast<UpdateTickRate>(-1)), "-1"},
        NameCase{"Tick", ToString(TickValue::TICK_DOWN), "TICK_DOWN"},
        NameCase{"Field", ToString(FieldDescription(u"LAST")), "LAST"},
        NameCase{"Price", ToString(FieldValue{u"101.25", 101.25}), "101.25 (price 101.25)"},
        NameCase{"Nothing", ToString(FieldValue{u"", std::monostate{}}), " (nothing)"},
        NameCase{"Date", ToString(FieldValue{u"x", OnlyDate(2026, 3, 4)}), "x (date 2026-03-04)"},
        NameCase{"Change", streamed(change(ActionType::CHANGE_ITEM, u"N.NV", 3, u"O.NV")),
                 "CHANGE_ITEM #3 N.NV (was O.NV)"},
        NameCase{"StatusRecord", ToString(StatusEventArgs(u"A.NV", SymStatus::STALE)),
                 "status A.NV STALE"},
        NameCase{"ChainStatusRecord",
                 ToString(ChainStatusEventArgs(true, 50, ChainStatus::COMPLETE)),
                 "chain status COMPLETE at 50 (a chain)"},
        NameCase{"Error", ToString(GenericMessageErrorEventArgs(1, u"Unknown service: X")),
                 "error 1: Unknown service: X"},
        NameCase{"Changes",
                 ToString(MultiChangeEventArgs(std::make_shared<ChangeItemList>(ChangeItemList{
                     change(ActionType::ADD_ITEM, u"A.NV", 0),
                     change(ActionType::REMOVE_ITEM, u"B.NV", 1)}))),
                 "changes: ADD_ITEM #0 A.NV; REMOVE_ITEM #1 B.NV"},
        NameCase{"Update",
                 ToString(UpdateEventArgs(u"A.NV", std::make_shared<FieldValueList>(FieldValueList{
                                                       {FieldDescription(u"BID"),
                                                        FieldValue{u"1.5", 1.5}}}))),
                 "update A.NV: BID=1.5"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
    const char* name;
    std::string utf8;
};

class FromUtf8Decoding : public ::testing::TestWithParam<Utf8Case> {};

// The host's decoding is the one the library applies to 8-bit texts, malformed input included.
TEST_P(FromUtf8Decoding, DecodesAsTheLibraryWidensTypedTexts) {
    // The table gives no expected texts; the two decoders are held against each other.
    // WidenDefaultCodePage takes a C string and stops at the first NUL, so a text containing one
    // cannot be compared this way and has a test of its own.
    EXPECT_EQ(FromUtf8(GetParam().utf8), WidenDefaultCodePage(GetParam().utf8.c_str()));
    const std::u16string decoded = FromUtf8(GetParam().utf8);
    // This holds for malformed input as well, because its bad bytes have already become
    // replacement characters, which encode to valid UTF-8.
    EXPECT_EQ(FromUtf8(ToUtf8(decoded)), decoded);  // what ToUtf8 writes reads back
}

// The malformed cases cover different ways to fail: a form longer than needed, half of a surrogate
// pair, a text ending inside a three-byte character, and a code point above the last one.
INSTANTIATE_TEST_SUITE_P(
    Table, FromUtf8Decoding,
    ::testing::Values(Utf8Case{"Ascii", "ALAX.NV"},
                      Utf8Case{"TwoThreeFour", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Utf8Case{"Overlong", "\xC0\xAF\xE0\x80\xAF"},
                      Utf8Case{"Surrogate", "\xED\xA0\x80"}, Utf8Case{"CutShort", "a\xE2\x82"},
                      Utf8Case{"Beyond", "\xF4\x90\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FromUtf8Decoding, KeepsANulAsACharacter) {
    // The length 3 is given explicitly; made from the bare literal, the view would end at the NUL
    // and hold just the a.
    EXPECT_EQ(FromUtf8(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

// Builds an update with one LAST value per instrument. Named instruments all get the same text
// "t", so a tick can come from the typed value but not from a change of text.
MultiUpdateEventArgs prices(std::vector<std::pair<std::u16string, double>> values) {
    auto list = std::make_shared<MultiFieldValueList>();
    for (const auto& [name, value] : values) {
        list->emplace_back(name,
                           FieldValueList{{FieldDescription(u"LAST"),
                                           FieldValue{ToUtf8(name).empty() ? u"" : u"t", value}}});
    }
    return MultiUpdateEventArgs(list);
}

TEST(SortedWindowModel, KeepsRowsValuesAndTicksAndReportsWhatDoesNotFit) {
    LogCapture capture;
    SortedWindow window({u"A", u"B"});
    // Records apply in sequence, each to the result of the one before: A, B becomes A, C, B by the
    // addition at 1, then D, C, B when D takes row 0 from A.
    EXPECT_TRUE(window.apply(ChangeItemList{change(ActionType::ADD_ITEM, u"C", 1),
                                            change(ActionType::CHANGE_ITEM, u"D", 0, u"A")}));
    EXPECT_EQ(window.instruments(), (std::vector<std::u16string>{u"D", u"C", u"B"}));
    EXPECT_TRUE(window.apply(prices({{u"D", 10}, {u"B", 5}})));
    // The second prices give the ticks a direction: D goes from 10 to 11 and B from 5 to 4.
    EXPECT_TRUE(window.apply(prices({{u"D", 11}, {u"B", 4}})));
    EXPECT_EQ(window.rows()[0].field(u"LAST")->tick, TickValue::TICK_UP);
    EXPECT_EQ(window.rows()[2].field(u"LAST")->tick, TickValue::TICK_DOWN);
    EXPECT_EQ(window.rows()[1].field(u"LAST"), nullptr);  // nothing arrived for C
    // An equal price is not a move, so the tick stays up from the step before instead of being
    // reset.
    window.apply(prices({{u"D", 11}}));
    EXPECT_EQ(window.rows()[0].field(u"LAST")->tick, TickValue::TICK_UP);  // the last change's
    // A row given to another instrument starts without fields: D's are not E's.
    EXPECT_TRUE(window.apply(ChangeItemList{change(ActionType::CHANGE_ITEM, u"E", 0, u"D")}));
    EXPECT_EQ(window.rows()[0].field(u"LAST"), nullptr);
    EXPECT_EQ(window.find(u"D"), nullptr);
    // Giving the row back to D does not bring its old fields back; they went when E took the row,
    // and D waits for its next update.
    EXPECT_TRUE(window.apply(ChangeItemList{change(ActionType::CHANGE_ITEM, u"D", 0, u"E")}));
    EXPECT_EQ(window.rows()[0].field(u"LAST"), nullptr);
    window.apply(prices({{u"D", 11}}));
    // Z has no row, so the update returns false and is counted apart from misfits.
    EXPECT_FALSE(window.apply(prices({{u"Z", 1}})));
    EXPECT_TRUE(window.consistent());  // an update outside is counted, not a fault of the copy
    EXPECT_EQ(window.updatesOutside(), 1U);

    // Records that do not fit are left out and reported; the copy is as it was.
    EXPECT_FALSE(window.apply(ChangeItemList{change(ActionType::REMOVE_ITEM, u"X", 1),
                                             change(ActionType::ADD_ITEM, u"Y", 9),
                                             change(ActionType::CHANGE_ITEM, u"Q", 0, u"A")}));
    // Each of the three records fails for its own reason: row 1 holds C and not X, position 9 is
    // past the end of three rows, and row 0 belongs to D and not A.
    EXPECT_EQ(window.instruments(), (std::vector<std::u16string>{u"D", u"C", u"B"}));
    EXPECT_FALSE(window.consistent());
    // All three are counted, so a record that does not fit does not stop those after it from being
    // tried.
    EXPECT_EQ(window.misfits(), 3U);
    EXPECT_TRUE(capture.heard("window", "REMOVE_ITEM #1 X"));
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
