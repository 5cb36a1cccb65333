// Dates, times, record defaults and the fixed status numbers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "norvane/datastreaming.h"

namespace Norvane::Data::DataStreaming {
namespace {

struct DateCase {
    int year, month, day;
    bool valid;
    int expectYear, expectMonth, expectDay;
};

class OnlyDateConstruction : public ::testing::TestWithParam<DateCase> {};

TEST_P(OnlyDateConstruction, ReplacesNonPositivePartsAndRefusesMissingDates) {
    const DateCase& c = GetParam();
    if (!c.valid) {
        EXPECT_THROW(OnlyDate(c.year, c.month, c.day), std::out_of_range);
        return;
    }
    const OnlyDate date(c.year, c.month, c.day);
    EXPECT_EQ(date.year(), c.expectYear);
    EXPECT_EQ(date.month(), c.expectMonth);
    EXPECT_EQ(date.day(), c.expectDay);
    EXPECT_EQ(date.Date.time_since_epoch() % std::chrono::days{1}, std::chrono::seconds{0});
}

INSTANTIATE_TEST_SUITE_P(Table, OnlyDateConstruction,
                         ::testing::Values(DateCase{0, 0, 0, true, 1, 1, 1},
                                           DateCase{2014, -3, 31, true, 2014, 1, 31},
                                           DateCase{2014, 2, 30, false, 0, 0, 0},
                                           DateCase{2024, 2, 29, true, 2024, 2, 29},
                                           DateCase{2023, 2, 29, false, 0, 0, 0},
                                           DateCase{9999, 12, 31, true, 9999, 12, 31},
                                           DateCase{10000, 1, 1, false, 0, 0, 0},
                                           DateCase{2014, 13, 1, false, 0, 0, 0},
                                           DateCase{2014, 4, 31, false, 0, 0, 0},
                                           DateCase{2014, 1, 300, false, 0, 0, 0}));

struct TimeCase {
    int hour, minute, second;
    bool valid;
    int expectHour, expectMinute, expectSecond;
};

class OnlyTimeConstruction : public ::testing::TestWithParam<TimeCase> {};

TEST_P(OnlyTimeConstruction, ClampsNegativePartsAndRefusesMissingTimes) {
    const TimeCase& c = GetParam();
    if (!c.valid) {
        EXPECT_THROW(OnlyTime(c.hour, c.minute, c.second), std::out_of_range);
        return;
    }
    const OnlyTime time(c.hour, c.minute, c.second);
    EXPECT_EQ(time.hour(), c.expectHour);
    EXPECT_EQ(time.minute(), c.expectMinute);
    EXPECT_EQ(time.second(), c.expectSecond);
    const auto day = std::chrono::floor<std::chrono::days>(time.Time);
    EXPECT_EQ(std::chrono::year_month_day{day},
              std::chrono::year_month_day(std::chrono::year{1}, std::chrono::January,
                                          std::chrono::day{1}));
}

INSTANTIATE_TEST_SUITE_P(Table, OnlyTimeConstruction,
                         ::testing::Values(TimeCase{-1, -5, 0, true, 0, 0, 0},
                                           TimeCase{23, 59, 59, true, 23, 59, 59},
                                           TimeCase{24, 0, 0, false, 0, 0, 0},
                                           TimeCase{12, 60, 0, false, 0, 0, 0},
                                           TimeCase{12, 0, 60, false, 0, 0, 0}));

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

TEST(Records, EventRecordsShareTheirListsRatherThanCopy) {
    auto list = std::make_shared<FieldValueList>();
    const UpdateEventArgs args(u"X", list);
    list->emplace_back();
    EXPECT_EQ(args.FieldsAndValues->size(), 1U);
}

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

TEST_P(TextToUtf8, EncodesEveryCodePointAndReplacesLoneSurrogates) {
    EXPECT_EQ(ToUtf8(GetParam().text), GetParam().utf8);
}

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

TEST(TextToUtf8, AnAbsentTextIsEmpty) {
    EXPECT_EQ(ToUtf8(Text{}), "");
    EXPECT_EQ(ToUtf8(Text{u""}), "");
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
