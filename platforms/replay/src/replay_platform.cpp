// The replay platform: a recording's market served through the same core as the other
// platforms. The file is read up to the start time into the core's images and chains without a
// word to anyone; from then on each clock step plays the records its time covers, as the
// market that was recorded did: deltas to full-tick subscribers as they were heard (and
// conflated for the other rates), chain changes to every open view, statuses as statuses.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "core/market_core.h"
#include "norvane/platforms/diagnostics.h"
#include "norvane/replay/replay.h"
#include "recording_file.h"
#include "wire.h"

namespace Norvane::Replay {

using Nats::wire::fieldsOf;
using Platforms::detail::Chain;
using Platforms::detail::CoreConfig;
using Platforms::detail::Delivery;
using Platforms::detail::Instrument;
using Platforms::detail::MarketCore;
using Platforms::detail::MarketSource;
using Platforms::detail::Presence;
using Platforms::detail::widenUtf8;

namespace {

// As fast as it can: records per clock step, so that a step still ends and the clients hear,
// and fewer than a client may have waiting, so that full tick still hears every one.
constexpr std::size_t kMaxRecordsPerStep = 2048;
static_assert(kMaxRecordsPerStep < Platforms::detail::kMaxWaitingUpdates);
// A replay from the start waits this long at most, in recorded time, for the recorder's mark that
// everything it started with had answered.
constexpr std::int64_t kSettleWithinMs = 60000;

}  // namespace

// Feeds the core from the reader. The constructor brings the core silently to the start time, then
// onStep() plays on from the same place through peek() and apply(). Both use one cursor (m_block,
// m_records, m_next), so a record is taken once, either as part of the starting state or as live
// play.
class ReplayPlatform::Impl final : public MarketSource {
  public:
    explicit Impl(ReplaySettings settings);
    // Stopping here, in the body, ends the core's work while the reader, the cursor and the other
    // members it reaches through onStep() still exist.
    ~Impl() override { m_core.stop(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void onStep(MarketCore& core, std::int64_t nowMs) override;
    int onUnknownInstrument(MarketCore& core, const std::u16string& name) override;

    MarketCore& core() { return m_core; }
    ReplayStats stats();

  private:
    static CoreConfig coreConfig(const ReplaySettings& settings,
                                 const norvane::wire::RecordingHeader& header);
    // The next record, reading the next block when one is used up; null at the end or at
    // damage.
    const norvane::wire::Recorded* peek();
    // live is false while the constructor builds the starting state, when core data is changed
    // without telling anyone, and true from onStep(), when the same record also has to reach the
    // clients.
    void apply(MarketCore& core, const norvane::wire::Recorded& record, bool live);
    void applyStatus(MarketCore& core, int index, std::int32_t status, bool live);
    void applyFields(MarketCore& core, int index,
                     const google::protobuf::RepeatedPtrField<norvane::wire::Field>& fields,
                     bool image, bool live);
    void setMembers(MarketCore& core, const norvane::wire::Chain& chain, bool live);
    int instrument(MarketCore& core, const std::string& name);
    void finish(MarketCore& core);

    // The order of the members matters: the reader opens m_settings.path, and m_core is configured
    // from the reader's header. m_core stays last, so that all it can reach through the Impl is
    // built before it and destroyed after it.
    ReplaySettings m_settings;
    detail::RecordingReader m_reader;
    std::int64_t m_base = 0;           // the recorded time the platform's clock starts from
    std::vector<std::string> m_known;  // every instrument the index names, sorted
    // Where play stands: the block, its records, the next one.
    std::size_t m_block = 0;
    google::protobuf::RepeatedPtrField<norvane::wire::Recorded> m_records;
    // Index into m_records of the record peek() gives next. Whoever applies that record must
    // advance it, otherwise peek() gives the same one again.
    std::size_t m_next = 0;
    bool m_ended = false;
    bool m_settled = false;            // the recorder's mark is passed
    std::vector<bool> m_freshAwaited;  // by instrument: OK after STALE heard, its image next
    ReplayStats m_stats;
    MarketCore m_core;
};

// Static, because it runs in the constructor's initializer list, before m_core exists. Rates and
// mode come from the settings, the services from the recording.
CoreConfig ReplayPlatform::Impl::coreConfig(const ReplaySettings& settings,
                                            const norvane::wire::RecordingHeader& header) {
    CoreConfig out;
    out.mode = settings.mode;
    out.tickStep = settings.tickStep;
    out.lowInterval = settings.lowInterval;
    out.mediumInterval = settings.mediumInterval;
    out.highInterval = settings.highInterval;
    out.services.assign(header.services().begin(), header.services().end());
    return out;
}

ReplayPlatform::Impl::Impl(ReplaySettings settings)
    : m_settings(std::move(settings)),
      m_reader(m_settings.path),
      m_core(coreConfig(m_settings, m_reader.header()), *this) {
    const norvane::wire::RecordingHeader& header = m_reader.header();
    m_known = m_reader.names();
    // The index lists names in the order first heard; the binary search in onUnknownInstrument()
    // needs them sorted.
    std::sort(m_known.begin(), m_known.end());
    m_stats.startMs = header.started_ms();
    m_stats.endMs =
        m_reader.blocks().empty() ? header.started_ms() : m_reader.blocks().back().lastMs;
    // from is an offset from the recording's start: 90 s gives started_ms + 90000. The settled
    // mark may still move this later while the state is read below.
    m_base = header.started_ms() + m_settings.from.count();
    m_stats.atMs = m_base;
    m_core.exclusive([&](MarketCore& core) {
        for (const std::string& field : header.fields()) {
            core.ensureField(field);
        }
        for (const std::string& name : header.instruments()) {
            instrument(core, name);
        }
        // Chains are registered here and nowhere else. apply() and setMembers() ignore a chain the
        // core does not know, so one missing here would stay unheard for the whole replay.
        for (const std::string& name : header.chains()) {
            Chain chain;
            chain.name = name;
            chain.wname = widenUtf8(name);
            chain.churn = false;
            core.addChain(std::move(chain));
        }
        // The state as of the start: from the last whole state before it, then what followed.
        m_block = m_reader.keyframeBefore(m_base);
        if (m_reader.read(m_block, m_records)) {
            const std::size_t state = m_reader.blocks()[m_block].keyframeRecords;
            // The keyframe's records are applied whatever their times, since together they are one
            // state. m_next is left at the first record that was heard after it.
            for (; m_next < state && m_next < static_cast<std::size_t>(m_records.size());
                 ++m_next) {
                apply(core, m_records[static_cast<int>(m_next)], false);
            }
        } else {
            // With m_ended set, peek() returns null at once, so the loop below does nothing and
            // finish() runs.
            m_ended = true;
        }
        // Reading stops at the first record later than m_base, but not before the settled mark or
        // 60 s of recorded time. Say the recording starts at T, from is 0 and the mark is at
        // T+1500: a record at T+200 is applied though it is past m_base, the mark moves m_base to
        // T+1500, and a record at T+1600 ends the loop and is left for onStep().
        while (const norvane::wire::Recorded* record = peek()) {
            if (record->at_ms() > m_base &&
                (m_settled || record->at_ms() > header.started_ms() + kSettleWithinMs)) {
                break;
            }
            apply(core, *record, false);
            ++m_next;
        }
        // onStep() returns early once m_ended is set, so a recording used up here has to be
        // finished here.
        if (m_ended) {
            finish(core);
        }
    });
    if (!m_reader.damage().empty()) {
        Platforms::reportDiagnostic(Platforms::Severity::Error, "replay", m_reader.damage());
    }
    // Started last, so that the first step finds the whole starting state and a settled m_base.
    m_core.start();
}

// The pointer is into m_records, which the next block is parsed into, so it must not be kept past
// a later peek(). The loop goes on over blocks that hold nothing but a keyframe: with 40 records
// of which 40 are state, m_next starts at 40 and the next block is read straight away.
const norvane::wire::Recorded* ReplayPlatform::Impl::peek() {
    while (!m_ended && m_next >= static_cast<std::size_t>(m_records.size())) {
        ++m_block;
        m_next = 0;
        if (m_block >= m_reader.blocks().size() || !m_reader.read(m_block, m_records)) {
            // The end is final: nothing sets m_ended back, and a damaged block ends play just as
            // the last block does.
            m_ended = true;
            m_records.Clear();
            break;
        }
        m_next = m_reader.blocks()[m_block].keyframeRecords;  // the state, known already
    }
    return m_ended ? nullptr : &m_records[static_cast<int>(m_next)];
}

void ReplayPlatform::Impl::onStep(MarketCore& core, std::int64_t nowMs) {
    if (m_ended) {
        return;
    }
    const bool fastest = m_settings.speed <= 0;
    // Worked out afresh from m_base at each step, so rounding does not add up. At speed 2, nowMs
    // 500 gives m_base + 1000. Not used when the speed is zero or less, where the count of records
    // ends the step instead.
    const auto until =
        m_base + static_cast<std::int64_t>(static_cast<double>(nowMs) * m_settings.speed);
    std::size_t played = 0;
    while (const norvane::wire::Recorded* record = peek()) {
        if (fastest ? played >= kMaxRecordsPerStep : record->at_ms() > until) {
            break;
        }
        apply(core, *record, true);
        // The maximum keeps the reported time from going back if a record carries an earlier time
        // than one before it.
        m_stats.atMs = std::max(m_stats.atMs, record->at_ms());
        ++m_next;
        ++played;
    }
    // At a set speed, time also passes through stretches without records, so the position follows
    // the clock. At full speed it moves with the records only.
    if (!fastest) {
        m_stats.atMs = std::max(m_stats.atMs, until);
    }
    // peek() met the end during this step. Later steps return at the top, so finish() runs once.
    if (m_ended) {
        finish(core);
    }
}

// Runs with m_ended already set, so onUnknownInstrument() takes on no new pending instrument after
// the ones rejected here.
void ReplayPlatform::Impl::finish(MarketCore& core) {
    m_stats.finished = true;
    m_stats.damage = m_reader.damage();
    // Nothing is made up: an instrument whose image never came is not known, and a damaged
    // file is told to every client.
    for (std::size_t i = 0; i < core.instrumentCount(); ++i) {
        if (core.instrument(static_cast<int>(i)).presence == Presence::Pending) {
            core.rejectInstrument(static_cast<int>(i));
        }
    }
    if (!m_stats.damage.empty()) {
        core.sendError(static_cast<std::int32_t>(Platforms::ErrorCode::Damaged),
                       widenUtf8(m_stats.damage));
    }
}

// Finds or adds the instrument. One that is added starts as Pending, and stays so until an image
// or a no-permission status is applied, or finish() rejects it.
int ReplayPlatform::Impl::instrument(MarketCore& core, const std::string& name) {
    const std::u16string wname = widenUtf8(name);
    int index = core.instrumentIndex(wname);
    if (index < 0) {
        Instrument in;
        in.name = name;
        in.wname = wname;
        in.presence = Presence::Pending;
        index = core.addInstrument(std::move(in));
    }
    // applyFields() and applyStatus() index m_freshAwaited without a check, so it has to cover
    // each index returned here. Index 7 with 5 entries grows it to 8, the new ones false.
    if (static_cast<std::size_t>(index) >= m_freshAwaited.size()) {
        m_freshAwaited.resize(static_cast<std::size_t>(index) + 1, false);
    }
    return index;
}

// Returning -1 refuses the name. That is the answer after the end, when no image can come any
// more, and for names the index does not list. A recording without an index leaves m_known empty,
// so there each name the core does not hold yet is refused.
int ReplayPlatform::Impl::onUnknownInstrument(MarketCore& core, const std::u16string& name) {
    // Known later in the recording: pending until its image is played.
    const std::string utf8 = Platforms::detail::toUtf8(name);
    if (m_ended || !std::binary_search(m_known.begin(), m_known.end(), utf8)) {
        return -1;
    }
    return instrument(core, utf8);
}

void ReplayPlatform::Impl::apply(MarketCore& core, const norvane::wire::Recorded& record,
                                 bool live) {
    ++m_stats.records;
    switch (record.what_case()) {
        case norvane::wire::Recorded::kImage:
            applyFields(core, instrument(core, record.image().instrument()),
                        record.image().fields(), true, live);
            // The flags come after the fields on purpose: live, the fields of an image may resolve
            // a pending instrument or end its staleness, and a stale flag applied before them
            // would be undone.
            if (record.image().no_permission()) {
                applyStatus(core, instrument(core, record.image().instrument()),
                            Platforms::detail::kStatusNoPermission, live);
            }
            if (record.image().stale()) {
                applyStatus(core, instrument(core, record.image().instrument()),
                            Platforms::detail::kStatusStale, live);
            }
            break;
        case norvane::wire::Recorded::kDelta:
            applyFields(core, instrument(core, record.delta().instrument()),
                        record.delta().fields(), false, live);
            break;
        case norvane::wire::Recorded::kStatus:
            applyStatus(core, instrument(core, record.status().instrument()),
                        record.status().status(), live);
            break;
        case norvane::wire::Recorded::kChain:
            setMembers(core, record.chain(), live);
            break;
        case norvane::wire::Recorded::kChange: {
            const norvane::wire::ChainChange& change = record.change();
            const int chain = core.chainIndex(widenUtf8(change.chain()));
            if (chain < 0) {
                break;  // not a chain the recording followed
            }
            // An erase is told by its position alone; the 0 is a filler, and instrument() is not
            // called, so that an erase cannot register a name.
            const int member = change.op() == norvane::wire::ChainChange::ERASE
                                   ? 0
                                   : instrument(core, change.instrument());
            if (live) {
                core.editChain(chain, static_cast<int>(change.op()), change.position(), member);
            } else {
                // Before play there is no view to tell, so the list is edited in place. An insert
                // may also append, at == size, while replace and erase need an existing position:
                // with 3 members, insert takes 0 to 3, the others 0 to 2. A change outside the
                // range is dropped.
                std::vector<int>& members = core.chain(chain).members;
                const auto size = static_cast<int>(members.size());
                const int at = change.position();
                if (change.op() == norvane::wire::ChainChange::INSERT && at >= 0 && at <= size) {
                    members.insert(members.begin() + at, member);
                } else if (change.op() == norvane::wire::ChainChange::REPLACE && at >= 0 &&
                           at < size) {
                    members[static_cast<std::size_t>(at)] = member;
                } else if (change.op() == norvane::wire::ChainChange::ERASE && at >= 0 &&
                           at < size) {
                    members.erase(members.begin() + at);
                }
            }
            break;
        }
        case norvane::wire::Recorded::kSettled:
            // Play starts after it: at the recording's start, the market is the whole market the
            // recorder began to hear.
            if (!live && !m_settled) {
                m_settled = true;
                // The later of the two wins: a start asked for at T+90000 stays when the mark is
                // at T+1500, while a start at T moves to the mark. The constructor's loop tests
                // the new values on its next record.
                m_base = std::max(m_base, record.at_ms());
                m_stats.atMs = m_base;
            }
            break;
        case norvane::wire::Recorded::WHAT_NOT_SET:
            break;
    }
}

void ReplayPlatform::Impl::applyFields(
    MarketCore& core, int index,
    const google::protobuf::RepeatedPtrField<norvane::wire::Field>& fields, bool image, bool live) {
    Instrument& in = core.instrument(index);
    const auto slot = static_cast<std::size_t>(index);
    // Silent reading stores the fields of images and deltas alike, but only an image makes a
    // pending instrument Known. One that had only deltas is still waited for when play starts.
    if (!live) {
        core.setFields(index, fieldsOf(fields), Delivery::Silent);
        if (image && in.presence == Presence::Pending) {
            in.presence = Presence::Known;
        }
        return;
    }
    if (m_freshAwaited[slot]) {
        // The image that followed the instrument's recovery: its holders hear OK and it.
        m_freshAwaited[slot] = false;
        // Values first, then the end of staleness: the other way round, holders would hear OK
        // while the core still held the values from before the gap.
        core.setFields(index, fieldsOf(fields), Delivery::Silent);
        core.setInstrumentStale(index, false);
        return;
    }
    if (in.presence == Presence::Pending) {
        if (image) {
            // The image is stored before the instrument is resolved, so that whoever waits for it
            // is answered with these values and not with an empty image.
            core.setFields(index, fieldsOf(fields), Delivery::Silent);
            core.resolveInstrument(index);
        }
        return;  // a delta of an instrument without an image explains nothing
    }
    // For a known instrument a repeated image takes this path too, and goes out as an update like
    // a delta.
    core.setFields(index, fieldsOf(fields), Delivery::Delta);
}

void ReplayPlatform::Impl::applyStatus(MarketCore& core, int index, std::int32_t status,
                                       bool live) {
    Instrument& in = core.instrument(index);
    if (!live) {
        if (status == Platforms::detail::kStatusNoPermission) {
            in.noPermission = true;
            // No permission is an answer as well: without this the instrument would stay Pending
            // and finish() would reject it as unknown.
            in.presence = Presence::Known;
        } else if (status == Platforms::detail::kStatusStale) {
            in.stale = true;
        } else if (status == Platforms::detail::kStatusOk) {
            in.stale = false;
        }
        return;
    }
    if (status == Platforms::detail::kStatusNoPermission) {
        in.noPermission = true;
        // A pending instrument is resolved with the flag already set; one that is known gets the
        // status sent by itself.
        if (in.presence == Presence::Pending) {
            core.resolveInstrument(index);
        } else {
            core.sendStatus(index, status);
        }
    } else if (status == Platforms::detail::kStatusStale) {
        core.setInstrumentStale(index, true);
    } else if (status == Platforms::detail::kStatusOk) {
        // OK is not passed on yet. The instrument stays stale until applyFields() has its next
        // fields, and an OK for one that is not stale changes nothing.
        if (in.stale) {
            m_freshAwaited[static_cast<std::size_t>(index)] = true;
        }
    } else if (in.presence == Presence::Known) {
        core.sendStatus(index, status);
    }
}

// Replaces the whole membership, where a ChainChange edits one position. Members not heard of
// before are registered as pending on the way.
void ReplayPlatform::Impl::setMembers(MarketCore& core, const norvane::wire::Chain& record,
                                      bool live) {
    const int chain = core.chainIndex(widenUtf8(record.name()));
    if (chain < 0) {
        return;
    }
    std::vector<int> members;
    members.reserve(static_cast<std::size_t>(record.members_size()));
    for (const std::string& member : record.members()) {
        members.push_back(instrument(core, member));
    }
    core.chain(chain).members = std::move(members);
    // Open views are brought in line only after the new list is in place, since syncChain() is
    // given nothing but the chain's index.
    if (live) {
        core.syncChain(chain);
    }
}

// Copied inside exclusive(), because onStep() changes m_stats while the core runs and a caller may
// ask from another thread.
ReplayStats ReplayPlatform::Impl::stats() {
    ReplayStats out;
    m_core.exclusive([&](MarketCore&) { out = m_stats; });
    return out;
}

// Uses a reader of its own and takes only the header and the list of blocks. No block's records
// are read, so damage is what opening the file brought to light.
RecordingInfo inspectRecording(const std::string& path) {
    detail::RecordingReader reader(path);
    const norvane::wire::RecordingHeader& header = reader.header();
    RecordingInfo out;
    out.startMs = header.started_ms();
    out.endMs = reader.blocks().empty() ? out.startMs : reader.blocks().back().lastMs;
    out.fields.assign(header.fields().begin(), header.fields().end());
    out.services.assign(header.services().begin(), header.services().end());
    out.instruments.assign(header.instruments().begin(), header.instruments().end());
    out.chains.assign(header.chains().begin(), header.chains().end());
    out.blocks = reader.blocks().size();
    for (const detail::BlockInfo& block : reader.blocks()) {
        // Keyframe records repeat state and were not heard at that moment, so they are left out: a
        // block of 500 records with 40 of state counts 460.
        out.records += block.records - block.keyframeRecords;
    }
    out.damage = reader.damage();
    return out;
}

// Takes a time of day, "h:m:s", or a number of seconds, and gives the offset from startMs; nullopt
// when the text is neither. "12:30" fails both ways: it is no full clock time, and as a number it
// stops at the colon.
std::optional<std::chrono::milliseconds> startAfter(const std::string& text, std::int64_t startMs) {
    if (text.empty()) {
        return std::chrono::milliseconds{0};
    }
    int h = 0;
    int m = 0;
    int s = 0;
    char c1 = 0;
    char c2 = 0;
    std::istringstream clock(text);
    // The peek for EOF refuses anything after the seconds, so "09:30:00x" is not taken as a clock
    // time.
    if (clock >> h >> c1 >> m >> c2 >> s && clock.peek() == EOF && c1 == ':' && c2 == ':' &&
        h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60) {
        constexpr std::int64_t kDay = 86'400'000;
        // The time is placed on the day startMs falls in, days being multiples of 86,400,000 ms
        // with no time zone applied. For a recording begun at 09:30:00, "09:31:00" gives 60000 ms;
        // "09:00:00" would be negative and becomes 0, the start.
        const std::int64_t at =
            startMs - startMs % kDay + std::int64_t{(h * 60 + m) * 60 + s} * 1000;
        return std::chrono::milliseconds{std::max<std::int64_t>(0, at - startMs)};
    }
    double seconds = -1;
    std::istringstream in(text);
    in >> seconds;
    // The whole text has to be the number, so "90s" is refused while "1.5" gives 1500 ms. The
    // upper bound keeps the product well within what llround can return.
    if (!in || !in.eof() || seconds < 0 || seconds > 1e9) {
        return std::nullopt;
    }
    return std::chrono::milliseconds{std::llround(seconds * 1000)};
}

ReplayPlatform::ReplayPlatform(ReplaySettings settings)
    : m_impl(std::make_unique<Impl>(std::move(settings))) {}

// Withdraws itself as the active platform before m_impl is destroyed, so the entry points are not
// left with a dangling pointer. Another platform made active since is left alone.
ReplayPlatform::~ReplayPlatform() {
    if (Platforms::activePlatform() == this) {
        Platforms::setActivePlatform(nullptr);
    }
}

IVelaRealtime* ReplayPlatform::realtime(std::int32_t updateRate) {
    return m_impl->core().service(updateRate);
}

IVelaChainManager* ReplayPlatform::chainManager() {
    return m_impl->core().chainService();
}

void ReplayPlatform::advance(std::chrono::milliseconds duration) {
    m_impl->core().advance(duration);
}

void ReplayPlatform::deliverPending() {
    m_impl->core().deliverPending();
}

bool ReplayPlatform::idle() const {
    return m_impl->core().idle();
}

ReplayStats ReplayPlatform::stats() const {
    return m_impl->stats();
}

Platforms::MarketStats ReplayPlatform::marketStats() const {
    return m_impl->core().statsNow();
}

// Lists what the core holds at this moment. The list can grow during play, as records or
// subscriptions bring in names the header did not list.
std::vector<std::string> ReplayPlatform::instrumentNames() const {
    std::vector<std::string> out;
    m_impl->core().exclusive([&](MarketCore& core) {
        for (std::size_t i = 0; i < core.instrumentCount(); ++i) {
            out.push_back(core.instrument(static_cast<int>(i)).name);
        }
    });
    return out;
}

std::vector<std::string> ReplayPlatform::chainNames() const {
    std::vector<std::string> out;
    m_impl->core().exclusive([&](MarketCore& core) {
        for (std::size_t i = 0; i < core.chainCount(); ++i) {
            out.push_back(core.chain(static_cast<int>(i)).name);
        }
    });
    return out;
}

}  // namespace Norvane::Replay
