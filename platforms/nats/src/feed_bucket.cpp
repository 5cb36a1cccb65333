// The feed's bucket: the lease that keeps a second feed from starting, the writer that puts every
// changed image and membership in the bucket (all of it again after a reconnection or a purge),
// and the heartbeat it sends while all is there.
#include <algorithm>

#include "feed_impl.h"

namespace Norvane::Nats {

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string Feed::Impl::leaseValue() const {
    norvane::wire::Heartbeat lease;
    lease.set_feed(m_settings.name);
    lease.set_epoch(m_epoch);
    return lease.SerializeAsString();
}

void Feed::Impl::claimLease() {
    // A feed alive renews the lease with each heartbeat: a lease whose revision moves while
    // two heartbeats pass is another feed's, serving this market now. Its deltas and ours would
    // reach the same hosts, so this one does not start.
    if (const std::optional<std::uint64_t> seen = m_store->revision(wire::Names::leaseKey())) {
        std::this_thread::sleep_for(m_settings.heartbeatInterval * 2 + 100ms);
        const std::optional<std::uint64_t> now = m_store->revision(wire::Names::leaseKey());
        if (now && *now != *seen) {
            std::string holder = "another feed";
            norvane::wire::Heartbeat lease;
            if (const std::optional<std::string> value = m_store->get(wire::Names::leaseKey());
                value && lease.ParseFromString(*value) && !lease.feed().empty()) {
                holder = "the feed \"" + lease.feed() + "\"";
            }
            throw std::runtime_error(holder + " already serves subject root \"" +
                                     m_settings.network.root + "\" on this server; a second " +
                                     "feed starts once it is gone");
        }
    }
    m_store->putSync(wire::Names::leaseKey(), leaseValue());
}

void Feed::Impl::rewrite(const std::string& key) {
    const std::optional<std::string> name =
        key.size() > 2 ? wire::untoken(std::string_view(key).substr(2)) : std::nullopt;
    if (!name) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (const auto image = m_images.find(*name);
        key.compare(0, 2, "i.") == 0 && image != m_images.end()) {
        markDirty(image->second);
    } else if (key.compare(0, 2, "c.") == 0 && m_chains.count(*name) != 0) {
        m_dirtyChains.insert(*name);
    }
    ++m_stats.rewrites;
}

// The catalogue goes last: a host that finds it finds the rest (see bucketWhole), and one that
// finds an image missing before it knows the bucket is not whole yet.
void Feed::Impl::writeEverything() {
    std::vector<std::pair<std::string, std::string>> writes;
    std::string catalogue;
    {
        const std::lock_guard lock(m_mutex);
        catalogue = m_catalogue;
        for (const auto& [name, served] : m_images) {
            writes.emplace_back(wire::Names::imageKey(name), served.image.SerializeAsString());
        }
        for (const auto& [name, chain] : m_chains) {
            writes.emplace_back(wire::Names::chainKey(name), chain.SerializeAsString());
        }
        clearDirty();
        m_dirtyChains.clear();
    }
    for (const auto& [key, value] : writes) {
        m_store->putAsync(key, value);
    }
    m_store->flushPuts(5s);
    m_store->putSync(wire::Names::catalogueKey(), catalogue);
    const std::lock_guard lock(m_mutex);
    m_stats.imagesWritten += writes.size() + 1;
}

bool Feed::Impl::bucketWhole() {
    if (!m_store->connected()) {
        return true;  // a reconnection writes everything again anyway
    }
    natsStatus status = NATS_OK;
    if (m_store->get(wire::Names::catalogueKey(), &status)) {
        return true;
    }
    if (status == NATS_NOT_FOUND) {
        return false;  // purged: the bucket is there, its keys are not
    }
    // No answer (a deleted bucket's reads go unanswered, and so do a busy server's): the
    // bucket is gone only if the server says its stream is.
    return m_store->bucketMaybeThere();
}

void Feed::Impl::writerLoop() {
    auto nextBeat = Clock::now();
    auto nextImages = Clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (!m_ready) {
            // Everything the market told first goes in before the first heartbeat.
            m_wake.wait_for(lock, 20ms, [&] {
                return m_stop || (m_heard >= m_expected && m_chainsOpen >= m_followers.size());
            });
            if (m_stop || m_heard < m_expected || m_chainsOpen < m_followers.size()) {
                continue;
            }
            lock.unlock();
            writeEverything();
            lock.lock();
            m_ready = true;
            m_wake.notify_all();
            continue;
        }
        if (m_republish) {
            // A reconnection: the server may have lost the bucket; write all of it again.
            m_republish = false;
            lock.unlock();
            m_store->recreateBucket(m_settings.replicas);
            writeEverything();
            lock.lock();
            ++m_stats.republished;
            continue;
        }
        std::vector<std::pair<std::string, std::string>> writes;
        const auto now = Clock::now();
        if (now >= nextImages) {
            for (const Served* served : m_dirty) {
                writes.emplace_back(wire::Names::imageKey(served->image.instrument()),
                                    served->image.SerializeAsString());
            }
            for (const std::string& name : m_dirtyChains) {
                writes.emplace_back(wire::Names::chainKey(name),
                                    m_chains[name].SerializeAsString());
            }
            clearDirty();
            m_dirtyChains.clear();
            nextImages = now + std::max(imageEvery(), std::chrono::milliseconds{10});
        } else if (m_hurried) {
            // Only the images that cannot wait; the others keep their place for the interval.
            std::erase_if(m_dirty, [&](Served* served) {
                if (served->sinceWritten < hurryAfter()) {
                    return false;
                }
                writes.emplace_back(wire::Names::imageKey(served->image.instrument()),
                                    served->image.SerializeAsString());
                served->dirty = false;
                served->sinceWritten = 0;
                return true;
            });
            m_hurried = false;
        }
        const bool beat = m_beating && Clock::now() >= nextBeat;
        lock.unlock();
        for (const auto& [key, value] : writes) {
            m_store->putAsync(key, value);
        }
        if (beat && !bucketWhole()) {
            // Deleted or purged by someone: the heartbeat waits until all of it is back.
            lock.lock();
            m_republish = true;
            ++m_stats.healed;
            continue;
        }
        if (beat) {
            m_store->putAsync(wire::Names::leaseKey(), leaseValue());
            norvane::wire::Heartbeat heartbeat;
            heartbeat.set_feed(m_settings.name);
            heartbeat.set_epoch(m_epoch);
            heartbeat.set_sent_ms(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
            m_link->publish(m_names.heartbeatSubject(), heartbeat.SerializeAsString());
            nextBeat = Clock::now() + m_settings.heartbeatInterval;
        }
        lock.lock();
        m_stats.imagesWritten += writes.size();
        if (beat) {
            ++m_stats.heartbeats;
        }
        // A heartbeat held back (m_beating off) is no reason to wake.
        const auto wakeAt = m_beating ? std::min(nextImages, nextBeat) : nextImages;
        m_wake.wait_until(lock, wakeAt, [&] { return m_stop || m_republish || m_hurried; });
    }
}

}  // namespace Norvane::Nats
