// Diagnostics a rogue on the network could otherwise turn into a flood of the host's log: each
// kind is told once, then at most once an interval with the count of those held back. Noting is
// cheap and takes only this object's mutex, so it may be done with any lock held; telling calls
// the host's log hook, so it is done with none.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "norvane/platforms/diagnostics.h"

namespace Norvane::Nats::detail {

class RateLimitedLog {
  public:
    explicit RateLimitedLog(std::chrono::milliseconds interval = std::chrono::seconds{10})
        : m_interval(interval) {}

    // kind groups what is limited together ("rejected names", "image of ALAX.NV").
    void note(Platforms::Severity severity, const std::string& kind, std::string message);
    // Tells what is due.
    void flush();

  private:
    struct Kind {
        Platforms::Severity severity = Platforms::Severity::Warning;
        std::string last;  // the newest message of the kind
        std::uint64_t held = 0;
        bool due = false;
        std::chrono::steady_clock::time_point told{};
        bool everTold = false;
    };

    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::map<std::string, Kind, std::less<>> m_kinds;
};

}  // namespace Norvane::Nats::detail
