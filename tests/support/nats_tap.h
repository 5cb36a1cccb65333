// A test's own connection to the server and its subscriptions (a tap on the feed's subjects, a
// rogue client), ended so that no call of a handler runs or is still to come once it is gone.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Norvane::Testing {

class NatsTap {
  public:
    // Takes the connection (null: nothing is subscribed, and the tap ends nothing).
    explicit NatsTap(natsConnection* connection) : m_connection(connection) {}
    ~NatsTap() {
        if (m_connection == nullptr) {
            return;
        }
        // A handler runs on its subscription's own thread, which closing the connection does
        // not wait for: each subscription is unsubscribed, then waited for until its last
        // handler call has returned. The connection is closed before its subscriptions are
        // destroyed: the client's read loop may still be on a message for one.
        for (natsSubscription* sub : m_subs) {
            natsSubscription_Unsubscribe(sub);
        }
        natsConnection_Close(m_connection);
        {
            std::unique_lock lock(m_mutex);
            m_done.wait_for(lock, std::chrono::seconds{30}, [this] { return m_open == 0; });
        }
        for (natsSubscription* sub : m_subs) {
            natsSubscription_Destroy(sub);
        }
        natsConnection_Destroy(m_connection);
    }
    NatsTap(const NatsTap&) = delete;
    NatsTap& operator=(const NatsTap&) = delete;

    natsConnection* connection() const { return m_connection; }
    // handler runs on a thread of the NATS client's, one call at a time per subscription, until
    // the tap is destroyed; it must destroy the message. Without limits, a slow handler makes
    // messages wait instead of dropping them.
    natsStatus subscribe(const std::string& subject, natsMsgHandler handler, void* closure,
                         bool unlimited = false) {
        natsSubscription* sub = nullptr;
        const natsStatus status =
            natsConnection_Subscribe(&sub, m_connection, subject.c_str(), handler, closure);
        if (status != NATS_OK) {
            return status;
        }
        {
            const std::lock_guard lock(m_mutex);
            ++m_open;
        }
        natsSubscription_SetOnCompleteCB(sub, &NatsTap::onComplete, this);
        if (unlimited) {
            natsSubscription_SetPendingLimits(sub, -1, -1);
        }
        m_subs.push_back(sub);
        return NATS_OK;
    }

  private:
    static void onComplete(void* closure) {
        auto* tap = static_cast<NatsTap*>(closure);
        const std::lock_guard lock(tap->m_mutex);
        --tap->m_open;
        tap->m_done.notify_all();
    }

    natsConnection* m_connection;
    std::vector<natsSubscription*> m_subs;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::size_t m_open = 0;
};

}  // namespace Norvane::Testing
