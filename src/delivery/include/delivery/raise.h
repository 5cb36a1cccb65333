// The one place where the library calls host handlers: every event of the client and of its sort
// engine is raised through raiseEvent.
#pragma once

#include <atomic>
#include <exception>
#include <string>

#include "delivery/log_internal.h"
#include "norvane/handler.h"

namespace Norvane::Data::DataStreaming {

template <class Args>
constexpr const char* eventName();
template <>
constexpr const char* eventName<UpdateEventArgs>() {
    return "OnUpdate";
}
template <>
constexpr const char* eventName<MultiUpdateEventArgs>() {
    return "OnMultiUpdate";
}
template <>
constexpr const char* eventName<MultiChangeEventArgs>() {
    return "OnMultiChange";
}
template <>
constexpr const char* eventName<StatusEventArgs>() {
    return "OnStatus";
}
template <>
constexpr const char* eventName<ChainStatusEventArgs>() {
    return "OnChainStatus";
}
template <>
constexpr const char* eventName<GenericMessageErrorEventArgs>() {
    return "OnGenericMessageError";
}

template <class Args>
bool hasHandlers(const HandlerList<Args>& handlers) {
    return handlers && !handlers->empty();
}

// Calls each handler in order. A handler that throws is caught here, so the others still run and
// nothing reaches the service's thread. Once the subscription is withdrawn (stopped), no further
// handler starts, not even the rest of this event's list.
template <class Args>
void raiseEvent(const HandlerList<Args>& handlers, DataStreamChannel& sender, const Args& e,
                const std::atomic<bool>& stopped) {
    if (!handlers) {
        return;
    }
    for (const EventHandler<Args>& handler : *handlers) {
        if (stopped.load(std::memory_order_acquire)) {
            return;
        }
        try {
            handler(sender, e);
        } catch (const std::exception& fault) {
            logEvent(LogLevel::Error, &sender, "handler",
                     std::string("a handler of ") + eventName<Args>() + " threw: " + fault.what());
        } catch (...) {
            logEvent(LogLevel::Error, &sender, "handler",
                     std::string("a handler of ") + eventName<Args>() +
                         " threw a non-standard exception");
        }
    }
}

}  // namespace Norvane::Data::DataStreaming
