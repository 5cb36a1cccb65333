// The platform's entry points, answered by the active platform.
#include <atomic>

#include "norvane/sim/market.h"
#include "norvane/sim/platform.h"

namespace Norvane::Sim {

namespace {

// Atomic because the pointer may be set on one thread while an entry point reads it on another.
std::atomic<Platform*> g_active{nullptr};

// With no platform set, calls go to the default market, which is created the first time it is
// needed.
Platform& current() {
    Platform* platform = g_active.load(std::memory_order_acquire);
    return platform != nullptr ? *platform : SimulatedMarket::defaultMarket();
}

}  // namespace

void setActivePlatform(Platform* platform) {
    g_active.store(platform, std::memory_order_release);
}

Platform* activePlatform() {
    return g_active.load(std::memory_order_acquire);
}

// The old pointer is saved before the switch, so nested scopes must end in reverse order.
ScopedPlatform::ScopedPlatform(Platform& platform) : m_previous(activePlatform()) {
    setActivePlatform(&platform);
}

ScopedPlatform::~ScopedPlatform() {
    setActivePlatform(m_previous);
}

}  // namespace Norvane::Sim

IVelaRealtime* Get_VelaRealtime(std::int32_t nUpdateRate) {
    return Norvane::Sim::current().realtime(nUpdateRate);
}

IVelaChainManager* Get_VelaChainManager() {
    return Norvane::Sim::current().chainManager();
}
