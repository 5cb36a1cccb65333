// The network source's worker: everything that waits on the network. It connects subscriptions,
// reads images and memberships from the bucket and applies them with what was held meanwhile,
// confirms first images when the feed writes images at intervals, and recovers after an outage.
#include <algorithm>
#include <thread>

#include "network_common.h"

namespace Norvane::Nats::detail {

using namespace std::chrono_literals;

void NetworkSource::post(Task task, std::chrono::milliseconds delay) {
    {
        const std::lock_guard lock(m_taskMutex);
        m_tasks.emplace(Clock::now() + delay, task);
    }
    m_taskWake.notify_one();
}

void NetworkSource::workerLoop() {
    auto nextWatch = Clock::now();
    std::unique_lock lock(m_taskMutex);
    while (!m_stop) {
        const auto now = Clock::now();
        if (now >= nextWatch) {
            lock.unlock();
            watchdog();
            m_log.flush();
            protobufLog().flush();
            lock.lock();
            nextWatch = now + kWatchEvery;
            continue;
        }
        if (m_tasks.empty() || m_tasks.begin()->first > now) {
            auto until = nextWatch;
            if (!m_tasks.empty()) {
                until = std::min(until, m_tasks.begin()->first);
            }
            m_taskWake.wait_until(lock, until);
            continue;
        }
        const Task task = m_tasks.begin()->second;
        m_tasks.erase(m_tasks.begin());
        m_running = true;
        lock.unlock();
        try {
            run(task);
        } catch (...) {  // NOLINT(bugprone-empty-catch): one bad answer must not stop the worker
        }
        lock.lock();
        m_running = false;
    }
}

void NetworkSource::run(const Task& task) {
    switch (task.kind) {
        case TaskKind::Catalogue:
            loadCatalogue();
            break;
        case TaskKind::Fetch:
            fetch(task.index, false);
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

void NetworkSource::watchdog() {
    std::vector<std::pair<int, natsSubscription*>> watched;
    m_core->exclusive([&](MarketCore& core) {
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
            if (m_stats.slowConsumer > 0 && l.state == State::Live && l.sub != nullptr) {
                watched.emplace_back(static_cast<int>(i), l.sub);
            }
        }
    });
    // Once NATS has been slow for a subscription, what it let go since the image was read is a
    // gap even with no delta after it to show one: such an image is read again.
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
            if (l.state == State::Live && dropped > l.dropped) {
                ++m_stats.gaps;
                l.state = State::Fetching;
                l.attempts = 0;
                postRead(index);
            }
        }
    });
}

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
        // Until a heartbeat tells it, the catalogue's epoch is the feed's.
        if (m_feedEpoch == 0) {
            m_feedEpoch = catalogue.epoch();
        }
        m_catalogue = true;
    });
}

void NetworkSource::postRead(int index, std::chrono::milliseconds delay) {
    Line& l = line(index);
    if (!l.readPosted) {
        l.readPosted = true;
        const auto soonest = std::chrono::duration_cast<std::chrono::milliseconds>(
            l.lastRead + m_settings.imageReadGap - Clock::now());
        post({TaskKind::Fetch, index}, std::max(delay, soonest));
    }
}

void NetworkSource::imageFailed(MarketCore& core, int index, const char* why) {
    Line& l = line(index);
    const auto now = Clock::now();
    if (l.failingSince == Clock::time_point{}) {
        l.failingSince = now;
    }
    if (l.unreadable || now - l.failingSince < m_settings.heartbeatTimeout) {
        return;
    }
    l.unreadable = true;
    m_log.note(Platforms::Severity::Error, "image " + l.name,
               "instrument " + printable(l.name) + " is STALE: its image in bucket " +
                   m_settings.bucket + " " + why + "; it is read again until it can be had");
    Instrument& in = core.instrument(index);
    if (in.presence == Presence::Pending) {
        in.stale = true;  // told STALE now, rather than nothing at all
        core.resolveInstrument(index);
    } else {
        core.setInstrumentStale(index, true);
    }
}

void NetworkSource::fetch(int index, bool recovering) {
    std::string name;
    natsSubscription* sub = nullptr;
    bool wanted = false;
    m_core->exclusive([&](MarketCore&) {
        Line& l = line(index);
        if (!recovering) {
            l.readPosted = false;
        }
        name = l.name;
        sub = l.sub;
        wanted = l.wanted;
        l.readMark = l.arrivals;
        l.lastRead = Clock::now();
        // Nobody holds it any more: it waits, idle, to be dropped (or wanted again, which reads
        // it anew).
        if (!wanted && !recovering) {
            l.state = State::Idle;
            l.buffer.clear();
        }
    });
    if (!wanted && !recovering) {
        return;
    }
    const std::string subject = m_names.tickSubject(name);
    bool refused = false;
    if (sub == nullptr) {
        sub = m_link->subscribe(subject, m_settings.pendingMessages);
        m_link->flush(2s);
        refused = sub == nullptr || m_link->refused(subject);
    }
    const std::int64_t dropped = sub != nullptr ? m_link->dropped(sub) : 0;
    natsStatus status = NATS_OK;
    const std::optional<std::string> data = m_link->read(wire::Names::imageKey(name), &status);
    m_core->exclusive([&](MarketCore& core) {
        Line& l = line(index);
        l.sub = sub;
        l.dropped = dropped;
        Instrument& in = core.instrument(index);
        if (refused) {
            in.noPermission = true;
            l.state = State::Idle;
            l.buffer.clear();
            if (in.presence == Presence::Pending) {
                core.resolveInstrument(index);
            } else {
                core.sendStatus(index, Platforms::detail::kStatusNoPermission);
            }
            return;
        }
        norvane::wire::Image image;
        if (!data || !image.ParseFromString(*data)) {
            if (status == NATS_NOT_FOUND && in.presence == Presence::Pending && !l.unreadable) {
                l.state = State::Idle;
                l.buffer.clear();
                core.rejectInstrument(index);
            } else {
                imageFailed(core, index, data ? "cannot be read" : "is missing");
                postRead(index, backoff(l.attempts));
            }
            return;
        }
        ++m_stats.imagesRead;
        if (!applyImage(core, index, image)) {
            imageFailed(core, index, "stays older than its deltas");
            postRead(index, backoff(l.attempts));  // the bucket is behind
        } else if (!recovering && m_imagesLag) {
            post({TaskKind::Confirm, index}, m_settings.imageConfirmDelay);
        }
    });
}

// With a feed that writes images at intervals, a tick that raced the first image may have left
// before the subscription while the bucket still held an older image: with no tick after it, no
// gap would show. The bucket is read once more when the feed has surely written it. An image
// newer than what is here is taken only if, a while later, the deltas up to it still have not
// come: then they left before the subscription, and the image is all there is of them.
void NetworkSource::confirm(int index, std::uint64_t seen) {
    std::string name;
    bool live = false;
    m_core->exclusive([&](MarketCore&) {
        Line& l = line(index);
        name = l.name;
        live = l.state == State::Live && l.wanted;
    });
    if (!live) {
        return;
    }
    const std::optional<std::string> data = m_link->read(wire::Names::imageKey(name), nullptr);
    norvane::wire::Image image;
    if (!data || !image.ParseFromString(*data)) {
        return;
    }
    m_core->exclusive([&](MarketCore& core) {
        Line& l = line(index);
        if (l.state != State::Live || image.epoch() != l.epoch || image.seq() <= l.seq) {
            return;
        }
        if (seen == 0 || l.seq >= seen) {
            post({TaskKind::Confirm, index, image.seq()}, m_settings.imageConfirmDelay);
            return;
        }
        ++m_stats.imagesRead;
        ++m_stats.gaps;
        core.setFields(index, fieldsOf(image.fields()), Delivery::Tick);
        l.seq = image.seq();
    });
}

namespace {

// The instrument holds this value of the field, to the byte on the wire.
bool holds(MarketCore& core, int index, const Platforms::FieldValue& field) {
    const int f = core.ensureField(field.name);
    const Instrument& in = core.instrument(index);
    if (f < 0 || static_cast<std::size_t>(f) >= in.fields.size() ||
        !in.fields[static_cast<std::size_t>(f)].present) {
        return false;
    }
    const Platforms::detail::FieldSlot& slot = in.fields[static_cast<std::size_t>(f)];
    norvane::wire::Field mine;
    norvane::wire::Field theirs;
    wire::toWire(Platforms::FieldValue{field.name, slot.raw, toUtf8(slot.formatted)}, mine);
    wire::toWire(field, theirs);
    return mine.SerializeAsString() == theirs.SerializeAsString();
}

}  // namespace

bool NetworkSource::applyImage(MarketCore& core, int index, const norvane::wire::Image& image) {
    Line& l = line(index);
    Instrument& in = core.instrument(index);
    const bool first = in.presence == Presence::Pending;
    // Never an older image over newer values: wait for the bucket to catch up.
    // Distrusted, the values here may be a rogue's: the feed's image of this epoch is taken.
    if (l.epoch != 0 && (image.epoch() < l.epoch ||
                         (image.epoch() == l.epoch && image.seq() < l.seq && !l.distrusted))) {
        return false;
    }
    // Deltas let go while fetching must be in this image.
    if (!l.buffer.empty() && l.droppedUpTo > 0 && image.epoch() == l.buffer.front().delta.epoch() &&
        image.seq() < l.droppedUpTo) {
        return false;
    }
    // Held while the feed's epoch was another (a heartbeat not the feed's said so, say): none
    // of them can be applied now, and none may stand in the image's way.
    if (m_feedEpoch != 0) {
        std::erase_if(l.buffer,
                      [&](const Held& held) { return held.delta.epoch() != m_feedEpoch; });
    }
    // A delta of a newer epoch than the image: the bucket still holds the old feed's image.
    for (const Held& held : l.buffer) {
        if (held.delta.epoch() > image.epoch()) {
            return false;
        }
    }
    // An image of just what is here (a read again after a drop that lost nothing new) is no
    // news: told again, a host would hear a tick twice.
    const bool same = !first && !l.distrusted && image.epoch() == l.epoch && image.seq() == l.seq;
    if (!same) {
        const Delivery delivery = first || core.stale() ? Delivery::Silent : Delivery::Tick;
        core.setFields(index, fieldsOf(image.fields()), delivery);
    } else if (l.digest != 0) {
        // Its seq came with a delta, which need not have been the feed's: where the image says
        // otherwise, the image is right.
        std::vector<Platforms::FieldValue> differing;
        for (const Platforms::FieldValue& field : fieldsOf(image.fields())) {
            if (!holds(core, index, field)) {
                differing.push_back(field);
            }
        }
        if (!differing.empty()) {
            ++m_stats.rejectedSequences;
            m_log.note(Platforms::Severity::Warning, "contradiction",
                       "a delta of " + printable(l.name) +
                           " said what the feed's image does not (not the feed's: is another "
                           "client publishing on its subjects?); its image decides");
            core.setFields(index, differing, core.stale() ? Delivery::Silent : Delivery::Tick);
        }
    }
    in.noPermission = in.noPermission || image.no_permission();
    l.failingSince = {};
    if (l.unreadable && in.presence == Presence::Known) {
        l.unreadable = false;
        core.setInstrumentStale(index, image.stale());  // OK and the image, unless it is stale
        m_log.note(Platforms::Severity::Info, "image " + l.name,
                   "instrument " + printable(l.name) + " is served again");
    } else {
        in.stale = image.stale();
    }
    l.epoch = image.epoch();
    l.seq = image.seq();
    l.base = image.seq();
    l.digest = 0;
    l.distrusted = false;
    l.droppedUpTo = 0;
    l.attempts = 0;
    l.state = State::Live;
    drainBuffer(core, index, first || core.stale());
    if (l.state == State::Live && first) {
        core.resolveInstrument(index);
    }
    return l.state == State::Live;
}

void NetworkSource::drainBuffer(MarketCore& core, int index, bool quiet) {
    Line& l = line(index);
    std::vector<Held> buffered;
    buffered.swap(l.buffer);
    std::stable_sort(buffered.begin(), buffered.end(), [](const Held& a, const Held& b) {
        return a.delta.epoch() != b.delta.epoch() ? a.delta.epoch() < b.delta.epoch()
                                                  : a.delta.seq() < b.delta.seq();
    });
    // The feed sends its deltas in order on one connection, and NATS keeps that order: a delta
    // held that came before one the image already holds, yet claims to follow the image, is not
    // the feed's. (A read that began before a rogue's delta and read the bucket after the feed's
    // next tick would otherwise take it as next in line.) The last of those counts, as a rogue
    // may send its own copy of the image's sequence first; at worst a delta of the feed's is
    // read about once more.
    std::uint64_t lastHeld = 0;
    bool anyHeld = false;
    for (const Held& held : buffered) {
        if (held.delta.epoch() == l.epoch && held.delta.seq() <= l.seq) {
            lastHeld = std::max(lastHeld, held.arrival);
            anyHeld = true;
        }
    }
    for (std::size_t i = 0; i < buffered.size(); ++i) {
        const norvane::wire::Delta& delta = buffered[i].delta;
        if (delta.epoch() == l.epoch && delta.seq() > l.base && delta.seq() <= l.seq &&
            !(delta.seq() == l.seq && buffered[i].digest == l.digest)) {
            contradicted(core, index);
            return;
        }
        if (delta.epoch() == l.epoch && delta.seq() <= l.seq) {
            ++m_stats.deltasIgnored;
            continue;
        }
        // It came before this image was read, yet the image does not hold it: the feed writes
        // each image before the delta leaves, so after a second such read (a replica may lag
        // once) the feed never sent it, next in line or not, and reading again would only find
        // the same.
        const bool cameEarly = anyHeld && delta.epoch() == l.epoch && delta.seq() > l.seq &&
                               buffered[i].arrival < lastHeld;
        const bool unexplained =
            cameEarly || (!m_imagesLag && delta.epoch() == l.epoch &&
                          buffered[i].arrival < l.readMark && delta.seq() > l.base);
        if (unexplained && ++buffered[i].unexplained >= 2) {
            ++m_stats.rejectedSequences;
            m_log.note(Platforms::Severity::Warning, "sequence",
                       "refused a delta of " + printable(l.name) +
                           " whose sequence the feed's image cannot explain (not the feed's: is "
                           "another client publishing on its subjects?)");
            continue;
        }
        if (!unexplained && delta.epoch() == l.epoch && delta.seq() == l.seq + 1) {
            applyDelta(core, index, delta, buffered[i].digest, quiet);
            continue;
        }
        // A gap inside what was held, or a delta the image should have held: read the image
        // again, keeping the rest.
        l.state = State::Fetching;
        l.buffer.assign(buffered.begin() + static_cast<std::ptrdiff_t>(i), buffered.end());
        return;
    }
}

void NetworkSource::applyDelta(MarketCore& core, int index, const norvane::wire::Delta& delta,
                               std::size_t digest, bool quiet) {
    Line& l = line(index);
    core.setFields(index, fieldsOf(delta.fields()), quiet ? Delivery::Silent : Delivery::Delta);
    l.seq = delta.seq();
    l.digest = digest;
    ++m_stats.deltasApplied;
}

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
    if (sub != nullptr) {
        m_link->unsubscribe(sub);
    }
}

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
    if (sub == nullptr) {
        sub = m_link->subscribe(subject, m_settings.pendingMessages);
        m_link->flush(2s);
        refused = sub == nullptr || m_link->refused(subject);
    }
    natsStatus status = NATS_OK;
    const std::optional<std::string> data = m_link->read(wire::Names::chainKey(name), &status);
    bool instrument = false;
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
        std::vector<norvane::wire::ChainChange> buffered;
        buffered.swap(l.buffer);
        std::stable_sort(buffered.begin(), buffered.end(),
                         [](const auto& a, const auto& b) { return a.seq() < b.seq(); });
        bool gap = false;
        for (const norvane::wire::ChainChange& change : buffered) {
            if (change.epoch() == l.epoch && change.seq() <= l.seq) {
                continue;
            }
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
        if (gap) {
            l.state = State::Fetching;
            post({TaskKind::FetchChain, index}, kRetry);
        }
    });
}

void NetworkSource::recover() {
    std::vector<int> lines;
    std::vector<int> chains;
    m_core->exclusive([&](MarketCore&) {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            Line& l = m_lines[i];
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
    for (const int index : lines) {
        fetch(index, true);
    }
    for (const int index : chains) {
        fetchChain(index);
    }
    m_core->exclusive([&](MarketCore& core) {
        m_recovering = false;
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
