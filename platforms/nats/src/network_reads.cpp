// The network source's worker: everything that waits on the network. It runs the tasks in their
// time, connects subscriptions, reads memberships from the bucket (images: network_fetch.cpp),
// watches for what NATS let go and puts a shard's instruments in doubt, and recovers after an
// outage.
#include <algorithm>
#include <thread>
#include <utility>

#include "network_common.h"

namespace Norvane::Nats::detail {

using namespace std::chrono_literals;

// Hooks call this with the core mutex held, so the order of locks is core mutex, then m_taskMutex.
// Code that holds m_taskMutex must not take the core mutex. A delay of zero makes the task due at
// once, and the wake lets a worker asleep until a later time look at the queue again.
void NetworkSource::post(Task task, std::chrono::milliseconds delay) {
    {
        const std::lock_guard lock(m_taskMutex);
        m_tasks.emplace(Clock::now() + delay, task);
    }
    m_taskWake.notify_one();
}

// Each turn does one thing: the periodic watch, a wait, or a task with the reads that can join it.
// After a watch or a wait it starts over, since the lock was let go meanwhile and both m_stop and
// the head of the queue may have changed.
void NetworkSource::workerLoop() {
    auto nextWatch = Clock::now();
    std::unique_lock lock(m_taskMutex);
    while (!m_stop) {
        const auto now = Clock::now();
        if (now >= nextWatch) {
            // The watch takes the core mutex and may post tasks, so it must run without
            // m_taskMutex.
            lock.unlock();
            watchdog();
            m_log.flush();
            protobufLog().flush();
            lock.lock();
            nextWatch = now + kWatchEvery;
            continue;
        }
        if (m_tasks.empty() || m_tasks.begin()->first > now) {
            // Sleeps until the earlier of the next watch and the first task. With the watch due in
            // 800 ms and a task in 250 ms it wakes after 250 ms; a post in between wakes it
            // sooner.
            auto until = nextWatch;
            if (!m_tasks.empty()) {
                until = std::min(until, m_tasks.begin()->first);
            }
            m_taskWake.wait_until(lock, until);
            continue;
        }
        const Task task = m_tasks.begin()->second;
        m_tasks.erase(m_tasks.begin());
        // Set under the same lock as the erase, so idle() can't find the task neither queued nor
        // running.
        m_running = true;
        std::vector<int> due;
        std::vector<int> reads;  // read together, the first task's first
        if (task.kind == TaskKind::Fetch) {
            due.push_back(task.index);
            reads.push_back(task.index);
            // Gathers other fetches already due. Those that fit in reads leave the queue and are
            // read now; the rest stay queued but are listed in due, so their subscriptions can be
            // made ahead. A second fetch of an index already in reads stays queued for a later
            // turn. Tasks of other kinds are passed over, not run out of turn.
            for (auto it = m_tasks.begin(); it != m_tasks.end() && it->first <= now;) {
                if (it->second.kind != TaskKind::Fetch) {
                    ++it;
                    continue;
                }
                const int index = it->second.index;
                if (due.size() < kSubscribeAhead) {
                    due.push_back(index);
                }
                if (reads.size() < kReadsAtOnce &&
                    std::find(reads.begin(), reads.end(), index) == reads.end()) {
                    reads.push_back(index);
                    it = m_tasks.erase(it);
                    continue;
                }
                if (due.size() >= kSubscribeAhead) {
                    break;
                }
                ++it;
            }
        }
        // Tasks post follow-up tasks and take the core mutex, and either would lock up if
        // m_taskMutex were still held here.
        lock.unlock();
        try {
            if (due.size() > 1) {
                subscribeAhead(due);
            }
            if (task.kind == TaskKind::Fetch) {
                fetchAll(reads, false);
            } else {
                run(task);
            }
        } catch (...) {  // NOLINT(bugprone-empty-catch): one bad answer must not stop the worker
        }
        lock.lock();
        m_running = false;
    }
}

// Subscribes several instruments with one flush rather than a wait on the server for each, and
// leaves the results in m_ahead. Names are collected under the core mutex, but the network is used
// only after it is released. Lines already subscribed, in m_ahead or no longer wanted are left
// out.
void NetworkSource::subscribeAhead(const std::vector<int>& indices) {
    std::vector<std::pair<int, std::string>> wanted;
    m_core->exclusive([&](MarketCore&) {
        // A batching feed's shards are subscribed once each, by the first read of each.
        if (!m_catalogue || m_shards.load() != 0) {
            return;
        }
        for (const int index : indices) {
            const Line& l = line(index);
            if (l.wanted && l.sub == nullptr && m_ahead.count(index) == 0) {
                wanted.emplace_back(index, m_names.tickSubject(l.name));
            }
        }
    });
    // For a single line there is no wait to share, so nothing is prepared for it.
    if (wanted.size() < 2) {
        return;
    }
    std::vector<natsSubscription*> subs;
    subs.reserve(wanted.size());
    for (const auto& [index, subject] : wanted) {
        subs.push_back(m_link->subscribe(subject, m_settings.pendingMessages));
    }
    // Subscriptions go out without an answer of their own. The flush waits for the server to reply
    // to all that was sent before, so a refusal has come back by the time refused() is asked.
    m_link->flush(2s);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& [index, subject] = wanted[i];
        m_ahead[index] = {subs[i], subs[i] == nullptr || m_link->refused(subject)};
    }
}

// Without shards, each instrument gets a subscription of its own. With shards, the instruments of
// one shard share one, counted in lines. A result with refused set may still be a real
// subscription, and on a shard it has been counted, so it must be handed to releaseLine() like any
// other.
natsSubscription* NetworkSource::subscribeLine(const std::string& name, std::uint32_t shards,
                                               bool& refused) {
    if (shards == 0) {
        const std::string subject = m_names.tickSubject(name);
        natsSubscription* sub = m_link->subscribe(subject, m_settings.pendingMessages);
        m_link->flush(2s);
        refused = sub == nullptr || m_link->refused(subject);
        return sub;
    }
    const std::uint32_t shard = wire::shardOf(name, shards);
    ShardSub& held = m_shardSubs[shard];
    // Only the first line of a shard subscribes and waits. Later ones take the held subscription
    // along with the refusal remembered from that first attempt.
    if (held.sub == nullptr) {
        const std::string subject = m_names.batchSubject(shard);
        held.sub = m_link->subscribe(subject, m_settings.pendingMessages);
        m_link->flush(2s);
        held.refused = held.sub == nullptr || m_link->refused(subject);
        if (held.sub == nullptr) {
            // An entry without a subscription would hold a count nobody can release, so it is
            // removed and the shard's next line tries afresh.
            m_shardSubs.erase(shard);
            refused = true;
            return nullptr;
        }
    }
    ++held.lines;
    refused = held.refused;
    return held.sub;
}

// Gives back one line's use of a subscription. A shard's is found by its pointer and is
// unsubscribed only with the last line: with three lines, two calls just bring the count to 1 and
// the third ends it. A pointer not found among the shards belongs to one line alone and is ended
// directly. Null is ignored.
void NetworkSource::releaseLine(natsSubscription* sub) {
    if (sub == nullptr) {
        return;
    }
    for (auto it = m_shardSubs.begin(); it != m_shardSubs.end(); ++it) {
        if (it->second.sub == sub) {
            if (--it->second.lines == 0) {
                m_link->unsubscribe(sub);
                m_shardSubs.erase(it);
            }
            return;
        }
    }
    m_link->unsubscribe(sub);
}

// Moves all lines to another shard count, if the catalogue now names one. An unreadable catalogue
// or the same count changes nothing. The lines are left without subscriptions but with their old
// state; recover(), the caller, then marks them for reading.
void NetworkSource::reshard() {
    const std::optional<std::string> data = m_link->read(wire::Names::catalogueKey(), nullptr);
    norvane::wire::Catalogue catalogue;
    if (!data || !catalogue.ParseFromString(*data) || catalogue.shards() == m_shards.load()) {
        return;
    }
    // Taken from the lines in the same step that sets the new shard count, so nobody holding the
    // core mutex sees new shards with old subscriptions. A shared subscription is listed once for
    // each line that held it, which is what brings its count to zero in releaseLine().
    std::vector<natsSubscription*> old;
    m_core->exclusive([&](MarketCore&) {
        m_imagesLag = catalogue.image_interval_ms() > 0;
        m_tickHistory = catalogue.tick_history() > 0;
        m_shards = catalogue.shards();
        for (Line& l : m_lines) {
            old.push_back(std::exchange(l.sub, nullptr));
        }
    });
    for (natsSubscription* sub : old) {
        releaseLine(sub);
    }
    // Subscriptions made ahead but not yet used by a line follow the old subjects too.
    for (const auto& [index, ahead] : m_ahead) {
        releaseLine(ahead.first);
    }
    m_ahead.clear();
}

void NetworkSource::run(const Task& task) {
    switch (task.kind) {
        case TaskKind::Catalogue:
            loadCatalogue();
            break;
        case TaskKind::Fetch:
            fetchAll({task.index}, false);
            break;
        case TaskKind::Confirm:
            confirm(task.index, task.seq);
            break;
        case TaskKind::Drop:
            drop(task.index);
            break;
        case TaskKind::FetchChain:
            fetchChain(task.index);
            break;
        case TaskKind::Recover:
            recover();
            break;
    }
}

// Works in two steps. Under the core mutex it settles doubts, marks data stale when the heartbeat
// has been silent too long, reposts missing reads and lists live subscriptions. The drop counts
// are then asked for without the mutex, and the results applied under it again.
void NetworkSource::watchdog() {
    std::vector<std::pair<int, natsSubscription*>> watched;
    const bool shared = m_shards.load() != 0;
    m_core->exclusive([&](MarketCore& core) {
        settleDoubts(Clock::now());
        const bool silent = Clock::now() - m_lastBeat > m_settings.heartbeatTimeout;
        if (silent && !core.stale()) {
            core.setStale(true);
        }
        // An instrument waiting for its image always has a read waiting for the worker; one
        // left without (which the worker, between its tasks, can see) is read now.
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            const Line& l = m_lines[i];
            if (l.state == State::Fetching && l.wanted && !l.readPosted) {
                ++m_stats.rereads;
                postRead(static_cast<int>(i));
            }
            // Until a slow consumer has been counted, nothing is listed and the drop counts are
            // not asked for.
            if (m_stats.slowConsumer > 0 && l.state == State::Live && l.sub != nullptr) {
                watched.emplace_back(static_cast<int>(i), l.sub);
            }
        }
    });
    // Once NATS has been slow for a subscription, what it let go since the image was read is a
    // gap even with no delta after it to show one: such an image is read again, or, on a shard,
    // its instruments are put in doubt (the report of a drop may come late, or not for each).
    if (shared) {
        std::vector<natsSubscription*> subs;
        for (const auto& [index, sub] : watched) {
            subs.push_back(sub);
        }
        // Lines of one shard list the same subscription. Sorting brings equal pointers together so
        // unique can remove them: 500 lines on 4 shards lead to 4 calls of doubt(), not 500.
        std::sort(subs.begin(), subs.end());
        subs.erase(std::unique(subs.begin(), subs.end()), subs.end());
        for (natsSubscription* sub : subs) {
            doubt(sub);
        }
        return;
    }
    std::vector<std::pair<int, std::int64_t>> counts;
    for (const auto& [index, sub] : watched) {
        counts.emplace_back(index, m_link->dropped(sub));
    }
    if (counts.empty()) {
        return;
    }
    m_core->exclusive([&](MarketCore&) {
        for (const auto& [index, dropped] : counts) {
            Line& l = line(index);
            // The state is checked again because the mutex was released while counting. Only drops
            // beyond the count held for the line matter: with l.dropped at 2, a count of 2 is old
            // news and 3 means a new read.
            if (l.state == State::Live && dropped > l.dropped) {
                ++m_stats.gaps;
                l.state = State::Fetching;
                l.attempts = 0;
                postRead(index);
            }
        }
    });
}

// On a shared subscription a drop doesn't tell which instrument lost a message. Each live line of
// it that has not yet accounted for the count becomes suspect instead of being read at once. With
// 5 dropped and messages received up to 120, a line at 3 becomes suspect after 120, while a line
// already at 5 is left alone.
void NetworkSource::doubt(natsSubscription* sub) {
    // What it let go, then where its messages stand: one numbered past that came after every
    // drop counted here.
    const std::int64_t dropped = m_link->dropped(sub);
    const std::optional<std::uint64_t> upTo = m_link->received(sub);
    if (!upTo) {
        return;  // unsubscribed: its lines read anew
    }
    m_core->exclusive([&](MarketCore&) {
        bool any = false;
        for (Line& l : m_lines) {
            if (l.sub == sub && l.state == State::Live && l.dropped < dropped) {
                l.dropped = dropped;
                l.suspect = true;
                l.suspectAfter = *upTo;
                ++m_stats.suspected;
                any = true;
            }
        }
        if (any) {
            // A first doubt creates the entry with a zero since, which is then set. Later drops
            // keep that time, so kDoubtMost runs from the first one, but they raise upTo and clear
            // passed and heard, as the waiting starts over for the new drop.
            Doubt& d = m_doubts[sub];
            if (d.since == Clock::time_point{}) {
                d.since = Clock::now();
            }
            d.upTo = std::max(d.upTo, *upTo);
            d.passed = {};
            d.heard = {};
        }
    });
}

// Ends doubts that have waited long enough, reading again each line still suspect. The core mutex
// must be held. Were kDoubtGrace 2 s, a doubt passed at second 10 would be settled from second 12.
// Without passed, the grace counts from the later of since and heard.
void NetworkSource::settleDoubts(Clock::time_point now) {
    for (auto it = m_doubts.begin(); it != m_doubts.end();) {
        // Past the drop a while ago; or nothing more of the shard for a while (the lost message
        // may have been its last for now); or in doubt too long, as drops go on.
        const Doubt& d = it->second;
        const bool passed = d.passed != Clock::time_point{} && now - d.passed >= kDoubtGrace;
        const bool silent = now - std::max(d.since, d.heard) >= kDoubtGrace;
        if (!passed && !silent && now - d.since < kDoubtMost) {
            ++it;
            continue;
        }
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            Line& l = m_lines[i];
            // A line whose suspicion has been lifted meanwhile keeps its image and costs no read.
            if (l.sub != it->first || !l.suspect) {
                continue;
            }
            l.suspect = false;
            if (l.state == State::Live) {
                ++m_stats.gaps;
                l.state = State::Fetching;
                l.attempts = 0;
                postRead(static_cast<int>(i));
            }
        }
        it = m_doubts.erase(it);
    }
}

// Tries again every 250 ms until the catalogue can be read. The complaint is logged once, and only
// after the heartbeat timeout has gone by since the start, so a feed that starts a little later
// than this source causes no error.
void NetworkSource::loadCatalogue() {
    const std::optional<std::string> data = m_link->read(wire::Names::catalogueKey(), nullptr);
    norvane::wire::Catalogue catalogue;
    if (!data || !catalogue.ParseFromString(*data)) {
        m_core->exclusive([&](MarketCore&) {
            if (!m_toldNoCatalogue && Clock::now() - m_started > m_settings.heartbeatTimeout) {
                m_toldNoCatalogue = true;
                m_log.note(Platforms::Severity::Error, "catalogue",
                           std::string("the feed's catalogue in bucket ") + m_settings.bucket +
                               (data ? " cannot be read" : " is missing") +
                               ": nothing can be served until the feed writes it");
            }
        });
        post({TaskKind::Catalogue}, 250ms);
        return;
    }
    m_core->exclusive([&](MarketCore& core) {
        for (const std::string& field : catalogue.fields()) {
            core.ensureField(field);
        }
        std::vector<std::string> services(catalogue.services().begin(), catalogue.services().end());
        core.setServices(services);
        m_imagesLag = catalogue.image_interval_ms() > 0;
        m_tickHistory = catalogue.tick_history() > 0;
        m_shards = catalogue.shards();
        // Until a heartbeat tells it, the catalogue's epoch is the feed's.
        if (m_feedEpoch == 0) {
            m_feedEpoch = catalogue.epoch();
        }
        // Set in the same locked step as the fields and services. From here on the hooks turn down
        // names they don't know, so these must already be in the core.
        m_catalogue = true;
    });
}

// Ends a line that onUnwanted() gave up. The wish is checked again because the task ran later than
// the hook. Idle is what lets the next onWanted() start a new read, and the subscription is
// released after the core mutex.
void NetworkSource::drop(int index) {
    natsSubscription* sub = nullptr;
    m_core->exclusive([&](MarketCore&) {
        Line& l = line(index);
        if (l.wanted) {
            return;  // wanted again meanwhile
        }
        sub = l.sub;
        l.sub = nullptr;
        l.state = State::Idle;
        l.buffer.clear();
    });
    releaseLine(sub);
}

// Reads a chain's image and brings it up to date with the changes held in its buffer. The network
// part runs without the core mutex, on copies of the name and subscription; the result is applied
// in one locked step.
void NetworkSource::fetchChain(int index) {
    std::string name;
    natsSubscription* sub = nullptr;
    m_core->exclusive([&](MarketCore& core) {
        if (static_cast<std::size_t>(index) >= m_chainLines.size()) {
            m_chainLines.resize(core.chainCount());
        }
        name = m_chainLines[static_cast<std::size_t>(index)].name;
        sub = m_chainLines[static_cast<std::size_t>(index)].sub;
    });
    const std::string subject = m_names.chainSubject(name);
    bool refused = false;
    // Subscribing and flushing come before the read, so a change published after the image was
    // written isn't missed between the two. A retry keeps the subscription it already has.
    if (sub == nullptr) {
        sub = m_link->subscribe(subject, m_settings.pendingMessages);
        m_link->flush(2s);
        refused = sub == nullptr || m_link->refused(subject);
    }
    natsStatus status = NATS_OK;
    const std::optional<std::string> data = m_link->read(wire::Names::chainKey(name), &status);
    bool instrument = false;
    // Only a definite absence leads to this second look: a name that has an instrument image
    // exists but is not a chain, and the client is told so. Any other failure to read is retried
    // below.
    if (!data && status == NATS_NOT_FOUND) {
        instrument = m_link->read(wire::Names::imageKey(name), nullptr).has_value();
    }
    m_core->exclusive([&](MarketCore& core) {
        ChainLine& l = m_chainLines[static_cast<std::size_t>(index)];
        l.sub = sub;
        Chain& chain = core.chain(index);
        norvane::wire::Chain image;
        if (refused || (!data && status == NATS_NOT_FOUND)) {
            l.state = State::Idle;
            l.buffer.clear();
            // Only a chain still pending is rejected. One resolved earlier keeps its presence and
            // merely stops being live.
            if (chain.presence == Presence::Pending) {
                core.rejectChain(index, refused      ? kChainError
                                        : instrument ? kChainNotAChain
                                                     : kChainBeginNotFound);
            }
            return;
        }
        if (!data || !image.ParseFromString(*data)) {
            post({TaskKind::FetchChain, index}, kRetry);
            return;
        }
        // A held change from a later epoch shows that the bucket's image is behind, for example
        // image epoch 7 and change epoch 8. The read is retried, and the buffer stays as it is
        // because it hasn't been swapped out yet.
        for (const norvane::wire::ChainChange& change : l.buffer) {
            if (change.epoch() > image.epoch()) {
                post({TaskKind::FetchChain, index}, kRetry);
                return;
            }
        }
        std::vector<int> members;
        members.reserve(static_cast<std::size_t>(image.members_size()));
        for (const std::string& member : image.members()) {
            members.push_back(memberIndex(core, member));
        }
        chain.members = std::move(members);
        l.epoch = image.epoch();
        l.seq = image.seq();
        l.state = State::Live;
        // Held changes are put in order and must follow the image without a hole. With the image
        // at seq 10, changes 9 and 10 are already contained and skipped, 11 would be applied, but
        // 12 straight after 10 is a gap.
        std::vector<norvane::wire::ChainChange> buffered;
        buffered.swap(l.buffer);
        std::stable_sort(buffered.begin(), buffered.end(),
                         [](const auto& a, const auto& b) { return a.seq() < b.seq(); });
        bool gap = false;
        for (const norvane::wire::ChainChange& change : buffered) {
            if (change.epoch() == l.epoch && change.seq() <= l.seq) {
                continue;
            }
            // Once there is a gap nothing later is applied, since each change builds on the one
            // before.
            if (gap || change.epoch() != l.epoch || change.seq() != l.seq + 1 ||
                !applyChainChange(core, index, change)) {
                gap = true;
            }
        }
        if (chain.presence == Presence::Pending) {
            core.resolveChain(index);
        } else {
            core.syncChain(index);
        }
        // The members read so far have already gone to the core; the chain is marked as fetching
        // and read once more to close the gap.
        if (gap) {
            l.state = State::Fetching;
            post({TaskKind::FetchChain, index}, kRetry);
        }
    });
}

// Reads everything live or being read again after an outage, and clears the stale mark only when
// all of it is back. Resharding comes first, so that the reads use the feed's present shard count.
void NetworkSource::recover() {
    reshard();
    std::vector<int> lines;
    std::vector<int> chains;
    m_core->exclusive([&](MarketCore&) {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            Line& l = m_lines[i];
            // Idle lines have nothing to renew. The others are marked before the first read
            // begins, so none passes for live with data from before the outage.
            if (l.wanted && l.state != State::Idle) {
                l.state = State::Fetching;
                lines.push_back(static_cast<int>(i));
            }
        }
        for (std::size_t i = 0; i < m_chainLines.size(); ++i) {
            if (m_chainLines[i].state == State::Live) {
                m_chainLines[i].state = State::Fetching;
                chains.push_back(static_cast<int>(i));
            }
        }
    });
    // Read in groups: were kReadsAtOnce 8, 20 lines would go as 8, 8 and 4.
    for (std::size_t from = 0; from < lines.size(); from += kReadsAtOnce) {
        const auto to = std::min(lines.size(), from + kReadsAtOnce);
        fetchAll({lines.begin() + static_cast<std::ptrdiff_t>(from),
                  lines.begin() + static_cast<std::ptrdiff_t>(to)},
                 true);
    }
    for (const int index : chains) {
        fetchChain(index);
    }
    m_core->exclusive([&](MarketCore& core) {
        m_recovering = false;
        // Complete means a heartbeat within the timeout, a connection, and no listed instrument
        // still fetching. Otherwise the whole recovery is posted again and m_recovering stays
        // true. Chains don't hold it back, as a chain that failed has posted its own retry.
        const bool beating = Clock::now() - m_lastBeat <= m_settings.heartbeatTimeout;
        bool complete = beating && m_stats.connected;
        for (const int index : lines) {
            complete = complete && line(index).state != State::Fetching;
        }
        if (!complete) {
            m_recovering = true;
            post({TaskKind::Recover}, kRetry);
            return;
        }
        if (core.stale()) {
            core.setStale(false);  // OK and a fresh image to every subscriber
            ++m_stats.recoveries;
        }
    });
}

}  // namespace Norvane::Nats::detail
