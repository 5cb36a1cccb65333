// What a host reports when the bucket fails it, instead of showing nothing or old values as if
// they were current: an instrument whose image cannot be read goes STALE (and the log hook hears
// why) until the feed writes it again, then OK with the image; a feed's catalogue that is not
// there keeps the platform from being ready, and it says so.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "market.pb.h"
#include "network_venue.h"
#include "norvane/datastreaming.h"
#include "service_client.h"
#include "wire.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::NatsServer;
using Testing::NetworkVenue;
using namespace std::chrono_literals;

std::string narrow(const std::u16string& s) {
    return {s.begin(), s.end()};
}

// Every status it hears, in order, by instrument.
class StatusClient final : public Testing::ServiceClient {
  public:
    void status(const char16_t* instrument, std::int32_t status) override {
        const std::lock_guard lock(mutex);
        heard[narrow(instrument)].push_back(status);
    }
    std::int32_t last(const std::string& instrument) {
        const std::lock_guard lock(mutex);
        const auto& list = heard[instrument];
        return list.empty() ? 0 : list.back();
    }
    std::mutex mutex;
    std::map<std::string, std::vector<std::int32_t>> heard;
};

constexpr std::int32_t kOk = 1;
constexpr std::int32_t kStale = 2;

// The log hook's records of the network, kept. The hook holds them too: a platform's thread may
// still be in it when the test moves on.
struct NetworkLog {
    struct Records {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    NetworkLog() : records(std::make_shared<Records>()) {
        SetLogHandler(LogLevel::Info, [records = records](const LogRecord& record) {
            if (record.category == "network") {
                const std::lock_guard lock(records->mutex);
                records->messages.push_back(record.message);
            }
        });
    }
    ~NetworkLog() { SetLogHandler(LogLevel::Off, nullptr); }
    NetworkLog(const NetworkLog&) = delete;
    NetworkLog& operator=(const NetworkLog&) = delete;
    bool has(const std::string& part) const {
        const std::lock_guard lock(records->mutex);
        for (const std::string& message : records->messages) {
            if (message.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::shared_ptr<Records> records;
};

Sim::MarketConfig market() {
    Sim::MarketConfig c;
    c.mode = Sim::Mode::Stepped;
    c.seed = 17;
    c.churnInterval = 0ms;
    c.ticksPerSecond = 8;
    c.wideChainSize = 0;
    return c;
}

struct UnreadableCase {
    const char* name;
    bool subscribedBefore;  // else subscribed after the image went bad
    const char* image;      // what the bucket holds for it
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.name;
}

class UnreadableImage : public ::testing::TestWithParam<UnreadableCase> {
  protected:
    void SetUp() override {
        if (NatsServer::binary().empty()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
        // Open, so that a client other than the feed can spoil the bucket.
        NetworkVenue::Options options;
        options.server.secure = false;
        options.host = [](Nats::NatsSettings& s) { s.heartbeatTimeout = 2s; };
        venue = std::make_unique<NetworkVenue>(market(), std::move(options));
    }
    std::unique_ptr<NetworkVenue> venue;
};

TEST_P(UnreadableImage, MakesItsInstrumentStaleUntilTheFeedWritesItAgain) {
    NetworkLog log;
    const std::u16string member = venue->chainMembers("CHAIN.MAJORS").front();
    const std::string name = narrow(member);
    StatusClient client;
    IVelaRealtime* service = venue->host().realtime(3);
    if (GetParam().subscribedBefore) {
        client.subscribe(service, {member}, {u"LAST"});
        ASSERT_TRUE(venue->waitFor([&] { return client.last(name) == kOk; }));
    }
    natsConnection* rogue = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&rogue, venue->server().url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, rogue, nullptr), NATS_OK);
    ASSERT_EQ(js_KeyValue(&kv, js, "NV_MARKET"), NATS_OK);
    const std::string key = Nats::wire::Names::imageKey(name);
    if (GetParam().image != nullptr) {
        std::uint64_t revision = 0;
        ASSERT_EQ(kvStore_PutString(&revision, kv, key.c_str(), GetParam().image), NATS_OK);
    } else {
        ASSERT_EQ(kvStore_Delete(kv, key.c_str()), NATS_OK);
    }
    if (GetParam().subscribedBefore) {
        // The host has no reason of its own to read the image again: a delta far ahead, of the
        // feed's epoch, is one.
        kvEntry* entry = nullptr;
        ASSERT_EQ(kvStore_Get(&entry, kv, Nats::wire::Names::catalogueKey().c_str()), NATS_OK);
        norvane::wire::Catalogue catalogue;
        ASSERT_TRUE(catalogue.ParseFromArray(kvEntry_Value(entry), kvEntry_ValueLen(entry)));
        kvEntry_Destroy(entry);
        norvane::wire::Delta ahead;
        ahead.set_instrument(name);
        ahead.set_epoch(catalogue.epoch());
        ahead.set_seq(1000000000);
        const std::string bytes = ahead.SerializeAsString();
        natsConnection_Publish(rogue, Nats::wire::Names().tickSubject(name).c_str(), bytes.data(),
                               static_cast<int>(bytes.size()));
        natsConnection_Flush(rogue);
    } else {
        client.subscribe(service, {member}, {u"LAST"});
    }
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
    natsConnection_Close(rogue);
    natsConnection_Destroy(rogue);

    // Not old values shown as current, and not silence: STALE, and the log says why.
    ASSERT_TRUE(venue->waitFor([&] { return client.last(name) == kStale; }, 30s));
    EXPECT_TRUE(venue->waitFor([&] { return log.has("instrument " + name + " is STALE"); }))
        << "the log hook heard nothing of it";
    // The feed writes the image again with the instrument's next tick: OK, and its value.
    ASSERT_TRUE(venue->waitFor(
        [&] {
            venue->market().advance(250ms);
            return client.last(name) == kOk && venue->hostValue(member, u"LAST", &client) ==
                                                   venue->formattedValue(name, "LAST");
        },
        30s));
    EXPECT_TRUE(venue->waitFor([&] { return log.has("instrument " + name + " is served again"); }));
    client.withdraw(service);
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableImage,
                         ::testing::Values(UnreadableCase{.name = "SubscribedThenUnreadable",
                                                          .subscribedBefore = true,
                                                          .image = "not an image"},
                                           UnreadableCase{.name = "SubscribedThenDeleted",
                                                          .subscribedBefore = true,
                                                          .image = nullptr},
                                           UnreadableCase{.name = "UnreadableThenSubscribed",
                                                          .subscribedBefore = false,
                                                          .image = "not an image"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host on a server where no feed ever wrote its bucket: not ready, and it says on what.
TEST(NoCatalogue, TheHostSaysItWaitsForTheFeedsCatalogue) {
    if (NatsServer::binary().empty()) {
        GTEST_SKIP() << "nats-server is not installed";
    }
    const NatsServer server;
    NetworkLog log;
    Nats::NatsSettings settings = server.hostSettings();
    settings.heartbeatTimeout = 500ms;
    Nats::NatsPlatform host(settings);
    EXPECT_FALSE(host.waitUntilReady(1500ms));
    EXPECT_NE(host.waitingFor().find("catalogue in bucket NV_MARKET"), std::string::npos)
        << host.waitingFor();
    EXPECT_TRUE(log.has("waiting for the feed's catalogue"));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!log.has("catalogue in bucket NV_MARKET is missing") &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(log.has("catalogue in bucket NV_MARKET is missing"));
}

}  // namespace
}  // namespace Norvane::Data::DataStreaming
