// NatsPlatform: the realtime service and chain manager over a NATS network. A feed (see feed.h,
// or the norvane-feed program) keeps every instrument's image and every chain's membership in a
// JetStream key-value bucket and publishes ticks and membership changes on per-instrument and
// per-chain subjects; this platform serves a host's subscriptions from them, with the same
// behaviour as the simulated market wherever the realtime manager's contract speaks.
//
// What the platform refuses or cannot do (messages not the feed's, an image or catalogue it
// cannot read) reaches the library's log hook in category "network", each kind at most once in
// ten seconds with a count of the rest; an instrument whose image cannot be had for as long as
// heartbeatTimeout reports STALE until it can.
//
// Threads: the NATS client's threads receive; a worker of the platform's own does the blocking
// work (connecting subscriptions, reading the bucket); every notification to the host's clients
// runs on the platform core's one delivery thread, never two at once. Once removeClient /
// removeChainClient return, no call reaches that client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvane/platforms/market_types.h"
#include "norvane/platforms/platform.h"

namespace Norvane::Nats {

// How to reach the network. No field is ever logged or shown; the password and the credentials
// file stay in this struct and the NATS client.
struct NatsSettings {
    // Servers to try, as nats:// or tls:// URLs; the client fails over among them.
    std::vector<std::string> servers{"nats://127.0.0.1:4222"};
    std::string user;
    std::string password;
    std::string credentialsFile;  // a .creds file (user JWT and NKey seed)
    bool tls = false;
    std::string caFile;  // the certificate authority a TLS server is checked against
    // Where the feed publishes: subject root and bucket name.
    std::string root = "nv";
    std::string bucket = "NV_MARKET";
    std::string clientName = "norvane-host";
    // Each publish is written to the socket at once instead of by the client's flusher, which
    // batches: lower latency for a light publisher, less throughput for a busy one.
    bool sendAtOnce = false;
    std::chrono::milliseconds connectTimeout{5000};
    // No heartbeat from the feed for this long: every instrument is STALE until it comes back.
    std::chrono::milliseconds heartbeatTimeout{2000};
    // Conflation of the LOW, MEDIUM and HIGH services; FULL_TICK passes every delta.
    std::chrono::milliseconds lowInterval{1000};
    std::chrono::milliseconds mediumInterval{250};
    std::chrono::milliseconds highInterval{50};
    // Messages one subscription may hold unread before NATS drops (a slow consumer); a drop is
    // a gap, and a gap brings a fresh image.
    int pendingMessages = 65536;
    // And the bytes it may hold so (0 or less: no limit of bytes). A batching feed's messages
    // hold up to a few hundred deltas each, so the count alone would let a host that falls
    // behind hold gigabytes; this holds about as many deltas as the count does of single ones.
    std::int64_t pendingBytes = std::int64_t{16} * 1024 * 1024;
    // A first image is read again after this, in case a tick raced it (see the README).
    std::chrono::milliseconds imageConfirmDelay{200};
    // Reads of one instrument's image are at least this far apart, however many gaps arrive:
    // deltas that are not the feed's cannot make a host read the bucket faster.
    std::chrono::milliseconds imageReadGap{100};
    // A message on a data subject larger than this is refused before it is parsed.
    std::size_t maxMessageBytes = 1U << 20U;

    // These settings with what the environment says on top: NORVANE_NATS_URL (servers, comma
    // separated), NORVANE_NATS_USER, NORVANE_NATS_PASSWORD, NORVANE_NATS_CREDS,
    // NORVANE_NATS_CA (which also turns TLS on).
    static NatsSettings fromEnvironment(NatsSettings base);
    // These settings with what a file of lines NAME=value says on top, the same names (such as
    // the host.env and feed.env that norvane-feed --write-server-config writes). Blank lines and
    // lines that start with '#' are skipped. Throws std::runtime_error when the file cannot be
    // read or a line is not NAME=value (the line itself is not quoted: it may hold a secret).
    static NatsSettings fromEnvFile(const std::string& path, NatsSettings base);
};

struct NatsStats {
    std::uint64_t deltasApplied = 0;
    std::uint64_t deltasIgnored = 0;  // older than, or already in, the image
    std::uint64_t deltasAsked = 0;    // of deltasApplied, those an image lacked, from the feed
    std::uint64_t gaps = 0;           // deltas missed: the image was read again
    std::uint64_t imagesRead = 0;
    std::uint64_t chainChanges = 0;
    std::uint64_t slowConsumer = 0;  // times NATS reported a subscription too slow
    // Instruments a drop on their shard's subscription put in doubt: each is read again only if
    // its next delta shows a gap, or none comes.
    std::uint64_t suspected = 0;
    std::uint64_t recoveries = 0;  // stale, then OK with fresh images
    std::uint64_t rereads = 0;     // images the worker read again after losing their read
    // Messages refused as not the feed's: larger than maxMessageBytes; not a message of the
    // subject's kind; naming another instrument or chain than their subject; of an epoch the
    // feed's heartbeat or catalogue did not tell; a sequence number the feed's image cannot
    // explain.
    std::uint64_t rejectedOversized = 0;
    std::uint64_t rejectedMalformed = 0;
    std::uint64_t rejectedNames = 0;
    std::uint64_t rejectedEpochs = 0;
    std::uint64_t rejectedSequences = 0;
    bool connected = false;
    bool stale = false;
    // What the platform waits on now: instruments and chains whose image or membership is being
    // read, and reads waiting for their turn (or for a retry).
    std::uint64_t instrumentsReading = 0;
    std::uint64_t chainsReading = 0;
    std::uint64_t readsWaiting = 0;
    // Deltas held now for instruments whose image is being read, to follow it.
    std::uint64_t deltasHeld = 0;
};

// Where a feed or a host stands: the sequence of the latest delta of each instrument and change of
// each chain, in the feed's epoch. A host names only what it holds live. Diagnostics: a monitor
// (or a test) that sees a host's sequences equal to its feed's knows the host has everything the
// feed published of what it holds.
struct NatsSequences {
    std::uint64_t epoch = 0;
    std::unordered_map<std::string, std::uint64_t> instruments;
    std::unordered_map<std::string, std::uint64_t> chains;
    // A host's: false while it reads an image or a membership, doubts an instrument after a drop
    // on its shard, holds one of another epoch than the feed's latest, is stale or is not
    // connected.
    bool settled = true;
};

class NatsPlatform final : public Platforms::Platform {
  public:
    // Connects; throws std::runtime_error when no server answers within connectTimeout. A
    // platform whose feed is not there yet reports every instrument STALE until it comes.
    explicit NatsPlatform(NatsSettings settings);
    // Withdraws from the network and stops delivering; no client is called afterwards.
    ~NatsPlatform() override;
    NatsPlatform(const NatsPlatform&) = delete;
    NatsPlatform& operator=(const NatsPlatform&) = delete;

    IVelaRealtime* realtime(std::int32_t updateRate) override;
    IVelaChainManager* chainManager() override;

    // True once the feed's catalogue is read and its heartbeat heard, within the timeout; false
    // also tells the log hook (category "network") what it still waits on.
    bool waitUntilReady(std::chrono::milliseconds timeout);
    // What the platform waits on before it is ready, in words (the connection, the feed's
    // catalogue in its bucket, its heartbeat, images read again after an outage); empty when
    // ready.
    std::string waitingFor() const;
    // Nothing received waits to reach a client: no image being read, no change waiting for its
    // rate's next delivery, no notification queued or running.
    bool idle() const;
    NatsStats stats() const;
    NatsSequences sequences() const;
    Platforms::MarketStats marketStats() const;
    Platforms::LiveObjects liveObjects() const;
    std::size_t registeredClients() const;
    // The fields the feed's catalogue names (once ready), in its order.
    std::vector<std::string> fieldNames() const;
    // Notifications queued for the host's clients and not yet delivered.
    std::size_t pendingDeliveries() const;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Norvane::Nats
