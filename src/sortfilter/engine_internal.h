// What the sort engine's sources share: the hint that fetches an address ahead, and the one way
// the engine raises an event (through its owner's route, or straight to the handlers when it has
// no owner).
#pragma once

#include <atomic>

#include "delivery/raise.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {

// A hint to the processor, nothing more: a null address is fine.
inline void fetchAhead(const void* address) {
    if (address != nullptr) {
        __builtin_prefetch(address);
    }
}

template <class Args>
void SortAndFilter::raise(const HandlerList<Args>& handlers, DataStreamChannel& sender,
                          const Args& e) const {
    if (m_retired) {
        return;
    }
    if (m_pOwnerClient != nullptr) {
        m_pOwnerClient->eventRoute().raise(handlers, e);
        return;
    }
    static const std::atomic<bool> kNeverStopped{false};
    raiseEvent(handlers, sender, e, kNeverStopped);
}

}  // namespace Norvane::Data::DataStreaming
