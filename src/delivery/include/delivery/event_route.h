// EventRoute: the way the events of one subscription take to the host. Without a queue the
// handlers run here, on the thread that raises the event; with the host's queue the event is
// posted and runs when the host dispatches. A client and its sort engine raise through the
// client's route, so "where is a handler called or queued" has this one answer.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "norvane/event_queue.h"
#include "norvane/handler.h"

namespace Norvane::Data::DataStreaming {

class EventRoute {
  public:
    // sender is named in every event; it outlives the route.
    explicit EventRoute(DataStreamChannel& sender) : m_sender(sender) {}
    EventRoute(const EventRoute&) = delete;
    EventRoute& operator=(const EventRoute&) = delete;

    // Host thread, before the first event.
    void setEventQueue(std::shared_ptr<EventQueue> queue) { m_queue = std::move(queue); }

    // Any thread. Calls the handlers in order (a throwing one is logged and the rest still run),
    // or posts the event to the queue. Nothing starts once the route is stopped.
    template <class Args>
    void raise(const HandlerList<Args>& handlers, const Args& e) const;

    // From now on no handler starts, here or from the queue, and what this subscription left
    // waiting in the queue is dropped. Raised events already running finish.
    void stop();
    bool stopped() const { return m_stopped->load(std::memory_order_acquire); }
    const std::atomic<bool>& stoppedFlag() const { return *m_stopped; }
    DataStreamChannel& sender() const { return m_sender; }

  private:
    DataStreamChannel& m_sender;
    // Shared with the events waiting in the host's queue, which check it before they run.
    std::shared_ptr<std::atomic<bool>> m_stopped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<EventQueue> m_queue;
};

}  // namespace Norvane::Data::DataStreaming
