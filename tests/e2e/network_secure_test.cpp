// The secure deployment norvane-feed writes, on a real server: a host's user can read and can
// change nothing (publish on the feed's subjects, write, purge or delete the bucket), and the
// server turns away anonymous clients, a wrong or missing password, a plain connection and an
// authority it was not made by, each with a reason of its own that shows no secret.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "nats_tap.h"
#include "network_venue.h"
#include "norvane/nats/deployment.h"
#include "service_client.h"

namespace Norvane::Nats {
namespace {

using Testing::NatsServer;
using Testing::NetworkVenue;
using namespace std::chrono_literals;

// The seed is fixed and the market is stepped, so prices move when a test calls advance() and each
// run sees the same ones.
Sim::MarketConfig market() {
    Sim::MarketConfig c;
    c.mode = Sim::Mode::Stepped;
    c.seed = 5;
    c.churnInterval = 0ms;
    c.wideChainSize = 0;
    return c;
}

class SecureDeployment : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies use venue
    // without a null check.
    void SetUp() override {
        if (NatsServer::binary().empty()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
        // Default options are expected to give a secured server. The assertion below holds them to
        // it, since the refusals tested here mean nothing on an open one.
        venue = std::make_unique<NetworkVenue>(market(), NetworkVenue::Options{});
        ASSERT_TRUE(venue->server().secure());
    }
    std::unique_ptr<NetworkVenue> venue;
};

// What the hosts' user tries, on a connection of its own; the bytes it publishes are recognisable
// on the wire.
struct Attempt {
    const char* name;
    // Returns what the client library says. For a plain publish that is NATS_OK even when the
    // server refuses it, because the refusal arrives later on the connection.
    std::function<natsStatus(natsConnection*, jsCtx*)> act;
};

// gtest finds this by argument lookup when it prints a parameter; without it the struct would
// appear as raw bytes.
void PrintTo(const Attempt& c, std::ostream* out) {
    *out << c.name;
}

// Passed to C functions through data(), so it must stay a view of a whole, null-terminated
// literal.
constexpr std::string_view kForged = "forged by a host";

const Attempt kAttempts[] = {
    {"PublishADelta",
     [](natsConnection* c, jsCtx*) {
         // The instrument ALAX.NV is one subject token here, its dot written as _2E. That way
         // nv.tick.* matches it, as * stands for exactly one token.
         return natsConnection_PublishString(c, "nv.tick.ALAX_2ENV", kForged.data());
     }},
    {"PublishAChainChange",
     [](natsConnection* c, jsCtx*) {
         return natsConnection_PublishString(c, "nv.chain.CHAIN_2EMAJORS", kForged.data());
     }},
    {"PublishAHeartbeat",
     [](natsConnection* c, jsCtx*) {
         return natsConnection_PublishString(c, "nv.feed.heartbeat", kForged.data());
     }},
    {"WriteAnImage",
     [](natsConnection*, jsCtx* js) {
         kvStore* kv = nullptr;
         // A refusal to open the bucket counts as well: its status is returned, and there is then
         // no store to destroy.
         natsStatus status = js_KeyValue(&kv, js, "NV_MARKET");
         if (status == NATS_OK) {
             std::uint64_t revision = 0;
             status = kvStore_PutString(&revision, kv, "i.ALAX_2ENV", kForged.data());
             kvStore_Destroy(kv);
         }
         return status;
     }},
    {"PurgeTheBucket",
     [](natsConnection*, jsCtx* js) {
         // A key-value bucket is kept in a stream named KV_ plus the bucket's name, so it can also
         // be emptied from the stream side.
         return js_PurgeStream(js, "KV_NV_MARKET", nullptr, nullptr);
     }},
    {"DeleteTheBucket",
     [](natsConnection*, jsCtx* js) { return js_DeleteKeyValue(js, "NV_MARKET"); }},
    {"MakeAStream",
     [](natsConnection*, jsCtx* js) {
         jsStreamConfig config;
         jsStreamConfig_Init(&config);
         config.Name = "ROGUE";
         // Overlaps each subject below nv, so such a stream would capture the feed's own traffic.
         const char* subjects[] = {"nv.>"};
         config.Subjects = subjects;
         config.SubjectsLen = 1;
         config.Storage = js_MemoryStorage;
         return js_AddStream(nullptr, js, &config, nullptr, nullptr);
     }},
};

// WithParamInterface rather than TestWithParam, because SecureDeployment already derives from
// testing::Test and a second base of that type would be ambiguous.
class HostUserAttempts : public SecureDeployment, public ::testing::WithParamInterface<Attempt> {};

// Refused by the server: the attempt fails (or, for a publish, the server answers with a
// permissions violation), no host sees the forged bytes, and the bucket, the feed and the host
// go on as before.
TEST_P(HostUserAttempts, AreRefusedAndChangeNothing) {
    std::mutex mutex;
    std::set<std::string> heard;
    // Captures nothing, so that it converts to the C callback type; its state comes through
    // closure. It runs on a thread of the library, hence the lock, and it owns msg and must
    // destroy it.
    const auto onMessage = [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* seen = static_cast<std::pair<std::mutex*, std::set<std::string>*>*>(closure);
        const std::lock_guard lock(*seen->first);
        seen->second->insert(std::string(natsMsg_GetData(msg),
                                         static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
        natsMsg_Destroy(msg);
    };
    std::pair<std::mutex*, std::set<std::string>*> closure{&mutex, &heard};
    // Declared after mutex, heard and closure, so it is destroyed before the things its callback
    // points at. It logs in as the hosts do and hears what a host may hear.
    Testing::NatsTap tap(NatsServer::connect(venue->server().hostSettings()));
    ASSERT_NE(tap.connection(), nullptr);
    for (const char* subject : {"nv.tick.*", "nv.chain.*", "nv.feed.heartbeat"}) {
        ASSERT_EQ(tap.subscribe(subject, onMessage, &closure), NATS_OK);
    }
    // A round trip to the server, so the subscriptions are in force before the attempt. Otherwise
    // a forged message could pass unheard and the test would still succeed.
    ASSERT_EQ(natsConnection_Flush(tap.connection()), NATS_OK);
    Testing::ServiceClient client;
    client.subscribe(venue->host().realtime(3), {u"ALAX.NV"}, {u"LAST"});

    // Separate from the tap and the host, so that the error read below can only come from this
    // attempt.
    natsConnection* rogue = NatsServer::connect(venue->server().hostSettings());
    ASSERT_NE(rogue, nullptr);
    jsOptions options;
    jsOptions_Init(&options);
    // Milliseconds. A refused JetStream request gets no reply and ends by timing out, so this
    // bounds how long such an attempt takes.
    options.Wait = 1000;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, rogue, &options), NATS_OK);
    const natsStatus status = GetParam().act(rogue, js);
    // Publishing only buffers. The flush makes the server handle the message and brings any
    // permissions violation back before the last error is read.
    natsConnection_Flush(rogue);
    const char* text = nullptr;
    const natsStatus last = natsConnection_GetLastError(rogue, &text);
    // Either sign is enough: PublishADelta returns NATS_OK but leaves NATS_NOT_PERMITTED as the
    // last error, while a purge that times out fails by its own status.
    EXPECT_TRUE(status != NATS_OK || last == NATS_NOT_PERMITTED)
        << "the server let the hosts' user do it";
    jsCtx_Destroy(js);
    natsConnection_Close(rogue);
    natsConnection_Destroy(rogue);

    // Gives the feed something to publish after the attempt, so the checks below see live traffic
    // and a bucket still in use.
    venue->advance(1s);
    ASSERT_TRUE(venue->settle());
    natsConnection_Flush(tap.connection());
    {
        const std::lock_guard lock(mutex);
        // Shows that the tap works; a deaf one would pass the next check without proving anything.
        EXPECT_FALSE(heard.empty()) << "the tap heard nothing of the feed";
        EXPECT_EQ(heard.count(std::string(kForged)), 0U) << "a host heard the forged bytes";
    }
    EXPECT_EQ(venue->feed()->stats().healed, 0U) << "the bucket was lost";
    const NatsStats host = venue->host().stats();
    // Each counter must be zero, so one check of the sum covers all three.
    EXPECT_EQ(host.rejectedMalformed + host.rejectedNames + host.rejectedEpochs, 0U);
    EXPECT_EQ(venue->hostValue(u"ALAX.NV", u"LAST"),
              std::optional(venue->formattedValue("ALAX.NV", "LAST")));
    // The client is a local and dies before the fixture's venue, so the host has to let go of it
    // first.
    client.withdraw(venue->host().realtime(3));
}

INSTANTIATE_TEST_SUITE_P(Table, HostUserAttempts, ::testing::ValuesIn(kAttempts),
                         [](const auto& info) { return std::string(info.param.name); });

// Connections the server turns away, each with what the user should change, and no password
// in the message.
struct Refusal {
    const char* name;
    // Edits a copy of settings that would connect, so the change is the only cause of the refusal.
    // The second argument serves rows that need a foreign deployment.
    std::function<void(NatsSettings&, const NatsServer& other)> change;
    // Part of the expected message. The test also searches it for "TLS" to decide whether the row
    // needs a server with TLS.
    const char* says;
};

void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.name;
}

const Refusal kRefusals[] = {
    {"Anonymous",
     [](NatsSettings& s, const NatsServer&) {
         // Both are cleared; MissingPassword keeps the user and expects another message.
         s.user.clear();
         s.password.clear();
     },
     "wants a user and password"},
    {"WrongPassword", [](NatsSettings& s, const NatsServer&) { s.password = "not-the-password"; },
     "refused user \"norvane-host\""},
    {"MissingPassword", [](NatsSettings& s, const NatsServer&) { s.password.clear(); },
     "none is set"},
    {"PlainConnection",
     [](NatsSettings& s, const NatsServer&) {
         s.tls = false;
         s.caFile.clear();
         s.servers = {"nats://" + s.servers.front().substr(std::string("tls://").size())};
     },
     "requires TLS"},
    {"AnAuthorityFileThatIsNotThere",
     [](NatsSettings& s, const NatsServer&) { s.caFile = "/nonexistent/norvane-ca.pem"; },
     "cannot read /nonexistent/norvane-ca.pem as a certificate"},
    {"AnotherDeploymentsAuthority",
     [](NatsSettings& s, const NatsServer& other) { s.caFile = other.hostSettings().caFile; },
     "TLS failed"},
};

class Refused : public SecureDeployment, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, ConnectionsSayWhyWithoutASecret) {
    // True for "requires TLS" and "TLS failed". The row with the absent authority file does not
    // say TLS, so it runs either way.
    const bool aboutTls = std::string(GetParam().says).find("TLS") != std::string::npos;
    if (aboutTls && !venue->server().tls()) {
        GTEST_SKIP() << "this run's deployment has no TLS (NORVANE_TEST_NATS_TLS=0)";
    }
    const NatsServer other;  // a deployment of its own: another authority, other passwords
    NatsSettings settings = venue->server().hostSettings();
    // Taken before the change, which may clear it. An empty string is found in any text, so the
    // check for a leak would then fail on every message.
    const std::string password = settings.password;
    GetParam().change(settings, other);
    settings.connectTimeout = 3s;
    try {
        // The refusal must come from the constructor itself; nothing here waits for the platform
        // to be ready.
        NatsPlatform platform(settings);
        FAIL() << "connected";
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(GetParam().says), std::string::npos) << what;
        EXPECT_EQ(what.find(password), std::string::npos) << what;
        // The password a user typed wrongly must stay out of the message too.
        EXPECT_EQ(what.find("not-the-password"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The files a deployment is made of: secrets and keys for the owner alone, the env files in the
// names the hosts read, the configuration refusing what would change its meaning.
TEST(DeploymentFiles, SecretsAreTheOwnersAndUnsafeRequestsAreRefused) {
    const Testing::ScratchFolder scratch;
    DeploymentRequest request;
    request.dir = scratch.path() / "net";
    request.passwordCost = 4;
    const Deployment written = writeServerConfig(parseListen("127.0.0.1:4333", request));
    EXPECT_EQ(written.url, "tls://127.0.0.1:4333");
    for (const auto& path : {written.config, written.key, written.feedEnv, written.hostEnv}) {
        const auto permissions = std::filesystem::status(path).permissions();
        // Masks the six group and other bits: 0600 leaves nothing and passes, 0640 leaves 0040 and
        // fails. The authority's certificate is not in the list, being public by nature.
        EXPECT_EQ(
            permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none)
            << path;
    }
    // Read back with the settings' own parser, so a variable name that writer and reader disagree
    // on shows up here.
    const NatsSettings host = NatsSettings::fromEnvFile(written.hostEnv.string(), {});
    EXPECT_EQ(host.servers, std::vector<std::string>{"tls://127.0.0.1:4333"});
    EXPECT_EQ(host.user, kHostUser);
    EXPECT_EQ(host.caFile, written.ca.string());
    EXPECT_TRUE(host.tls);
    EXPECT_GE(host.password.size(), 40U);
    const NatsSettings feed = NatsSettings::fromEnvFile(written.feedEnv.string(), {});
    // With a shared password, a host could log in as the feed and write.
    EXPECT_NE(feed.password, host.password);
    std::ifstream config(written.config);
    const std::string text{std::istreambuf_iterator<char>(config), {}};
    EXPECT_EQ(text.find(host.password), std::string::npos) << "a password in the clear";
    EXPECT_EQ(text.find(feed.password), std::string::npos) << "a password in the clear";

    // The folder already holds the deployment written above, and replacing it would invalidate the
    // passwords in env files already handed out.
    EXPECT_THROW(writeServerConfig(request), std::runtime_error) << "overwrote a deployment";
    // Each entry spoils one field: a quote and newline that would end the value and start a new
    // block, a wildcard, an empty token, spaces, shell characters, a zero port.
    const std::vector<std::function<void(DeploymentRequest&)>> unsafe{
        [](DeploymentRequest& r) { r.host = "127.0.0.1\"\nauthorization {}"; },
        [](DeploymentRequest& r) { r.root = "nv.>"; },
        [](DeploymentRequest& r) { r.root = "nv..x"; },
        [](DeploymentRequest& r) { r.bucket = "NV MARKET"; },
        [&](DeploymentRequest& r) { r.dir = scratch.path() / "a dir;rm -rf x"; },
        [](DeploymentRequest& r) { r.port = 0; },
    };
    for (std::size_t i = 0; i < unsafe.size(); ++i) {
        DeploymentRequest bad = request;
        // A fresh folder for each request, so the throw cannot come from the deployment already in
        // net. It is set before the entry runs, since one entry replaces the folder.
        bad.dir = scratch.path() / ("bad" + std::to_string(i));
        unsafe[i](bad);
        EXPECT_THROW(writeServerConfig(bad), std::runtime_error) << "request " << i;
    }
    // In turn: no port, no host, an empty port, one above the highest port 65535, an IPv6 address
    // without brackets, and a port with a letter in it.
    for (const char* listen : {"127.0.0.1", ":4222", "host:", "host:65536", "::1:4222", "h:4x"}) {
        EXPECT_THROW(parseListen(listen, request), std::invalid_argument) << listen;
    }
    // Brackets mark where an IPv6 address ends and are not part of the host.
    EXPECT_EQ(parseListen("[::1]:4222", request).host, "::1");
}

}  // namespace
}  // namespace Norvane::Nats
