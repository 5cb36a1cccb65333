// The network source's life: connecting, the state a host may ask after, and the hooks through
// which the core asks for instruments and chains. Reading the bucket is network_reads.cpp; what
// arrives on the subjects is network_arrivals.cpp.
#include <google/protobuf/stubs/logging.h>

#include <thread>

#include "network_common.h"

namespace Norvane::Nats::detail {

using namespace std::chrono_literals;

namespace {

// The fields not set here keep the defaults of CoreConfig.
Platforms::detail::CoreConfig coreConfig(const NatsSettings& settings) {
    Platforms::detail::CoreConfig config;
    config.mode = Platforms::Mode::Live;
    config.lowInterval = settings.lowInterval;
    config.mediumInterval = settings.mediumInterval;
    config.highInterval = settings.highInterval;
    return config;
}

// Anything below an error is noted as a warning. The text comes from the library and may quote
// data, so it passes through printable() first.
void onProtobufLog(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                   const std::string& message) {
    protobufLog().note(level >= google::protobuf::LOGLEVEL_ERROR ? Platforms::Severity::Error
                                                                 : Platforms::Severity::Warning,
                       "serialization", "serialization library: " + printable(message));
}

}  // namespace

// Built on first use and shared by all sources in the process, because the library has one log
// handler for the whole process. Each source's worker flushes it.
RateLimitedLog& protobufLog() {
    static RateLimitedLog log;
    return log;
}

// The first initialiser moves settings away, so all that follows reads m_settings. m_lastBeat
// starts at the present time, which gives the feed a full heartbeat timeout before silence counts
// against it.
NetworkSource::NetworkSource(NatsSettings settings, const TransportFactory& connect)
    : m_settings(std::move(settings)),
      m_names(m_settings.root, m_settings.bucket),
      m_core(std::make_unique<MarketCore>(coreConfig(m_settings), *this)),
      m_lastBeat(Clock::now()),
      m_started(Clock::now()) {
    // Process-wide and set once, before any message is parsed here.
    static const bool routed = [] {
        google::protobuf::SetLogHandler(&onProtobufLog);
        return true;
    }();
    (void)routed;
    // The callbacks hold a bare this, so the link must be gone before the members they use.
    Link::Events events;
    events.message = [this](natsSubscription* sub, const Message& message) {
        onMessage(sub, message);
    };
    events.error = [this](natsSubscription* sub, natsStatus status, const std::string& text) {
        onError(sub, status, text);
    };
    // A lost connection makes the data stale at once, without waiting for the heartbeat timeout.
    events.disconnected = [this] {
        m_core->exclusive([&](MarketCore& core) {
            m_stats.connected = false;
            core.setStale(true);
        });
    };
    // Being connected again doesn't lift the stale mark: messages were missed meanwhile, and
    // recover() lifts it once the images have been read anew.
    events.reconnected = [this] {
        m_core->exclusive([&](MarketCore&) { m_stats.connected = true; });
    };
    // Started before the link exists, so that arrivals have somebody to take them from the first
    // message on.
    m_applier = std::thread([this] { applierLoop(); });
    try {
        m_link = connect ? connect(m_settings, std::move(events))
                         : std::make_unique<Link>(m_settings, std::move(events));
    } catch (...) {
        // A constructor that throws never reaches the destructor, and destroying a thread that is
        // still joinable ends the process. The applier must therefore be stopped here.
        stopApplier();
        throw;
    }
    m_stats.connected = true;
    m_link->subscribe(m_names.heartbeatSubject(), m_settings.pendingMessages);
    m_core->start();
    // The worker comes last because its tasks use the link and the core. The catalogue is its
    // first task, and is posted again until it has been read.
    m_worker = std::thread([this] { workerLoop(); });
    post({TaskKind::Catalogue});
}

// Stops in the order of use: the worker, which calls the link; the link, whose callbacks feed the
// applier; the applier; and last the core, which all of them use.
NetworkSource::~NetworkSource() {
    {
        // Without the lock, m_stop could change between the worker's check and its wait, and the
        // wake would be lost.
        const std::lock_guard lock(m_taskMutex);
        m_stop = true;
    }
    m_taskWake.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_link.reset();  // no NATS callback runs after this
    stopApplier();
    m_core->stop();
}

// Wakes both the applier and anybody waiting for room among the arrivals, then waits for the
// applier to end. The joinable check makes a second call harmless.
void NetworkSource::stopApplier() {
    {
        const std::lock_guard lock(m_arrivalMutex);
        m_applierStop = true;
    }
    m_arrivalWake.notify_one();
    m_arrivalRoom.notify_all();
    if (m_applier.joinable()) {
        m_applier.join();
    }
}

// Names the first thing still lacking, in the order in which a start goes through them. With no
// connection, for example, it says nothing of the catalogue. An empty text means there is nothing
// to wait for.
std::string NetworkSource::waitingFor() {
    std::string out;
    m_core->exclusive([&](MarketCore& core) {
        if (!m_stats.connected) {
            out = "the connection to the NATS server";
        } else if (!m_catalogue) {
            out = "the feed's catalogue in bucket " + m_settings.bucket + " (is the feed running?)";
        } else if (!m_heardBeat || (core.stale() && !m_recovering)) {
            out = "the feed's heartbeat on " + m_names.heartbeatSubject();
        } else if (m_recovering || core.stale()) {
            out = "images being read again after an outage";
        }
    });
    return out;
}

// Looks every 10 ms. The state is checked before the time, so a timeout of zero still gives one
// true answer.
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

// True only if no arrival, task, read or doubt is outstanding and the core itself is idle.
// m_taskMutex is released before the core mutex is taken, because the hooks take them in the
// opposite order.
bool NetworkSource::idle() {
    if (!applied()) {
        return false;
    }
    {
        const std::lock_guard lock(m_taskMutex);
        // A catalogue still awaited is not work for a client.
        const bool onlyCatalogue = std::all_of(m_tasks.begin(), m_tasks.end(), [](const auto& t) {
            return t.second.kind == TaskKind::Catalogue;
        });
        // A task being run has already left the queue, so the queue alone would not show it.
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
        fetching = fetching || !m_doubts.empty();  // each may still read its instruments
    });
    return !fetching && m_core->idle();
}

NatsStats NetworkSource::stats() {
    NatsStats out;
    {
        const std::lock_guard lock(m_taskMutex);
        out.readsWaiting = m_tasks.size();
    }
    m_core->exclusive([&](MarketCore& core) {
        // Copying m_stats over out would wipe the queue length taken above, so it is kept aside
        // and put back.
        const std::uint64_t waiting = out.readsWaiting;
        out = m_stats;
        out.readsWaiting = waiting;
        out.stale = core.stale();
        for (const Line& l : m_lines) {
            out.instrumentsReading += l.state == State::Fetching ? 1 : 0;
            out.deltasHeld += l.buffer.size();
        }
        out.chainsReading = static_cast<std::uint64_t>(
            std::count_if(m_chainLines.begin(), m_chainLines.end(),
                          [](const ChainLine& l) { return l.state == State::Fetching; }));
    });
    return out;
}

// Gives the sequence reached by each live instrument and chain. settled tells whether the figures
// can be compared with the feed's: connected, not stale, no doubts, nothing fetching, and each
// line that isn't idle in the feed's epoch. With the feed at epoch 7, one live line still at 6
// makes it false.
NatsSequences NetworkSource::sequences() {
    NatsSequences out;
    m_core->exclusive([&](MarketCore& core) {
        out.epoch = m_feedEpoch;
        out.settled = m_stats.connected && !core.stale() && m_doubts.empty();
        const auto take = [&](const auto& lines, auto& live) {
            for (const auto& l : lines) {
                if (l.state == State::Live) {
                    live.emplace(l.name, l.seq);
                }
                out.settled = out.settled && l.state != State::Fetching &&
                              (l.state == State::Idle || l.epoch == m_feedEpoch);
            }
        };
        take(m_lines, out.instruments);
        take(m_chainLines, out.chains);
    });
    return out;
}

// --- hooks (core mutex held) ---

NetworkSource::Line& NetworkSource::line(int index) {
    if (static_cast<std::size_t>(index) >= m_lines.size()) {
        m_lines.resize(static_cast<std::size_t>(index) + 1);
    }
    Line& l = m_lines[static_cast<std::size_t>(index)];
    if (l.name.empty()) {
        l.name = toUtf8(m_core->instrument(index).wname);
    }
    return l;
}

// Finds an instrument or adds a pending placeholder for it, so a chain can list members that
// nobody has asked for yet.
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

// A line that isn't idle is either live or already being read, and needs no new read. This is also
// the case when it is wanted again before its Drop task has run: it keeps its subscription and
// image.
void NetworkSource::onWanted(MarketCore& /*core*/, int index) {
    Line& l = line(index);
    l.wanted = true;
    if (l.state == State::Idle) {
        l.state = State::Fetching;
        l.attempts = 0;
        postRead(index);
    }
}

// Only marks the line. Unsubscribing is left to the worker, since the core mutex is held here, and
// drop() checks wanted again before it acts.
void NetworkSource::onUnwanted(MarketCore& /*core*/, int index) {
    Line& l = line(index);
    l.wanted = false;
    post({TaskKind::Drop, index});
}

// Any name but an empty one gets an index, with its presence left pending.
int NetworkSource::onUnknownInstrument(MarketCore& core, const std::u16string& name) {
    if (name.empty()) {
        return -1;
    }
    return memberIndex(core, toUtf8(name));
}

int NetworkSource::onUnknownChain(MarketCore& core, const std::u16string& name) {
    if (name.empty()) {
        return -1;
    }
    Chain chain;
    chain.name = toUtf8(name);
    chain.wname = name;
    chain.churn = false;
    chain.presence = Presence::Pending;
    const int index = core.addChain(std::move(chain));
    // Chain lines share the core's chain indexes, so the table grows with it. Name and state are
    // set before the task is posted, as fetchChain() takes the name from here.
    m_chainLines.resize(core.chainCount());
    m_chainLines[static_cast<std::size_t>(index)].name = toUtf8(name);
    m_chainLines[static_cast<std::size_t>(index)].state = State::Fetching;
    post({TaskKind::FetchChain, index});
    return index;
}

int NetworkSource::onUnknownField(MarketCore& core, const std::u16string& name) {
    // Until the feed's catalogue is read, every field is taken as one the feed may send.
    return m_catalogue ? -1 : core.ensureField(toUtf8(name));
}

// As with fields, an unknown service gets true only until the catalogue has been read.
bool NetworkSource::onUnknownService(MarketCore& /*core*/, const std::u16string& /*name*/) {
    return !m_catalogue;
}

}  // namespace Norvane::Nats::detail
