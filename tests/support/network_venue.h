// The network venue, with what the network's own tests need besides: the server, the feed and
// the host platform to break and mend, and credentials to connect with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nats_server.h"
#include "norvane/nats/feed.h"
#include "norvane/nats/platform.h"
#include "venue.h"

namespace Norvane::Testing {

class NetworkVenue final : public Venue {
  public:
    struct Options {
        NatsServer::Options server;
        // Users of a server configuration of the test's own (empty: the server's env files').
        std::string feedUser;
        std::string feedPassword;
        // Changes to the host platform's settings (servers and credentials are set already).
        std::function<void(Nats::NatsSettings&)> host;
        std::string hostUser;
        std::string hostPassword;
        // The servers the host knows (empty: the venue's server); on a cluster it learns the
        // others from them.
        std::vector<std::string> hostServers;
        int replicas = 1;  // of the feed's bucket
        int shards = 0;    // the feed's (0: a subject per instrument)
    };

    NetworkVenue(Sim::MarketConfig config, Options options);
    ~NetworkVenue() override;
    NetworkVenue(const NetworkVenue&) = delete;
    NetworkVenue& operator=(const NetworkVenue&) = delete;

    Platforms::Platform& platform() override { return *m_host; }
    // How the next feed started sends its deltas.
    void setFeedShards(int shards) { m_options.shards = shards; }
    void advance(std::chrono::milliseconds duration) override;
    void deliverPending() override;
    std::size_t registeredClients() const override { return m_host->registeredClients(); }
    Platforms::LiveObjects liveObjects() const override { return m_host->liveObjects(); }

    NatsServer& server() { return m_server; }
    Nats::NatsPlatform& host() { return *m_host; }
    Nats::Feed* feed() { return m_feed.get(); }
    // A feed of the same market started again (a new epoch), or stopped.
    void startFeed();
    void stopFeed() { m_feed.reset(); }
    // Waits until the host heard all that was published (true), or the timeout passed.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds{60});
    // The display text of a field in the host platform's own image of an instrument (as client
    // holds it, or all of it), or nullopt when it has no image.
    std::optional<std::u16string> hostValue(const std::u16string& instrument,
                                            const std::u16string& field,
                                            IVelaRealtimeClient* client = nullptr);
    // Waits until the predicate on the host holds.
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds{20});

  private:
    // The host is idle at the feed's latest sequence of everything it holds live.
    bool heardAllOfTheFeed() const;

    Options m_options;
    NatsServer m_server;
    std::unique_ptr<Nats::Feed> m_feed;
    std::unique_ptr<Nats::NatsPlatform> m_host;
};

}  // namespace Norvane::Testing
