// The event queue: entries posted on the library's threads, merged while they wait when the
// queue conflates, and run on the host's thread by dispatch.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "delivery/host_calls.h"
#include "delivery/raise.h"
#include "event_queue_impl.h"

namespace Norvane::Data::DataStreaming {

namespace {

// Counts two bytes for each UTF-16 unit, so a four-unit name adds 8. An unset text adds 0, which
// lets callers pass optional names without a check.
std::size_t textBytes(const Text& text) {
    return text ? text->size() * sizeof(char16_t) : 0;
}

}  // namespace

// --- EventQueue ---

EventQueue::EventQueue() : EventQueue(EventQueueOptions{}) {}

EventQueue::EventQueue(EventQueueOptions options) : m_impl(std::make_unique<Impl>(options)) {}

// Defined here because destroying the unique_ptr needs the full definition of Impl, which comes
// from the internal header.
EventQueue::~EventQueue() = default;

std::size_t EventQueue::dispatch(std::chrono::milliseconds timeout) {
    return m_impl->dispatch(timeout);
}

void EventQueue::setWakeup(std::function<void()> wakeup) {
    m_impl->setWakeup(std::move(wakeup));
}

// The descriptor is readable while entries wait. dispatch and discard reset it themselves, so the
// host polls it and leaves the reading to the queue.
int EventQueue::fd() const {
    return m_impl->fd();
}

EventQueueStats EventQueue::stats() const {
    return m_impl->stats();
}

// --- Impl ---

EventQueue::Impl::Impl(EventQueueOptions options) : m_options(options) {
    // The counter starts at 0, so a new queue does not look ready. EFD_NONBLOCK lets clearEventFd
    // read an unsignalled descriptor without hanging.
    m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

EventQueue::Impl::~Impl() {
    {
        // The flag is set under the mutex that callWakeups waits with, so the thread cannot check
        // it, miss the notification and then sleep for good.
        const std::lock_guard lock(m_wakeupMutex);
        m_wakeupStopping = true;
        m_wakeupDue.notify_one();
    }
    if (m_wakeupThread.joinable()) {
        // A wake-up that let go of the last reference to its queue ends on its own.
        if (m_wakeupThread.get_id() == std::this_thread::get_id()) {
            m_wakeupThread.detach();
        } else {
            // Waits for a wake-up in progress to return, because the thread uses members that are
            // about to be destroyed.
            m_wakeupThread.join();
        }
    }
    ::close(m_fd);
}

// Estimates the memory a field list holds. Slots come from the capacity, so room for 4 fields with
// 2 in use counts as 4, and the texts are added by their length. A raw value that is not a string
// lies inside its slot and adds nothing more.
std::size_t EventQueue::Impl::bytesOf(const FieldValueList& fields) {
    std::size_t bytes = fields.capacity() * sizeof(FieldAndValue);
    for (const auto& [field, value] : fields) {
        bytes += textBytes(field.FieldName) + textBytes(value.FormattedValue);
        if (const auto* text = std::get_if<std::u16string>(&value.RawValue)) {
            bytes += text->size() * sizeof(char16_t);
        }
    }
    return bytes;
}

// The newest value wins but the field keeps its place: {A=1, B=2} merged with {B=3, C=4} becomes
// {A=1, B=3, C=4}. Each field is looked up by a linear search on its name.
std::size_t EventQueue::Impl::mergeFields(FieldValueList& into, const FieldValueList& from) {
    const std::size_t before = bytesOf(into);
    for (const FieldAndValue& field : from) {
        auto same = std::find_if(into.begin(), into.end(), [&](const FieldAndValue& held) {
            return held.first.FieldName == field.first.FieldName;
        });
        if (same != into.end()) {
            same->second = field.second;
        } else {
            into.push_back(field);
        }
    }
    const std::size_t after = bytesOf(into);
    // A shorter text can shrink the list. Going from 100 bytes to 90 returns 0 instead of a
    // wrapped unsigned number, so the entry and the total both stay at the higher count and still
    // agree when discard subtracts.
    return after > before ? after - before : 0;
}

// One read takes the whole count and sets it back to zero. Both callers hold m_mutex, so the
// descriptor's state changes together with m_waiting.
void EventQueue::Impl::clearEventFd() {
    std::uint64_t count = 0;
    // Non-blocking: nothing to read is fine.
    [[maybe_unused]] const ssize_t got = ::read(m_fd, &count, sizeof count);
}

// The key is the address of the subscription's flag, and an empty record is made on first use.
// Waiting entries share ownership of the flag, so its address cannot be reused while they wait.
// Call with m_mutex held.
EventQueue::Impl::Mergeable& EventQueue::Impl::mergeableLocked(const SubscriptionFlag& stopped) {
    return m_mergeable[stopped.get()];
}

// Adds the entry's bytes to the total at this moment. Bytes found later must be added to both the
// entry and m_stats.bytesHeld, or discard would subtract a different amount from what was added.
bool EventQueue::Impl::pushLocked(std::unique_ptr<Entry> entry) {
    const bool wasEmpty = m_waiting.empty();
    ++m_stats.queued;
    m_stats.bytesHeld += entry->bytes;
    // This closes the tail but leaves the slots in updates. An instrument that already waits still
    // merges into its older entry, unless the caller erases its slot.
    if (m_options.conflate) {
        // Whatever comes next for this subscription goes behind this entry.
        mergeableLocked(entry->stopped).tail = nullptr;
    }
    m_waiting.push_back(std::move(entry));
    m_stats.mostWaiting = std::max(m_stats.mostWaiting, m_waiting.size());
    // Signals just on the step from empty to not empty. One write keeps the descriptor readable
    // until it is cleared, however many entries follow.
    if (wasEmpty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(m_fd, &one, sizeof one);
        m_arrived.notify_all();
    }
    return wasEmpty;
}

// Callers run this after releasing m_mutex, so the two mutexes are not nested here. The steps are
// counted, not flagged: two of them before the thread gets to run still give two calls.
void EventQueue::Impl::afterPush(bool wasEmpty) {
    if (!wasEmpty) {
        return;
    }
    const std::lock_guard lock(m_wakeupMutex);
    if (m_wakeup) {
        ++m_wakeupsOwed;
        m_wakeupDue.notify_one();
    }
}

void EventQueue::Impl::callWakeups() {
    std::unique_lock lock(m_wakeupMutex);
    for (;;) {
        // Stopping is tested before the owed calls, so wake-ups still owed when the queue is
        // destroyed are not made.
        m_wakeupDue.wait(lock, [&] { return m_wakeupStopping || m_wakeupsOwed > 0; });
        if (m_wakeupStopping) {
            return;
        }
        --m_wakeupsOwed;
        // The copy is taken under the lock and called without it, so setWakeup and afterPush can
        // go on during a slow wake-up. It can be empty if the host cleared the wake-up after the
        // call was counted.
        const std::function<void()> wakeup = m_wakeup;
        lock.unlock();
        if (wakeup) {
            try {
                wakeup();
            } catch (...) {  // NOLINT(bugprone-empty-catch): the host's wake-up must not stop
                             // delivery
            }
        }
        lock.lock();
    }
}

void EventQueue::Impl::post(const SubscriptionFlag& stopped,
                            const HandlerList<UpdateEventArgs>& handlers, DataStreamChannel& sender,
                            const UpdateEventArgs& e) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        ++m_stats.updates;
        const std::u16string name = e.Instrument.value_or(u"");
        if (m_options.conflate && e.FieldsAndValues) {
            Mergeable& mergeable = mergeableLocked(stopped);
            // A merge keeps the waiting entry's place and its handlers. std::get throws if the
            // slot belongs to a multi-instrument entry, so a conflated subscription must not mix
            // the two kinds of update for one waiting instrument.
            if (auto slot = mergeable.updates.find(name); slot != mergeable.updates.end()) {
                auto& waiting = std::get<Posted<UpdateEventArgs>>(slot->second.entry->event);
                const std::size_t added =
                    mergeFields(*waiting.e.FieldsAndValues, *e.FieldsAndValues);
                slot->second.entry->bytes += added;
                m_stats.bytesHeld += added;
                // A merged post counts as queued too, although no entry is added, so for these
                // updates queued covers both the pushed and the merged ones.
                ++m_stats.queued;
                ++m_stats.merged;
                return;
            }
        }
        auto entry = std::make_unique<Entry>(
            Entry{stopped, &sender, Posted<UpdateEventArgs>{handlers, e}, sizeof(Entry)});
        if (e.FieldsAndValues) {
            entry->bytes += bytesOf(*e.FieldsAndValues) + textBytes(e.Instrument);
        }
        // Taken before the move. The entry lives on the heap, so the pointer stays good while the
        // deque grows or hands its contents to a batch.
        Entry* raw = entry.get();
        wasEmpty = pushLocked(std::move(entry));
        if (m_options.conflate && e.FieldsAndValues) {
            mergeableLocked(stopped).updates[name] = Slot{raw, 0};
        }
    }
    afterPush(wasEmpty);
}

void EventQueue::Impl::post(const SubscriptionFlag& stopped,
                            const HandlerList<MultiUpdateEventArgs>& handlers,
                            DataStreamChannel& sender, const MultiUpdateEventArgs& e) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        // Counts instruments, not records: one post with three instruments adds 3 to updates but 1
        // to queued.
        if (e.SYMsAndFieldsAndValues) {
            m_stats.updates += e.SYMsAndFieldsAndValues->size();
        }
        if (!m_options.conflate || !e.SYMsAndFieldsAndValues) {
            auto entry = std::make_unique<Entry>(
                Entry{stopped, &sender, Posted<MultiUpdateEventArgs>{handlers, e}, sizeof(Entry)});
            if (e.SYMsAndFieldsAndValues) {
                for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                    entry->bytes += textBytes(name) + bytesOf(fields) + sizeof(InstrumentFields);
                }
            }
            wasEmpty = pushLocked(std::move(entry));
        } else {
            ++m_stats.queued;
            // A reference into the map stays valid while other subscriptions are added.
            Mergeable& mergeable = mergeableLocked(stopped);
            // Handles each instrument by itself. With {A, B} waiting in the tail, a post of {B, C}
            // merges B into its slot and appends C at index 2, and merged goes up by one.
            for (auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                const std::u16string key = name.value_or(u"");
                if (auto slot = mergeable.updates.find(key); slot != mergeable.updates.end()) {
                    auto& waiting =
                        std::get<Posted<MultiUpdateEventArgs>>(slot->second.entry->event);
                    const std::size_t added = mergeFields(
                        (*waiting.e.SYMsAndFieldsAndValues)[slot->second.index].second, fields);
                    slot->second.entry->bytes += added;
                    m_stats.bytesHeld += added;
                    ++m_stats.merged;
                    continue;
                }
                // The tail is null after a dispatch or once another kind of entry was pushed for
                // this subscription. Starting a new entry then keeps new instruments behind that
                // event.
                if (mergeable.tail == nullptr) {
                    // A new entry behind everything the subscription has waiting.
                    auto entry = std::make_unique<Entry>(
                        Entry{stopped, &sender,
                              Posted<MultiUpdateEventArgs>{
                                  handlers,
                                  MultiUpdateEventArgs(std::make_shared<MultiFieldValueList>())},
                              sizeof(Entry)});
                    Entry* raw = entry.get();
                    --m_stats.queued;  // counted once above
                    // pushLocked stands on the left of the || so that it runs in any case. It also
                    // clears the tail, so the tail has to be set after it.
                    wasEmpty = pushLocked(std::move(entry)) || wasEmpty;
                    mergeable.tail = raw;
                }
                auto& tail = std::get<Posted<MultiUpdateEventArgs>>(mergeable.tail->event);
                MultiFieldValueList& list = *tail.e.SYMsAndFieldsAndValues;
                // The fields are moved out of the posted list, which is why the size below is
                // taken from the stored copy.
                list.emplace_back(name, std::move(fields));
                const std::size_t added =
                    textBytes(name) + bytesOf(list.back().second) + sizeof(InstrumentFields);
                mergeable.tail->bytes += added;
                m_stats.bytesHeld += added;
                // The slot holds an index because the list may reallocate as it grows. Recording
                // it at once means an instrument repeated later in the same post merges into this
                // element.
                mergeable.updates[key] = Slot{mergeable.tail, list.size() - 1};
            }
        }
    }
    afterPush(wasEmpty);
}

void EventQueue::Impl::post(const SubscriptionFlag& stopped,
                            const HandlerList<MultiChangeEventArgs>& handlers,
                            DataStreamChannel& sender, const MultiChangeEventArgs& e) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        auto entry = std::make_unique<Entry>(
            Entry{stopped, &sender, Posted<MultiChangeEventArgs>{handlers, e}, sizeof(Entry)});
        if (e.MultiChangeList) {
            for (const ChangeItem& item : *e.MultiChangeList) {
                entry->bytes += sizeof(ChangeItem) + textBytes(item.strInstrument) +
                                textBytes(item.strPreviousInstrument);
            }
        }
        wasEmpty = pushLocked(std::move(entry));
        if (m_options.conflate && e.MultiChangeList) {
            // An update of an instrument these records move in or out of the window must not
            // cross them: its next update waits behind them.
            Mergeable& mergeable = mergeableLocked(stopped);
            // If a record replaces A with B, both slots go. The next update of either then starts
            // behind this entry instead of joining one ahead of it.
            for (const ChangeItem& item : *e.MultiChangeList) {
                mergeable.updates.erase(item.strInstrument.value_or(u""));
                if (item.strPreviousInstrument) {
                    mergeable.updates.erase(*item.strPreviousInstrument);
                }
            }
        }
    }
    afterPush(wasEmpty);
}

void EventQueue::Impl::post(const SubscriptionFlag& stopped,
                            const HandlerList<StatusEventArgs>& handlers, DataStreamChannel& sender,
                            const StatusEventArgs& e) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        const std::u16string name = e.Instrument.value_or(u"");
        if (m_options.conflate) {
            Mergeable& mergeable = mergeableLocked(stopped);
            if (auto waiting = mergeable.statuses.find(name); waiting != mergeable.statuses.end()) {
                // The newest status replaces the waiting one in place, so the host sees one status
                // for the instrument, at the position of the earlier entry.
                std::get<Posted<StatusEventArgs>>(waiting->second->event).e.Status = e.Status;
                ++m_stats.queued;
                ++m_stats.merged;
                return;
            }
        }
        auto entry =
            std::make_unique<Entry>(Entry{stopped, &sender, Posted<StatusEventArgs>{handlers, e},
                                          sizeof(Entry) + textBytes(e.Instrument)});
        Entry* raw = entry.get();
        wasEmpty = pushLocked(std::move(entry));
        if (m_options.conflate) {
            Mergeable& mergeable = mergeableLocked(stopped);
            mergeable.statuses[name] = raw;
            // The instrument's next update comes behind its status, as it was raised.
            mergeable.updates.erase(name);
        }
    }
    afterPush(wasEmpty);
}

void EventQueue::Impl::post(const SubscriptionFlag& stopped,
                            const HandlerList<ChainStatusEventArgs>& handlers,
                            DataStreamChannel& sender, const ChainStatusEventArgs& e) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        // Chain statuses are not merged: each gets its own entry, and pushing it closes the
        // subscription's tail.
        wasEmpty = pushLocked(std::make_unique<Entry>(
            Entry{stopped, &sender, Posted<ChainStatusEventArgs>{handlers, e}, sizeof(Entry)}));
    }
    afterPush(wasEmpty);
}

void EventQueue::Impl::post(const SubscriptionFlag& stopped,
                            const HandlerList<GenericMessageErrorEventArgs>& handlers,
                            DataStreamChannel& sender, const GenericMessageErrorEventArgs& e) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        wasEmpty = pushLocked(std::make_unique<Entry>(
            Entry{stopped, &sender, Posted<GenericMessageErrorEventArgs>{handlers, e},
                  sizeof(Entry) + textBytes(e.Description)}));
    }
    afterPush(wasEmpty);
}

// Reaches what is still in m_waiting. Entries that a running dispatch has already taken are
// dropped there by the check of the stopped flag.
void EventQueue::Impl::discard(const std::atomic<bool>* subscription) {
    const std::lock_guard lock(m_mutex);
    const std::size_t before = m_waiting.size();
    std::erase_if(m_waiting, [&](const std::unique_ptr<Entry>& entry) {
        if (entry->stopped.get() != subscription) {
            return false;
        }
        m_stats.bytesHeld -= entry->bytes;
        return true;
    });
    m_stats.dropped += before - m_waiting.size();
    // The record holds raw pointers to the entries just destroyed, so it must go under the same
    // lock.
    m_mergeable.erase(subscription);
    // Without this the descriptor would stay readable for an empty queue, and the next push would
    // signal on top of the old count.
    if (before != 0 && m_waiting.empty()) {
        clearEventFd();
    }
}

std::size_t EventQueue::Impl::dispatch(std::chrono::milliseconds timeout) {
    // From inside one of its own handlers: the outer dispatch runs what comes next, in order.
    if (m_dispatcher.load(std::memory_order_acquire) == std::this_thread::get_id()) {
        // Going on would lock m_dispatchMutex a second time on the same thread, which a std::mutex
        // does not allow.
        return 0;
    }
    // What the handlers log waits until this dispatch lets go of its lock.
    const HostCallsHeldBack heldBack;
    // Declared after heldBack, so it is released first. A second thread waits here for the running
    // dispatch to finish, whatever timeout it passed.
    const std::lock_guard dispatching(m_dispatchMutex);
    m_dispatcher.store(std::this_thread::get_id(), std::memory_order_release);
    std::deque<std::unique_ptr<Entry>> batch;
    {
        std::unique_lock lock(m_mutex);
        // A zero or negative timeout polls: it takes what is there and returns. The predicate
        // keeps a spurious wake-up from ending the wait early.
        if (m_waiting.empty() && timeout.count() > 0) {
            m_arrived.wait_for(lock, timeout, [&] { return !m_waiting.empty(); });
        }
        // The swap keeps the lock short and lets handlers run without m_mutex. Whatever is posted
        // meanwhile goes into the emptied queue and waits for the next dispatch.
        batch.swap(m_waiting);
        // What is taken can no longer be merged into.
        m_mergeable.clear();
        m_stats.bytesHeld = 0;
        if (!batch.empty()) {
            // Must happen under the same lock as the swap. If it came later, it could wipe out the
            // signal of an entry posted in between, and the host would not be told of it.
            clearEventFd();
        }
    }
    std::size_t ran = 0;
    std::size_t dropped = 0;
    for (const std::unique_ptr<Entry>& entry : batch) {
        // Tested for each entry just before its turn, since a handler earlier in the batch may
        // have withdrawn the subscription.
        if (entry->stopped->load(std::memory_order_acquire)) {
            ++dropped;
            continue;
        }
        std::visit(
            [&](const auto& posted) {
                raiseEvent(posted.handlers, *entry->sender, posted.e, *entry->stopped);
            },
            entry->event);
        ++ran;
    }
    {
        // The counts are added once the batch is done, so a handler that asks for stats does not
        // yet see its own batch as dispatched.
        const std::lock_guard lock(m_mutex);
        m_stats.dispatched += ran;
        m_stats.dropped += dropped;
    }
    // Cleared while m_dispatchMutex is still held, so it cannot overwrite the id of the next
    // dispatching thread.
    m_dispatcher.store(std::thread::id{}, std::memory_order_release);
    return ran;
}

void EventQueue::Impl::setWakeup(std::function<void()> wakeup) {
    const std::lock_guard lock(m_wakeupMutex);
    // Entries that already wait cause no call; the next step from empty to not empty does. A call
    // in progress keeps running its copy of the previous function.
    m_wakeup = std::move(wakeup);
    // The wake-up runs on a thread of its own: a wake-up that waits for the host's lock then
    // holds up neither a delivery nor an Unsubscribe the host makes under that lock (the
    // platform waits for a delivery in progress before it lets a client go).
    if (m_wakeup && !m_wakeupThread.joinable()) {
        // Started once, at the first non-empty wake-up, and kept until the queue is destroyed.
        // Clearing the wake-up leaves the thread idle.
        m_wakeupThread = std::thread([this] { callWakeups(); });
    }
}

EventQueueStats EventQueue::Impl::stats() const {
    const std::lock_guard lock(m_mutex);
    EventQueueStats stats = m_stats;
    // The number waiting is read from the deque under the lock, so it matches the other counts in
    // the returned copy.
    stats.waiting = m_waiting.size();
    return stats;
}

}  // namespace Norvane::Data::DataStreaming
