// OnlyDate and OnlyTime: a calendar date without a time of day, and a time of day without a date,
// as typed field values carry them.
#pragma once

#include <chrono>
#include <cstdint>

#include "norvane/export.h"

namespace Norvane::Data::DataStreaming {

// A Gregorian date and time of day, to the second, for years 1 to 9999.
using DateTime = std::chrono::sys_seconds;

class NORVANE_EXPORT OnlyDate {
  public:
    // Parts of 0 or less become 1. Throws std::out_of_range for a date that does not exist
    // (year above 9999, month above 12, day beyond its month).
    OnlyDate(std::int32_t year, std::int32_t month, std::int32_t day);

    // The date at 00:00:00.
    DateTime Date;

    std::int32_t year() const;
    std::int32_t month() const;
    std::int32_t day() const;

    // Owns nothing; kept for hosts that dispose every record.
    void Dispose() {}

    friend bool operator==(const OnlyDate&, const OnlyDate&) = default;
};

class NORVANE_EXPORT OnlyTime {
  public:
    // Negative parts become 0. Throws std::out_of_range for an hour above 23 or a minute or
    // second above 59.
    OnlyTime(std::int32_t hour, std::int32_t minute, std::int32_t second);

    // The time of day on 1 January of year 1.
    DateTime Time;

    std::int32_t hour() const;
    std::int32_t minute() const;
    std::int32_t second() const;

    void Dispose() {}

    friend bool operator==(const OnlyTime&, const OnlyTime&) = default;
};

}  // namespace Norvane::Data::DataStreaming
