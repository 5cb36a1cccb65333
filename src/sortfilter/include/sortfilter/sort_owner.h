// SortOwner: what a sort engine needs of the client that owns it. The bridge's RealtimeClient is
// that client; the engine knows it through this interface only, so that it depends on nothing
// above it.
#pragma once

#include <cstdint>

#include "delivery/event_route.h"
#include "zentmgr.h"

namespace Norvane::Data::DataStreaming {

class SortOwner {
  public:
    // The client the realtime service knows: the engine asks for current fields on its behalf.
    virtual IVelaRealtimeClient* asRealtimeClient() = 0;
    // The tick rate whose realtime service serves the owner.
    virtual std::int32_t updateRate() const = 0;
    // The engine's events take the owner's route, and stop with it.
    virtual const EventRoute& eventRoute() const = 0;

  protected:
    SortOwner() = default;
    ~SortOwner() = default;
    SortOwner(const SortOwner&) = default;
    SortOwner& operator=(const SortOwner&) = default;
};

}  // namespace Norvane::Data::DataStreaming
