// The platform's entry points, answered by the active platform, or by the built-in simulated
// market when none is active.
#include "norvane/platforms/platform.h"
#include "norvane/sim/market.h"

namespace {

Norvane::Platforms::Platform& current() {
    Norvane::Platforms::Platform* platform = Norvane::Platforms::activePlatform();
    return platform != nullptr ? *platform : Norvane::Sim::SimulatedMarket::defaultMarket();
}

}  // namespace

IVelaRealtime* Get_VelaRealtime(std::int32_t nUpdateRate) {
    return current().realtime(nUpdateRate);
}

IVelaChainManager* Get_VelaChainManager() {
    return current().chainManager();
}
