// Messages the feed did not send, published by another client on the feed's own subjects of a
// server without authorization: each is refused and counted, and once the feed has gone on
// ticking the host's sorted window is exact and every member's image is the market's.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "market.pb.h"
#include "nats_tap.h"
#include "network_venue.h"
#include "norvane/datastreaming.h"
#include "norvane/nats/feed.h"
#include "service_client.h"
#include "wire.h"
#include "wire_deltas.h"

namespace Norvane::Data::DataStreaming {
namespace {

namespace wire = Nats::wire;
using Testing::NatsServer;
using Testing::NetworkVenue;
using namespace std::chrono_literals;

std::string narrow(const std::u16string& s) {
    return {s.begin(), s.end()};
}

// A client of the same server that is not the feed: it hears the feed's deltas, and publishes
// what a test makes of them.
class Rogue {
  public:
    explicit Rogue(const std::string& url) : m_tap(connectTo(url)) {
        m_tap.subscribe("nv.tick.>", &Rogue::onMessage, this);
        m_tap.subscribe("nv.batch.>", &Rogue::onMessage, this);
        natsConnection_Flush(m_tap.connection());
    }
    Rogue(const Rogue&) = delete;
    Rogue& operator=(const Rogue&) = delete;

    // The feed's last delta of the instrument, if one passed.
    std::optional<norvane::wire::Delta> lastDelta(const std::string& instrument) {
        const std::lock_guard lock(m_mutex);
        auto it = m_last.find(instrument);
        return it == m_last.end() ? std::nullopt : std::optional(it->second);
    }
    void publish(const std::string& subject, const std::string& bytes) {
        natsConnection_Publish(m_tap.connection(), subject.c_str(), bytes.data(),
                               static_cast<int>(bytes.size()));
        natsConnection_Flush(m_tap.connection());
    }

  private:
    static natsConnection* connectTo(const std::string& url) {
        natsConnection* connection = nullptr;
        natsConnection_ConnectTo(&connection, url.c_str());
        return connection;
    }
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* self = static_cast<Rogue*>(closure);
        Testing::forEachDelta(msg, [&](const norvane::wire::Delta& delta) {
            const std::lock_guard lock(self->m_mutex);
            self->m_last[delta.instrument()] = delta;
        });
        natsMsg_Destroy(msg);
    }

    std::mutex m_mutex;
    std::map<std::string, norvane::wire::Delta> m_last;
    Testing::NatsTap m_tap;  // last: it ends before what its handler uses
};

// A delta like the feed's for instrument, with LAST set to value.
norvane::wire::Delta forged(const norvane::wire::Delta& genuine, double value) {
    norvane::wire::Delta delta = genuine;
    delta.clear_fields();
    norvane::wire::Field* field = delta.add_fields();
    field->set_name("LAST");
    field->set_formatted("99999.99");
    field->mutable_price()->set_value(value);
    return delta;
}

struct HostileCase {
    const char* name;
    // What the rogue publishes, from the feed's last delta of the target and of another member.
    std::function<std::vector<std::pair<std::string, std::string>>(
        const norvane::wire::Delta& target, const norvane::wire::Delta& other,
        const wire::Names& names)>
        messages;
    std::uint64_t Nats::NatsStats::*counter;
    int shards = 0;  // the feed's
};

std::vector<std::pair<std::string, std::string>> on(const std::string& subject,
                                                    const norvane::wire::Delta& delta) {
    return {{subject, delta.SerializeAsString()}};
}

// The shards of a batching feed in the cases that need one.
constexpr std::uint32_t kShards = 4;

std::uint32_t shardOf(const norvane::wire::Delta& delta) {
    return wire::shardOf(delta.instrument(), kShards);
}

// A batch of these deltas' bytes, as a batching feed sends them.
std::string batchOf(const std::vector<std::string>& deltas) {
    std::string out;
    for (const std::string& bytes : deltas) {
        wire::appendToBatch(out, bytes);
    }
    return out;
}

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// A host on a sorted window of CHAIN.MAJORS, served by a feed through a server of the test's own
// that takes anyone, as a server without authorization would: what stops a rogue here is the
// host's own checks.
class HostileNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        if (NatsServer::binary().empty()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
    }
    static Sim::MarketConfig market() {
        Sim::MarketConfig c;
        c.mode = Sim::Mode::Stepped;
        c.seed = 31;
        c.churnInterval = 0ms;
        c.ticksPerSecond = 8;
        c.wideChainSize = 0;
        return c;
    }
    void open(int shards = 0) {
        NetworkVenue::Options options;
        options.server.secure = false;
        options.shards = shards;
        // Small, so that a message past it is one NATS still carries.
        options.host = [](Nats::NatsSettings& s) { s.maxMessageBytes = 4096; };
        venue = std::make_unique<NetworkVenue>(market(), std::move(options));
        scope = std::make_unique<Platforms::ScopedPlatform>(venue->platform());
        channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
            const std::lock_guard lock(mutex);
            window.apply(e);
        });
        channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            const std::lock_guard lock(mutex);
            window.apply(e);
        });
        channel.set_Sym(u"CHAIN.MAJORS");
        channel.get_Fields()->assign({FieldDescription(u"LAST")});
        channel.set_SortedField(std::make_shared<FieldDescription>(u"LAST"));
        channel.set_SortDirection(SortingDirection::DESCENDING);
        channel.set_DisplayedInstruments(10);
        channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
        ASSERT_TRUE(channel.Subscribe());
        venue->deliverPending();
    }
    void TearDown() override { channel.Unsubscribe(); }

    // The window's rows hold the best LAST values in order, each the market's own.
    void expectExact() {
        ASSERT_TRUE(venue->settle());
        const std::lock_guard lock(mutex);
        ASSERT_TRUE(window.consistent());
        ASSERT_EQ(window.size(), 10U);
        double previous = std::numeric_limits<double>::infinity();
        for (const SortedWindow::Row& row : window.rows()) {
            const std::u16string market = venue->formattedValue(narrow(row.instrument), "LAST");
            const SortedWindow::Cell* cell = row.field(u"LAST");
            ASSERT_NE(cell, nullptr) << narrow(row.instrument);
            EXPECT_EQ(cell->value.FormattedValue, market) << narrow(row.instrument);
            const double value = std::strtod(narrow(market).c_str(), nullptr);
            EXPECT_LE(value, previous) << narrow(row.instrument);
            previous = value;
        }
        for (const std::u16string& member : venue->chainMembers("CHAIN.MAJORS")) {
            EXPECT_EQ(venue->hostValue(member, u"LAST"),
                      venue->formattedValue(narrow(member), "LAST"))
                << narrow(member);
        }
    }

    std::unique_ptr<NetworkVenue> venue;
    std::unique_ptr<Platforms::ScopedPlatform> scope;
    std::mutex mutex;
    SortedWindow window;
    DataStreamChannel channel;
};

class HostileMessages : public HostileNetwork, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileMessages, AreRefusedAndTheHostEndsWithTheFeedsValues) {
    open(GetParam().shards);
    Rogue rogue(venue->server().url());
    venue->advance(2s);
    ASSERT_TRUE(venue->settle());
    const std::vector<std::u16string> members = venue->chainMembers("CHAIN.MAJORS");
    // Two members the feed has sent a delta of, the first one in the window.
    std::optional<norvane::wire::Delta> target;
    std::optional<norvane::wire::Delta> other;
    {
        const std::lock_guard lock(mutex);
        for (const SortedWindow::Row& row : window.rows()) {
            if (auto delta = rogue.lastDelta(narrow(row.instrument))) {
                (target ? other : target) = delta;
                if (other) {
                    break;
                }
            }
        }
    }
    ASSERT_TRUE(target && other) << "no delta passed";
    const wire::Names names("nv");
    const auto counted = [&] {
        return GetParam().counter != nullptr ? venue->host().stats().*GetParam().counter : 0U;
    };
    const std::uint64_t before = counted();
    // Shared with the hook, which a platform's thread may still be in after it is replaced.
    struct Logged {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    const auto log = std::make_shared<Logged>();
    const auto hooked = std::chrono::steady_clock::now();
    SetLogHandler(LogLevel::Warning, [log](const LogRecord& record) {
        if (record.category == "network") {
            const std::lock_guard lock(log->mutex);
            log->messages.push_back(record.message);
        }
    });
    // Whatever arrives, nothing of it reaches the host's stderr (libprotobuf's complaints
    // included): a rogue cannot flood the host's log.
    ::testing::internal::CaptureStderr();
    const auto messages = GetParam().messages(*target, *other, names);
    for (const auto& [subject, bytes] : messages) {
        rogue.publish(subject, bytes);
    }
    // The feed goes on, and the host with it: a forged delta of a sequence the feed then sends
    // shows when the feed's own comes.
    for (int step = 0; step < 4; ++step) {
        venue->advance(500ms);
    }
    const bool seen =
        GetParam().counter == nullptr || venue->waitFor([&] { return counted() > before; }, 20s);
    const bool told = GetParam().counter == nullptr || venue->waitFor([&] {
        const std::lock_guard lock(log->mutex);
        return !log->messages.empty();
    });
    const std::string written = ::testing::internal::GetCapturedStderr();
    SetLogHandler(LogLevel::Off, nullptr);
    const auto hookedFor = std::chrono::steady_clock::now() - hooked;
    ASSERT_TRUE(seen);
    EXPECT_TRUE(told) << "the log hook heard nothing of it";
    EXPECT_EQ(written, "");
    {
        // Told once a kind, then at most once in ten seconds, however many came: a refusal
        // that goes on (a delta held until reads of the image show the feed never sent it)
        // is told again while it lasts, which on a loaded machine is longer than ten seconds.
        const std::lock_guard lock(log->mutex);
        const auto mayTell = static_cast<std::size_t>(1 + hookedFor / 10s);
        std::map<std::string, std::size_t> tellings;  // by the text, without the count held back
        std::string records;
        for (const std::string& message : log->messages) {
            records += "\n  " + message;
            const bool counted = message.ends_with(" like it since last told)");
            ++tellings[counted ? message.substr(0, message.rfind(" (")) : message];
        }
        for (const auto& [kind, times] : tellings) {
            EXPECT_LE(times, mayTell) << kind;
        }
        EXPECT_LE(tellings.size(), 3U) << messages.size() << " messages, " << log->messages.size()
                                       << " records in " << hookedFor / 1ms << " ms:" << records;
    }
    venue->advance(500ms);
    expectExact();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileMessages,
    ::testing::Values(
        HostileCase{"AFutureEpoch",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_epoch(target.epoch() + 1);
                        d.set_seq(1);
                        return on(names.tickSubject(target.instrument()), d);
                    },
                    &Nats::NatsStats::rejectedEpochs},
        HostileCase{"AnOldEpoch",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_epoch(target.epoch() - 1);
                        d.set_seq(target.seq() + 1);
                        return on(names.tickSubject(target.instrument()), d);
                    },
                    &Nats::NatsStats::rejectedEpochs},
        HostileCase{"AForgedNextDelta",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_seq(target.seq() + 1);
                        return on(names.tickSubject(target.instrument()), d);
                    },
                    &Nats::NatsStats::rejectedSequences},
        HostileCase{"TwoHundredNextDeltasOfNaNAndInfinity",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        std::vector<std::pair<std::string, std::string>> out;
                        for (std::uint64_t i = 1; i <= 200; ++i) {
                            norvane::wire::Delta d = forged(
                                target, i % 2 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                   : std::numeric_limits<double>::infinity());
                            d.set_seq(target.seq() + i);
                            out.emplace_back(names.tickSubject(target.instrument()),
                                             d.SerializeAsString());
                        }
                        return out;
                    },
                    &Nats::NatsStats::rejectedSequences},
        HostileCase{"EveryTruncationOfANextDelta",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_seq(target.seq() + 1);
                        const std::string whole = d.SerializeAsString();
                        std::vector<std::pair<std::string, std::string>> out;
                        for (std::size_t n = 1; n < whole.size(); ++n) {
                            out.emplace_back(names.tickSubject(target.instrument()),
                                             whole.substr(0, n));
                        }
                        return out;
                    },
                    &Nats::NatsStats::rejectedMalformed},
        HostileCase{"ASequenceFarAhead",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_seq(target.seq() + 1000000000000ULL);
                        return on(names.tickSubject(target.instrument()), d);
                    },
                    &Nats::NatsStats::rejectedSequences},
        HostileCase{"AnotherInstrumentsNameOnTheSubject",
                    [](const auto& target, const auto& other, const wire::Names& names) {
                        norvane::wire::Delta d = forged(other, 99999.99);
                        d.set_seq(other.seq() + 1);
                        return on(names.tickSubject(target.instrument()), d);
                    },
                    &Nats::NatsStats::rejectedNames},
        HostileCase{"ANameThatIsNotUtf8",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_instrument("\xc3\x28\xff");
                        d.set_seq(target.seq() + 1);
                        return on(names.tickSubject(target.instrument()), d);
                    },
                    &Nats::NatsStats::rejectedNames},
        HostileCase{"RandomBytes",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        return std::vector<std::pair<std::string, std::string>>{
                            {names.tickSubject(target.instrument()),
                             std::string("\xff\xfe\x07garbage\x00\x01", 13)}};
                    },
                    &Nats::NatsStats::rejectedMalformed},
        HostileCase{"AMessageTooLarge",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        return std::vector<std::pair<std::string, std::string>>{
                            {names.tickSubject(target.instrument()), std::string(100000, 'x')}};
                    },
                    &Nats::NatsStats::rejectedOversized},
        HostileCase{"AHeartbeatWithAnotherEpoch",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Heartbeat beat;
                        beat.set_feed("rogue");
                        beat.set_epoch(target.epoch() + 7);
                        return std::vector<std::pair<std::string, std::string>>{
                            {names.heartbeatSubject(), beat.SerializeAsString()}};
                    },
                    // Taken for a feed started again, whose deltas are then refused until the
                    // feed's own next heartbeat, which has the images read again: how many
                    // come in between depends on the clock, so nothing is counted here.
                    nullptr},
        // A feed that batches its deltas on shards: each delta of a batch is judged as a
        // tick's would be, and also by the shard its subject names.
        HostileCase{"ABatchedForgedNextDelta",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_seq(target.seq() + 1);
                        return std::vector<std::pair<std::string, std::string>>{
                            {names.batchSubject(shardOf(target)),
                             batchOf({d.SerializeAsString()})}};
                    },
                    &Nats::NatsStats::rejectedSequences, kShards},
        HostileCase{"ABatchedDeltaOnAnotherShard",
                    [](const auto& target, const auto& other, const wire::Names& names) {
                        norvane::wire::Delta d = forged(target, 99999.99);
                        d.set_seq(target.seq() + 1);
                        // A shard the host hears: the other member's, unless it is the same.
                        const std::uint32_t shard = shardOf(other) != shardOf(target)
                                                        ? shardOf(other)
                                                        : (shardOf(target) + 1) % kShards;
                        return std::vector<std::pair<std::string, std::string>>{
                            {names.batchSubject(shard), batchOf({d.SerializeAsString()})}};
                    },
                    &Nats::NatsStats::rejectedNames, kShards},
        HostileCase{"ABatchWhoseFramingBreaksOff",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        // A length past the end, a group, a tag of field 0.
                        std::vector<std::pair<std::string, std::string>> out;
                        for (const std::string bytes :
                             {std::string("\x0a\x7f\x01\x02", 4), std::string("\x0b\x0c", 2),
                              std::string("\x00\x00", 2)}) {
                            out.emplace_back(names.batchSubject(shardOf(target)), bytes);
                        }
                        return out;
                    },
                    &Nats::NatsStats::rejectedMalformed, kShards},
        HostileCase{"AGarbageDeltaInABatch",
                    [](const auto& target, const auto&, const wire::Names& names) {
                        return std::vector<std::pair<std::string, std::string>>{
                            {names.batchSubject(shardOf(target)),
                             batchOf({std::string("\xff\xfe\x07garbage", 10)})}};
                    },
                    &Nats::NatsStats::rejectedMalformed, kShards}),
    [](const auto& info) { return std::string(info.param.name); });

// The bucket deleted or purged by a client that is not the feed: the feed notices at its next
// heartbeat and writes it again whole, so that a host starting now is served, and the running
// host's window stays exact.
struct LostBucketCase {
    const char* name;
    bool deleted;  // else purged
};

class LostBucket : public HostileNetwork, public ::testing::WithParamInterface<LostBucketCase> {};

TEST_P(LostBucket, TheFeedWritesItAgainWhole) {
    open();
    venue->advance(1s);
    ASSERT_TRUE(venue->settle());
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, venue->server().url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
    const std::uint64_t healed = venue->feed()->stats().healed;
    if (GetParam().deleted) {
        EXPECT_EQ(js_DeleteKeyValue(js, "NV_MARKET"), NATS_OK);
    } else {
        EXPECT_EQ(js_PurgeStream(js, "KV_NV_MARKET", nullptr, nullptr), NATS_OK);
    }
    jsCtx_Destroy(js);
    natsConnection_Close(connection);
    natsConnection_Destroy(connection);
    ASSERT_TRUE(venue->waitFor([&] { return venue->feed()->stats().healed > healed; }, 20s));
    ASSERT_TRUE(venue->waitFor([&] { return venue->feed()->stats().republished > 0; }, 20s));

    Nats::NatsSettings settings;
    settings.servers = {venue->server().url()};
    Nats::NatsPlatform late(settings);
    ASSERT_TRUE(late.waitUntilReady(20s));
    const std::u16string member = venue->chainMembers("CHAIN.MAJORS").front();
    Testing::ServiceClient client;
    client.subscribe(late.realtime(3), {member}, {u"LAST"});
    ASSERT_TRUE(venue->waitFor(
        [&] {
            ListPairFieldValueAccessor* fields =
                late.realtime(3)->getCurrentFields(&client, member.c_str(), true);
            if (fields == nullptr) {
                return false;
            }
            std::u16string last;
            for (bool more = fields->moveFirst(); more; more = fields->moveNext()) {
                last = fields->getFormattedValue();
            }
            fields->release();
            return last == venue->formattedValue(narrow(member), "LAST");
        },
        20s));
    client.withdraw(late.realtime(3));
    venue->advance(1s);
    expectExact();
}

INSTANTIATE_TEST_SUITE_P(Table, LostBucket,
                         ::testing::Values(LostBucketCase{.name = "Deleted", .deleted = true},
                                           LostBucketCase{.name = "Purged", .deleted = false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second feed of a market on the same server and subject root would reach the same hosts
// with deltas of its own: it refuses to start while the first is alive, and starts once it is
// gone.
TEST_F(HostileNetwork, ASecondFeedStartsOnlyOnceTheFirstIsGone) {
    open();
    Sim::SimulatedMarket other(market());
    Nats::FeedSettings settings;
    settings.network.servers = {venue->server().url()};
    settings.name = "second";
    settings.heartbeatInterval = 100ms;
    try {
        Nats::Feed second(settings, other);
        ADD_FAILURE() << "a second feed started beside the first";
    } catch (const std::runtime_error& refused) {
        EXPECT_NE(std::string(refused.what()).find("already serves"), std::string::npos)
            << refused.what();
    }
    venue->stopFeed();
    EXPECT_NO_THROW(Nats::Feed(settings, other));
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
