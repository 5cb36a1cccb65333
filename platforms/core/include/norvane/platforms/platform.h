// The seam behind the platform's entry points: Get_VelaRealtime and Get_VelaChainManager answer
// with the services of the active Platform. The simulated market and the network platform are
// two; test doubles are others.
#pragma once

#include <cstdint>

#include "zentmgr.h"

namespace Norvane::Platforms {

class Platform {
  public:
    virtual ~Platform() = default;
    // The realtime service for an update rate (0 LOW .. 3 FULL_TICK); never null.
    virtual IVelaRealtime* realtime(std::int32_t updateRate) = 0;
    // The chain manager; never null.
    virtual IVelaChainManager* chainManager() = 0;
};

// The platform the entry points use from now on; nullptr returns to the built-in default (a live
// simulated market with the built-in universe, started on first use). Any thread may call it;
// a host switches platforms while no subscription is open.
void setActivePlatform(Platform* platform);
Platform* activePlatform();

// Makes a platform active for a scope, then restores the previous one.
class ScopedPlatform {
  public:
    explicit ScopedPlatform(Platform& platform);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

  private:
    Platform* m_previous;
};

}  // namespace Norvane::Platforms
