// Types both platforms show their hosts and tests: the delivery mode, error codes, a typed field
// value with its display text, and the counters a platform keeps.
#pragma once

#include <cstdint>
#include <string>

#include "orratools.h"

namespace Norvane::Platforms {

// Live: a delivery thread of the platform's own calls clients back on wall-clock time.
// Stepped: no thread; advance() moves a virtual clock and delivers inside that call.
enum class Mode { Live, Stepped };

// Error codes reported through genericMessageError.
// Damaged: a recording being replayed cannot be read further.
enum class ErrorCode : std::int32_t {
    UnknownService = 1,
    UnknownField = 2,
    Damaged = 3,
    Injected = 100
};

// One field of an update, with its typed value and display text (UTF-8).
struct FieldValue {
    std::string name;
    ORRA_Value raw;
    std::string formatted;
};

struct MarketStats {
    std::uint64_t notifications = 0;  // calls made on clients
    std::uint64_t fieldUpdates = 0;   // instrument field lists delivered
    std::uint64_t ticks = 0;
    std::uint64_t churnEvents = 0;
    // Deltas merged into the next delivery because their client had too many waiting.
    std::uint64_t conflated = 0;
};

// Objects of the platform still alive: aggregators, observers, accessors handed out.
struct LiveObjects {
    std::int64_t aggregators = 0;
    std::int64_t observers = 0;
    std::int64_t currentFieldLists = 0;
};

}  // namespace Norvane::Platforms
