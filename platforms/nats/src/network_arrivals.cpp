// What arrives on the network, on the NATS client's threads: deltas applied in sequence (or held
// while an image is read), membership changes, the feed's heartbeat, and the server's refusals
// and slow-consumer reports.
#include <functional>

#include "network_common.h"

namespace Norvane::Nats::detail {

namespace {

// Arrivals kept for the next ones at least; a host whose batches are larger keeps as many as its
// largest batch of the last second, so that a host at full speed parses into kept arrivals
// instead of allocating each delta's fields and texts on a NATS thread and freeing them on the
// applier's (most of such a host's time). Once the bursts end, the pool shrinks back.
constexpr std::size_t kSpareArrivals = 256;
constexpr std::chrono::seconds kSpareWindow{1};
// Deltas applied under one hold of the core's mutex at most.
constexpr std::size_t kAppliedInOneHold = 64;
// Deltas queued for the applier at most (and what a NATS thread stages at once). A NATS thread with
// more to queue waits for room, so a host that cannot keep up holds what comes in NATS's pending
// limits, which drop and report it (a gap, closed by the image), instead of queueing without end
// behind the applier.
constexpr std::size_t kMaxQueuedArrivals = 4096;

// The name a data subject is for, when the rest of it is one token of a name.
std::optional<std::string> subjectName(std::string_view subject, const std::string& prefix) {
    return subject.size() > prefix.size() ? wire::untoken(subject.substr(prefix.size()))
                                          : std::nullopt;
}

}  // namespace

// Anyone who can publish on the feed's subjects reaches this: a message is taken only when it
// is of the subject's kind, small enough, and about what its subject names.
void NetworkSource::onMessage(natsSubscription* sub, const Message& message) {
    const std::string_view subject = message.subject;
    const std::string& tick = m_names.tickPrefix();
    const std::string& chain = m_names.chainPrefix();
    const std::string& batch = m_names.batchPrefix();
    const bool isTick = subject.substr(0, tick.size()) == tick;
    const bool isChain = !isTick && subject.substr(0, chain.size()) == chain;
    const bool isBatch = !isTick && !isChain && subject.substr(0, batch.size()) == batch;
    const bool isBeat = !isTick && !isChain && !isBatch && subject == m_names.heartbeatSubject();
    if (!isTick && !isChain && !isBatch && !isBeat) {
        return;
    }
    if (message.data.size() > m_settings.maxMessageBytes) {
        reject(&NatsStats::rejectedOversized, subject);
        return;
    }
    const auto size = static_cast<int>(message.data.size());
    if (isTick) {
        const std::optional<std::string> named = subjectName(subject, tick);
        Staging staging(1);
        onDeltaBytes(
            message.data, message,
            [&](const std::string& instrument) { return named == instrument; }, staging);
        queueStaged(staging, true);
    } else if (isBatch) {
        const std::uint32_t shards = m_shards.load(std::memory_order_relaxed);
        if (const std::optional<std::uint32_t> shard =
                wire::shardOfSubject(subject, m_names, shards)) {
            onBatch(sub, message, *shard, shards);
        } else {
            reject(&NatsStats::rejectedNames, subject);  // no shard of this feed's
        }
    } else if (isChain) {
        norvane::wire::ChainChange change;
        if (!change.ParseFromArray(message.data.data(), size)) {
            reject(&NatsStats::rejectedMalformed, subject);
        } else if (subjectName(subject, chain) != change.chain()) {
            reject(&NatsStats::rejectedNames, subject);
        } else {
            onChainChange(change);
        }
    } else {
        norvane::wire::Heartbeat beat;
        if (!beat.ParseFromArray(message.data.data(), size) || beat.epoch() == 0) {
            reject(&NatsStats::rejectedMalformed, subject);
        } else {
            onHeartbeat(beat);
        }
    }
}

// Each delta of a batch is judged alone: one that is not the feed's costs only itself. A batch
// whose framing breaks off is refused from there on, after the deltas before the break.
void NetworkSource::onBatch(natsSubscription* sub, const Message& message, std::uint32_t shard,
                            std::uint32_t shards) {
    const auto inShard = [&](const std::string& instrument) {
        return wire::shardOf(instrument, shards) == shard;
    };
    Staging staging(Staging::kAtOnce);
    staging.shared = sub;
    bool whole = false;
    try {
        whole = wire::readBatch(message.data, [&](std::string_view bytes) {
            onDeltaBytes(bytes, message, inShard, staging);
        });
    } catch (...) {
        queueStaged(staging, true);  // what was parsed before stays in sequence
        throw;
    }
    queueStaged(staging, true);
    if (!whole) {
        reject(&NatsStats::rejectedMalformed, message.subject);
    }
}

void NetworkSource::onDeltaBytes(std::string_view bytes, const Message& message,
                                 const std::function<bool(const std::string&)>& expected,
                                 Staging& staging) {
    const std::string_view subject = message.subject;
    if (staging.spareCount == 0) {
        takeSpares(staging);
    }
    Arrival arrival;
    if (staging.spareCount > 0) {
        arrival = std::move(staging.spares[--staging.spareCount]);
    }
    if (!arrival.parsed) {
        arrival.parsed = std::make_unique<Parsed>();
    }
    norvane::wire::Delta& delta = arrival.parsed->renew();
    if (!delta.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        reject(&NatsStats::rejectedMalformed, subject);
    } else if (!expected(delta.instrument())) {
        reject(&NatsStats::rejectedNames, subject);
    } else {
        arrival.digest = wire::digest(bytes);
        arrival.sub = staging.shared;
        arrival.number = message.number;
        wire::fieldsInto(delta.fields(), arrival.fields);
        staging.parsed[staging.parsedCount++] = std::move(arrival);
        if (staging.parsedCount == Staging::kAtOnce) {
            queueStaged(staging, false);
        }
        return;
    }
    staging.spares[staging.spareCount++] = std::move(arrival);  // its slot is free again
}

void NetworkSource::reject(std::uint64_t NatsStats::*counter, std::string_view subject) {
    m_core->exclusive([&](MarketCore&) { ++(m_stats.*counter); });
    const char* what = counter == &NatsStats::rejectedOversized   ? "larger than maxMessageBytes"
                       : counter == &NatsStats::rejectedMalformed ? "not a message of its kind"
                       : counter == &NatsStats::rejectedNames
                           ? "naming another instrument or chain than its subject"
                       : counter == &NatsStats::rejectedEpochs ? "of an epoch the feed did not tell"
                                                               : "of a sequence the feed's image "
                                                                 "cannot explain";
    m_log.note(Platforms::Severity::Warning, what,
               std::string("refused a message ") + what + ", on " + printable(subject) +
                   " (not the feed's: is another client publishing on its subjects?)");
}

// Only the feed tells its epoch, by its heartbeat and its catalogue.
bool NetworkSource::refusedEpoch(std::uint64_t epoch, const char* what, const std::string& name) {
    if (m_feedEpoch == 0 || epoch == m_feedEpoch) {
        return false;
    }
    ++m_stats.rejectedEpochs;
    m_log.note(Platforms::Severity::Warning, "epoch",
               std::string("refused ") + what + " of " + printable(name) +
                   " of an epoch the feed did not tell (not the feed's: is another client "
                   "publishing on its subjects?)");
    return true;
}

void NetworkSource::contradicted(MarketCore& /*core*/, int index) {
    Line& l = line(index);
    ++m_stats.rejectedSequences;
    m_log.note(Platforms::Severity::Warning, "contradiction",
               "two deltas of " + printable(l.name) +
                   " with one sequence number disagree (one is not the feed's: is another client "
                   "publishing on its subjects?); its image decides");
    ++m_stats.gaps;
    l.state = State::Fetching;
    l.distrusted = true;
    l.attempts = 0;
    postRead(index);
}

// Deltas come on every delivery thread of the NATS client. Each is queued, and a thread of the
// source's own applies what is queued, in order, a batch under one hold of the core's mutex: the
// delivery threads never queue up on that mutex a delta at a time, and none of them is kept
// applying while deltas keep coming, which would hold back the other subscriptions it delivers
// (the feed's heartbeat among them). One instrument's deltas come on one thread, in order, so
// they are applied in order.
NetworkSource::Parsed::Parsed()
    : arena([this] {
          google::protobuf::ArenaOptions options;
          options.initial_block = block.data();
          options.initial_block_size = block.size();
          return options;
      }()),
      delta(google::protobuf::Arena::CreateMessage<norvane::wire::Delta>(&arena)) {}

norvane::wire::Delta& NetworkSource::Parsed::renew() {
    arena.Reset();
    delta = google::protobuf::Arena::CreateMessage<norvane::wire::Delta>(&arena);
    return *delta;
}

void NetworkSource::takeSpares(Staging& staging) {
    const std::lock_guard lock(m_arrivalMutex);
    while (staging.spareCount < staging.want && !m_spareArrivals.empty()) {
        staging.spares[staging.spareCount++] = std::move(m_spareArrivals.back());
        m_spareArrivals.pop_back();
    }
}

void NetworkSource::queueStaged(Staging& staging, bool end) {
    if (staging.parsedCount == 0 && (!end || staging.spareCount == 0)) {
        return;
    }
    bool wake = false;
    {
        std::unique_lock lock(m_arrivalMutex);
        if (staging.parsedCount > 0) {
            m_arrivalRoom.wait(
                lock, [this] { return m_arrivals.size() < kMaxQueuedArrivals || m_applierStop; });
            for (std::size_t i = 0; i < staging.parsedCount; ++i) {
                m_arrivals.push_back(std::move(staging.parsed[i]));
            }
            staging.parsedCount = 0;
            wake = m_applierWaits;
            m_applierWaits = false;
        }
        // Taken from the pool by this message and not needed: the applier trims the pool.
        for (; end && staging.spareCount > 0; --staging.spareCount) {
            m_spareArrivals.push_back(std::move(staging.spares[staging.spareCount - 1]));
        }
    }
    if (wake) {
        m_arrivalWake.notify_one();
    }
}

void NetworkSource::applierLoop() {
    std::vector<Arrival> batch;
    std::vector<Arrival> surplus;
    std::size_t keep = kSpareArrivals;  // what the pool holds at most
    std::size_t largest = 0;            // the largest batch of this window
    auto windowEnds = Clock::now() + kSpareWindow;
    std::unique_lock lock(m_arrivalMutex);
    for (;;) {
        while (m_arrivals.empty() && !m_applierStop) {
            m_applierWaits = true;
            m_arrivalWake.wait(lock);
        }
        if (m_applierStop) {
            return;
        }
        const bool full = m_arrivals.size() >= kMaxQueuedArrivals;
        batch.swap(m_arrivals);
        m_applierBusy = true;
        lock.unlock();
        if (full) {
            m_arrivalRoom.notify_all();
        }
        try {
            // A few deltas per hold of the core's mutex, and a turn for whoever waits for it
            // between them (the delivery to the host's clients above all): a burst applied in
            // one hold would leave the delivery one turn per burst, and FULL_TICK clients
            // would be conflated behind a host that keeps up.
            for (std::size_t from = 0; from < batch.size(); from += kAppliedInOneHold) {
                const std::size_t to = std::min(batch.size(), from + kAppliedInOneHold);
                m_core->exclusiveInTurn([&](MarketCore& core) {
                    for (std::size_t i = from; i < to; ++i) {
                        applyArrival(core, batch[i]);
                    }
                });
            }
        } catch (const std::exception& e) {
            m_log.note(Platforms::Severity::Error, "apply",
                       std::string("deltas could not be applied: ") + printable(e.what()));
        }
        largest = std::max(largest, batch.size());
        keep = std::max(keep, largest);
        if (const auto now = Clock::now(); now >= windowEnds) {
            keep = std::max(kSpareArrivals, largest);
            largest = 0;
            windowEnds = now + kSpareWindow;
        }
        lock.lock();
        for (Arrival& done : batch) {
            if (m_spareArrivals.size() >= keep) {
                break;
            }
            m_spareArrivals.push_back(std::move(done));
        }
        while (m_spareArrivals.size() > keep) {
            surplus.push_back(std::move(m_spareArrivals.back()));
            m_spareArrivals.pop_back();
        }
        lock.unlock();
        // What the spares do not take is freed without holding up the parsers.
        batch.clear();
        surplus.clear();
        lock.lock();
        m_applierBusy = false;
    }
}

bool NetworkSource::applied() {
    const std::lock_guard lock(m_arrivalMutex);
    return m_arrivals.empty() && !m_applierBusy;
}

NetworkSource::Held NetworkSource::held(const norvane::wire::Delta& delta, std::uint64_t arrival,
                                        std::uint64_t digest) {
    Held out{delta.epoch(), delta.seq(), {}, arrival, 0, digest};
    delta.SerializeToString(&out.bytes);
    return out;
}

void NetworkSource::applyArrival(MarketCore& core, const Arrival& arrival) {
    const norvane::wire::Delta& delta = arrival.delta();
    const std::uint64_t digest = arrival.digest;
    // A delta of another epoch is applied nowhere and held nowhere, so it can never stand in an
    // image's way.
    if (refusedEpoch(delta.epoch(), "a delta", delta.instrument())) {
        return;
    }
    if (arrival.sub != nullptr && !m_doubts.empty()) {
        if (const auto found = m_doubts.find(arrival.sub); found != m_doubts.end()) {
            Doubt& d = found->second;
            d.heard = Clock::now();
            if (arrival.number > d.upTo && d.passed == Clock::time_point{}) {
                d.passed = d.heard;  // everything before it was applied
            }
        }
    }
    const int index = core.instrumentIndexUtf8(delta.instrument());
    if (index < 0) {
        return;
    }
    Line& l = line(index);
    switch (l.state) {
        case State::Idle:
            return;
        case State::Fetching: {
            const std::size_t most = std::clamp(
                kHeldBudget / std::max<std::size_t>(1, m_lines.size()), kMinBuffered, kMaxBuffered);
            if (l.buffer.size() >= most) {
                const std::size_t dropped = l.buffer.size() - most / 2;
                for (std::size_t i = 0; i < dropped; ++i) {
                    l.droppedUpTo = std::max(l.droppedUpTo, l.buffer[i].seq);
                }
                l.buffer.erase(l.buffer.begin(),
                               l.buffer.begin() + static_cast<std::ptrdiff_t>(dropped));
            }
            l.buffer.push_back(held(delta, l.arrivals++, digest));
            return;
        }
        case State::Live:
            break;
    }
    if (!l.streamed.empty() && delta.seq() > l.streamed.back().first) {
        l.streamed = {};  // the subscription has caught up with the feed's answer
    }
    if (delta.epoch() == l.epoch && delta.seq() > l.base && delta.seq() <= l.seq &&
        !(delta.seq() == l.seq && digest == l.digest) &&
        !streamedBefore(l.streamed, delta.seq(), digest)) {
        l.buffer.clear();
        contradicted(core, index);
    } else if (delta.epoch() == l.epoch && delta.seq() <= l.seq) {
        ++m_stats.deltasIgnored;
    } else if (delta.epoch() == l.epoch && delta.seq() == l.seq + 1) {
        if (!namesAsBefore(l.digest, delta.prev_digest())) {
            l.buffer.clear();
            contradicted(core, index);
            return;
        }
        // Came after what NATS let go, and names the delta that brought this line where it is:
        // nothing of this line was lost. By its seq alone it would not tell a delta that was not
        // the feed's, taking a seq whose own delta was then lost. One that jumps is a gap, below.
        if (l.suspect && arrival.sub == l.sub && arrival.number > l.suspectAfter && l.digest != 0 &&
            delta.prev_digest() == l.digest) {
            l.suspect = false;
        }
        applyDelta(core, index, delta, digest, false, &arrival.fields);
    } else if (delta.epoch() >= l.epoch) {
        // Missed deltas, or a feed started again: the image tells where things stand.
        ++m_stats.gaps;
        l.state = State::Fetching;
        l.buffer.assign(1, held(delta, l.arrivals++, digest));
        l.attempts = 0;
        postRead(index);
    }
}

bool NetworkSource::applyChainChange(MarketCore& core, int index,
                                     const norvane::wire::ChainChange& change) {
    ChainLine& l = m_chainLines[static_cast<std::size_t>(index)];
    const int member = change.op() == norvane::wire::ChainChange::ERASE
                           ? -1
                           : memberIndex(core, change.instrument());
    const bool applied =
        core.editChain(index, static_cast<int>(change.op()), change.position(), member);
    if (applied) {
        l.seq = change.seq();
        ++m_stats.chainChanges;
    }
    return applied;
}

void NetworkSource::onChainChange(const norvane::wire::ChainChange& change) {
    const std::u16string name = widenUtf8(change.chain());
    m_core->exclusive([&](MarketCore& core) {
        if (refusedEpoch(change.epoch(), "a change", change.chain())) {
            return;
        }
        const int index = core.chainIndex(name);
        if (index < 0 || static_cast<std::size_t>(index) >= m_chainLines.size()) {
            return;
        }
        ChainLine& l = m_chainLines[static_cast<std::size_t>(index)];
        if (l.state == State::Idle) {
            return;
        }
        if (l.state == State::Fetching) {
            l.buffer.push_back(change);
            return;
        }
        if (change.epoch() == l.epoch && change.seq() <= l.seq) {
            return;
        }
        if (change.epoch() == l.epoch && change.seq() == l.seq + 1 &&
            applyChainChange(core, index, change)) {
            return;
        }
        l.state = State::Fetching;
        l.buffer.assign(1, change);
        post({TaskKind::FetchChain, index});
    });
}

void NetworkSource::onHeartbeat(const norvane::wire::Heartbeat& beat) {
    m_core->exclusive([&](MarketCore& core) {
        m_lastBeat = Clock::now();
        const bool restarted = m_feedEpoch != 0 && beat.epoch() != m_feedEpoch;
        m_feedEpoch = beat.epoch();
        if (!m_heardBeat) {
            m_heardBeat = true;
            if (core.stale()) {
                core.setStale(false);  // nothing was served yet: there is nothing to refresh
            }
            return;
        }
        if ((core.stale() || restarted) && !m_recovering) {
            m_recovering = true;
            post({TaskKind::Recover});
        }
    });
}

void NetworkSource::onError(natsSubscription* sub, natsStatus status, const std::string& text) {
    if (status == NATS_SLOW_CONSUMER) {
        // NATS let deltas of this subscription go. The last of them may have no successor to
        // show the gap, so an instrument's own is read again (and confirmed) now. A shard's
        // lost message held a few of its instruments' deltas, and reading all of them (about a
        // hundred and fifty) for it kept a host that fell behind for a moment reading images
        // for ever: they are put in doubt instead.
        const bool shared = m_shards.load() != 0;
        m_core->exclusive([&](MarketCore&) { ++m_stats.slowConsumer; });
        if (sub == nullptr) {
            return;
        }
        if (shared) {
            doubt(sub);
            return;
        }
        m_core->exclusive([&](MarketCore&) {
            for (std::size_t i = 0; i < m_lines.size(); ++i) {
                Line& l = m_lines[i];
                if (l.sub == sub && l.state == State::Live) {
                    ++m_stats.gaps;
                    l.state = State::Fetching;
                    l.attempts = 0;
                    postRead(static_cast<int>(i));
                }
            }
        });
        return;
    }
    if (status != NATS_NOT_PERMITTED) {
        return;
    }
    // "Permissions Violation for Subscription to "<subject>"": that instrument is not for us,
    // or none of that shard's.
    const std::string& tick = m_names.tickPrefix();
    const std::size_t at = text.find("\"" + tick);
    if (at == std::string::npos) {
        revokeShard(text);
        return;
    }
    const std::size_t end = text.find('"', at + 1);
    const std::optional<std::string> name =
        wire::untoken(text.substr(at + 1 + tick.size(), end - at - 1 - tick.size()));
    if (!name) {
        return;
    }
    m_core->exclusive([&](MarketCore& core) {
        const int index = core.instrumentIndex(widenUtf8(*name));
        if (index >= 0 && !core.instrument(index).noPermission &&
            core.instrument(index).presence == Presence::Known) {
            core.revokePermission(index);
        }
    });
}

void NetworkSource::revokeShard(const std::string& text) {
    const std::string& batch = m_names.batchPrefix();
    const std::size_t at = text.find("\"" + batch);
    const std::size_t end = at == std::string::npos ? at : text.find('"', at + 1);
    if (end == std::string::npos) {
        return;
    }
    const std::uint32_t shards = m_shards.load();
    const std::optional<std::uint32_t> shard =
        wire::shardOfSubject(std::string_view(text).substr(at + 1, end - at - 1), m_names, shards);
    if (!shard) {
        return;
    }
    m_core->exclusive([&](MarketCore& core) {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            const Line& l = m_lines[i];
            const int index = static_cast<int>(i);
            if (l.sub != nullptr && wire::shardOf(l.name, shards) == *shard &&
                !core.instrument(index).noPermission &&
                core.instrument(index).presence == Presence::Known) {
                core.revokePermission(index);
            }
        }
    });
}

}  // namespace Norvane::Nats::detail
