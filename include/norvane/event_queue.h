// EventQueue: events of one or more channels handed to the host's own thread. The library
// queues them on the services' threads; the host runs their handlers by calling dispatch() from
// its loop, woken by setWakeup() or by fd() turning readable. Optional conflation merges the
// updates of an instrument that wait, for screens that draw a few times a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "norvane/export.h"

namespace Norvane::Data::DataStreaming {

struct EventQueueOptions {
    // While the host has not dispatched yet, the updates of one instrument merge into one (each
    // field keeps its latest text and raw value, fields in the order first seen) and statuses
    // keep the latest per instrument. Change records are never merged, dropped or moved across
    // an update of an instrument they name, so a window copy kept from them stays exact. Memory
    // held is then bounded by the instruments and fields subscribed plus the change records
    // waiting. Off: every event is kept.
    bool conflate = false;
};

struct EventQueueStats {
    std::uint64_t queued = 0;      // events handed to the queue
    std::uint64_t dispatched = 0;  // events whose handlers ran
    std::uint64_t updates = 0;     // instrument updates inside the events queued
    std::uint64_t merged = 0;      // instrument updates and statuses merged into one waiting
    std::uint64_t dropped = 0;     // events of withdrawn subscriptions, never run
    std::size_t waiting = 0;       // events waiting now
    std::size_t mostWaiting = 0;   // the most ever waiting at once
    std::size_t bytesHeld = 0;     // an estimate of the memory the waiting events hold
};

// Threads: the library's threads queue events; the wake-up runs on a thread of the queue's own;
// one host thread at a time calls dispatch(), which runs the handlers on that thread. setWakeup,
// fd and stats may be called from any thread.
class NORVANE_EXPORT EventQueue {
  public:
    EventQueue();
    explicit EventQueue(EventQueueOptions options);
    // Events still waiting are dropped, unrun.
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    EventQueue(EventQueue&&) = delete;
    EventQueue& operator=(EventQueue&&) = delete;

    // Runs, on the calling thread, the handlers of every event queued when it starts, in the
    // order the library raised them, waiting up to timeout for the first one when none is
    // queued; returns how many events ran. Handlers run with their channel as sender and may
    // call any operation of any channel, destroying the one that raised them included; an event
    // of a subscription withdrawn meanwhile does not run. A handler that throws is caught here;
    // the others still run. One thread dispatches a queue at a time.
    std::size_t dispatch(std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

    // Called once each time the queue goes from empty to not empty, so that a UI posts one
    // message to its own loop. It runs on a thread of the queue's own (started by the first
    // setWakeup), with no library lock held, and nothing the library does waits for it: it may
    // take the host's own locks, also those the host holds while it calls Unsubscribe. It must
    // not call back into the queue; an exception it throws is dropped. A call in progress may
    // still finish after setWakeup replaced it, until the queue is destroyed: what it uses must
    // live as long as the queue, or be shared with it.
    void setWakeup(std::function<void()> wakeup);

    // An eventfd that is readable while events wait, for poll, select or a UI's socket notifier.
    // It stays the queue's: do not read or close it.
    int fd() const;

    EventQueueStats stats() const;

    // The library's side; not for hosts.
    class Impl;
    Impl& impl() { return *m_impl; }

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Norvane::Data::DataStreaming
