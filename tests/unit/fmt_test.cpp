// The fmt formatters print what ToString prints.
#include <gtest/gtest.h>

#include "norvane/fmt.h"

namespace Norvane::Data::DataStreaming {
namespace {

// Compares fmt output for enumerators and a record; 77 lies outside ChainStatus and prints as its
// number, and width 12 puts four spaces before the eight letters of ADD_ITEM.
TEST(FmtFormatters, PrintWhatToStringPrints) {
    EXPECT_EQ(fmt::format("{}", SymStatus::STALE), "STALE");
    EXPECT_EQ(fmt::format("{}", static_cast<ChainStatus>(77)), "77");
    EXPECT_EQ(fmt::format("[{}]", StatusEventArgs(u"A.NV", SymStatus::OK)), "[status A.NV OK]");
    EXPECT_EQ(fmt::format("{:>12}", ActionType::ADD_ITEM), "    ADD_ITEM");
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
