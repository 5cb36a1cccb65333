// Dates, times, record defaults and the fixed status numbers.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>

#include "norvane/datastreaming.h"

namespace Norvane::Data::DataStreaming {
namespace {

// Year, month and day given, and what the date holds; none when the date is refused.
using Parts = std::array<int, 3>;
constexpr std::nullopt_t kRefused = std::nullopt;

struct DateCase {
    Parts given;
    std::optional<Parts> made;
};

// The tests are driven by DateCase rows, where an absent result means that the constructor has to
// throw.
class OnlyDateConstruction : public ::testing::TestWithParam<DateCase> {};

// Parts of zero or less are replaced by 1 before the date is checked; a date that then does not
// exist is refused, not moved to a near one.
TEST_P(OnlyDateConstruction, ReplacesNonPositivePartsAndRefusesMissingDates) {
    const auto [year, month, day] = GetParam().given;
    const std::optional<Parts>& made = GetParam().made;
    if (!made) {
        EXPECT_THROW(OnlyDate(year, month, day), std::out_of_range);
        return;
    }
    const OnlyDate date(year, month, day);
    EXPECT_EQ((Parts{date.year(), date.month(), date.day()}), *made);
    // The date is held as a time point, and it must be midnight: nothing is left over after whole
    // days.
    EXPECT_EQ(date.Date.time_since_epoch() % std::chrono::days{1}, std::chrono::seconds{0});
}

// {2014, -3, 31} becomes 31 January, since only the month is replaced. 29 February passes in 2024
// and is refused in 2023, and the last year accepted is 9999.
INSTANTIATE_TEST_SUITE_P(
    Table, OnlyDateConstruction,
    ::testing::Values(DateCase{{0, 0, 0}, {{1, 1, 1}}}, DateCase{{2014, -3, 31}, {{2014, 1, 31}}},
                      DateCase{{2014, 2, 30}, kRefused}, DateCase{{2024, 2, 29}, {{2024, 2, 29}}},
                      DateCase{{2023, 2, 29}, kRefused}, DateCase{{9999, 12, 31}, {{9999, 12, 31}}},
                      DateCase{{10000, 1, 1}, kRefused}, DateCase{{2014, 13, 1}, kRefused},
                      DateCase{{2014, 4, 31}, kRefused}, DateCase{{2014, 1, 300}, kRefused}));

// Hour, minute and second given, and what the time holds; none when the time is refused.
struct TimeCase {
    Parts given;
    std::optional<Parts> made;
};

class OnlyTimeConstruction : public ::testing::TestWithParam<TimeCase> {};

// Negative parts become 0, but parts that are too large throw; there is no carry into the next
// minute, hour or day.
TEST_P(OnlyTimeConstruction, ClampsNegativePartsAndRefusesMissingTimes) {
    const auto [hour, minute, second] = GetParam().given;
    const std::optional<Parts>& made = GetParam().made;
    if (!made) {
        EXPECT_THROW(OnlyTime(hour, minute, second), std::out_of_range);
        return;
    }
    const OnlyTime time(hour, minute, second);
    EXPECT_EQ((Parts{time.hour(), time.minute(), time.second()}), *made);
    // The day part must be 1 January of year 1. That lies before the clock's epoch, so the count
    // is negative and has to be rounded down; rounding towards zero would give the following day
    // for any time past midnight.
    const auto day = std::chrono::floor<std::chrono::days>(time.Time);
    EXPECT_EQ(std::chrono::year_month_day{day},
              std::chrono::year_month_day(std::chrono::year{1}, std::chrono::January,
                                          std::chrono::day{1}));
}

// 23:59:59 is the last time accepted, and each refused row exceeds one limit by exactly one.
INSTANTIATE_TEST_SUITE_P(Table, OnlyTimeConstruction,
                         ::testing::Values(TimeCase{{-1, -5, 0}, {{0, 0, 0}}},
                                           TimeCase{{23, 59, 59}, {{23, 59, 59}}},
                                           TimeCase{{24, 0, 0}, kRefused},
                                           TimeCase{{12, 60, 0}, kRefused},
                                           TimeCase{{12, 0, 60}, kRefused}));

// An absent text is not the same as an empty one: has_value must be false, where an empty string
// would make it true.
TEST(Records, DefaultsLeaveTextsAbsent) {
    const FieldDescription none;
    EXPECT_FALSE(none.FieldName.has_value());
    EXPECT_FALSE(none.FieldParameter.has_value());
    const FieldDescription named(u"BID");
    EXPECT_EQ(named.FieldName, u"BID");
    EXPECT_FALSE(named.FieldParameter.has_value());
    const ChangeItem item;
    EXPECT_EQ(item.Action, ActionType::ADD_ITEM);
    EXPECT_EQ(item.Index, 0);
    EXPECT_FALSE(item.strInstrument.has_value());
    EXPECT_FALSE(item.strPreviousInstrument.has_value());
    const FieldValue value;
    EXPECT_FALSE(value.FormattedValue.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value.RawValue));
}

// The element is added after the record was built, yet the record shows it, because both hold the
// same list.
TEST(Records, EventRecordsShareTheirListsRatherThanCopy) {
    auto list = std::make_shared<FieldValueList>();
    const UpdateEventArgs args(u"X", list);
    list->emplace_back();
    EXPECT_EQ(args.FieldsAndValues->size(), 1U);
}

// Code that casts to or from int depends on these numbers. OK is 1 for an instrument but 0 for a
// chain, so a number from one enumeration must not be read as the other.
TEST(Enumerations, CarryThePlatformNumbers) {
    EXPECT_EQ(static_cast<int>(SymStatus::OPENED_SUBSCRIPTION_LIMIT_EXCEEDED), 7);
    EXPECT_EQ(static_cast<int>(ChainStatus::OPENED_SUBSCRIPTION_LIMIT_EXCEEDED), 10);
    EXPECT_EQ(static_cast<int>(SymStatus::OK), 1);
    EXPECT_EQ(static_cast<int>(ChainStatus::OK), 0);
    EXPECT_EQ(static_cast<int>(ChainStatus::COMPLETE), 7);
    EXPECT_EQ(static_cast<int>(SortingDirection::DESCENDING), 2);
    EXPECT_EQ(static_cast<int>(ActionType::CHANGE_ITEM), 2);
    EXPECT_EQ(static_cast<int>(UpdateTickRate::FULL_TICK), 3);
    EXPECT_EQ(static_cast<int>(TickValue::OTHER), 4);
    // A number outside the list is carried unchanged.
    EXPECT_EQ(static_cast<int>(static_cast<SymStatus>(42)), 42);
}

struct Utf8Case {
    const char* name;
    std::u16string text;
    std::string utf8;
};

class TextToUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, and the text after it is
// still encoded.
TEST_P(TextToUtf8, EncodesEveryCodePointAndReplacesLoneSurrogates) {
    EXPECT_EQ(ToUtf8(GetParam().text), GetParam().utf8);
}

// One row for each UTF-8 length from one to four bytes, then surrogates alone in the middle and at
// the end. The "b" after the replacement bytes is a literal of its own because a hex escape would
// otherwise take it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Table, TextToUtf8,
    ::testing::Values(Utf8Case{"Ascii", u"ALAX.NV", "ALAX.NV"},
                      Utf8Case{"TwoBytes", u"\u00e9", "\xc3\xa9"},
                      Utf8Case{"ThreeBytes", u"\u20ac", "\xe2\x82\xac"},
                      Utf8Case{"SurrogatePair", u"\U0001F600", "\xf0\x9f\x98\x80"},
                      Utf8Case{"LoneHigh", std::u16string{u'a', char16_t{0xD800}, u'b'},
                               "a\xef\xbf\xbd"
                               "b"},
                      Utf8Case{"LoneLowAtEnd", std::u16string{u'a', char16_t{0xDC00}},
                               "a\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

// Absent and empty give the same result here, so a caller cannot tell them apart after the
// conversion.
TEST(TextToUtf8, AnAbsentTextIsEmpty) {
    EXPECT_EQ(ToUtf8(Text{}), "");
    EXPECT_EQ(ToUtf8(Text{u""}), "");
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
