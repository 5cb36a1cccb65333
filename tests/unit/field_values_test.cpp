// The conversion of service field lists into host field/value lists, and the kept field value.
#include <gtest/gtest.h>

#include "fake_accessors.h"
#include "marshal/field_values.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::FakeField;
using Testing::FakeFieldList;

// Checks how the typed values of a service field list become the host's raw values, and that a
// kept value does not depend on its source. Each table case wraps one typed value in a fake list
// and converts it with ListWithRawData_Accessor2CLI; the kind and content of the result are
// compared together. The later tests cover the list as a whole: the output is replaced, order and
// duplicates stay, and the accessor is not released by the conversion.
struct RawCase {
    const char* name;
    ORRA_Value raw;
    RawFieldValue expected;
};

class RawValueConversion : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawValueConversion, GivesTheKindTheTypedValueHolds) {
    FakeFieldList list({FakeField{u"F", u"shown", GetParam().raw}});
    FieldValueList out;
    ListWithRawData_Accessor2CLI(&list, out);
    ASSERT_EQ(out.size(), 1U);
    // RawFieldValue is a variant, so equality needs the same alternative as well as the same
    // value: an integer -42 that arrived as a double would fail.
    EXPECT_EQ(out[0].second.RawValue, GetParam().expected);
    EXPECT_EQ(out[0].second.FormattedValue, u"shown");  // the text stays, whatever the value
}

// A default-constructed value has no kind set, which must convert to nothing, just like an empty
// price or date.
ORRA_Value none() {
    return ORRA_Value();
}

// Empty or impossible values become std::monostate, but null texts become empty strings. Negative
// time parts are raised to 0, while hour 24 is refused. In malformed UTF-8 each bad byte gives one
// replacement: the overlong case has 2 + 2 + 3 + 4 bytes and so 11 of them. A byte that can stand
// alone is kept, as the bracket after C3 is. The surrogate literal is split before its b because a
// hex escape would take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Table, RawValueConversion,
    ::testing::Values(
        RawCase{"Price", Testing::price(101.25), 101.25},
        RawCase{"EmptyPriceIsNothingNotTriedFurther", Testing::price(7, true), std::monostate{}},
        RawCase{"Integer", Testing::integer(-42), std::int64_t{-42}},
        RawCase{"EmptyInteger", Testing::integer(5, true), std::monostate{}},
        RawCase{"Date", Testing::date(2014, 3, 31), OnlyDate(2014, 3, 31)},
        RawCase{"DateWithAZeroPart", Testing::date(2014, 0, 5), std::monostate{}},
        RawCase{"EmptyDate", Testing::date(2014, 3, 31, true), std::monostate{}},
        RawCase{"DateThatDoesNotExist", Testing::date(2014, 2, 31), std::monostate{}},
        RawCase{"DateMonthThirteen", Testing::date(2014, 13, 1), std::monostate{}},
        RawCase{"MidnightThatIsNotEmpty", Testing::timeOfDay(0, 0, 0), OnlyTime(0, 0, 0)},
        RawCase{"Time", Testing::timeOfDay(14, 3, 27, false, 999), OnlyTime(14, 3, 27)},
        RawCase{"EmptyTime", Testing::timeOfDay(1, 2, 3, true), std::monostate{}},
        RawCase{"TimeThatDoesNotExist", Testing::timeOfDay(24, 0, 0), std::monostate{}},
        RawCase{"NegativeTimePartsClamp", Testing::timeOfDay(-1, 30, 0), OnlyTime(0, 30, 0)},
        RawCase{"StringWithLength", Testing::charLen("Kalon"), std::u16string(u"Kalon")},
        RawCase{"StringWithLengthNullText", Testing::charLen(nullptr), std::u16string()},
        RawCase{"Enumeration", Testing::enumerated("EUR", 1), std::u16string(u"EUR")},
        RawCase{"EnumerationNullText", Testing::enumerated(nullptr), std::u16string()},
        RawCase{"EightBitText", Testing::text8("abc"), std::u16string(u"abc")},
        RawCase{"EightBitNullText", Testing::text8(nullptr), std::u16string()},
        RawCase{"Utf8Widened", Testing::text8("Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"),
                std::u16string(u"Z\u00FCrich \u20AC \U0001F600")},
        RawCase{"MalformedUtf8BytesBecomeReplacements", Testing::text8("a\xFF\xC3(b\xE0\x80\xAF"),
                std::u16string(u"a\uFFFD\uFFFD(b\uFFFD\uFFFD\uFFFD")},
        RawCase{"EncodedSurrogatesBecomeReplacements",
                Testing::text8("a\xED\xA0\x80\xED\xBF\xBF"
                               "b"),
                std::u16string(u"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb")},
        RawCase{"OverlongFormsBecomeReplacements",
                Testing::text8("\xC0\xAF\xC1\xBF\xE0\x9F\xBF\xF0\x8F\xBF\xBF"),
                std::u16string(11, u'\uFFFD')},
        RawCase{"BeyondTheLastCodePointBecomesReplacements", Testing::text8("\xF4\x90\x80\x80\xF5"),
                std::u16string(5, u'\uFFFD')},
        RawCase{"TheLastCodePointsOfEachLengthDecode",
                Testing::text8("\xDF\xBF\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"),
                std::u16string(u"\u07FF\uD7FF\uE000\U0010FFFF")},
        RawCase{"NoKind", none(), std::monostate{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldListConversion, RefillsTheListInTheAccessorsOrder) {
    // BID appears twice on purpose: both entries must survive, in order, since the output is a
    // list and not a map.
    FakeFieldList list({FakeField{u"BID", u"1.00", Testing::price(1)},
                        FakeField{u"BID", u"1.01", Testing::price(1.01)},
                        FakeField{u"NAME", u"N", Testing::charLen("N")}});
    // Three default entries match the size of the result, so the size check alone would not notice
    // old entries; the name and text checks do.
    FieldValueList out(3);  // whatever it held goes
    ListWithRawData_Accessor2CLI(&list, out);
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(out[0].first.FieldName, u"BID");
    EXPECT_EQ(out[1].second.FormattedValue, u"1.01");
    EXPECT_EQ(out[2].first.FieldName, u"NAME");
    for (const auto& pair : out) {
        EXPECT_FALSE(pair.first.FieldParameter.has_value());
    }
    EXPECT_EQ(list.releases, 0);  // the accessor stays the caller's

    // A null accessor is accepted and clears the output, so a caller does not go on with the
    // values of the previous call.
    ListWithRawData_Accessor2CLI(nullptr, out);
    EXPECT_TRUE(out.empty());
    FakeFieldList empty;
    // Two entries are put back first, because the call before left the list empty and the check
    // would otherwise prove nothing.
    out.resize(2);
    ListWithRawData_Accessor2CLI(&empty, out);
    EXPECT_TRUE(out.empty());
}

TEST(FieldListConversion, NullTextsFromTheServiceBecomeEmptyTexts) {
    FakeFieldList list({FakeField{u"BID", u"1.00", Testing::price(1)}});
    // Makes the fake hand out null for its texts. The name and the formatted text become empty,
    // and the price is still converted.
    list.nullTexts = true;
    FieldValueList out;
    ListWithRawData_Accessor2CLI(&list, out);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].first.FieldName, u"");
    EXPECT_EQ(out[0].second.FormattedValue, u"");
    EXPECT_EQ(out[0].second.RawValue, RawFieldValue(1.0));
}

TEST(KeptFieldValue, OwnsItsCopyOfTheRawValue) {
    ORRA_Value source = Testing::text8("first");
    const FormatAndRawFieldValueDS kept(u"first", source);
    // The source is first overwritten and then cleared. If the kept value shared the source's text
    // instead of owning a copy, reading it below would give something other than "first".
    ORRA_ValueMgr<const char*>::setValue(source, "changed");
    source.clear();
    const char* text = nullptr;
    ASSERT_TRUE(ORRA_ValueMgr<const char*>::getValue(kept.m_rawValue, text));
    EXPECT_STREQ(text, "first");

    // The price passed in is a temporary that ends with this statement, so the value read back
    // afterwards has to come from the kept copy.
    const FormatAndRawFieldValueDS fromPrice(u"2.50", Testing::price(2.5));
    ORRA_Price p;
    ASSERT_TRUE(ORRA_ValueMgr<ORRA_Price>::getValue(fromPrice.m_rawValue, p));
    EXPECT_EQ(p.getValue(), 2.5);

    const FormatAndRawFieldValueDS empty;
    EXPECT_TRUE(empty.m_sFormattedValue.empty());
    EXPECT_EQ(empty.m_rawValue.kind(), ORRA_Value::Kind::None);
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
