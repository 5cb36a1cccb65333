// The network platform's public face: the services of its core.
#include "network_source.h"
#include "norvane/nats/platform.h"
#include "norvane/platforms/diagnostics.h"

namespace Norvane::Nats {

// Passes the platform's public calls on to one network source, which Impl builds from the settings
// and owns until the platform is destroyed. Readiness, idleness, NATS counters and sequences are
// asked of the source itself; services, market figures and clients are asked of the core inside
// it.
class NatsPlatform::Impl {
  public:
    explicit Impl(NatsSettings settings) : source(std::move(settings)) {}
    detail::NetworkSource source;
};

NatsPlatform::NatsPlatform(NatsSettings settings)
    : m_impl(std::make_unique<Impl>(std::move(settings))) {}

NatsPlatform::~NatsPlatform() {
    // Another platform may have been made active since, and its registration must stay. This runs
    // before m_impl is destroyed, so the active pointer never outlasts the source behind it.
    if (Platforms::activePlatform() == this) {
        Platforms::setActivePlatform(nullptr);
    }
}

IVelaRealtime* NatsPlatform::realtime(std::int32_t updateRate) {
    return m_impl->source.core().service(updateRate);
}

IVelaChainManager* NatsPlatform::chainManager() {
    return m_impl->source.core().chainService();
}

bool NatsPlatform::waitUntilReady(std::chrono::milliseconds timeout) {
    if (m_impl->source.waitUntilReady(timeout)) {
        return true;
    }
    // Asked only after the wait has failed, so the answer may be empty by now; the result is then
    // false with no warning.
    if (const std::string what = m_impl->source.waitingFor(); !what.empty()) {
        Platforms::reportDiagnostic(
            Platforms::Severity::Warning, "network",
            "not ready after " + std::to_string(timeout.count()) + " ms: waiting for " + what);
    }
    return false;
}

std::string NatsPlatform::waitingFor() const {
    return m_impl->source.waitingFor();
}

bool NatsPlatform::idle() const {
    return m_impl->source.idle();
}

NatsStats NatsPlatform::stats() const {
    return m_impl->source.stats();
}

NatsSequences NatsPlatform::sequences() const {
    return m_impl->source.sequences();
}

Platforms::MarketStats NatsPlatform::marketStats() const {
    return m_impl->source.core().statsNow();
}

Platforms::LiveObjects NatsPlatform::liveObjects() const {
    return m_impl->source.core().liveObjects();
}

std::size_t NatsPlatform::pendingDeliveries() const {
    return m_impl->source.core().pendingDeliveries();
}

std::vector<std::string> NatsPlatform::fieldNames() const {
    std::vector<std::string> out;
    // The names are copied out inside the core's exclusive section, so the count and the names
    // read by index belong together.
    m_impl->source.core().exclusive([&](Platforms::detail::MarketCore& core) {
        for (std::size_t i = 0; i < core.fieldCount(); ++i) {
            std::string& name = out.emplace_back();
            for (const char16_t c : core.fieldName(static_cast<int>(i))) {
                // Works per UTF-16 unit: 0x42 becomes 'B', while a character outside the BMP gives
                // two '?'.
                name.push_back(c < 0x80 ? static_cast<char>(c) : '?');  // names are ASCII
            }
        }
    });
    return out;
}

std::size_t NatsPlatform::registeredClients() const {
    return m_impl->source.core().registeredClients();
}

}  // namespace Norvane::Nats
