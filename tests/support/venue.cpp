/*
 * Gives a test its source of market data: venueKinds tells which kinds can run here, and
 * Venue::make builds one, with the market either serving the host itself or feeding it through
 * NATS.
 */
#include "venue.h"

#include <stdexcept>
#include <thread>

#ifdef NORVANE_TEST_NATS
#include "network_venue.h"
#endif

namespace Norvane::Testing {

namespace {

class SimulatedVenue final : public Venue {
  public:
    explicit SimulatedVenue(Sim::MarketConfig config)
        : Venue(VenueKind::Simulated, std::move(config)) {}
    Platforms::Platform& platform() override { return market(); }
    // The market is itself the host's platform, so no wait for a network follows the step, unlike
    // in NetworkVenue.
    void advance(std::chrono::milliseconds duration) override { market().advance(duration); }
    void deliverPending() override { market().deliverPending(); }
    std::size_t registeredClients() const override {
        // market() is not const, so a const method needs the cast to reach the market the base
        // class owns.
        return const_cast<SimulatedVenue*>(this)->market().registeredClients();
    }
    Platforms::LiveObjects liveObjects() const override {
        return const_cast<SimulatedVenue*>(this)->market().liveObjects();
    }
};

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
    // Without NORVANE_TEST_NATS this branch is compiled out, and asking for Network gives a venue
    // whose kind() is Simulated.
    if (kind == VenueKind::Network) {
        return std::make_unique<NetworkVenue>(std::move(config), NetworkVenue::Options{});
    }
#endif
    return std::make_unique<SimulatedVenue>(std::move(config));
}

}  // namespace Norvane::Testing
