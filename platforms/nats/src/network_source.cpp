#include "network_source.h"

#include <algorithm>
#include <stdexcept>

namespace Norvane::Nats::detail {

using Platforms::detail::Chain;
using Platforms::detail::Delivery;
using Platforms::detail::Instrument;
using Platforms::detail::kChainBeginNotFound;
using Platforms::detail::kChainError;
using Platforms::detail::kChainNotAChain;
using Platforms::detail::narrow;
using Platforms::detail::Presence;
using Platforms::detail::widen;
using Platforms::detail::widenUtf8;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Deltas held for one instrument while its image is read; past this the oldest go, and the
// image must then be at least as new as the last of them.
constexpr std::size_t kMaxBuffered = 4096;
constexpr auto kRetry = 50ms;
constexpr auto kWatchEvery = 100ms;
constexpr auto kMaxRetry = 1000ms;

// Reading again after a failure waits longer each time, up to a second; it never gives up, so
// an instrument is served again as soon as the bucket answers.
std::chrono::milliseconds backoff(int& attempts) {
    const int shift = std::min(attempts++, 5);
    return std::min<std::chrono::milliseconds>(kRetry * (1 << shift), kMaxRetry);
}

Platforms::detail::CoreConfig coreConfig(const NatsSettings& settings) {
    Platforms::detail::CoreConfig config;
    config.mode = Platforms::Mode::Live;
    config.lowInterval = settings.lowInterval;
    config.mediumInterval = settings.mediumInterval;
    config.highInterval = settings.highInterval;
    return config;
}

std::string utf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10U) + (text[i + 1] - 0xDC00U);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6U)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12U)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18U)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12U) & 0x3FU)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
        }
    }
    return out;
}

std::vector<Platforms::FieldValue> fieldsOf(
    const google::protobuf::RepeatedPtrField<norvane::wire::Field>& fields) {
    std::vector<Platforms::FieldValue> out;
    out.reserve(static_cast<std::size_t>(fields.size()));
    for (const norvane::wire::Field& field : fields) {
        out.push_back(wire::fromWire(field));
    }
    return out;
}

}  // namespace

NetworkSource::NetworkSource(NatsSettings settings)
    : m_settings(std::move(settings)),
      m_core(std::make_unique<MarketCore>(coreConfig(m_settings), *this)),
      m_lastBeat(Clock::now()) {
    m_names.root = m_settings.root;
    m_names.bucket = m_settings.bucket;
    Link::Events events;
    events.message = [this](natsSubscription*, const Message& message) { onMessage(message); };
    events.error = [this](natsSubscription* sub, natsStatus status, const std::string& text) {
        onError(sub, status, text);
    };
    events.disconnected = [this] {
        m_core->exclusive([&](MarketCore& core) {
            m_stats.connected = false;
            core.setStale(true);
        });
    };
    events.reconnected = [this] {
        m_core->exclusive([&](MarketCore&) { m_stats.connected = true; });
    };
    m_link = std::make_unique<Link>(m_settings, std::move(events));
    m_stats.connected = true;
    m_link->subscribe(m_names.heartbeatSubject(), m_settings.pendingMessages);
    m_core->start();
    m_worker = std::thread([this] { workerLoop(); });
    post({TaskKind::Catalogue});
}

NetworkSource::~NetworkSource() {
    {
        const std::lock_guard lock(m_taskMutex);
        m_stop = true;
    }
    m_taskWake.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_link.reset();  // no NATS callback runs after this
    m_core->stop();
}

bool NetworkSource::waitUntilReady(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        bool ready = false;
        m_core->exclusive([&](MarketCore& core) {
            ready = m_catalogue && m_heardBeat && !core.stale() && !m_recovering;
        });
        if (ready) {
            return true;
        }
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool NetworkSource::idle() {
    {
        const std::lock_guard lock(m_taskMutex);
        // A catalogue still awaited is not work for a client.
        const bool onlyCatalogue = std::all_of(m_tasks.begin(), m_tasks.end(), [](const auto& t) {
            return t.second.kind == TaskKind::Catalogue;
        });
        if (m_running || !onlyCatalogue) {
            return false;
        }
    }
    bool fetching = false;
    m_core->exclusive([&](MarketCore&) {
        fetching = std::any_of(m_lines.begin(), m_lines.end(),
                               [](const Line& l) { return l.state == State::Fetching; });
        fetching =
            fetching || std::any_of(m_chainLines.begin(), m_chainLines.end(),
                                    [](const ChainLine& l) { return l.state == State::Fetching; });
    });
    return !fetching && m_core->idle();
}

NatsStats NetworkSource::stats() {
    NatsStats out;
    m_core->exclusive([&](MarketCore& core) {
        out = m_stats;
        out.stale = core.stale();
    });
    return out;
}

// --- the worker: everything that waits on the network ---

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
    m_core->exclusive([&](MarketCore& core) {
        const bool silent = Clock::now() - m_lastBeat > m_settings.heartbeatTimeout;
        if (silent && !core.stale()) {
            core.setStale(true);
        }
    });
}

void NetworkSource::loadCatalogue() {
    const std::optional<std::string> data = m_link->get(wire::Names::catalogueKey());
    norvane::wire::Catalogue catalogue;
    if (!data || !catalogue.ParseFromString(*data)) {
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
        m_catalogue = true;
    });
}

void NetworkSource::fetch(int index, bool recovering) {
    std::string name;
    natsSubscription* sub = nullptr;
    bool wanted = false;
    m_core->exclusive([&](MarketCore&) {
        Line& l = line(index);
        name = l.name;
        sub = l.sub;
        wanted = l.wanted;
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
    natsStatus status = NATS_OK;
    const std::optional<std::string> data = m_link->get(wire::Names::imageKey(name), &status);
    m_core->exclusive([&](MarketCore& core) {
        Line& l = line(index);
        l.sub = sub;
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
            if (status == NATS_NOT_FOUND && in.presence == Presence::Pending) {
                l.state = State::Idle;
                l.buffer.clear();
                core.rejectInstrument(index);
            } else {
                post({TaskKind::Fetch, index}, backoff(l.attempts));
            }
            return;
        }
        ++m_stats.imagesRead;
        if (!applyImage(core, index, image)) {
            post({TaskKind::Fetch, index}, backoff(l.attempts));  // the bucket is behind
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
    const std::optional<std::string> data = m_link->get(wire::Names::imageKey(name));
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

bool NetworkSource::applyImage(MarketCore& core, int index, const norvane::wire::Image& image) {
    Line& l = line(index);
    Instrument& in = core.instrument(index);
    const bool first = in.presence == Presence::Pending;
    // Never an older image over newer values: wait for the bucket to catch up.
    if (l.epoch != 0 &&
        (image.epoch() < l.epoch || (image.epoch() == l.epoch && image.seq() < l.seq))) {
        return false;
    }
    // Deltas let go while fetching must be in this image.
    if (!l.buffer.empty() && l.droppedUpTo > 0 && image.epoch() == l.buffer.front().epoch() &&
        image.seq() < l.droppedUpTo) {
        return false;
    }
    // A delta of a newer epoch than the image: the bucket still holds the old feed's image.
    for (const norvane::wire::Delta& delta : l.buffer) {
        if (delta.epoch() > image.epoch()) {
            return false;
        }
    }
    const Delivery delivery = first || core.stale() ? Delivery::Silent : Delivery::Tick;
    core.setFields(index, fieldsOf(image.fields()), delivery);
    in.noPermission = in.noPermission || image.no_permission();
    in.stale = image.stale();
    l.epoch = image.epoch();
    l.seq = image.seq();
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
    std::vector<norvane::wire::Delta> buffered;
    buffered.swap(l.buffer);
    std::stable_sort(buffered.begin(), buffered.end(), [](const auto& a, const auto& b) {
        return a.epoch() != b.epoch() ? a.epoch() < b.epoch() : a.seq() < b.seq();
    });
    for (std::size_t i = 0; i < buffered.size(); ++i) {
        const norvane::wire::Delta& delta = buffered[i];
        if (delta.epoch() == l.epoch && delta.seq() <= l.seq) {
            ++m_stats.deltasIgnored;
            continue;
        }
        if (delta.epoch() == l.epoch && delta.seq() == l.seq + 1) {
            applyDelta(core, index, delta, quiet);
            continue;
        }
        // A gap inside what was held: read the image again, keeping the rest.
        l.state = State::Fetching;
        l.buffer.assign(buffered.begin() + static_cast<std::ptrdiff_t>(i), buffered.end());
        return;
    }
}

void NetworkSource::applyDelta(MarketCore& core, int index, const norvane::wire::Delta& delta,
                               bool quiet) {
    Line& l = line(index);
    core.setFields(index, fieldsOf(delta.fields()), quiet ? Delivery::Silent : Delivery::Delta);
    l.seq = delta.seq();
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
    const std::optional<std::string> data = m_link->get(wire::Names::chainKey(name), &status);
    bool instrument = false;
    if (!data && status == NATS_NOT_FOUND) {
        instrument = m_link->get(wire::Names::imageKey(name)).has_value();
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

// --- hooks (core mutex held) ---

NetworkSource::Line& NetworkSource::line(int index) {
    if (static_cast<std::size_t>(index) >= m_lines.size()) {
        m_lines.resize(static_cast<std::size_t>(index) + 1);
    }
    Line& l = m_lines[static_cast<std::size_t>(index)];
    if (l.name.empty()) {
        l.name = utf8(m_core->instrument(index).wname);
    }
    return l;
}

int NetworkSource::memberIndex(MarketCore& core, const std::string& name) {
    const std::u16string wname = widenUtf8(name);
    int index = core.instrumentIndex(wname);
    if (index < 0) {
        Instrument placeholder;
        placeholder.name = name;
        placeholder.wname = wname;
        placeholder.presence = Presence::Pending;
        index = core.addInstrument(std::move(placeholder));
    }
    return index;
}

void NetworkSource::onWanted(MarketCore& /*core*/, int index) {
    Line& l = line(index);
    l.wanted = true;
    if (l.state == State::Idle) {
        l.state = State::Fetching;
        l.attempts = 0;
        post({TaskKind::Fetch, index});
    }
}

void NetworkSource::onUnwanted(MarketCore& /*core*/, int index) {
    Line& l = line(index);
    l.wanted = false;
    post({TaskKind::Drop, index});
}

int NetworkSource::onUnknownInstrument(MarketCore& core, const std::u16string& name) {
    if (name.empty()) {
        return -1;
    }
    return memberIndex(core, utf8(name));
}

int NetworkSource::onUnknownChain(MarketCore& core, const std::u16string& name) {
    if (name.empty()) {
        return -1;
    }
    Chain chain;
    chain.name = utf8(name);
    chain.wname = name;
    chain.churn = false;
    chain.presence = Presence::Pending;
    const int index = core.addChain(std::move(chain));
    m_chainLines.resize(core.chainCount());
    m_chainLines[static_cast<std::size_t>(index)].name = utf8(name);
    m_chainLines[static_cast<std::size_t>(index)].state = State::Fetching;
    post({TaskKind::FetchChain, index});
    return index;
}

int NetworkSource::onUnknownField(MarketCore& core, const std::u16string& name) {
    // Until the feed's catalogue is read, every field is taken as one the feed may send.
    return m_catalogue ? -1 : core.ensureField(utf8(name));
}

bool NetworkSource::onUnknownService(MarketCore& /*core*/, const std::u16string& /*name*/) {
    return !m_catalogue;
}

// --- what arrives (NATS client threads) ---

void NetworkSource::onMessage(const Message& message) {
    const std::string_view subject = message.subject;
    const std::string tick = m_names.root + ".tick.";
    const std::string chain = m_names.root + ".chain.";
    if (subject.substr(0, tick.size()) == tick) {
        norvane::wire::Delta delta;
        if (delta.ParseFromArray(message.data.data(), static_cast<int>(message.data.size()))) {
            onDelta(delta);
        }
    } else if (subject.substr(0, chain.size()) == chain) {
        norvane::wire::ChainChange change;
        if (change.ParseFromArray(message.data.data(), static_cast<int>(message.data.size()))) {
            onChainChange(change);
        }
    } else if (subject == m_names.heartbeatSubject()) {
        norvane::wire::Heartbeat beat;
        if (beat.ParseFromArray(message.data.data(), static_cast<int>(message.data.size()))) {
            onHeartbeat(beat);
        }
    }
}

void NetworkSource::onDelta(const norvane::wire::Delta& delta) {
    const std::u16string name = widenUtf8(delta.instrument());
    m_core->exclusive([&](MarketCore& core) {
        const int index = core.instrumentIndex(name);
        if (index < 0) {
            return;
        }
        Line& l = line(index);
        switch (l.state) {
            case State::Idle:
                return;
            case State::Fetching:
                if (l.buffer.size() >= kMaxBuffered) {
                    const std::size_t half = kMaxBuffered / 2;
                    for (std::size_t i = 0; i < half; ++i) {
                        l.droppedUpTo = std::max(l.droppedUpTo, l.buffer[i].seq());
                    }
                    l.buffer.erase(l.buffer.begin(),
                                   l.buffer.begin() + static_cast<std::ptrdiff_t>(half));
                }
                l.buffer.push_back(delta);
                return;
            case State::Live:
                break;
        }
        if (delta.epoch() == l.epoch && delta.seq() <= l.seq) {
            ++m_stats.deltasIgnored;
        } else if (delta.epoch() == l.epoch && delta.seq() == l.seq + 1) {
            applyDelta(core, index, delta, false);
        } else if (delta.epoch() >= l.epoch) {
            // Missed deltas, or a feed started again: the image tells where things stand.
            ++m_stats.gaps;
            l.state = State::Fetching;
            l.buffer.assign(1, delta);
            l.attempts = 0;
            post({TaskKind::Fetch, index});
        }
    });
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
        // show the gap, so the image is read again (and confirmed) now.
        m_core->exclusive([&](MarketCore&) {
            ++m_stats.slowConsumer;
            for (std::size_t i = 0; i < m_lines.size() && sub != nullptr; ++i) {
                Line& l = m_lines[i];
                if (l.sub == sub && l.state == State::Live) {
                    ++m_stats.gaps;
                    l.state = State::Fetching;
                    l.attempts = 0;
                    post({TaskKind::Fetch, static_cast<int>(i)});
                }
            }
        });
        return;
    }
    if (status != NATS_NOT_PERMITTED) {
        return;
    }
    // "Permissions Violation for Subscription to "<subject>"": that instrument is not for us.
    const std::string tick = m_names.root + ".tick.";
    const std::size_t at = text.find("\"" + tick);
    if (at == std::string::npos) {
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

}  // namespace Norvane::Nats::detail
