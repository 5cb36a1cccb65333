// An in-memory wire and bucket: the NATS transport a network source talks to, whose losses,
// stalls and late answers a test or the host fuzzer drives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transport.h"

namespace Norvane::Testing {

// The wire and the bucket: messages go to whoever subscribed to the subject, at once, on the
// caller's thread, as the NATS client's delivery thread would.
class MemoryWire final : public Nats::detail::Transport {
  public:
    explicit MemoryWire(Nats::detail::TransportEvents events) : m_events(std::move(events)) {}

    natsSubscription* subscribe(const std::string& subject, int /*pending*/) override {
        const std::lock_guard lock(m_mutex);
        auto* handle = reinterpret_cast<natsSubscription*>(&m_handles[m_next++ % 64]);  // NOLINT
        m_subs[subject] = handle;
        return handle;
    }
    void unsubscribe(natsSubscription* sub) override {
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_subs, [&](const auto& entry) { return entry.second == sub; });
    }
    natsStatus flush(std::chrono::milliseconds /*timeout*/) override { return NATS_OK; }
    bool refused(const std::string& /*subject*/) override { return false; }
    std::optional<std::string> read(const std::string& key, natsStatus* status) override {
        std::unique_lock lock(m_mutex);
        ++m_reads[key];
        auto lookup = [&]() -> std::optional<std::string> {
            const auto found = m_bucket.find(key);
            return found == m_bucket.end() ? std::nullopt : std::optional(found->second);
        };
        std::optional<std::string> out = m_lateAnswers ? lookup() : std::nullopt;
        ++m_readsWaiting;
        m_readsChanged.notify_all();
        m_readsChanged.wait(lock, [&] { return !m_readsHeld || m_letGo.count(key) > 0; });
        --m_readsWaiting;
        if (!m_lateAnswers) {
            out = lookup();
        }
        if (status != nullptr) {
            *status = out ? NATS_OK : NATS_NOT_FOUND;
        }
        return out;
    }
    // A stalled read has read the bucket when it began: only its answer is late, and what
    // arrives meanwhile comes after the image it brings.
    void lateAnswers(bool late) {
        const std::lock_guard lock(m_mutex);
        m_lateAnswers = late;
    }
    std::int64_t dropped(natsSubscription* sub) override {
        const std::lock_guard lock(m_mutex);
        return m_dropped[sub];
    }
    // The last number given, and what is said to wait behind it.
    std::optional<std::uint64_t> received(natsSubscription* sub) override {
        const std::lock_guard lock(m_mutex);
        return m_numbers[sub] + m_waiting[sub];
    }
    // Messages of the subject NATS holds, still to be delivered, as it lets others go: the
    // next `count` delivered came before a drop reported now.
    void waiting(const std::string& subject, std::uint64_t count) {
        const std::lock_guard lock(m_mutex);
        if (natsSubscription* sub = subscriptionOf(subject)) {
            m_waiting[sub] = count;
        }
    }
    std::optional<std::string> request(const std::string& subject, const std::string& data,
                                       std::chrono::milliseconds /*timeout*/) override {
        return subject == m_answersOn && m_answer ? m_answer(data) : std::nullopt;
    }
    // Who answers a request on the subject (the feed, on its history subject).
    void answer(std::string subject,
                std::function<std::optional<std::string>(const std::string&)> by) {
        m_answersOn = std::move(subject);
        m_answer = std::move(by);
    }

    // A reader that stalls (a slow bucket, a loaded machine): a read begun now reads the bucket
    // only when let go, after whatever arrived and was written meanwhile.
    void holdReads(bool held) {
        {
            const std::lock_guard lock(m_mutex);
            m_readsHeld = held;
        }
        m_readsChanged.notify_all();
    }
    // Reads of the key go on while the others stay held.
    void letGo(const std::string& key) {
        {
            const std::lock_guard lock(m_mutex);
            m_letGo.insert(key);
        }
        m_readsChanged.notify_all();
    }
    // Until a read is stalled, for a while at most: what arrives next comes after it began.
    void awaitStalledRead() {
        std::unique_lock lock(m_mutex);
        m_readsChanged.wait_for(lock, std::chrono::milliseconds(200),
                                [this] { return !m_readsHeld || m_readsWaiting > 0; });
    }
    // Reads stalled now.
    int readsWaiting() {
        const std::lock_guard lock(m_mutex);
        return m_readsWaiting;
    }
    void put(const std::string& key, std::string value) {
        const std::lock_guard lock(m_mutex);
        m_bucket[key] = std::move(value);
    }
    // How often a key was read.
    int reads(const std::string& key) {
        const std::lock_guard lock(m_mutex);
        const auto found = m_reads.find(key);
        return found == m_reads.end() ? 0 : found->second;
    }
    void erase(const std::string& key) {
        const std::lock_guard lock(m_mutex);
        m_bucket.erase(key);
    }
    bool subscribed(const std::string& subject) {
        const std::lock_guard lock(m_mutex);
        return m_subs.count(subject) > 0;
    }
    // Lost as NATS loses a message: a subscription too slow, which it counts and reports.
    void lose(const std::string& subject) {
        natsSubscription* sub = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            if ((sub = subscriptionOf(subject)) == nullptr) {
                return;
            }
            ++m_dropped[sub];
        }
        m_events.error(sub, NATS_SLOW_CONSUMER, "slow consumer");
    }
    // Lost, with NATS's report still to come (its error callback runs on a thread of its own).
    void loseQuietly(const std::string& subject) {
        const std::lock_guard lock(m_mutex);
        if (natsSubscription* sub = subscriptionOf(subject)) {
            ++m_dropped[sub];
            m_unreported.push_back(sub);
        }
    }
    void report() {
        std::vector<natsSubscription*> late;
        {
            const std::lock_guard lock(m_mutex);
            late.swap(m_unreported);
        }
        for (natsSubscription* sub : late) {
            m_events.error(sub, NATS_SLOW_CONSUMER, "slow consumer");
        }
    }
    void deliver(const std::string& subject, const std::string& bytes) {
        natsSubscription* sub = nullptr;
        std::uint64_t number = 0;
        {
            const std::lock_guard lock(m_mutex);
            if ((sub = subscriptionOf(subject)) == nullptr) {
                return;
            }
            number = ++m_numbers[sub];
            if (m_waiting[sub] > 0) {
                --m_waiting[sub];
            }
        }
        m_events.message(sub, Nats::detail::Message{subject, bytes, {}, number});
        if (m_delivered) {
            m_delivered();
        }
    }
    // Called after each delivery, on the caller's thread: the script waits there until the
    // host has taken what it was handed, so that a script means one order of events.
    void afterDelivery(std::function<void()> delivered) { m_delivered = std::move(delivered); }

  private:
    // With the mutex held: who subscribed to the subject, or null.
    natsSubscription* subscriptionOf(const std::string& subject) const {
        const auto found = m_subs.find(subject);
        return found == m_subs.end() ? nullptr : found->second;
    }

    Nats::detail::TransportEvents m_events;
    std::function<void()> m_delivered;
    std::string m_answersOn;
    std::function<std::optional<std::string>(const std::string&)> m_answer;
    std::mutex m_mutex;
    std::map<std::string, natsSubscription*> m_subs;
    std::map<std::string, std::string> m_bucket;
    std::map<std::string, int> m_reads;
    std::map<natsSubscription*, std::int64_t> m_dropped;
    std::map<natsSubscription*, std::uint64_t> m_numbers;
    std::map<natsSubscription*, std::uint64_t> m_waiting;
    std::set<std::string> m_letGo;
    std::vector<natsSubscription*> m_unreported;
    std::condition_variable m_readsChanged;
    bool m_readsHeld = false;
    bool m_lateAnswers = false;
    int m_readsWaiting = 0;
    char m_handles[64] = {};
    unsigned m_next = 0;
};

}  // namespace Norvane::Testing
