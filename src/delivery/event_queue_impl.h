// The library's side of EventQueue: what a client posts instead of calling the handlers, the
// entries that wait for the host's dispatch, and the conflation of what waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "norvane/event_queue.h"
#include "norvane/handler.h"

namespace Norvane::Data::DataStreaming {

// Set once the subscription is withdrawn: none of its events runs from then on. Shared by the
// client and by every entry it posted, so that an entry outlives the client safely.
using SubscriptionFlag = std::shared_ptr<const std::atomic<bool>>;

class NORVANE_HIDDEN EventQueue::Impl {
  public:
    explicit Impl(EventQueueOptions options);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Library threads. The record is the queue's from now on (conflation may merge into its
    // lists until it is dispatched).
    void post(const SubscriptionFlag& stopped, const HandlerList<UpdateEventArgs>& handlers,
              DataStreamChannel& sender, const UpdateEventArgs& e);
    void post(const SubscriptionFlag& stopped, const HandlerList<MultiUpdateEventArgs>& handlers,
              DataStreamChannel& sender, const MultiUpdateEventArgs& e);
    void post(const SubscriptionFlag& stopped, const HandlerList<MultiChangeEventArgs>& handlers,
              DataStreamChannel& sender, const MultiChangeEventArgs& e);
    void post(const SubscriptionFlag& stopped, const HandlerList<StatusEventArgs>& handlers,
              DataStreamChannel& sender, const StatusEventArgs& e);
    void post(const SubscriptionFlag& stopped, const HandlerList<ChainStatusEventArgs>& handlers,
              DataStreamChannel& sender, const ChainStatusEventArgs& e);
    void post(const SubscriptionFlag& stopped,
              const HandlerList<GenericMessageErrorEventArgs>& handlers, DataStreamChannel& sender,
              const GenericMessageErrorEventArgs& e);
    // The subscription is withdrawn: what it left waiting goes now.
    void discard(const std::atomic<bool>* subscription);

    std::size_t dispatch(std::chrono::milliseconds timeout);
    void setWakeup(std::function<void()> wakeup);
    int fd() const { return m_fd; }
    EventQueueStats stats() const;

  private:
    template <class Args>
    struct Posted {
        HandlerList<Args> handlers;
        Args e;
    };
    struct Entry {
        SubscriptionFlag stopped;
        DataStreamChannel* sender;
        std::variant<Posted<UpdateEventArgs>, Posted<MultiUpdateEventArgs>,
                     Posted<MultiChangeEventArgs>, Posted<StatusEventArgs>,
                     Posted<ChainStatusEventArgs>, Posted<GenericMessageErrorEventArgs>>
            event;
        std::size_t bytes = 0;
    };
    // Where an instrument's waiting update is: its entry and, in a multi-instrument update, the
    // position of the instrument in the list.
    struct Slot {
        Entry* entry;
        std::size_t index;
    };
    // What may still be merged into, per subscription; it forgets everything at each dispatch.
    struct Mergeable {
        std::unordered_map<std::u16string, Slot> updates;
        std::unordered_map<std::u16string, Entry*> statuses;
        // The subscription's last entry, when it is a multi-instrument update that new
        // instruments may join.
        Entry* tail = nullptr;
    };

    // Under m_mutex; returns true when the queue was empty before.
    bool pushLocked(std::unique_ptr<Entry> entry);
    void afterPush(bool wasEmpty);
    Mergeable& mergeableLocked(const SubscriptionFlag& stopped);
    static std::size_t bytesOf(const FieldValueList& fields);
    // Replaces each field of into that from names, appends the others; returns the bytes added.
    static std::size_t mergeFields(FieldValueList& into, const FieldValueList& from);
    void clearEventFd();

    const EventQueueOptions m_options;
    int m_fd = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<std::unique_ptr<Entry>> m_waiting;
    std::unordered_map<const void*, Mergeable> m_mergeable;
    // The host's wake-up, and the thread that calls it once for each time the queue went from
    // empty to not empty.
    void callWakeups();
    std::function<void()> m_wakeup;
    std::mutex m_wakeupMutex;
    std::condition_variable m_wakeupDue;
    std::uint64_t m_wakeupsOwed = 0;
    bool m_wakeupStopping = false;
    std::thread m_wakeupThread;
    EventQueueStats m_stats;
    // One dispatch at a time; a dispatch from inside a handler returns at once.
    std::mutex m_dispatchMutex;
    std::atomic<std::thread::id> m_dispatcher{};
};

}  // namespace Norvane::Data::DataStreaming
