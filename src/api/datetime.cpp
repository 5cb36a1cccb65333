/*
 * Stores a calendar date or a time of day as one DateTime value and takes the parts back out on
 * request. The constructors raise parts that are too low to the lowest valid one and throw
 * std::out_of_range for parts that are too high. A time is kept as an offset from one fixed date,
 * which the accessors subtract again, so both directions must use the same date.
 */
#include "norvane/datetime.h"

#include <stdexcept>

namespace Norvane::Data::DataStreaming {

namespace chr = std::chrono;

namespace {

// The fixed date of every OnlyTime.
constexpr chr::sys_days kTimeDate = chr::sys_days{chr::year{1} / chr::January / 1};

// Rounds down and not toward zero, so a moment before 1970 still gives its own day.
chr::year_month_day ymdOf(DateTime value) {
    return chr::year_month_day{chr::floor<chr::days>(value)};
}

}  // namespace

OnlyDate::OnlyDate(std::int32_t y, std::int32_t m, std::int32_t d) {
    y = y <= 0 ? 1 : y;
    m = m <= 0 ? 1 : m;
    d = d <= 0 ? 1 : d;
    // Tested before the casts below, because chrono's month and day hold only small values
    // reliably.
    if (y > 9999 || m > 12 || d > 31) {
        throw std::out_of_range("OnlyDate: no such date");
    }
    const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                                  chr::day{static_cast<unsigned>(d)}};
    // Catches days the month lacks: 30 February passes the limits above but fails here.
    if (!ymd.ok()) {
        throw std::out_of_range("OnlyDate: no such date");
    }
    Date = DateTime{chr::sys_days{ymd}};
}

std::int32_t OnlyDate::year() const {
    return static_cast<int>(ymdOf(Date).year());
}
std::int32_t OnlyDate::month() const {
    return static_cast<std::int32_t>(static_cast<unsigned>(ymdOf(Date).month()));
}
std::int32_t OnlyDate::day() const {
    return static_cast<std::int32_t>(static_cast<unsigned>(ymdOf(Date).day()));
}

// Only negative parts are raised, since zero is a valid hour, minute and second.
OnlyTime::OnlyTime(std::int32_t h, std::int32_t m, std::int32_t s) {
    h = h < 0 ? 0 : h;
    m = m < 0 ? 0 : m;
    s = s < 0 ? 0 : s;
    if (h > 23 || m > 59 || s > 59) {
        throw std::out_of_range("OnlyTime: no such time of day");
    }
    Time = DateTime{kTimeDate} + chr::hours{h} + chr::minutes{m} + chr::seconds{s};
}

std::int32_t OnlyTime::hour() const {
    return static_cast<std::int32_t>(chr::duration_cast<chr::hours>(Time - kTimeDate).count());
}
// Whole minutes since midnight, less the full hours: 13:45:30 gives 825, and 825 % 60 is 45.
std::int32_t OnlyTime::minute() const {
    return static_cast<std::int32_t>(chr::duration_cast<chr::minutes>(Time - kTimeDate).count() %
                                     60);
}
std::int32_t OnlyTime::second() const {
    return static_cast<std::int32_t>((Time - kTimeDate).count() % 60);
}

}  // namespace Norvane::Data::DataStreaming
