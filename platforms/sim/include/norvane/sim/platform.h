// The platform seam under the simulator's names, for hosts and tests written against them.
#pragma once

#include "norvane/platforms/platform.h"

namespace Norvane::Sim {

using Platforms::activePlatform;
using Platforms::Platform;
using Platforms::ScopedPlatform;
using Platforms::setActivePlatform;

}  // namespace Norvane::Sim
