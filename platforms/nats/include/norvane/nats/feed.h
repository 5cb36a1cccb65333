// Feed: serves a simulated market to a NATS network. It subscribes to every instrument and
// chain of the market at full tick, keeps each instrument's image and each chain's membership
// in the JetStream key-value bucket, publishes every tick as a delta on the instrument's subject
// (and keeps the latest few, for hosts whose image lacks them) and every membership change on the
// chain's subject, each with its sequence number, and sends a heartbeat while all is in the
// bucket. The norvane-feed program is this around a live market.
//
// Threads: the market's delivery thread hands it the market's data; a thread of its own writes
// the bucket and sends the heartbeat; a thread of the NATS client answers hosts' questions for the
// latest deltas. Any thread may call its members.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "norvane/nats/platform.h"

namespace Norvane::Sim {
class SimulatedMarket;
}

namespace Norvane::Nats {

struct FeedSettings {
    NatsSettings network;  // servers, credentials, subject root and bucket
    std::string name = "norvane-feed";
    std::chrono::milliseconds heartbeatInterval{500};
    // Above 0: the feed keeps this many of the latest deltas of each instrument, an image that
    // changed is written every imageInterval (at least 10 ms), or sooner once half that many
    // deltas passed since its last, and a host asks the feed for the deltas its image lacks: no
    // image write is on a tick's path, and a host still hears every tick after its image.
    // 0: no stream. Then imageInterval 0 writes every tick's image to the bucket before its
    // delta leaves; above 0, images are written at most that often and a host closes the race by
    // reading a first image once more (NatsSettings::imageConfirmDelay), which may fold ticks
    // that raced its subscription into one.
    int tickHistory = 128;
    // Each changed image is a JetStream write the server does beside every delivery: a shorter
    // interval holds the feed and its hosts back (at 50 ms, 2,300 busy instruments are 46k
    // writes a second), a longer one only lengthens the answers a joining host asks for.
    std::chrono::milliseconds imageInterval{250};
    int replicas = 1;  // of the bucket and the stream, on a cluster
    // 0: each instrument's deltas leave on its own subject, so that a deployment can grant or
    // deny a host each instrument by subject. Above 0: the instruments are spread over this many
    // shards (at most 1,024), and the deltas of one market delivery leave together, a message
    // per shard: the server then copies one message to each host where it copied dozens, which
    // is what bounds many hosts, and a host hears every delta of the shards its instruments are
    // in (rights are then granted by shard).
    int shards = 0;
};

struct FeedStats {
    std::uint64_t deltas = 0;
    std::uint64_t imagesWritten = 0;
    std::uint64_t chainChanges = 0;
    std::uint64_t heartbeats = 0;
    std::uint64_t republished = 0;  // times everything was written again after a reconnection
    std::uint64_t healed = 0;       // times the bucket was found deleted or purged, and rewritten
    std::uint64_t rewrites = 0;     // writes the bucket did not take, written again
    bool ready = false;             // everything is in the bucket and the heartbeat runs
};

class Feed {
  public:
    // Connects, creates the bucket, writes the catalogue and starts serving; throws
    // std::runtime_error when the network or the bucket cannot be had. The market must outlive
    // the feed.
    Feed(FeedSettings settings, Sim::SimulatedMarket& market);
    // Withdraws from the market and the network; the bucket keeps the last images.
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // True once everything is in the bucket and the heartbeat runs, within the timeout.
    bool waitUntilReady(std::chrono::milliseconds timeout);
    // Stops or restarts the heartbeat, as a feed that hangs would.
    void setHeartbeat(bool on);
    // Waits until the server has every delta and change published so far.
    void flush();
    FeedStats stats() const;
    // Of everything the market gave it so far.
    NatsSequences sequences() const;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Norvane::Nats
