/*
 * Messages are gathered by kind under a mutex and leave only when flush() runs, so a burst of one
 * kind comes out as its newest text with a count.
 */
#include "rate_limited_log.h"

namespace Norvane::Nats::detail {

void RateLimitedLog::note(Platforms::Severity severity, const std::string& kind,
                          std::string message) {
    const std::lock_guard lock(m_mutex);
    Kind& k = m_kinds[kind];
    k.severity = severity;
    k.last = std::move(message);
    ++k.held;
    k.due = true;
}

void RateLimitedLog::flush() {
    std::vector<std::pair<Platforms::Severity, std::string>> told;
    {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard lock(m_mutex);
        for (auto& [name, k] : m_kinds) {
            // A kind told less than m_interval ago stays due and keeps counting until a later
            // flush.
            if (!k.due || (k.everTold && now - k.told < m_interval)) {
                continue;
            }
            std::string text = k.last;
            if (k.held > 1) {
                // The count includes the message shown: three notes give the third text and "(3
                // like it since last told)".
                text += " (" + std::to_string(k.held) + " like it since last told)";
            }
            told.emplace_back(k.severity, std::move(text));
            k.held = 0;
            k.due = false;
            k.told = now;
            k.everTold = true;
        }
    }
    for (const auto& [severity, text] : told) {
        Platforms::reportDiagnostic(severity, "network", text);
    }
}

}  // namespace Norvane::Nats::detail
