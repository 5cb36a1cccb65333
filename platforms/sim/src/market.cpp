// The simulated market: the built-in universe fed into a platform core, the random walk and the
// membership churn stepped inside the core's clock, and the injections tests and demos make.
#include "norvane/sim/market.h"

#include <algorithm>
#include <thread>

#include "core/market_core.h"
#include "tick_pool.h"
#include "universe.h"

namespace Norvane::Sim {

using namespace detail;
using Platforms::detail::Chain;
using Platforms::detail::ChainNotice;
using Platforms::detail::CoreConfig;
using Platforms::detail::Delivery;
using Platforms::detail::kChainError;
using Platforms::detail::MarketCore;
using Platforms::detail::MarketSource;

// Owns the core and is also the source the core calls back, through onStep() for each step of its
// clock and parallelFor() for work it wants split. The public methods of SimulatedMarket reach the
// market's state through core(), mostly inside exclusive().
class SimulatedMarket::Impl final : public MarketSource {
  public:
    explicit Impl(MarketConfig config);
    // The core holds a reference to this object as its source, so it is stopped while the object
    // and its walks are still whole.
    ~Impl() override { m_core.stop(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void onStep(MarketCore& core, std::int64_t nowMs) override;
    // Splits [0, count) into adjoining half-open slices, one for each part, and returns when all
    // are done. With 2050 items and 4 parts the bounds are 0, 512, 1025, 1537 and 2050, so nothing
    // is skipped or done twice. The work must bear being called on several threads at once, and
    // must not start another run on the pool, which holds one job at a time.
    void parallelFor(std::size_t count,
                     const std::function<void(std::size_t, std::size_t)>& work) override {
        if (!m_pool || count < kSlicesFrom) {
            work(0, count);
            return;
        }
        const auto parts = static_cast<std::size_t>(m_pool->parts());
        m_pool->run([&](int part) {
            const auto p = static_cast<std::size_t>(part);
            work(count * p / parts, count * (p + 1) / parts);
        });
    }

    MarketCore& core() { return m_core; }
    const MarketCore& core() const { return m_core; }
    // Negative when the name is unknown, which callers test before they use the index.
    int instrument(const std::string& name) const { return m_core.instrumentIndex(widen(name)); }
    int chain(const std::string& name) const { return m_core.chainIndex(widen(name)); }
    std::vector<std::string> services() const { return m_config.services; }
    const FieldSlot* slot(const std::string& instrument, const std::string& field) const;

  private:
    void tickAll(MarketCore& core, std::int64_t nowMs, double probability);
    void tickInParts(MarketCore& core, std::int64_t nowMs, double probability);
    void churnOnce(MarketCore& core);
    static CoreConfig coreConfig(const MarketConfig& config);

    // Declared before m_rng and m_core, whose initialisers read it.
    MarketConfig m_config;
    Rng m_rng;
    // Runs parallel to the core's instruments: the constructor adds both in one loop, and a tick
    // uses the same index for both.
    std::vector<Walk> m_walks;
    // Indices of the instruments that churn may bring into a chain. Restricted and stale
    // instruments are in neither pool, so churn does not add them.
    std::vector<int> m_namedPool;
    std::vector<int> m_widePool;
    // Measured on the core's clock, in the same milliseconds that onStep() receives.
    std::int64_t m_nextChurnMs = 0;
    // A live market with many instruments steps them in parts on threads of its own, each part
    // with a random walk of its own; a stepped market (and a small one) keeps the one walk, so a
    // seed gives a test the same market every time.
    std::unique_ptr<TickPool> m_pool;
    static constexpr std::size_t kSlicesFrom = 2048;  // deliveries narrower are copied at once
    // One generator for each part, so that no two threads draw from the same one and m_rng stays
    // with the stepping thread.
    std::vector<Rng> m_partRngs;
    // For each part, the instruments it ticked with their masks of changed fields, held until the
    // stepping thread passes them to the core.
    std::vector<std::vector<std::pair<int, std::uint64_t>>> m_partTicks;
    // Stays the last member: it is built when the members above exist and is destroyed before
    // them.
    MarketCore m_core;
};

namespace {
// Counts instruments, whereas kSlicesFrom counts deliveries. Below this size even a live market
// steps on one thread.
constexpr std::size_t kInstrumentsForParts = 4096;
}  // namespace

// Static because it runs in the constructor's initialiser list, before the object is complete.
CoreConfig SimulatedMarket::Impl::coreConfig(const MarketConfig& config) {
    CoreConfig out;
    out.mode = config.mode;
    out.tickStep = config.tickStep;
    out.lowInterval = config.lowInterval;
    out.mediumInterval = config.mediumInterval;
    out.highInterval = config.highInterval;
    out.services = config.services;
    return out;
}

// Fills the core under its lock, then sets up the churn time and the pool, and starts the core
// last, because onStep() reads all of these.
SimulatedMarket::Impl::Impl(MarketConfig config)
    : m_config(std::move(config)), m_rng(m_config.seed), m_core(coreConfig(m_config), *this) {
    m_core.exclusive([&](MarketCore& core) {
        // The standard fields go in before any other: the images keep them at fixed slot
        // positions, while slot() finds a position through the core's index for the name.
        for (const std::string& name : standardFieldNames()) {
            core.ensureField(name);
        }
        for (const std::string& name : m_config.extraFields) {
            core.ensureField(name);
        }
        std::vector<std::string> wideNames;
        std::vector<Listing> universe = buildUniverse(m_config, m_rng, wideNames);
        for (Listing& listing : universe) {
            // The image is moved out but the listing stays in the vector, so universe.size() still
            // holds for the count below.
            core.addInstrument(std::move(listing.image));
            m_walks.push_back(listing.walk);
        }
        // The universe is laid out as named, wide, restricted, then stale instruments. With 300 in
        // all, of which 40 are wide, 2 restricted and 1 stale, 257 are named, and the wide ones
        // take indices 257 to 296.
        const auto named = static_cast<int>(universe.size() - wideNames.size() -
                                            m_config.noPermission.size() - m_config.stale.size());
        for (int i = 0; i < named; ++i) {
            m_namedPool.push_back(i);
        }
        for (std::size_t i = 0; i < wideNames.size(); ++i) {
            m_widePool.push_back(named + static_cast<int>(i));
        }
        auto addChain = [&](const std::string& name, std::vector<int> members, bool churn,
                            bool wide) {
            Chain chain;
            chain.name = name;
            chain.wname = widen(name);
            chain.members = std::move(members);
            chain.churn = churn;
            chain.wide = wide;
            core.addChain(std::move(chain));
        };
        // Clips to the named instruments. With 60 of them, slice(50, 20) gives 50 to 59 and
        // slice(70, 5) gives an empty chain rather than reaching into the wide ones.
        auto slice = [&](int from, int count) {
            std::vector<int> out;
            for (int i = from; i < from + count && i < named; ++i) {
                out.push_back(i);
            }
            return out;
        };
        if (m_config.builtInChains) {
            addChain("CHAIN.MAJORS", slice(0, 50), true, false);
            addChain("CHAIN.TECH", slice(50, 20), true, false);
            addChain("CHAIN.SMALL", slice(70, 5), true, false);
            // Marked as not churning, so churnOnce() leaves it out of its candidates.
            addChain("CHAIN.ALL", slice(0, named), false, false);
            if (!m_widePool.empty()) {
                addChain("CHAIN.WIDE", m_widePool, true, true);
            }
        }
        for (const ChainSpec& spec : m_config.chains) {
            std::vector<int> members;
            for (const std::string& member : spec.members) {
                // Looked up only now, with the whole universe added, so a chain may name any
                // instrument in it. Unknown names are dropped, and the members after them move up
                // one position.
                const int index = core.instrumentIndex(widen(member));
                if (index >= 0) {
                    members.push_back(index);
                }
            }
            // Never marked wide, so when it churns its newcomers come from the named pool.
            addChain(spec.name, std::move(members), spec.churn, false);
        }
    });
    // The first churn comes one full interval after time zero, not on the first step.
    m_nextChurnMs = m_config.churnInterval.count();
    // May be 0 when the count is unknown, and the market then stays on one thread.
    const unsigned threads = std::thread::hardware_concurrency();
    if (m_config.mode == Mode::Live && m_walks.size() >= kInstrumentsForParts && threads > 2) {
        // Takes half the hardware threads, at most 8, and counts the stepping thread among them.
        // 16 give 7 pool threads and 8 parts, and 6 give 2 threads and 3 parts. 3 give no pool
        // thread, so the single part runs on the caller.
        m_pool = std::make_unique<TickPool>(static_cast<int>(std::min(threads / 2, 8U)) - 1);
        for (int part = 0; part < m_pool->parts(); ++part) {
            // Counts from part + 1 because a multiplier of 0 would hand part 0 the same seed as
            // m_rng.
            m_partRngs.emplace_back(m_config.seed ^ (0x9E3779B97F4A7C15ULL * (part + 1)));
        }
        m_partTicks.resize(static_cast<std::size_t>(m_pool->parts()));
    }
    m_core.start();
}

void SimulatedMarket::Impl::onStep(MarketCore& core, std::int64_t nowMs) {
    // The chance that an instrument ticks in this step: 2 ticks a second with a 100 ms step give
    // 0.2. An instrument ticks at most once in a step, so a rate above one tick for each step has
    // no further effect.
    const double probability =
        m_config.ticksPerSecond * static_cast<double>(m_config.tickStep.count()) / 1000.0;
    if (probability > 0) {
        if (m_pool) {
            tickInParts(core, nowMs, probability);
        } else {
            tickAll(core, nowMs, probability);
        }
    }
    if (m_config.churnInterval.count() > 0 && nowMs >= m_nextChurnMs) {
        // Moves on from the due time, not from nowMs, so a late step does not shift the schedule.
        // One step churns once at most, and a backlog is worked off over the following steps.
        m_nextChurnMs += m_config.churnInterval.count();
        churnOnce(core);
    }
}

void SimulatedMarket::Impl::tickAll(MarketCore& core, std::int64_t nowMs, double probability) {
    const auto count = static_cast<int>(m_walks.size());
    for (int i = 0; i < count; ++i) {
        Instrument& image = core.instrument(i);
        // The subscriber test comes first, so an unwatched instrument draws no random number. The
        // sequence for a seed therefore also depends on what is subscribed and when.
        if (image.subscribers <= 0 || m_rng.uniform() >= probability) {
            continue;
        }
        ++core.stats().ticks;
        core.markDirty(i, tick(m_walks[static_cast<std::size_t>(i)], image, m_rng, nowMs));
    }
}

void SimulatedMarket::Impl::tickInParts(MarketCore& core, std::int64_t nowMs, double probability) {
    // The parts touch disjoint instruments' walks and images only; who holds them is told after,
    // on this thread, in instrument order.
    const auto count = static_cast<int>(m_walks.size());
    // The split follows the number of parts, and so the machine's thread count, which makes the
    // ticks for a seed differ between machines.
    const int parts = m_pool->parts();
    m_pool->run([&](int part) {
        std::vector<std::pair<int, std::uint64_t>>& ticks =
            m_partTicks[static_cast<std::size_t>(part)];
        // Emptied but not freed, so later steps reuse the room.
        ticks.clear();
        Rng& rng = m_partRngs[static_cast<std::size_t>(part)];
        const int from = count * part / parts;
        const int to = count * (part + 1) / parts;
        for (int i = from; i < to; ++i) {
            Instrument& image = core.instrument(i);
            if (image.subscribers <= 0 || rng.uniform() >= probability) {
                continue;
            }
            ticks.emplace_back(i, tick(m_walks[static_cast<std::size_t>(i)], image, rng, nowMs));
        }
    });
    for (const auto& ticks : m_partTicks) {
        // Added up here, after run() has returned, because the counter is shared and the parts
        // would race on it.
        core.stats().ticks += ticks.size();
        for (const auto& [index, mask] : ticks) {
            core.markDirty(index, mask);
        }
    }
}

// Changes one churning chain, picked at random, by one member: about half the time it replaces
// one, a quarter it adds one, and a quarter it drops the last.
void SimulatedMarket::Impl::churnOnce(MarketCore& core) {
    std::vector<int> candidates;
    for (std::size_t i = 0; i < core.chainCount(); ++i) {
        if (core.chain(static_cast<int>(i)).churn) {
            candidates.push_back(static_cast<int>(i));
        }
    }
    if (candidates.empty()) {
        return;
    }
    const int index = candidates[m_rng.below(candidates.size())];
    Chain& chain = core.chain(index);
    const std::vector<int>& pool = chain.wide ? m_widePool : m_namedPool;
    // Draws a pool instrument that is not yet a member, or -1. The 16 attempts bound the search
    // when nearly the whole pool is in the chain. CHAIN.WIDE starts with its whole pool, so it
    // finds no outsider until a member has gone.
    auto outsider = [&]() -> int {
        for (int attempt = 0; attempt < 16 && !pool.empty(); ++attempt) {
            const int pick = pool[m_rng.below(pool.size())];
            if (std::find(chain.members.begin(), chain.members.end(), pick) ==
                chain.members.end()) {
                return pick;
            }
        }
        return -1;
    };
    const double roll = m_rng.uniform();
    // An empty chain has nobody to replace and falls through to the branch that adds.
    if (roll < 0.5 && !chain.members.empty()) {
        const int replacement = outsider();
        if (replacement >= 0) {
            chain.members[m_rng.below(chain.members.size())] = replacement;
        }
    } else if (roll < 0.75 || chain.members.size() <= 1) {
        const int addition = outsider();
        if (addition >= 0) {
            chain.members.push_back(addition);
        }
    } else {
        chain.members.pop_back();
    }
    // Counts the attempt, even when no outsider was found and the members stayed as they were.
    ++core.stats().churnEvents;
    // The members were edited directly in the core's chain, so the core must be told which chain
    // to bring up to date.
    core.syncChain(index);
}

// Null for an unknown instrument or field, and for a field without a value. The size check matters
// for extra fields: images start with the standard slots only, so a registered field can lie past
// the end. The pointer leads into the core's own data, so use it only inside exclusive().
const FieldSlot* SimulatedMarket::Impl::slot(const std::string& instrument,
                                             const std::string& field) const {
    const int index = m_core.instrumentIndex(widen(instrument));
    const int f = m_core.fieldIndex(widen(field));
    if (index < 0 || f < 0 ||
        static_cast<std::size_t>(f) >= m_core.instrument(index).fields.size()) {
        return nullptr;
    }
    const FieldSlot& s = m_core.instrument(index).fields[static_cast<std::size_t>(f)];
    return s.present ? &s : nullptr;
}

// ---------------------------------------------------------------------------------------------

SimulatedMarket::SimulatedMarket(MarketConfig config)
    : m_impl(std::make_unique<Impl>(std::move(config))) {}

// Withdraws the market while it still exists, so that the platform's entry points do not go on to
// a destroyed object. Another active platform is left in place.
SimulatedMarket::~SimulatedMarket() {
    if (activePlatform() == this) {
        setActivePlatform(nullptr);
    }
}

IVelaRealtime* SimulatedMarket::realtime(std::int32_t updateRate) {
    return m_impl->core().service(updateRate);
}
IVelaChainManager* SimulatedMarket::chainManager() {
    return m_impl->core().chainService();
}

// Built on the first call, and thus only in a process that needs it, with initialisation that is
// safe across threads. It lives until the process exits.
SimulatedMarket& SimulatedMarket::defaultMarket() {
    static SimulatedMarket market{MarketConfig{}};
    return market;
}

void SimulatedMarket::advance(std::chrono::milliseconds duration) {
    m_impl->core().advance(duration);
}
void SimulatedMarket::deliverPending() {
    m_impl->core().deliverPending();
}
std::chrono::milliseconds SimulatedMarket::now() const {
    return m_impl->core().now();
}

// An unknown instrument makes this a no-op. The lookup runs inside exclusive() together with the
// change, so the index cannot go out of date in between.
void SimulatedMarket::injectUpdate(const std::string& instrument, std::vector<SimField> fields) {
    m_impl->core().exclusive([&](MarketCore& core) {
        if (const int index = m_impl->instrument(instrument); index >= 0) {
            core.setFields(index, fields, Delivery::Exact);
        }
    });
}
void SimulatedMarket::injectStatus(const std::string& instrument, std::int32_t status) {
    m_impl->core().exclusive([&](MarketCore& core) {
        if (const int index = m_impl->instrument(instrument); index >= 0) {
            core.sendStatus(index, status);
        }
    });
}
void SimulatedMarket::injectError(std::int32_t code, const std::string& description) {
    m_impl->core().exclusive([&](MarketCore& core) { core.sendError(code, widen(description)); });
}

namespace {
// The op is 0 to insert, 1 to replace and 2 to erase. An empty instrument name becomes index -1,
// which is what an erase passes.
void edit(SimulatedMarket::Impl& impl, const std::string& chain, int op, int position,
          const std::string& instrument) {
    impl.core().exclusive([&](MarketCore& core) {
        core.editChain(impl.chain(chain), op, position,
                       instrument.empty() ? -1 : impl.instrument(instrument));
    });
}
// Passes the instrument names on as text without looking them up, unlike edit(), which turns them
// into indices.
void notice(SimulatedMarket::Impl& impl, const std::string& chain, ChainNotice kind, int position,
            const std::string& first, const std::string& second, bool flag, std::int32_t status) {
    impl.core().exclusive([&](MarketCore& core) {
        core.sendChainNotice(impl.chain(chain), kind, position, widen(first), widen(second), flag,
                             status);
    });
}
}  // namespace

void SimulatedMarket::chainInsert(const std::string& chain, int position,
                                  const std::string& instrument) {
    edit(*m_impl, chain, 0, position, instrument);
}
void SimulatedMarket::chainReplace(const std::string& chain, int position,
                                   const std::string& instrument) {
    edit(*m_impl, chain, 1, position, instrument);
}
void SimulatedMarket::chainErase(const std::string& chain, int position) {
    edit(*m_impl, chain, 2, position, {});
}
// The newcomer travels as the second name and the first stays empty. A removal does the reverse,
// and a change fills both.
void SimulatedMarket::injectChainAdd(const std::string& chain, int position,
                                     const std::string& instrument) {
    notice(*m_impl, chain, ChainNotice::Add, position, {}, instrument, false, 0);
}
void SimulatedMarket::injectChainChange(const std::string& chain, int position,
                                        const std::string& oldInstrument,
                                        const std::string& newInstrument) {
    notice(*m_impl, chain, ChainNotice::Change, position, oldInstrument, newInstrument, false, 0);
}
void SimulatedMarket::injectChainRemove(const std::string& chain, int position,
                                        const std::string& instrument) {
    notice(*m_impl, chain, ChainNotice::Remove, position, instrument, {}, false, 0);
}
void SimulatedMarket::injectChainStatus(const std::string& chain, bool isChain, int position,
                                        std::int32_t status) {
    notice(*m_impl, chain, ChainNotice::Status, position, {}, {}, isChain, status);
}
void SimulatedMarket::setStale(bool stale) {
    m_impl->core().exclusive([&](MarketCore& core) { core.setStale(stale); });
}
void SimulatedMarket::revokePermission(const std::string& instrument) {
    m_impl->core().exclusive([&](MarketCore& core) {
        if (const int index = m_impl->instrument(instrument); index >= 0) {
            core.revokePermission(index);
        }
    });
}
// A status notice about the chain as a whole: the flag is the isChain of injectChainStatus(), and
// position 0 is a filler.
void SimulatedMarket::chainError(const std::string& chain) {
    notice(*m_impl, chain, ChainNotice::Status, 0, {}, {}, true, kChainError);
}

// Copies the names out under the core's lock, so the result stays valid while the market moves on.
// An unknown chain and a chain without members both give an empty list.
std::vector<std::u16string> SimulatedMarket::chainMembers(const std::string& chain) const {
    std::vector<std::u16string> out;
    m_impl->core().exclusive([&](MarketCore& core) {
        if (const int index = m_impl->chain(chain); index >= 0) {
            for (const int member : core.chain(index).members) {
                out.push_back(core.instrument(member).wname);
            }
        }
    });
    return out;
}
std::vector<std::string> SimulatedMarket::chainNames() const {
    std::vector<std::string> out;
    m_impl->core().exclusive([&](MarketCore& core) {
        for (std::size_t i = 0; i < core.chainCount(); ++i) {
            out.push_back(core.chain(static_cast<int>(i)).name);
        }
    });
    return out;
}
std::vector<std::string> SimulatedMarket::instrumentNames() const {
    std::vector<std::string> out;
    m_impl->core().exclusive([&](MarketCore& core) {
        for (std::size_t i = 0; i < core.instrumentCount(); ++i) {
            out.push_back(core.instrument(static_cast<int>(i)).name);
        }
    });
    return out;
}
std::vector<std::string> SimulatedMarket::fieldNames() const {
    std::vector<std::string> out;
    m_impl->core().exclusive([&](MarketCore& core) {
        for (std::size_t i = 0; i < core.fieldCount(); ++i) {
            // The core keeps field names wide, so they are narrowed to match the names callers
            // pass in.
            out.push_back(narrow(core.fieldName(static_cast<int>(i))));
        }
    });
    return out;
}
// Needs no exclusive(), because the configuration does not change once the market is built.
std::vector<std::string> SimulatedMarket::serviceNames() const {
    return m_impl->services();
}
std::u16string SimulatedMarket::formattedValue(const std::string& instrument,
                                               const std::string& field) const {
    std::u16string out;
    m_impl->core().exclusive([&](MarketCore&) {
        if (const FieldSlot* s = m_impl->slot(instrument, field)) {
            // Copied inside the lock, as the slot may change once it is released. A missing value
            // and one with empty text look the same to the caller.
            out = s->formatted;
        }
    });
    return out;
}
ORRA_Value SimulatedMarket::rawValue(const std::string& instrument,
                                     const std::string& field) const {
    // Stays default-constructed when the instrument or field has no value.
    ORRA_Value out;
    m_impl->core().exclusive([&](MarketCore&) {
        if (const FieldSlot* s = m_impl->slot(instrument, field)) {
            out = s->raw;
        }
    });
    return out;
}
MarketStats SimulatedMarket::stats() const {
    return m_impl->core().statsNow();
}
LiveObjects SimulatedMarket::liveObjects() const {
    return m_impl->core().liveObjects();
}
std::size_t SimulatedMarket::registeredClients() const {
    return m_impl->core().registeredClients();
}
std::size_t SimulatedMarket::pendingDeliveries() const {
    return m_impl->core().pendingDeliveries();
}

}  // namespace Norvane::Sim
