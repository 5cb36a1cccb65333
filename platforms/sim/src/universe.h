// The simulated market's instruments: the built-in universe of invented names, the seeded random
// walk that drives their ticks, and the display texts of their values. Their images live in the
// platform core; the walk's own state lives here beside them.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/market_core.h"
#include "norvane/sim/market.h"

namespace Norvane::Sim::detail {

using Platforms::detail::FieldSlot;
using Platforms::detail::Instrument;
using Platforms::detail::narrow;
using Platforms::detail::widen;

// splitmix64: small, fast and the same on every platform for a seed.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31U);
    }
    // In [0, 1).
    double uniform() { return static_cast<double>(next() >> 11U) * 0x1.0p-53; }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    double normal() {
        const double u1 = uniform() + 1e-300;
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

  private:
    std::uint64_t m_state;
};

enum FieldId : int {
    kBid,
    kAsk,
    kLast,
    kNetChange,
    kPctChange,
    kHigh,
    kLow,
    kVolume,
    kTradeDate,
    kTradeTime,
    kName,
    kCurrency,
    kStandardFieldCount
};

const std::vector<std::string>& standardFieldNames();

// Where an instrument's price walk stands.
struct Walk {
    double prevClose = 0;
    double last = 0;
    double high = 0;
    double low = 0;
    double volatility = 0.001;
    int decimals = 2;
    std::int64_t volume = 0;
};

// An instrument of the universe: its image for the core and its walk.
struct Listing {
    Instrument image;
    Walk walk;
};

// Named universe instruments first, then the wide chain's, then the special ones.
std::vector<Listing> buildUniverse(const MarketConfig& config, Rng& rng,
                                   std::vector<std::string>& wideNames);

// One trade: moves the price and returns the mask of the fields that changed.
std::uint64_t tick(Walk& walk, Instrument& image, Rng& rng, std::int64_t nowMs);

}  // namespace Norvane::Sim::detail
