#include "venue.h"

#include <stdexcept>
#include <thread>

#ifdef NORVANE_TEST_NATS
#include "nats_server.h"
#include "norvane/nats/feed.h"
#include "norvane/nats/platform.h"
#endif

namespace Norvane::Testing {

namespace {

class SimulatedVenue final : public Venue {
  public:
    explicit SimulatedVenue(Sim::MarketConfig config)
        : Venue(VenueKind::Simulated, std::move(config)) {}
    Platforms::Platform& platform() override { return market(); }
    void advance(std::chrono::milliseconds duration) override { market().advance(duration); }
    void deliverPending() override { market().deliverPending(); }
    std::size_t registeredClients() const override {
        return const_cast<SimulatedVenue*>(this)->market().registeredClients();
    }
    Platforms::LiveObjects liveObjects() const override {
        return const_cast<SimulatedVenue*>(this)->market().liveObjects();
    }
};

#ifdef NORVANE_TEST_NATS
class NetworkVenue final : public Venue {
  public:
    explicit NetworkVenue(Sim::MarketConfig config) : Venue(VenueKind::Network, std::move(config)) {
        Nats::FeedSettings feedSettings;
        feedSettings.network.servers = {m_server.url()};
        feedSettings.imageInterval = std::chrono::milliseconds{20};
        feedSettings.heartbeatInterval = std::chrono::milliseconds{100};
        m_feed = std::make_unique<Nats::Feed>(feedSettings, market());
        // The stepped market tells the feed its images only when asked to deliver.
        for (int i = 0; i < 500 && !m_feed->waitUntilReady(std::chrono::milliseconds{10}); ++i) {
            market().deliverPending();
        }
        if (!m_feed->stats().ready) {
            throw std::runtime_error("the feed did not come up");
        }
        Nats::NatsSettings hostSettings;
        hostSettings.servers = {m_server.url()};
        hostSettings.heartbeatTimeout = std::chrono::seconds{5};
        hostSettings.imageConfirmDelay = std::chrono::milliseconds{40};
        m_host = std::make_unique<Nats::NatsPlatform>(hostSettings);
        if (!m_host->waitUntilReady(std::chrono::seconds{10})) {
            throw std::runtime_error("the network platform did not hear the feed");
        }
    }
    ~NetworkVenue() override {
        m_host.reset();
        m_feed.reset();
    }
    NetworkVenue(const NetworkVenue&) = delete;
    NetworkVenue& operator=(const NetworkVenue&) = delete;

    Platforms::Platform& platform() override { return *m_host; }
    void advance(std::chrono::milliseconds duration) override {
        market().advance(duration);
        settle();
    }
    void deliverPending() override {
        market().deliverPending();
        settle();
    }
    std::size_t registeredClients() const override { return m_host->registeredClients(); }
    Platforms::LiveObjects liveObjects() const override { return m_host->liveObjects(); }

  private:
    // Everything the feed published reached the server; the host is then done once it has been
    // idle, with nothing new applied, for a while.
    void settle() {
        m_feed->flush();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        std::uint64_t last = ~0ULL;
        int quiet = 0;
        while (std::chrono::steady_clock::now() < until && quiet < 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            if (!m_host->idle()) {
                quiet = 0;
                continue;
            }
            const Nats::NatsStats s = m_host->stats();
            const std::uint64_t now = s.deltasApplied + s.deltasIgnored + s.imagesRead +
                                      s.chainChanges + m_host->marketStats().notifications;
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }

    NatsServer m_server;
    std::unique_ptr<Nats::Feed> m_feed;
    std::unique_ptr<Nats::NatsPlatform> m_host;
};
#endif

}  // namespace

std::vector<VenueKind> venueKinds() {
    std::vector<VenueKind> kinds{VenueKind::Simulated};
#ifdef NORVANE_TEST_NATS
    if (!NatsServer::binary().empty()) {
        kinds.push_back(VenueKind::Network);
    }
#endif
    return kinds;
}

std::string venueName(VenueKind kind) {
    return kind == VenueKind::Simulated ? "Simulated" : "Network";
}

std::unique_ptr<Venue> Venue::make(VenueKind kind, Sim::MarketConfig config) {
#ifdef NORVANE_TEST_NATS
    if (kind == VenueKind::Network) {
        return std::make_unique<NetworkVenue>(std::move(config));
    }
#endif
    return std::make_unique<SimulatedVenue>(std::move(config));
}

}  // namespace Norvane::Testing
