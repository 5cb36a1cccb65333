/*
 * Sends an event to the host's queue when one is set, otherwise straight through raiseEvent on the
 * calling thread, with one stop flag governing both ways.
 */
#include "delivery/event_route.h"

#include "delivery/raise.h"
#include "event_queue_impl.h"

namespace Norvane::Data::DataStreaming {

template <class Args>
void EventRoute::raise(const HandlerList<Args>& handlers, const Args& e) const {
    if (m_queue != nullptr) {
        if (hasHandlers(handlers) && !stopped()) {
            m_queue->impl().post(m_stopped, handlers, m_sender, e);
        }
        return;
    }
    raiseEvent(handlers, m_sender, e, *m_stopped);
}

// The body of raise is visible in this file only, so an event type without a line here fails to
// link.
template void EventRoute::raise(const HandlerList<UpdateEventArgs>&, const UpdateEventArgs&) const;
template void EventRoute::raise(const HandlerList<MultiUpdateEventArgs>&,
                                const MultiUpdateEventArgs&) const;
template void EventRoute::raise(const HandlerList<MultiChangeEventArgs>&,
                                const MultiChangeEventArgs&) const;
template void EventRoute::raise(const HandlerList<StatusEventArgs>&, const StatusEventArgs&) const;
template void EventRoute::raise(const HandlerList<ChainStatusEventArgs>&,
                                const ChainStatusEventArgs&) const;
template void EventRoute::raise(const HandlerList<GenericMessageErrorEventArgs>&,
                                const GenericMessageErrorEventArgs&) const;

void EventRoute::stop() {
    // The flag goes first: an event posted just after the discard, by a raise that had already
    // passed its check, still finds it set.
    m_stopped->store(true, std::memory_order_release);
    if (m_queue != nullptr) {
        m_queue->impl().discard(m_stopped.get());
    }
}

}  // namespace Norvane::Data::DataStreaming
