// Conversions of host texts and lists, and the string-list accessor's cursor.
#include <gtest/gtest.h>

#include "marshal/string_lists.h"

namespace Norvane::Data::DataStreaming {
namespace {

// The output starts with text in it, so a conversion that appended instead of replacing would
// show.
TEST(StringConversions, CopyUpToTheFirstNulAndReplaceTheOutput) {
    WString out = u"old";
    // The explicit length of 5 keeps the NUL and CD in the input. Without it the string
    // constructor would itself stop after AB, and the cut would not be exercised.
    StringToStlWString(Text(std::u16string(u"AB\0CD", 5)), out);
    EXPECT_EQ(out, u"AB");
    // The output still holds AB here, so a missing text must actively empty it.
    StringToStlWString(Text(std::nullopt), out);
    EXPECT_EQ(out, u"");
}

TEST(StringConversions, ListsKeepOrderDuplicatesAndPositions) {
    WStringList out{u"stale"};
    // A missing entry keeps its place as an empty string, so index 2 of the input is still index 2
    // of the output.
    ListStringToStlListWString(TextList{u"A", std::nullopt, u"A"}, out);
    EXPECT_EQ(out, (WStringList{u"A", u"", u"A"}));
    ListStringToStlListWString(TextList{}, out);
    EXPECT_TRUE(out.empty());

    // The second constructor argument, param, does not reach the output, and a default-built
    // description yields an empty string.
    ListFieldDescToStlListWString(
        FieldList{FieldDescription(u"BID", u"param"), FieldDescription(u"ASK"), FieldDescription(),
                  FieldDescription(u"BID")},
        out);
    EXPECT_EQ(out, (WStringList{u"BID", u"ASK", u"", u"BID"}));

    WStringListList nested{{u"stale"}};
    // The empty inner list must survive as an empty list, or B and C would move from position 2 to
    // 1.
    LLStringToStlLLWString(
        FieldListPerSym{
            {FieldDescription(u"A")}, {}, {FieldDescription(u"B"), FieldDescription(u"C")}},
        nested);
    EXPECT_EQ(nested, (WStringListList{{u"A"}, {}, {u"B", u"C"}}));
}

// Comparing the returned pointers directly would compare addresses, and building a string from
// null is undefined, so null becomes a visible marker.
std::u16string textOf(const char16_t* text) {
    return text != nullptr ? text : u"<none>";
}

TEST(StringListAccessor, WalksWithHeadNextAndElement) {
    DSStringListAccessor list(WStringList{u"A", u"B"});
    EXPECT_EQ(textOf(list.getElement()), u"<none>");  // unpositioned
    // Stepping from an unpositioned cursor does not start the walk; getHead does that.
    EXPECT_EQ(textOf(list.getNext()), u"<none>");
    EXPECT_EQ(textOf(list.getHead()), u"A");
    EXPECT_EQ(textOf(list.getElement()), u"A");
    EXPECT_EQ(textOf(list.getNext()), u"B");
    EXPECT_EQ(textOf(list.getElement()), u"B");
    EXPECT_EQ(textOf(list.getNext()), u"<none>");
    // A further step past the end stays past the end instead of wrapping to A.
    EXPECT_EQ(textOf(list.getNext()), u"<none>");
    EXPECT_EQ(textOf(list.getElement()), u"<none>");
    EXPECT_EQ(textOf(list.getHead()), u"A");
    EXPECT_FALSE(list.isEmpty());
}

TEST(StringListAccessor, EmptyListGivesNone) {
    DSStringListAccessor list;
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.getHead(), nullptr);
    EXPECT_EQ(list.getNext(), nullptr);
}

TEST(StringListAccessor, CopyReplacesTheElementsAndLeavesTheSource) {
    DSStringListAccessor list(WStringList{u"A"});
    // Places the cursor on A, so that the null after the copy proves the copy reset it.
    list.getHead();
    const WStringList source{u"X", u"Y"};
    list.copy(source);
    EXPECT_EQ(list.getElement(), nullptr);  // unpositioned again
    EXPECT_EQ(textOf(list.getHead()), u"X");
    EXPECT_EQ(list.m_list, source);
    EXPECT_EQ(source, (WStringList{u"X", u"Y"}));
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
