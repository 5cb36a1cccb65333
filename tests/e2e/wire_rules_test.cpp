// The wire's own rules, which a host relies on against what a rogue sends: a price that is no
// number arrives empty, every name is a subject token no other name reaches, a batch subject
// names one shard or none, and a batch reads back as its deltas or is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market.pb.h"
#include "wire.h"

namespace Norvane::Data::DataStreaming {
namespace {

namespace wire = Nats::wire;

TEST(WireValues, APriceThatIsNoNumberArrivesEmpty) {
    for (const double value :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        norvane::wire::Field field;
        field.set_name("LAST");
        field.set_formatted("nan");
        field.mutable_price()->set_value(value);
        const Platforms::FieldValue out = wire::fromWire(field);
        ORRA_Price price{};
        ASSERT_TRUE(ORRA_ValueMgr<ORRA_Price>::getValue(out.raw, price));
        EXPECT_TRUE(price.m_empty);
        EXPECT_TRUE(std::isfinite(price.m_value));
        EXPECT_TRUE(out.formatted.empty());
    }
}

// Any name becomes one subject token of its own: nothing in it can widen a subscription ('*',
// '>'), split a subject ('.', spaces) or meet another name's token.
TEST(WireNames, EveryNameHasATokenOfItsOwnThatNoOtherReaches) {
    const std::vector<std::string> names{".",
                                         "*",
                                         ">",
                                         "a b",
                                         "",
                                         "A.NV",
                                         "A_2ENV",
                                         "_",
                                         "_2E",
                                         "A*",
                                         "A>",
                                         "\xff\xfe",
                                         "\xc3\x28",
                                         std::string(1000, 'x'),
                                         std::string(1000, '.'),
                                         std::string("A\0B", 3)};
    std::set<std::string> tokens;
    for (const std::string& name : names) {
        const std::string token = wire::token(name);
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
        })) << token;
        EXPECT_EQ(wire::untoken(token), name);
        EXPECT_TRUE(tokens.insert(token).second) << "two names share " << token;
    }
    for (const char* notAToken : {"A.B", "A*", "_G1", "_4", "a b"}) {
        EXPECT_EQ(wire::untoken(notAToken), std::nullopt) << notAToken;
    }
}

// A batch subject names one of the feed's shards in one spelling, or none.
TEST(WireShards, ASubjectNamesAShardOfTheFeedsOrNone) {
    const wire::Names names("nv");
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"nv.batch.0", 0U},  {"nv.batch.3", 3U},   {"nv.batch.4", std::nullopt},
        {"nv.batch.07", {}}, {"nv.batch.-1", {}},  {"nv.batch.x", {}},
        {"nv.batch.", {}},   {"nv.batch.3.1", {}}, {"nv.batch.99999999999", {}},
        {"nv.tick.3", {}},   {"xv.batch.3", {}},   {"nv.batch.4294967299", {}}};
    for (const auto& [subject, shard] : cases) {
        EXPECT_EQ(wire::shardOfSubject(subject, names, 4), shard) << subject;
    }
    EXPECT_EQ(wire::shardOfSubject("nv.batch.0", names, 0), std::nullopt);
}

// What a feed batches, a host reads back delta by delta, skipping fields it does not know; a
// batch that breaks off is refused.
TEST(WireShards, ABatchReadsBackAsItsDeltas) {
    const std::vector<std::string> deltas{"", "a", std::string(200, 'b'), std::string(70000, 'c')};
    std::string batch;
    std::set<std::size_t> ends;  // where a shorter batch of the first deltas ends
    for (const std::string& delta : deltas) {
        wire::appendToBatch(batch, delta);
        ends.insert(batch.size());
    }
    norvane::wire::DeltaBatch parsed;
    ASSERT_TRUE(parsed.ParseFromString(batch));
    EXPECT_EQ(std::vector<std::string>(parsed.deltas().begin(), parsed.deltas().end()), deltas);
    const std::string unknownFields = std::string("\x10\x05\x1d\x01\x02\x03\x04", 7);
    std::vector<std::string> read;
    EXPECT_TRUE(
        wire::readBatch(unknownFields + batch, [&](std::string_view d) { read.emplace_back(d); }));
    EXPECT_EQ(read, deltas);
    for (std::size_t cut = 1; cut < batch.size(); cut += cut < 300 ? 1 : 997) {
        EXPECT_EQ(wire::readBatch(batch.substr(0, cut), [](std::string_view) {}),
                  ends.count(cut) == 1)
            << cut;
    }
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
