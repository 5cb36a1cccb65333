// The public enumerations: instrument and chain statuses, tick direction, sort direction, the
// action of a membership change and the update rate. The numbers are the platform's own.
#pragma once

#include <cstdint>

namespace Norvane::Data::DataStreaming {

// Instrument status, as the realtime service numbers it. A number outside these is carried as is.
enum class SymStatus : std::int32_t {
    PENDING = 0,
    OK = 1,
    STALE = 2,
    INFO = 3,
    CLOSED = 4,
    DELAYED = 5,
    NOPERMISSION = 6,
    OPENED_SUBSCRIPTION_LIMIT_EXCEEDED = 7,
};

// Chain status, as the chain manager numbers it. A number outside these is carried as is.
enum class ChainStatus : std::int32_t {
    OK = 0,
    EMPTY = 1,
    NOT_A_CHAIN = 2,
    CHAIN_ERROR = 3,
    BEGIN_NOT_FOUND = 4,
    END_NOT_FOUND = 5,
    CLOSE = 6,
    COMPLETE = 7,
    NOPERMISSION = 8,
    STALE = 9,
    OPENED_SUBSCRIPTION_LIMIT_EXCEEDED = 10,
};

// Offered to hosts that track tick direction themselves; the library assigns it nowhere.
enum class TickValue : std::int32_t {
    NO_TICK = 0,
    TICK_UP = 1,
    TICK_DOWN = 2,
    UNCHANGED = 3,
    OTHER = 4,
};

// NONE sorts ascending, like ASCENDING.
enum class SortingDirection : std::int32_t {
    NONE = 0,
    ASCENDING = 1,
    DESCENDING = 2,
};

enum class ActionType : std::int32_t {
    ADD_ITEM = 0,
    REMOVE_ITEM = 1,
    CHANGE_ITEM = 2,
};

// Handed to the realtime service as its number.
enum class UpdateTickRate : std::int32_t {
    LOW = 0,
    MEDIUM = 1,
    HIGH = 2,
    FULL_TICK = 3,
};

}  // namespace Norvane::Data::DataStreaming
