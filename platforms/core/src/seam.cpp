// The active platform, read by the entry points on every call.
#include <atomic>

#include "norvane/platforms/platform.h"

namespace Norvane::Platforms {

namespace {
std::atomic<Platform*> g_active{nullptr};
}  // namespace

void setActivePlatform(Platform* platform) {
    g_active.store(platform, std::memory_order_release);
}

Platform* activePlatform() {
    return g_active.load(std::memory_order_acquire);
}

ScopedPlatform::ScopedPlatform(Platform& platform) : m_previous(activePlatform()) {
    setActivePlatform(&platform);
}

ScopedPlatform::~ScopedPlatform() {
    setActivePlatform(m_previous);
}

}  // namespace Norvane::Platforms
