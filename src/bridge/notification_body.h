// What every notification of the realtime client runs through: the scope that counts it in
// flight and serialises it, and the body that keeps anything thrown from the service's thread.
#pragma once

#include <exception>
#include <string>

#include "bridge/realtime_client.h"
#include "delivery/host_calls.h"
#include "delivery/log_internal.h"

namespace Norvane::Data::DataStreaming {

inline void notificationFault(const char* notification, const char* what) {
    logEvent(LogLevel::Error, nullptr, "notification",
             std::string("an exception inside the client's ") + notification +
                 (what != nullptr ? std::string(": ") + what : std::string(": non-standard")));
}

// A null text from the service gives the empty text.
inline Text textOf(const char16_t* text) {
    return std::u16string(text != nullptr ? text : u"");
}

// Entered by every notification: counts it in flight, serialises it with the client's other
// notifications and sorting operations, holds back the host's log hook until the lock is
// released, and deletes the client when it is the last one out of a client marked for
// destruction.
class RealtimeClient::NotificationScope {
  public:
    explicit NotificationScope(RealtimeClient& client) : m_client(client) {
        m_client.m_state.fetch_add(kInFlightOne, std::memory_order_acq_rel);
        m_client.m_notificationMutex.lock();
    }
    ~NotificationScope() {
        m_client.m_notificationMutex.unlock();
        // After this, the client may be gone: only the one that sees the last notification leave
        // a client marked for destruction deletes it.
        if (m_client.m_state.fetch_sub(kInFlightOne, std::memory_order_acq_rel) ==
            (kInFlightOne | kDestroyAsked)) {
            delete &m_client;
        }
    }
    NotificationScope(const NotificationScope&) = delete;
    NotificationScope& operator=(const NotificationScope&) = delete;

  private:
    // First: it ends last, once the lock is released.
    const HostCallsHeldBack m_heldBack;
    RealtimeClient& m_client;
};

// Every notification body runs through this: nothing the library or the host throws reaches the
// service's thread.
#define NORVANE_NOTIFICATION_BODY(body)            \
    NotificationScope scope(*this);                \
    try {                                          \
        body                                       \
    } catch (const std::exception& fault) {        \
        notificationFault(__func__, fault.what()); \
    } catch (...) {                                \
        notificationFault(__func__, nullptr);      \
    }

}  // namespace Norvane::Data::DataStreaming
