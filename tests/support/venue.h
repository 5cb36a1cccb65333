// Where an end-to-end test's host gets its data: straight from a stepped simulated market, or
// from the same market served by a feed through a NATS server of the test's own to the network
// platform. A test steps the market and then sees what its host heard, whichever the venue.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "norvane/sim/market.h"

namespace Norvane::Testing {

enum class VenueKind { Simulated, Network };

// The venues this build and machine can run: the network one needs the NATS platform built and
// nats-server installed.
std::vector<VenueKind> venueKinds();
std::string venueName(VenueKind kind);

class Venue {
  public:
    // config must be a stepped market's.
    static std::unique_ptr<Venue> make(VenueKind kind, Sim::MarketConfig config);
    virtual ~Venue() = default;
    Venue(const Venue&) = delete;
    Venue& operator=(const Venue&) = delete;

    VenueKind kind() const { return m_kind; }
    // Where the data comes from, for injections and for what it holds now.
    Sim::SimulatedMarket& market() { return *m_market; }
    // What serves the host.
    virtual Platforms::Platform& platform() = 0;

    // Moves the market's clock, then waits until the host heard all of it.
    virtual void advance(std::chrono::milliseconds duration) = 0;
    // Delivers what is pending, then waits until the host heard all of it.
    virtual void deliverPending() = 0;
    // Clients registered and objects alive at the platform that serves the host.
    virtual std::size_t registeredClients() const = 0;
    virtual Platforms::LiveObjects liveObjects() const = 0;

    std::vector<std::u16string> chainMembers(const std::string& chain) const {
        return m_market->chainMembers(chain);
    }
    std::vector<std::string> instrumentNames() const { return m_market->instrumentNames(); }
    std::u16string formattedValue(const std::string& instrument, const std::string& field) const {
        return m_market->formattedValue(instrument, field);
    }
    Sim::MarketStats stats() const { return m_market->stats(); }
    void chainReplace(const std::string& chain, int position, const std::string& instrument) {
        m_market->chainReplace(chain, position, instrument);
    }

  protected:
    Venue(VenueKind kind, Sim::MarketConfig config)
        : m_kind(kind), m_market(std::make_unique<Sim::SimulatedMarket>(std::move(config))) {}

  private:
    VenueKind m_kind;
    std::unique_ptr<Sim::SimulatedMarket> m_market;
};

}  // namespace Norvane::Testing
