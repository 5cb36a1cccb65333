// SimulatedMarket: a stand-in for the realtime manager library. It serves realtime subscriptions
// and chains from a built-in universe of invented instruments whose prices follow a seeded random
// walk, with chain membership churn, statuses, errors and injectable faults.
//
// Two modes. Live: a delivery thread of the market's own calls clients back on wall-clock time.
// Stepped: no thread; advance() moves a virtual clock and runs the deliveries inside that call,
// so a test is exact and independent of timing.
//
// The registry, chain views, conflation and delivery are the platform core's, shared with the
// network platform; this holds the universe and what tests and demos inject.
//
// Threads: every notification to every client runs on the one delivery thread (live) or inside
// advance() (stepped); notifications never overlap. Once removeClient / removeChainClient return,
// no call reaches that client: from another thread they wait for a delivery in progress to it;
// from inside that delivery they return at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norvane/platforms/market_types.h"
#include "norvane/sim/platform.h"
#include "orratools.h"

namespace Norvane::Sim {

using Platforms::ErrorCode;
using Platforms::LiveObjects;
using Platforms::MarketStats;
using Platforms::Mode;
// One field of an injected update, with its typed value and display text.
using SimField = Platforms::FieldValue;

struct ChainSpec {
    std::string name;
    std::vector<std::string> members;
    bool churn = true;  // takes part in membership churn
};

struct MarketConfig {
    Mode mode = Mode::Live;
    std::uint64_t seed = 20261222;
    // Named instruments of the universe (at most 312); the scale chain adds its own.
    int universeSize = 300;
    // Members of the scale chain "CHAIN.WIDE" (0: none).
    int wideChainSize = 5000;
    // Chains besides the built-in ones (CHAIN.MAJORS 50, CHAIN.TECH 20, CHAIN.SMALL 5,
    // CHAIN.ALL, CHAIN.WIDE).
    std::vector<ChainSpec> chains;
    bool builtInChains = true;
    // Field names the universe does not carry but tests may inject (64 fields at most in all).
    std::vector<std::string> extraFields;
    // Average ticks per second of each subscribed instrument.
    double ticksPerSecond = 4.0;
    std::chrono::milliseconds tickStep{10};
    // Conflation intervals of the LOW, MEDIUM and HIGH services; FULL_TICK delivers every tick.
    std::chrono::milliseconds lowInterval{1000};
    std::chrono::milliseconds mediumInterval{250};
    std::chrono::milliseconds highInterval{50};
    // One membership change of a churning chain per interval; 0 switches churn off.
    std::chrono::milliseconds churnInterval{1000};
    // Services the market knows, by key or full name; the empty service is the default one.
    std::vector<std::string> services{"Q", "SIMFEED"};
    // Instruments that exist but report no permission, or stale, when subscribed.
    std::vector<std::string> noPermission{"LOCKED.NV"};
    std::vector<std::string> stale{"DORMANT.NV"};
};

SimField priceField(const std::string& name, double value, int decimals = 2);
SimField emptyPriceField(const std::string& name);
SimField intField(const std::string& name, std::int64_t value);
SimField emptyIntField(const std::string& name);
SimField dateField(const std::string& name, int year, int month, int day);
SimField emptyDateField(const std::string& name);
SimField timeField(const std::string& name, int hour, int minute, int second, int millisecond = 0);
SimField emptyTimeField(const std::string& name);
SimField textField(const std::string& name, const char* text);  // nullptr: an absent text
SimField charLenField(const std::string& name, const std::string& text);
SimField enumField(const std::string& name, const std::string& text, std::int32_t number);
// A value of no kind, with the given display text.
SimField untypedField(const std::string& name, const std::string& formatted);

class SimulatedMarket final : public Platform {
  public:
    explicit SimulatedMarket(MarketConfig config = {});
    // Stops the delivery thread; no client is called afterwards.
    ~SimulatedMarket() override;
    SimulatedMarket(const SimulatedMarket&) = delete;
    SimulatedMarket& operator=(const SimulatedMarket&) = delete;

    IVelaRealtime* realtime(std::int32_t updateRate) override;
    IVelaChainManager* chainManager() override;

    // The market behind the entry points when no platform was made active.
    static SimulatedMarket& defaultMarket();

    // --- Stepped mode: moves the virtual clock and delivers inside the call. Called from inside
    // a delivery it does nothing. In live mode it does nothing. ---
    void advance(std::chrono::milliseconds duration);
    // Delivers what is pending (subscription images, injections) without moving the clock.
    void deliverPending();
    std::chrono::milliseconds now() const;

    // --- Injections, for tests and demos; delivered with the next deliveries. ---
    // Sets the instrument's fields and sends exactly these to each of its subscribers.
    void injectUpdate(const std::string& instrument, std::vector<SimField> fields);
    void injectStatus(const std::string& instrument, std::int32_t status);
    void injectError(std::int32_t code, const std::string& description);
    // Membership changes of a chain, told to every open view of it.
    void chainInsert(const std::string& chain, int position, const std::string& instrument);
    void chainReplace(const std::string& chain, int position, const std::string& instrument);
    void chainErase(const std::string& chain, int position);
    // One exact chain notification to every open view of the chain; membership is not changed.
    void injectChainAdd(const std::string& chain, int position, const std::string& instrument);
    void injectChainChange(const std::string& chain, int position, const std::string& oldInstrument,
                           const std::string& newInstrument);
    void injectChainRemove(const std::string& chain, int position, const std::string& instrument);
    void injectChainStatus(const std::string& chain, bool isChain, int position,
                           std::int32_t status);

    // --- Faults. ---
    // Stale: every subscriber hears STALE and data stops; recovery sends OK and fresh images.
    void setStale(bool stale);
    void revokePermission(const std::string& instrument);
    void chainError(const std::string& chain);

    // --- What the market holds now. ---
    std::vector<std::u16string> chainMembers(const std::string& chain) const;
    std::vector<std::string> chainNames() const;
    std::vector<std::string> instrumentNames() const;
    // The field names the market knows, and the services it serves (by key or full name).
    std::vector<std::string> fieldNames() const;
    std::vector<std::string> serviceNames() const;
    // The display text of a field of an instrument's current image, or empty.
    std::u16string formattedValue(const std::string& instrument, const std::string& field) const;
    ORRA_Value rawValue(const std::string& instrument, const std::string& field) const;
    MarketStats stats() const;
    LiveObjects liveObjects() const;
    // Clients registered now at the realtime services and the chain manager.
    std::size_t registeredClients() const;
    // Notifications queued and not yet delivered. Changes are conflated, not queued, so this
    // stays small however slow a client is.
    std::size_t pendingDeliveries() const;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Norvane::Sim
