// The simulated market: realtime services (one per update rate), the chain manager, the clock,
// and the delivery of everything they report to their clients.
//
// All state is guarded by one mutex. Work for clients is queued as jobs while the mutex is held
// and run with the mutex released, one at a time, so a client may call the services back from
// inside a notification.
#include "norvane/sim/market.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "accessors.h"
#include "universe.h"

namespace Norvane::Sim {

using namespace detail;

namespace {

// Rates run from 0 to 3. m_serviceObjects has one slot for each, and service() maps a rate outside
// that range to slot 0.
constexpr std::size_t kRateCount = 4;
// Records at this rate are flushed in every step, whatever interval() gives for them.
constexpr std::int32_t kFullTick = 3;
// The live loop takes at most this many steps before it delivers, so a long delay does not become
// a long run of steps with the mutex held.
constexpr int kMaxCatchUpSteps = 8;

// Instrument statuses, as the realtime service numbers them.
constexpr std::int32_t kStatusOk = 1;
constexpr std::int32_t kStatusStale = 2;
constexpr std::int32_t kStatusClosed = 4;
constexpr std::int32_t kStatusNoPermission = 6;
// Chain statuses.
constexpr std::int32_t kChainEmpty = 1;
constexpr std::int32_t kChainNotAChain = 2;
constexpr std::int32_t kChainError = 3;
constexpr std::int32_t kChainBeginNotFound = 4;
constexpr std::int32_t kChainComplete = 7;

// The two switches that a client's aggregator and its record share. They are atomic because
// Aggregator writes them without the market's mutex, while flush, queueBatch and runJobs read them
// under it.
struct AggregatorState {
    std::atomic<bool> active{false};
    std::atomic<bool> multi{false};
};

// The handle addClient gives out. It holds shared pointers to the switches and to the counter and
// no pointer to the market, so its methods still work after the client is removed or the market is
// gone.
class Aggregator final : public IRealtimeAggregator {
  public:
    Aggregator(std::shared_ptr<AggregatorState> state,
               std::shared_ptr<std::atomic<std::int64_t>> live)
        : m_state(std::move(state)), m_live(std::move(live)) {
        // The constructor counts up and the destructor counts down, so the counter gives the
        // number of handles not yet released.
        m_live->fetch_add(1);
    }
    void putActive(bool bActive) override { m_state->active = bActive; }
    bool isActive() override { return m_state->active; }
    bool isUpdateMultiSymMode() override { return m_state->multi; }
    void putUpdateMultiSymMode(bool bMulti) override { m_state->multi = bMulti; }
    // The destructor is private, so a holder ends the object through release() and must not touch
    // the pointer afterwards.
    void release() override { delete this; }

  private:
    ~Aggregator() override { m_live->fetch_sub(1); }
    std::shared_ptr<AggregatorState> m_state;
    std::shared_ptr<std::atomic<std::int64_t>> m_live;
};

// The chain side's counterpart of Aggregator, with one switch shared with the ChainRecord. runJobs
// reads that switch just before it calls the client, so turning it off also discards jobs that are
// already queued.
class Observer final : public IChainElementsObserver {
  public:
    Observer(std::shared_ptr<std::atomic<bool>> active,
             std::shared_ptr<std::atomic<std::int64_t>> live)
        : m_active(std::move(active)), m_live(std::move(live)) {
        m_live->fetch_add(1);
    }
    void putActive(bool bActive) override { *m_active = bActive; }
    void reserved0() override {}
    void release() override { delete this; }

  private:
    ~Observer() override { m_live->fetch_sub(1); }
    std::shared_ptr<std::atomic<bool>> m_active;
    std::shared_ptr<std::atomic<std::int64_t>> m_live;
};

// One record's interest in one instrument. Subscribing with field bits 0b0011 and again with
// 0b0100 gives mask 0b0111 and refs 2. One unsubscribe then leaves refs at 1 and the mask still at
// 0b0111, because the mask is not narrowed while a reference remains.
struct Subscription {
    std::uint64_t mask = 0;
    int refs = 0;
};

// One client at one update rate; the same client at two rates has two records with separate
// subscriptions. Jobs name a record by id, and ids are not handed out twice, so a job left from an
// earlier registration cannot reach a later one.
struct RealtimeRecord {
    std::uint64_t id;
    IVelaRealtimeClient* client;
    std::int32_t rate;
    std::shared_ptr<AggregatorState> state;
    bool paused = false;
    std::unordered_map<int, Subscription> subs;
    // dirtyOrder keeps the order in which instruments first changed since the last flush, and
    // dirty holds the changed field bits of each. An instrument must be in both or in neither, so
    // code that removes it from one has to remove it from the other.
    std::vector<int> dirtyOrder;
    std::unordered_map<int, std::uint64_t> dirty;
};

// A window on one chain, from begin for count positions; a negative count reaches to the chain's
// end. syncView compares seen with the present members to find what to report.
struct ChainView {
    int chain;  // -1: nothing to follow
    IVelaRealtimeClient* client;
    int begin;
    int count;
    std::vector<int> seen;  // the members as the client knows them, from begin on
};

// One chain client with all the windows it has opened. Pausing applies to the record, so it holds
// back the changes of every view at once.
struct ChainRecord {
    std::uint64_t id;
    IVelaChainManagerClient* client;
    std::shared_ptr<std::atomic<bool>> active;
    bool paused = false;
    std::vector<ChainView> views;
};

// The members are indexes into m_instruments, in chain order. churn lets churnOnce pick the chain,
// and wide decides which pool its new members come from.
struct Chain {
    std::string name;
    std::u16string wname;
    std::vector<int> members;
    bool churn = true;
    bool wide = false;
};

enum class JobKind {
    Update,
    Multi,
    Status,
    Error,
    ListSyms,
    ChainAdd,
    ChainChange,
    ChainRemove,
    ChainStatus,
    ChainClientError,
};

// One pending call to a client, whose fields change meaning with the kind. ChainAdd uses second,
// ChainRemove uses first, and ChainChange uses first for the old name and second for the new.
// number is a position for these three, the status for Status and the code for errors; ChainStatus
// has the position in number and the status in number2.
struct Job {
    Job() = default;
    Job(JobKind jobKind, std::uint64_t jobTarget) : kind(jobKind), target(jobTarget) {}
    JobKind kind = JobKind::Status;
    std::uint64_t target = 0;
    std::u16string first;
    std::u16string second;
    std::int32_t number = 0;
    std::int32_t number2 = 0;
    bool flag = false;
    IVelaRealtimeClient* realtimeClient = nullptr;  // ChainClientError
    std::shared_ptr<Batch> batch;
    std::shared_ptr<std::vector<std::u16string>> list;
};

// The answer also tells which list the target id belongs to: chain records for these kinds,
// realtime records for the rest. ChainClientError is among them although a realtime client
// receives it, because its target is the chain record of the failed opening.
bool isChainJob(JobKind kind) {
    return kind == JobKind::ChainAdd || kind == JobKind::ChainChange ||
           kind == JobKind::ChainRemove || kind == JobKind::ChainStatus ||
           kind == JobKind::ChainClientError;
}

// Data jobs are the ones runJobs drops for a paused or inactive client or while the market is
// stale. Statuses, errors and instrument lists still go through.
bool isDataJob(JobKind kind) {
    return kind == JobKind::Update || kind == JobKind::Multi;
}

}  // namespace

// Client calls change the state and queue jobs, stepOnce moves the clock and queues what changed,
// and runJobs makes the calls. In Stepped mode this happens on the thread that calls advance or
// deliverPending; in Live mode both of those do nothing and m_thread does the work in liveLoop.
class SimulatedMarket::Impl {
  public:
    class RealtimeService;
    class ChainService;

    explicit Impl(MarketConfig config);
    ~Impl();
    // The service objects hold a reference to this object and the live thread captures its
    // address, so a copy would leave them working on the first one.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // --- realtime service ---
    bool subscribe(std::int32_t rate, IVelaRealtimeClient* client, const char16_t* service,
                   std::vector<std::u16string> instruments, std::vector<std::u16string> fields,
                   bool asList);
    bool unsubscribeSingle(std::int32_t rate, IVelaRealtimeClient* client,
                           const char16_t* instrument);
    bool removeClient(std::int32_t rate, IVelaRealtimeClient* client);
    void pauseClient(std::int32_t rate, IVelaRealtimeClient* client, bool pause);
    ListPairFieldValueAccessor* currentFields(std::int32_t rate, IVelaRealtimeClient* client,
                                              const char16_t* instrument);
    IRealtimeAggregator* addClient(std::int32_t rate, IVelaRealtimeClient* client);

    // --- chain manager ---
    bool openChain(IVelaChainManagerClient* chainClient, IVelaRealtimeClient* client,
                   const char16_t* service, const char16_t* chain, int begin, int count);
    bool removeChainClient(IVelaChainManagerClient* chainClient);
    void pauseChainClient(IVelaChainManagerClient* chainClient, bool pause);
    IChainElementsObserver* addChainClient(IVelaChainManagerClient* chainClient);

    // --- clock and delivery ---
    void advance(std::chrono::milliseconds duration);
    void deliverPending();

    // --- injections, faults and queries (public through SimulatedMarket) ---
    void injectUpdate(const std::string& instrument, std::vector<SimField> fields);
    void injectStatus(const std::string& instrument, std::int32_t status);
    void injectError(std::int32_t code, const std::string& description);
    void chainEdit(const std::string& chain, int op, int position, const std::string& instrument);
    void injectChain(const std::string& chain, JobKind kind, int position, const std::string& a,
                     const std::string& b, bool flag, std::int32_t status);
    void setStale(bool stale);
    void revokePermission(const std::string& instrument);
    std::vector<std::u16string> chainMembers(const std::string& chain) const;
    std::vector<std::string> chainNames() const;
    std::vector<std::string> instrumentNames() const;
    // Takes no lock, unlike the queries around it, and returns a pointer into m_instruments. The
    // caller must hold m_mutex for the call and for as long as it uses the result.
    const FieldSlot* slot(const std::string& instrument, const std::string& field) const;
    std::u16string formattedValue(const std::string& instrument, const std::string& field) const;
    ORRA_Value rawValue(const std::string& instrument, const std::string& field) const;
    MarketStats stats() const;
    LiveObjects liveObjects() const;
    std::size_t registeredClients() const;
    std::size_t pendingDeliveries() const;
    std::chrono::milliseconds now() const;

    IVelaRealtime* service(std::int32_t rate);
    IVelaChainManager* chainService();

  private:
    // Everything below runs with m_mutex held unless it says otherwise.
    int fieldIndex(const std::u16string& name) const;
    int ensureField(const std::string& name);
    int instrumentIndex(const std::u16string& name) const;
    int chainIndex(const std::u16string& name) const;
    bool knownService(const char16_t* service) const;
    RealtimeRecord* findRealtime(std::int32_t rate, IVelaRealtimeClient* client);
    RealtimeRecord& registerRealtime(std::int32_t rate, IVelaRealtimeClient* client);
    ChainRecord* findChain(IVelaChainManagerClient* client);
    ChainRecord& registerChain(IVelaChainManagerClient* client);
    std::chrono::milliseconds interval(std::int32_t rate) const;

    FieldEntries entries(const Instrument& instrument, std::uint64_t mask) const;
    std::uint64_t presentMask(const Instrument& instrument) const;
    void queueImages(RealtimeRecord& record, const std::vector<int>& instruments);
    void queueBatch(RealtimeRecord& record, std::shared_ptr<Batch> batch);
    void queueStatus(std::uint64_t target, const std::u16string& instrument, std::int32_t status);
    void queue(Job job);
    void markDirty(int instrument, std::uint64_t mask);
    void flush(RealtimeRecord& record);
    void syncView(ChainRecord& record, ChainView& view);
    void syncChain(int chain);
    void churnOnce();
    void stepOnce();
    void dropSubscriptions(RealtimeRecord& record);
    void waitWhileDelivering(const void* client, std::unique_lock<std::mutex>& lock);
    // Runs queued jobs; releases the mutex around each call to a client.
    void runJobs(std::unique_lock<std::mutex>& lock);
    void execute(const Job& job, IVelaRealtimeClient* realtime, IVelaChainManagerClient* chain);
    bool insideDelivery() const;
    void liveLoop();

    // Must stay declared before m_rng: members are initialised in declaration order, and the
    // generator takes its seed from m_config.
    MarketConfig m_config;
    // Mutable so that the const queries can lock it. It is not recursive, so a method that holds
    // it must not call one that locks it again.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;      // the delivery thread: new jobs, or stop
    std::condition_variable m_finished;  // removals waiting for a delivery to end
    Rng m_rng;
    std::vector<std::u16string> m_fieldNames;  // reserved up front: entries point into it
    std::unordered_map<std::u16string, int> m_fieldIndex;
    std::vector<Instrument> m_instruments;
    std::unordered_map<std::u16string, int> m_instrumentIndex;
    std::vector<int> m_namedPool;
    std::vector<int> m_widePool;
    std::vector<Chain> m_chains;
    std::vector<std::u16string> m_services;
    std::vector<std::unique_ptr<RealtimeRecord>> m_realtime;
    std::vector<std::unique_ptr<ChainRecord>> m_chainClients;
    // Keyed by the client alone, not by its rate. The weak pointers let a returning client find
    // its switches again as long as a handle or a record still holds them, without keeping them
    // alive.
    std::unordered_map<IVelaRealtimeClient*, std::weak_ptr<AggregatorState>> m_aggregatorStates;
    std::unordered_map<IVelaChainManagerClient*, std::weak_ptr<std::atomic<bool>>> m_observerStates;
    std::deque<Job> m_jobs;
    std::uint64_t m_nextId = 1;
    std::int64_t m_nowMs = 0;
    std::int64_t m_nextChurnMs = 0;
    // The staleness of the whole market, separate from the stale flag of a single instrument;
    // either one holds back images.
    bool m_stale = false;
    // Set by runJobs around the call it makes with the mutex released. Removals wait on it, and
    // insideDelivery uses it with m_deliveryThread to recognise a call that comes from inside a
    // notification.
    bool m_delivering = false;
    // The objects being called: a client may be withdrawn and registered again, under a new
    // record, from inside its own notification, so removals wait on the object, not the record.
    const void* m_deliveryRealtime = nullptr;
    const void* m_deliveryChain = nullptr;
    std::thread::id m_deliveryThread;
    bool m_stop = false;
    MarketStats m_stats;
    std::shared_ptr<std::atomic<std::int64_t>> m_liveAggregators =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> m_liveObservers =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> m_liveFieldLists =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::array<std::unique_ptr<RealtimeService>, kRateCount> m_serviceObjects;
    std::unique_ptr<ChainService> m_chainService;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------------
// The service objects the entry points hand out.

class SimulatedMarket::Impl::RealtimeService final : public IVelaRealtime {
  public:
    // The market owns its service objects, so the reference stays valid for as long as the service
    // exists.
    RealtimeService(Impl& market, std::int32_t rate) : m_market(market), m_rate(rate) {}
    ~RealtimeService() override = default;
    RealtimeService(const RealtimeService&) = delete;
    RealtimeService& operator=(const RealtimeService&) = delete;

    bool subscribeList(IVelaRealtimeClient* pClient, const char16_t* lpwService,
                       const char16_t* /*lpwServiceName*/, const char16_t* /*lpwMode*/,
                       IDSStringListAccessor* pInstruments,
                       IDSStringListAccessor* pFields) override {
        // The arguments are read before subscribe takes the mutex, so the calls into the client's
        // list objects are made without it.
        return m_market.subscribe(m_rate, pClient, lpwService, readAll(pInstruments),
                                  readAll(pFields), true);
    }
    bool subscribeSingle(IVelaRealtimeClient* pClient, const char16_t* lpwService,
                         const char16_t* /*lpwServiceName*/, const char16_t* /*lpwMode*/,
                         const char16_t* lpwInstrument, IDSStringListAccessor* pFields) override {
        std::vector<std::u16string> instruments;
        // Building a string from a null pointer is undefined, so null becomes an empty name and
        // goes through the same lookup as other names.
        instruments.emplace_back(lpwInstrument != nullptr ? lpwInstrument : u"");
        return m_market.subscribe(m_rate, pClient, lpwService, std::move(instruments),
                                  readAll(pFields), false);
    }
    void reserved0() override {}
    void reserved1() override {}
    void reserved2() override {}
    bool unsubscribeSingle(IVelaRealtimeClient* pClient, const char16_t* lpwInstrument,
                           bool /*bReplaced*/) override {
        return m_market.unsubscribeSingle(m_rate, pClient, lpwInstrument);
    }
    bool removeClient(IVelaRealtimeClient* pClient) override {
        return m_market.removeClient(m_rate, pClient);
    }
    void pauseClient(IVelaRealtimeClient* pClient) override {
        m_market.pauseClient(m_rate, pClient, true);
    }
    void resumeClient(IVelaRealtimeClient* pClient) override {
        m_market.pauseClient(m_rate, pClient, false);
    }
    // The last argument has no effect: the subscription, or its absence, decides which fields are
    // listed.
    ListPairFieldValueAccessor* getCurrentFields(IVelaRealtimeClient* pClient,
                                                 const char16_t* lpwInstrument,
                                                 bool /*bAllFields*/) override {
        return m_market.currentFields(m_rate, pClient, lpwInstrument);
    }
    IRealtimeAggregator* addClient(IVelaRealtimeClient* pClient) override {
        return m_market.addClient(m_rate, pClient);
    }

  private:
    Impl& m_market;
    std::int32_t m_rate;
};

class SimulatedMarket::Impl::ChainService final : public IVelaChainManager {
  public:
    explicit ChainService(Impl& market) : m_market(market) {}
    ~ChainService() override = default;
    ChainService(const ChainService&) = delete;
    ChainService& operator=(const ChainService&) = delete;

    bool openChain(IVelaChainManagerClient* pChainClient, IVelaRealtimeClient* pClient,
                   const char16_t* lpwService, const char16_t* lpwChain, std::int32_t nBeginIndex,
                   std::int32_t nCount) override {
        return m_market.openChain(pChainClient, pClient, lpwService, lpwChain, nBeginIndex, nCount);
    }
    // Every member, from the chain's first position: the client picks each one's field list.
    bool openChainWithRepetition(IVelaChainManagerClient* pChainClient,
                                 IVelaRealtimeClient* pClient, const char16_t* lpwService,
                                 const char16_t* lpwChain, std::int32_t /*nBeginRepetitionIndex*/,
                                 std::int32_t /*nRepetitionElements*/) override {
        // A count of -1 makes syncView follow the chain to its end, also when it grows later.
        return m_market.openChain(pChainClient, pClient, lpwService, lpwChain, 0, -1);
    }
    void reserved0() override {}
    bool removeChainClient(IVelaChainManagerClient* pChainClient) override {
        return m_market.removeChainClient(pChainClient);
    }
    void pauseChainClient(IVelaChainManagerClient* pChainClient) override {
        m_market.pauseChainClient(pChainClient, true);
    }
    void resumeChainClient(IVelaChainManagerClient* pChainClient) override {
        m_market.pauseChainClient(pChainClient, false);
    }
    IChainElementsObserver* addChainClient(IVelaChainManagerClient* pChainClient) override {
        return m_market.addChainClient(pChainClient);
    }

  private:
    Impl& m_market;
};

// ---------------------------------------------------------------------------------------------

SimulatedMarket::Impl::Impl(MarketConfig config)
    : m_config(std::move(config)), m_rng(m_config.seed) {
    // A step of zero would keep the loop in advance() from ever reaching its target time, and
    // liveLoop divides by the step.
    if (m_config.tickStep.count() <= 0) {
        m_config.tickStep = std::chrono::milliseconds{10};
    }
    // Reserving once keeps the names at fixed addresses, because push_back moves the elements only
    // when it outgrows the capacity. A field's index is also its bit in the 64-bit masks, which is
    // why the number is 64.
    m_fieldNames.reserve(64);
    for (const std::string& name : standardFieldNames()) {
        ensureField(name);
    }
    // The extra fields come after the standard ones, so the standard indexes do not depend on the
    // configuration. A repeated name gets no second index.
    for (const std::string& name : m_config.extraFields) {
        ensureField(name);
    }
    std::vector<std::string> wideNames;
    // The capacity is passed rather than the present number of names, because injectUpdate can
    // register further fields later and presentMask and entries index each instrument's slots by
    // field index.
    m_instruments = buildUniverse(m_config, m_rng, m_fieldNames.capacity(), wideNames);
    for (std::size_t i = 0; i < m_instruments.size(); ++i) {
        // emplace keeps the first entry, so if two instruments had the same name, lookups would
        // find the one with the lower index.
        m_instrumentIndex.emplace(m_instruments[i].wname, static_cast<int>(i));
    }
    // Relies on the order of the universe: named instruments, then the wide ones, then one for
    // each noPermission and stale name. With 100 instruments, 20 of them wide, 2 without
    // permission and 1 stale, named is 77, the wide pool is 77 to 96 and the special ones are 97
    // to 99.
    const auto named = static_cast<int>(m_instruments.size() - wideNames.size() -
                                        m_config.noPermission.size() - m_config.stale.size());
    for (int i = 0; i < named; ++i) {
        m_namedPool.push_back(i);
    }
    for (std::size_t i = 0; i < wideNames.size(); ++i) {
        m_widePool.push_back(named + static_cast<int>(i));
    }
    auto addChain = [&](const std::string& name, std::vector<int> members, bool churn, bool wide) {
        m_chains.push_back(Chain{name, widen(name), std::move(members), churn, wide});
    };
    // Stops at the end of the named instruments, so a small universe gives short or empty chains.
    // With 60 named ones, slice(50, 20) returns 50 to 59 and slice(70, 5) returns nothing.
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
        // Random churn is off here, so this chain keeps listing all named instruments in index
        // order unless chainEdit changes it.
        addChain("CHAIN.ALL", slice(0, named), false, false);
        if (!m_widePool.empty()) {
            addChain("CHAIN.WIDE", m_widePool, true, true);
        }
    }
    for (const ChainSpec& spec : m_config.chains) {
        std::vector<int> members;
        for (const std::string& member : spec.members) {
            // A member name that is not in the universe is left out without an error, so the
            // positions of later members move up.
            const int index = instrumentIndex(widen(member));
            if (index >= 0) {
                members.push_back(index);
            }
        }
        addChain(spec.name, std::move(members), spec.churn, false);
    }
    for (const std::string& service : m_config.services) {
        m_services.push_back(widen(service));
    }
    // The first churn comes one full interval after the start, not in the first step.
    m_nextChurnMs = m_config.churnInterval.count();
    for (std::size_t rate = 0; rate < kRateCount; ++rate) {
        m_serviceObjects[rate] =
            std::make_unique<RealtimeService>(*this, static_cast<std::int32_t>(rate));
    }
    m_chainService = std::make_unique<ChainService>(*this);
    // The thread starts last because liveLoop uses the members set up above as soon as it runs.
    if (m_config.mode == Mode::Live) {
        m_thread = std::thread([this] { liveLoop(); });
    }
}

SimulatedMarket::Impl::~Impl() {
    {
        // m_stop is set under the mutex so that the live thread cannot check its wait condition,
        // miss the change and then sleep on. Jobs still queued are discarded, not delivered.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    // Joined with the mutex released, because the live thread needs it to leave its loop. If a
    // notification is running, the join waits for it to return.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

IVelaRealtime* SimulatedMarket::Impl::service(std::int32_t rate) {
    // A rate outside 0 to 3 gets the service of rate 0 rather than null: both -1 and 7 select slot
    // 0.
    const std::size_t index = rate >= 0 && rate < static_cast<std::int32_t>(kRateCount)
                                  ? static_cast<std::size_t>(rate)
                                  : 0;
    return m_serviceObjects[index].get();
}

IVelaChainManager* SimulatedMarket::Impl::chainService() {
    return m_chainService.get();
}

int SimulatedMarket::Impl::fieldIndex(const std::u16string& name) const {
    auto it = m_fieldIndex.find(name);
    return it == m_fieldIndex.end() ? -1 : it->second;
}

// Returns the index of a known name or registers a new one. At capacity a new name gives -1 while
// known names still resolve, so callers that use the result as an index have to check it.
int SimulatedMarket::Impl::ensureField(const std::string& name) {
    const std::u16string wname = widen(name);
    if (const int existing = fieldIndex(wname); existing >= 0) {
        return existing;
    }
    if (m_fieldNames.size() >= m_fieldNames.capacity()) {
        return -1;  // the registry never grows: field entries point into it
    }
    m_fieldNames.push_back(wname);
    const int index = static_cast<int>(m_fieldNames.size() - 1);
    m_fieldIndex.emplace(wname, index);
    return index;
}

int SimulatedMarket::Impl::instrumentIndex(const std::u16string& name) const {
    auto it = m_instrumentIndex.find(name);
    return it == m_instrumentIndex.end() ? -1 : it->second;
}

// Scans in the order the chains were added, built-in before configured, so the first of two chains
// with the same name is the one found.
int SimulatedMarket::Impl::chainIndex(const std::u16string& name) const {
    for (std::size_t i = 0; i < m_chains.size(); ++i) {
        if (m_chains[i].wname == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// False is possible only for a non-null, non-empty name; the error paths in subscribe and
// openChain depend on that when they build a string from the pointer.
bool SimulatedMarket::Impl::knownService(const char16_t* service) const {
    if (service == nullptr || *service == u'\0') {
        return true;  // chain members follow their chain's service
    }
    return std::find(m_services.begin(), m_services.end(), std::u16string(service)) !=
           m_services.end();
}

// Rates 0 to 2 have configured intervals. Full tick falls to the default case and gets the length
// of one step.
std::chrono::milliseconds SimulatedMarket::Impl::interval(std::int32_t rate) const {
    switch (rate) {
        case 0:
            return m_config.lowInterval;
        case 1:
            return m_config.mediumInterval;
        case 2:
            return m_config.highInterval;
        default:
            return m_config.tickStep;
    }
}

RealtimeRecord* SimulatedMarket::Impl::findRealtime(std::int32_t rate,
                                                    IVelaRealtimeClient* client) {
    for (const auto& record : m_realtime) {
        if (record->client == client && record->rate == rate) {
            return record.get();
        }
    }
    return nullptr;
}

// Returns the existing record for this client and rate, so subscribing again adds to it. The
// records are held through unique_ptr, so a reference to one stays valid when the vector grows.
RealtimeRecord& SimulatedMarket::Impl::registerRealtime(std::int32_t rate,
                                                        IVelaRealtimeClient* client) {
    if (RealtimeRecord* existing = findRealtime(rate, client)) {
        return *existing;
    }
    auto record = std::make_unique<RealtimeRecord>();
    record->id = m_nextId++;
    record->client = client;
    record->rate = rate;
    // A client that still holds an aggregator keeps its state when it comes back.
    if (auto it = m_aggregatorStates.find(client); it != m_aggregatorStates.end()) {
        record->state = it->second.lock();
    }
    // New switches start active here, although the struct's own default is false, so a client that
    // subscribes without ever asking for an aggregator still receives data.
    if (!record->state) {
        record->state = std::make_shared<AggregatorState>();
        record->state->active = true;
    }
    m_realtime.push_back(std::move(record));
    return *m_realtime.back();
}

ChainRecord* SimulatedMarket::Impl::findChain(IVelaChainManagerClient* client) {
    for (const auto& record : m_chainClients) {
        if (record->client == client) {
            return record.get();
        }
    }
    return nullptr;
}

// One record per chain client, with no rate involved. The switch of an observer the client still
// holds is taken over; otherwise a new one starts active.
ChainRecord& SimulatedMarket::Impl::registerChain(IVelaChainManagerClient* client) {
    if (ChainRecord* existing = findChain(client)) {
        return *existing;
    }
    auto record = std::make_unique<ChainRecord>();
    record->id = m_nextId++;
    record->client = client;
    if (auto it = m_observerStates.find(client); it != m_observerStates.end()) {
        record->active = it->second.lock();
    }
    if (!record->active) {
        record->active = std::make_shared<std::atomic<bool>>(true);
    }
    m_chainClients.push_back(std::move(record));
    return *m_chainClients.back();
}

// Builds a mask with bit i set when field i has a value: values in fields 0, 2 and 3 give 0b1101.
// Each instrument must have a slot for every registered name.
std::uint64_t SimulatedMarket::Impl::presentMask(const Instrument& instrument) const {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < m_fieldNames.size(); ++i) {
        if (instrument.fields[i].present) {
            mask |= 1ULL << i;
        }
    }
    return mask;
}

// Picks the fields that are both asked for and present, in index order. Each entry points at its
// name in m_fieldNames, which is why those strings must not move.
FieldEntries SimulatedMarket::Impl::entries(const Instrument& instrument,
                                            std::uint64_t mask) const {
    FieldEntries out;
    for (std::size_t i = 0; i < m_fieldNames.size(); ++i) {
        const FieldSlot& slot = instrument.fields[i];
        if ((mask & (1ULL << i)) != 0 && slot.present) {
            out.push_back(FieldEntry{&m_fieldNames[i], slot.formatted, slot.raw});
        }
    }
    return out;
}

// Only Live mode has a thread to wake. In Stepped mode the job waits until advance or
// deliverPending is called.
void SimulatedMarket::Impl::queue(Job job) {
    m_jobs.push_back(std::move(job));
    if (m_config.mode == Mode::Live) {
        m_wake.notify_all();
    }
}

void SimulatedMarket::Impl::queueStatus(std::uint64_t target, const std::u16string& instrument,
                                        std::int32_t status) {
    Job job{JobKind::Status, target};
    job.first = instrument;
    job.number = status;
    queue(std::move(job));
}

// Turns one batch into jobs according to the client's mode: with three instruments, a multi-symbol
// client gets one Multi job and other clients get three Update jobs. The mode is read now, so
// switching it later does not regroup what is already queued.
void SimulatedMarket::Impl::queueBatch(RealtimeRecord& record, std::shared_ptr<Batch> batch) {
    // A batch can be empty when none of its instruments may be shown; returning here spares the
    // client an empty notification.
    if (batch->empty()) {
        return;
    }
    if (record.state->multi) {
        Job job{JobKind::Multi, record.id};
        job.batch = std::move(batch);
        queue(std::move(job));
        return;
    }
    for (BatchEntry& entry : *batch) {
        Job job{JobKind::Update, record.id};
        // Each Update job gets a batch of exactly one entry, because execute reads only the first.
        job.batch = std::make_shared<Batch>();
        job.batch->push_back(std::move(entry));
        queue(std::move(job));
    }
}

// Queues the current values of the fields the record subscribed to. Instruments it does not hold,
// or that are stale or without permission, are passed over. Callers check for a paused record
// themselves.
void SimulatedMarket::Impl::queueImages(RealtimeRecord& record,
                                        const std::vector<int>& instruments) {
    auto batch = std::make_shared<Batch>();
    for (const int index : instruments) {
        const Instrument& instrument = m_instruments[static_cast<std::size_t>(index)];
        auto sub = record.subs.find(index);
        if (sub == record.subs.end() || instrument.noPermission || instrument.stale) {
            continue;
        }
        batch->push_back(BatchEntry{instrument.wname, entries(instrument, sub->second.mask)});
    }
    queueBatch(record, std::move(batch));
}

bool SimulatedMarket::Impl::subscribe(std::int32_t rate, IVelaRealtimeClient* client,
                                      const char16_t* service,
                                      std::vector<std::u16string> instruments,
                                      std::vector<std::u16string> fields, bool asList) {
    if (client == nullptr) {
        return false;
    }
    const std::lock_guard lock(m_mutex);
    // The client is registered before the service is checked, because the error job needs a record
    // to be delivered to. A call that fails on the service therefore leaves the client registered.
    RealtimeRecord& record = registerRealtime(rate, client);
    if (!knownService(service)) {
        Job job{JobKind::Error, record.id};
        job.number = static_cast<std::int32_t>(ErrorCode::UnknownService);
        job.first = u"Unknown service: " + std::u16string(service);
        queue(std::move(job));
        return false;
    }
    std::uint64_t mask = 0;
    // An unknown field causes an error notification of its own but does not stop the subscription;
    // the known fields still enter the mask. With one known and one unknown field the call returns
    // true.
    for (const std::u16string& field : fields) {
        const int index = fieldIndex(field);
        if (index < 0) {
            Job job{JobKind::Error, record.id};
            job.number = static_cast<std::int32_t>(ErrorCode::UnknownField);
            job.first = u"Unknown field: " + field;
            queue(std::move(job));
        } else {
            mask |= 1ULL << static_cast<unsigned>(index);
        }
    }
    if (asList) {
        // A sorting client learns the list's instruments before their data.
        Job job{JobKind::ListSyms, record.id};
        job.list = std::make_shared<std::vector<std::u16string>>(instruments);
        queue(std::move(job));
    }
    std::vector<int> images;
    for (const std::u16string& name : instruments) {
        const int index = instrumentIndex(name);
        // An unknown instrument is answered with a status and gets no subscription entry, so
        // m_instruments is never indexed with -1 and a later unsubscribe of that name returns
        // false.
        if (index < 0) {
            queueStatus(record.id, name, kStatusClosed);
            continue;
        }
        Instrument& instrument = m_instruments[static_cast<std::size_t>(index)];
        Subscription& sub = record.subs[index];
        // Subscribing again widens the field mask and adds a reference, and a name listed twice in
        // one call counts twice. refs and subscribers go up together, which dropSubscriptions
        // relies on.
        sub.mask |= mask;
        ++sub.refs;
        ++instrument.subscribers;
        // Missing permission is tested before staleness, so an instrument with both reports the
        // permission status. The subscription is kept in all three cases, and only the last one
        // leads to an image.
        if (instrument.noPermission) {
            queueStatus(record.id, name, kStatusNoPermission);
        } else if (instrument.stale || m_stale) {
            queueStatus(record.id, name, kStatusStale);
        } else {
            queueStatus(record.id, name, kStatusOk);
            images.push_back(index);
        }
    }
    // The images are queued after all statuses, so the client learns an instrument's state before
    // its values. A paused client gets none now; pauseClient sends them when it resumes.
    if (!record.paused) {
        queueImages(record, images);
    }
    return true;
}

bool SimulatedMarket::Impl::unsubscribeSingle(std::int32_t rate, IVelaRealtimeClient* client,
                                              const char16_t* instrument) {
    const std::lock_guard lock(m_mutex);
    RealtimeRecord* record = findRealtime(rate, client);
    // The null test has to come before the lookup, which builds a string from the pointer. An
    // unknown name gives index -1, which is never a key in subs, so it ends in the return below.
    if (record == nullptr || instrument == nullptr) {
        return false;
    }
    const int index = instrumentIndex(instrument);
    auto sub = record->subs.find(index);
    if (sub == record->subs.end()) {
        return false;
    }
    --m_instruments[static_cast<std::size_t>(index)].subscribers;
    // Only the last reference removes the entry. Pending changes go with it, because flush would
    // otherwise still report the instrument. Jobs that are already queued stay queued.
    if (--sub->second.refs <= 0) {
        record->subs.erase(sub);
        record->dirty.erase(index);
        std::erase(record->dirtyOrder, index);
    }
    return true;
}

// Takes back all references at once, since subscribers counts references and not records. stepOnce
// skips an instrument whose count is zero, so a count left too high would keep it ticking with
// nobody listening.
void SimulatedMarket::Impl::dropSubscriptions(RealtimeRecord& record) {
    for (const auto& [index, sub] : record.subs) {
        m_instruments[static_cast<std::size_t>(index)].subscribers -= sub.refs;
    }
    record.subs.clear();
}

// Blocks until a running call to this client has returned, and gives up the mutex while it waits.
// Callers remove the record first, so that the delivery loop finds no new work for it in the
// meantime.
void SimulatedMarket::Impl::waitWhileDelivering(const void* client,
                                                std::unique_lock<std::mutex>& lock) {
    // From inside the delivery itself there is nothing to wait for: it is this very call's caller.
    m_finished.wait(lock, [&] {
        return !m_delivering || (m_deliveryRealtime != client && m_deliveryChain != client) ||
               m_deliveryThread == std::this_thread::get_id();
    });
}

bool SimulatedMarket::Impl::removeClient(std::int32_t rate, IVelaRealtimeClient* client) {
    std::unique_lock lock(m_mutex);
    auto it = std::find_if(m_realtime.begin(), m_realtime.end(), [&](const auto& record) {
        return record->client == client && record->rate == rate;
    });
    if (it == m_realtime.end()) {
        return false;
    }
    // The id is copied because the erase below destroys the record, and the filter on the job
    // queue still needs it.
    const std::uint64_t id = (*it)->id;
    dropSubscriptions(**it);
    m_realtime.erase(it);
    // The second test finds errors about chain openings that named this client. Their target is a
    // chain record, so the id alone would miss them.
    std::erase_if(m_jobs, [&](const Job& job) {
        return (!isChainJob(job.kind) && job.target == id) || job.realtimeClient == client;
    });
    waitWhileDelivering(client, lock);
    return true;
}

void SimulatedMarket::Impl::pauseClient(std::int32_t rate, IVelaRealtimeClient* client,
                                        bool pause) {
    const std::lock_guard lock(m_mutex);
    RealtimeRecord* record = findRealtime(rate, client);
    if (record == nullptr) {
        return;
    }
    // Pending changes are dropped in both directions: while paused nothing is to be sent, and on
    // resume a full image takes their place.
    record->dirty.clear();
    record->dirtyOrder.clear();
    if (pause) {
        record->paused = true;
        return;
    }
    const bool wasPaused = record->paused;
    record->paused = false;
    // Resuming a client that was not paused sends no image. In a stale market nothing is sent
    // either; setStale queues the images once the market recovers.
    if (wasPaused && !m_stale) {
        // Resume delivers a fresh image of everything the client holds.
        std::vector<int> all;
        for (const auto& [index, sub] : record->subs) {
            all.push_back(index);
        }
        // The iteration order of an unordered_map is unspecified, so the indexes are sorted to
        // give the images a fixed order.
        std::sort(all.begin(), all.end());
        queueImages(*record, all);
    }
}

ListPairFieldValueAccessor* SimulatedMarket::Impl::currentFields(std::int32_t rate,
                                                                 IVelaRealtimeClient* client,
                                                                 const char16_t* instrument) {
    const std::lock_guard lock(m_mutex);
    const int index = instrument != nullptr ? instrumentIndex(instrument) : -1;
    if (index < 0) {
        return nullptr;
    }
    const Instrument& in = m_instruments[static_cast<std::size_t>(index)];
    if (in.noPermission) {
        return nullptr;
    }
    // A subscriber gets the fields it asked for, and other callers get every field with a value.
    // Staleness is not tested, so the last known values can still be read from a stale instrument.
    std::uint64_t mask = presentMask(in);
    if (RealtimeRecord* record = findRealtime(rate, client)) {
        if (auto sub = record->subs.find(index); sub != record->subs.end()) {
            mask = sub->second.mask;
        }
    }
    // The market keeps no pointer to the new list. It passes along the shared counter that
    // liveObjects reads.
    return new OwnedFieldList(entries(in, mask), m_liveFieldLists);
}

IRealtimeAggregator* SimulatedMarket::Impl::addClient(std::int32_t rate,
                                                      IVelaRealtimeClient* client) {
    if (client == nullptr) {
        return nullptr;
    }
    const std::lock_guard lock(m_mutex);
    RealtimeRecord& record = registerRealtime(rate, client);
    // A registration through addClient starts inactive; the client activates it.
    if (m_aggregatorStates.find(client) == m_aggregatorStates.end() ||
        m_aggregatorStates[client].expired()) {
        // Reached when no earlier switches of this client are alive. A client that subscribed
        // first and then calls addClient is switched off too, until it calls putActive(true).
        record.state->active = false;
    }
    // Remembered by client so that registerRealtime can find the switches again. After
    // removeClient a client that kept its aggregator returns with the same active and multi
    // settings.
    m_aggregatorStates[client] = record.state;
    return new Aggregator(record.state, m_liveAggregators);
}

bool SimulatedMarket::Impl::openChain(IVelaChainManagerClient* chainClient,
                                      IVelaRealtimeClient* client, const char16_t* service,
                                      const char16_t* chain, int begin, int count) {
    if (chainClient == nullptr) {
        return false;
    }
    const std::lock_guard lock(m_mutex);
    // As in subscribe, the record comes first because every answer below, including the refusals,
    // is a job addressed to it.
    ChainRecord& record = registerChain(chainClient);
    auto status = [&](bool isChain, int position, std::int32_t value) {
        Job job{JobKind::ChainStatus, record.id};
        job.flag = isChain;
        job.number = position;
        job.number2 = value;
        queue(std::move(job));
    };
    if (!knownService(service)) {
        Job job{JobKind::ChainClientError, record.id};
        // The error goes to the realtime client named in the call, which may be null; execute
        // tests for that before calling it.
        job.realtimeClient = client;
        job.number = static_cast<std::int32_t>(ErrorCode::UnknownService);
        job.first = u"Unknown service: " + std::u16string(service);
        queue(std::move(job));
        return false;
    }
    const std::u16string name = chain != nullptr ? chain : u"";
    const int index = chainIndex(name);
    if (index < 0) {
        // The two refusals differ: a name that belongs to an instrument is reported as not being a
        // chain, and a name known to neither lookup as not found. No view is added in either case.
        status(false, 0, instrumentIndex(name) >= 0 ? kChainNotAChain : kChainBeginNotFound);
        return false;
    }
    const int first = std::max(0, begin);
    // The view starts with nothing seen, so its first sync reports every member in the window as
    // an addition. It is stored before the range test, so a window beyond the end still follows
    // the chain: on a chain of 5 members, begin 5 reports empty now and an addition at position 5
    // once a sixth member arrives.
    record.views.push_back(ChainView{index, client, first, count, {}});
    const Chain& target = m_chains[static_cast<std::size_t>(index)];
    if (first >= static_cast<int>(target.members.size())) {
        status(true, first, kChainEmpty);
        return true;
    }
    // The additions are queued before the completing status, so the client has the whole window
    // when it hears that it is complete. For a paused client the members follow when it resumes.
    if (!record.paused) {
        syncView(record, record.views.back());
        status(true, static_cast<int>(record.views.back().seen.size()), kChainComplete);
    }
    return true;
}

bool SimulatedMarket::Impl::removeChainClient(IVelaChainManagerClient* chainClient) {
    std::unique_lock lock(m_mutex);
    auto it = std::find_if(m_chainClients.begin(), m_chainClients.end(),
                           [&](const auto& record) { return record->client == chainClient; });
    if (it == m_chainClients.end()) {
        return false;
    }
    const std::uint64_t id = (*it)->id;
    m_chainClients.erase(it);
    // Both record types draw ids from one counter, but the kind is tested too, because target
    // refers to a chain record only in chain jobs.
    std::erase_if(m_jobs, [&](const Job& job) { return isChainJob(job.kind) && job.target == id; });
    waitWhileDelivering(chainClient, lock);
    return true;
}

// Pausing stops new comparisons but leaves queued jobs alone; runJobs does not test this flag for
// chain jobs. On resume each view is compared once, so several edits made meanwhile arrive as the
// difference between before and after.
void SimulatedMarket::Impl::pauseChainClient(IVelaChainManagerClient* chainClient, bool pause) {
    const std::lock_guard lock(m_mutex);
    ChainRecord* record = findChain(chainClient);
    if (record == nullptr) {
        return;
    }
    const bool wasPaused = record->paused;
    record->paused = pause;
    if (wasPaused && !pause) {
        // What changed meanwhile reaches the client now.
        for (ChainView& view : record->views) {
            syncView(*record, view);
        }
    }
}

IChainElementsObserver* SimulatedMarket::Impl::addChainClient(
    IVelaChainManagerClient* chainClient) {
    if (chainClient == nullptr) {
        return nullptr;
    }
    const std::lock_guard lock(m_mutex);
    ChainRecord& record = registerChain(chainClient);
    // Remembering the switch lets a client that is removed and comes back stay active or inactive
    // as its observer last set it. Unlike addClient, this does not switch the client off.
    m_observerStates[chainClient] = record.active;
    return new Observer(record.active, m_liveObservers);
}

// Brings one view up to date by comparing what the client has seen with the window's present
// members and queuing the steps from one to the other. When nothing in the window changed, no job
// is queued.
void SimulatedMarket::Impl::syncView(ChainRecord& record, ChainView& view) {
    if (view.chain < 0) {
        return;
    }
    const Chain& chain = m_chains[static_cast<std::size_t>(view.chain)];
    // With 50 members, begin 10 and count 20, 20 is below the 40 that remain, so the window ends
    // at 30; a count of 45 gives 50. When begin lies past the end the remainder is 0, the end is
    // the size and the window is empty.
    const auto size = static_cast<int>(chain.members.size());
    // Any count at or past the end means "to the end"; the sum is not formed, so a count near
    // INT_MAX cannot overflow.
    const int end = view.count < 0 || view.count >= size - std::min(size, view.begin)
                        ? size
                        : view.begin + view.count;
    std::vector<int> desired;
    for (int p = view.begin; p < end; ++p) {
        desired.push_back(chain.members[static_cast<std::size_t>(p)]);
    }
    // Positions are reported relative to the chain, not the window: offset 2 in a window that
    // begins at 10 is position 12. An index of -1 leaves that name unset.
    auto job = [&](JobKind kind, int offset, int oldIndex, int newIndex) {
        Job j{kind, record.id};
        j.number = view.begin + offset;
        if (oldIndex >= 0) {
            j.first = m_instruments[static_cast<std::size_t>(oldIndex)].wname;
        }
        if (newIndex >= 0) {
            j.second = m_instruments[static_cast<std::size_t>(newIndex)].wname;
        }
        queue(std::move(j));
    };
    // Changes in position order, then additions at the end, then removals from the end: the
    // positions every notification names are right for a list that applies them in order.
    const std::size_t common = std::min(view.seen.size(), desired.size());
    // Members are compared place by place, so a shift shows up as a row of changes. From A, B to
    // X, A, B the client gets A to X at 0, B to A at 1 and an addition of B at 2.
    for (std::size_t p = 0; p < common; ++p) {
        if (view.seen[p] != desired[p]) {
            job(JobKind::ChainChange, static_cast<int>(p), view.seen[p], desired[p]);
        }
    }
    for (std::size_t p = common; p < desired.size(); ++p) {
        job(JobKind::ChainAdd, static_cast<int>(p), -1, desired[p]);
    }
    // Counts down from the last element; the decrement inside the test keeps the unsigned index
    // from going below zero in the body. With 5 seen and 3 in common it removes 4 and then 3.
    for (std::size_t p = view.seen.size(); p-- > common;) {
        job(JobKind::ChainRemove, static_cast<int>(p), view.seen[p], -1);
    }
    // Must come last, because the jobs above read the old members. From here on the view counts
    // these changes as reported, so the next sync starts from them.
    view.seen = std::move(desired);
}

// Compares every view of this chain after its members changed. Paused records are passed over with
// their old seen list, which is how resuming finds the difference.
void SimulatedMarket::Impl::syncChain(int chain) {
    for (const auto& record : m_chainClients) {
        if (record->paused) {
            continue;
        }
        for (ChainView& view : record->views) {
            if (view.chain == chain) {
                syncView(*record, view);
            }
        }
    }
}

// Makes one random change to one random chain among those that allow it. The random numbers come
// from the seeded generator, so the order and number of draws here affect everything the generator
// yields afterwards.
void SimulatedMarket::Impl::churnOnce() {
    std::vector<int> candidates;
    for (std::size_t i = 0; i < m_chains.size(); ++i) {
        if (m_chains[i].churn) {
            candidates.push_back(static_cast<int>(i));
        }
    }
    if (candidates.empty()) {
        return;
    }
    const int index = candidates[m_rng.below(candidates.size())];
    Chain& chain = m_chains[static_cast<std::size_t>(index)];
    const std::vector<int>& pool = chain.wide ? m_widePool : m_namedPool;
    // Looks for an instrument that is not yet in the chain. It tries at most 16 times, because a
    // chain that already holds its whole pool would otherwise keep the search going forever; -1
    // means none was found.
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
    // About half of the rolls replace a member, a quarter add one and a quarter remove the last.
    // An empty chain always takes the adding branch, and a chain with one member is never
    // shortened, so churn does not empty a chain.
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
    // Counted even when no outsider was found and the chain stayed as it was; syncChain then finds
    // no difference and queues nothing.
    ++m_stats.churnEvents;
    syncChain(index);
}

// Notes a change for every record that subscribes to one of the changed fields. With changed bits
// 0b0110 and a subscription of 0b0011, only 0b0010 is noted. Nothing is queued until the record is
// flushed.
void SimulatedMarket::Impl::markDirty(int instrument, std::uint64_t mask) {
    for (const auto& record : m_realtime) {
        auto sub = record->subs.find(instrument);
        if (sub == record->subs.end()) {
            continue;
        }
        const std::uint64_t wanted = mask & sub->second.mask;
        if (wanted == 0) {
            continue;
        }
        // Only the first change since the last flush adds the instrument to dirtyOrder. Later ones
        // just add bits, so it appears once in the batch however often it ticks.
        auto [it, inserted] = record->dirty.try_emplace(instrument, 0);
        if (inserted) {
            record->dirtyOrder.push_back(instrument);
        }
        it->second |= wanted;
    }
}

// Turns the noted changes into one batch. The values are read now and not when they changed, so
// three ticks within one interval are delivered as a single update with the latest values.
void SimulatedMarket::Impl::flush(RealtimeRecord& record) {
    if (record.dirtyOrder.empty()) {
        return;
    }
    if (!record.paused && record.state->active && !m_stale) {
        auto batch = std::make_shared<Batch>();
        for (const int index : record.dirtyOrder) {
            const Instrument& instrument = m_instruments[static_cast<std::size_t>(index)];
            if (instrument.noPermission || instrument.stale) {
                continue;
            }
            batch->push_back(
                BatchEntry{instrument.wname, entries(instrument, record.dirty[index])});
        }
        queueBatch(record, std::move(batch));
    }
    // Changes are conflated, never queued: what is not delivered now is in the next image.
    record.dirty.clear();
    record.dirtyOrder.clear();
}

// One clock step in a fixed order: time, ticks, churn, then flushes. The flush comes last so that
// a record that is due reports the ticks of this same step.
void SimulatedMarket::Impl::stepOnce() {
    m_nowMs += m_config.tickStep.count();
    // The chance that an instrument ticks in one step: 5 ticks a second with a 10 ms step gives
    // 0.05. An instrument ticks at most once in a step, so a higher rate than one tick per step
    // has no further effect.
    const double probability =
        m_config.ticksPerSecond * static_cast<double>(m_config.tickStep.count()) / 1000.0;
    if (probability > 0) {
        for (std::size_t i = 0; i < m_instruments.size(); ++i) {
            Instrument& instrument = m_instruments[i];
            // The subscriber test comes first, so no random number is drawn for an instrument
            // nobody holds. The same seed therefore gives the same run only if the subscriptions
            // are the same too.
            if (instrument.subscribers <= 0 || m_rng.uniform() >= probability) {
                continue;
            }
            ++m_stats.ticks;
            markDirty(static_cast<int>(i), tick(instrument, m_rng, m_nowMs));
        }
    }
    // An interval of zero or less turns churn off. The next time is counted from the planned time
    // and not from now, so the rhythm does not drift when the interval is not a multiple of the
    // step.
    if (m_config.churnInterval.count() > 0 && m_nowMs >= m_nextChurnMs) {
        m_nextChurnMs += m_config.churnInterval.count();
        churnOnce();
    }
    // m_nowMs is always a multiple of the step. With a 10 ms step, an interval of 250 flushes at
    // 250, 500 and so on, while one of 25 flushes only at the common multiples 50, 100 and 150.
    for (const auto& record : m_realtime) {
        const std::int64_t every = interval(record->rate).count();
        if (record->rate == kFullTick || every <= 0 || m_nowMs % every == 0) {
            flush(*record);
        }
    }
}

// True only on the thread that is making the call, so a client that calls back from its
// notification is told apart from another thread that calls in meanwhile.
bool SimulatedMarket::Impl::insideDelivery() const {
    return m_delivering && m_deliveryThread == std::this_thread::get_id();
}

// Makes the one call a job stands for, with the mutex released. It must not touch the market's
// state, so it works only on the job and on the pointers runJobs looked up.
void SimulatedMarket::Impl::execute(const Job& job, IVelaRealtimeClient* realtime,
                                    IVelaChainManagerClient* chain) {
    switch (job.kind) {
        case JobKind::Update: {
            const BatchEntry& entry = job.batch->front();
            // The view and the list objects in the other cases live on the stack, so the pointers
            // passed to the client are valid only during the call.
            FieldListView fields(&entry.fields);
            realtime->update(entry.instrument.c_str(), &fields);
            break;
        }
        case JobKind::Multi: {
            BatchMap map(*job.batch);
            realtime->updateMulti(&map);
            break;
        }
        case JobKind::Status:
            realtime->status(job.first.c_str(), job.number);
            break;
        case JobKind::Error:
            realtime->genericMessageError(job.number, job.first.c_str());
            break;
        case JobKind::ListSyms:
            // Asked at delivery and not when the job was queued. A client that does not sort
            // ignores the list, so the job ends here for it.
            if (realtime->isSorting()) {
                StringList list(job.list.get());
                realtime->addInternalListSymsForSorting(&list);
            }
            break;
        case JobKind::ChainAdd:
            chain->add(job.second.c_str(), job.number);
            break;
        case JobKind::ChainChange:
            chain->change(job.first.c_str(), job.second.c_str(), job.number);
            break;
        case JobKind::ChainRemove:
            chain->remove(job.first.c_str(), job.number);
            break;
        case JobKind::ChainStatus:
            chain->isChain(job.flag, job.number, job.number2);
            break;
        case JobKind::ChainClientError:
            if (realtime != nullptr) {
                realtime->genericMessageError(job.number, job.first.c_str());
            }
            break;
    }
}

// Takes jobs from the front until the queue is empty or the market stops, including those that
// clients add while they are being called. The caller holds the mutex on entry and again on
// return, but it is released in between, so anything read from the state before must be read
// again.
void SimulatedMarket::Impl::runJobs(std::unique_lock<std::mutex>& lock) {
    if (insideDelivery()) {
        return;  // the outer delivery loop takes these
    }
    while (!m_jobs.empty() && !m_stop) {
        // The job leaves the queue before its target is looked up, so each continue below discards
        // it for good.
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        IVelaRealtimeClient* realtime = nullptr;
        IVelaChainManagerClient* chain = nullptr;
        if (isChainJob(job.kind)) {
            // Looked up by id at the last moment, because the client may have been removed after
            // the job was queued.
            auto it = std::find_if(m_chainClients.begin(), m_chainClients.end(),
                                   [&](const auto& record) { return record->id == job.target; });
            if (it == m_chainClients.end() || !(*it)->active->load()) {
                continue;
            }
            chain = (*it)->client;
            // An error about a chain opening goes to the realtime client the opening named.
            realtime = job.realtimeClient;
        } else {
            auto it = std::find_if(m_realtime.begin(), m_realtime.end(),
                                   [&](const auto& record) { return record->id == job.target; });
            if (it == m_realtime.end()) {
                continue;
            }
            // Tested again here although flush has tested it too: the client may have paused or
            // the market gone stale after the data was queued.
            if (isDataJob(job.kind) && ((*it)->paused || !(*it)->state->active || m_stale)) {
                continue;
            }
            realtime = (*it)->client;
            if (isDataJob(job.kind)) {
                // Counts the entries of the batch, one per instrument and not one per field: a
                // Multi job with three instruments adds 3.
                m_stats.fieldUpdates += job.batch->size();
            }
        }
        ++m_stats.notifications;
        // These must be set before the mutex is released, so that a removal on another thread sees
        // which objects are in use and waits.
        m_delivering = true;
        m_deliveryRealtime = realtime;
        m_deliveryChain = chain;
        m_deliveryThread = std::this_thread::get_id();
        lock.unlock();
        // Without the catch an exception would leave m_delivering set and removals waiting, and on
        // the live thread it would end the program.
        try {
            execute(job, realtime, chain);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a client's fault stays with the client
        }
        job = Job{};  // the payload goes before the mutex is taken again
        lock.lock();
        m_delivering = false;
        m_deliveryRealtime = nullptr;
        m_deliveryChain = nullptr;
        // Wakes every waiting removal. Each one tests for its own client and goes back to waiting
        // if a different delivery ended.
        m_finished.notify_all();
    }
}

void SimulatedMarket::Impl::advance(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    // A call from inside a notification returns at once, since the outer advance is still in its
    // own loop and would find the clock moved.
    if (m_config.mode != Mode::Stepped || insideDelivery()) {
        return;
    }
    // Whatever was queued before the call is delivered first, at the present time, so a new
    // subscriber has its statuses and images before the first tick.
    runJobs(lock);
    const std::int64_t until = m_nowMs + duration.count();
    // Only whole steps are made. With a 10 ms step, advancing 25 ms from 100 moves to 110 and 120,
    // and the remaining 5 ms are not carried into the next call. Delivering after each step lets a
    // client's reaction count from the next one.
    while (m_nowMs + m_config.tickStep.count() <= until && !m_stop) {
        stepOnce();
        runJobs(lock);
    }
}

// Delivers what is queued without moving the clock. From inside a notification it does nothing,
// because runJobs leaves the work to the outer loop.
void SimulatedMarket::Impl::deliverPending() {
    std::unique_lock lock(m_mutex);
    if (m_config.mode != Mode::Stepped) {
        return;
    }
    runJobs(lock);
}

void SimulatedMarket::Impl::liveLoop() {
    using Clock = std::chrono::steady_clock;
    // The live clock counts from here, so m_nowMs is compared with the time since this thread
    // started. The steady clock is used because changes to the system time do not affect it.
    const Clock::time_point start = Clock::now();
    std::unique_lock lock(m_mutex);
    const std::int64_t step = m_config.tickStep.count();
    while (!m_stop) {
        const auto wall =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Catches up step by step, for example two steps when 25 ms have passed with a 10 ms step.
        // The mutex stays locked during these steps, and the jobs are delivered once after them.
        for (int steps = 0; m_nowMs + step <= wall && steps < kMaxCatchUpSteps && !m_stop;
             ++steps) {
            stepOnce();
        }
        // Far behind (a slow client): skip the missed time rather than queue it.
        if (m_nowMs + step <= wall) {
            // Rounds down to a whole step. With a step of 10, a clock at 100 and 537 ms passed,
            // eight steps lead to 180 and the clock then jumps to 530 without ticks for the time
            // between.
            m_nowMs = wall - wall % step;
        }
        runJobs(lock);
        if (m_stop) {
            break;
        }
        const Clock::time_point next = start + std::chrono::milliseconds(m_nowMs + step);
        // The wait releases the mutex, so client calls get through while the thread sleeps. It
        // also ends when a job is queued, so the answer to a subscription does not wait for the
        // next step.
        m_wake.wait_until(lock, next, [&] { return m_stop || !m_jobs.empty(); });
    }
}

// --- injections and faults ---

void SimulatedMarket::Impl::injectUpdate(const std::string& name, std::vector<SimField> fields) {
    const std::lock_guard lock(m_mutex);
    const int index = instrumentIndex(widen(name));
    if (index < 0) {
        return;
    }
    Instrument& instrument = m_instruments[static_cast<std::size_t>(index)];
    FieldEntries delivered;
    for (const SimField& field : fields) {
        // Unknown field names are registered on the way, so a new field can be subscribed to
        // afterwards. Once the registry is full, a field without an index is left out.
        const int f = ensureField(field.name);
        if (f < 0) {
            continue;
        }
        // The value is stored as well as sent, so later images and queries show it too.
        setField(instrument, f, field);
        delivered.push_back(FieldEntry{&m_fieldNames[static_cast<std::size_t>(f)],
                                       widen(field.formatted), field.raw});
    }
    // Every holder of the instrument gets all the given fields, whatever its own mask says, and
    // without waiting for its interval. runJobs still drops the data for paused or inactive
    // clients.
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) == record->subs.end()) {
            continue;
        }
        auto batch = std::make_shared<Batch>();
        batch->push_back(BatchEntry{instrument.wname, delivered});
        queueBatch(*record, std::move(batch));
    }
}

// Only reports the status; the instrument's own flags stay as they are, so its ticks and images go
// on. An unknown name has index -1, which no record holds.
void SimulatedMarket::Impl::injectStatus(const std::string& name, std::int32_t status) {
    const std::lock_guard lock(m_mutex);
    const std::u16string wname = widen(name);
    const int index = instrumentIndex(wname);
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) != record->subs.end()) {
            queueStatus(record->id, wname, status);
        }
    }
}

// Goes to every realtime record, so a client registered at two rates hears it twice. Chain clients
// do not get it.
void SimulatedMarket::Impl::injectError(std::int32_t code, const std::string& description) {
    const std::lock_guard lock(m_mutex);
    for (const auto& record : m_realtime) {
        Job job{JobKind::Error, record->id};
        job.number = code;
        job.first = widen(description);
        queue(std::move(job));
    }
}

// op 0 inserts, 1 replaces and 2 erases, as chainInsert, chainReplace and chainErase pass it.
// Unlike injectChain this changes the chain itself, and views that are not paused hear of the
// difference through syncChain.
void SimulatedMarket::Impl::chainEdit(const std::string& name, int op, int position,
                                      const std::string& instrument) {
    const std::lock_guard lock(m_mutex);
    const int index = chainIndex(widen(name));
    if (index < 0) {
        return;
    }
    std::vector<int>& members = m_chains[static_cast<std::size_t>(index)].members;
    const int member = instrumentIndex(widen(instrument));
    const auto size = static_cast<int>(members.size());
    // Inserting also accepts position == size, which appends. Replacing and erasing need an
    // existing position, so in a chain of 5 the highest is 5 for inserting and 4 for the others.
    // Anything else returns without a change.
    if (op == 0 && member >= 0 && position >= 0 && position <= size) {
        members.insert(members.begin() + position, member);
    } else if (op == 1 && member >= 0 && position >= 0 && position < size) {
        members[static_cast<std::size_t>(position)] = member;
    } else if (op == 2 && position >= 0 && position < size) {
        members.erase(members.begin() + position);
    } else {
        return;
    }
    syncChain(index);
}

// Queues a notification as given for each view of the chain, without touching the members or what
// the view has seen. The client can thus be told something that does not match the chain, and a
// later sync still compares with the old seen list. A client with two views of the chain gets it
// twice.
void SimulatedMarket::Impl::injectChain(const std::string& name, JobKind kind, int position,
                                        const std::string& a, const std::string& b, bool flag,
                                        std::int32_t status) {
    const std::lock_guard lock(m_mutex);
    const int index = chainIndex(widen(name));
    for (const auto& record : m_chainClients) {
        for (const ChainView& view : record->views) {
            if (view.chain != index) {
                continue;
            }
            Job job{kind, record->id};
            job.first = widen(a);
            job.second = widen(b);
            job.number = position;
            job.number2 = status;
            job.flag = flag;
            queue(std::move(job));
        }
    }
}

// Statuses are queued before images, and nothing happens when the state stays the same. Data jobs
// still queued when the market goes stale are dropped by runJobs when their turn comes while it
// lasts.
void SimulatedMarket::Impl::setStale(bool stale) {
    const std::lock_guard lock(m_mutex);
    if (m_stale == stale) {
        return;
    }
    m_stale = stale;
    for (const auto& record : m_realtime) {
        std::vector<int> held;
        for (const auto& [index, sub] : record->subs) {
            held.push_back(index);
        }
        std::sort(held.begin(), held.end());
        for (const int index : held) {
            const Instrument& instrument = m_instruments[static_cast<std::size_t>(index)];
            // These instruments have a status of their own that the market's recovery does not
            // change, so they are not reported as good again.
            if (!instrument.noPermission && !instrument.stale) {
                queueStatus(record->id, instrument.wname, stale ? kStatusStale : kStatusOk);
            }
        }
        // Changes noted before the switch are dropped. On recovery the full images below cover
        // them, and a paused client gets its images when it resumes.
        record->dirty.clear();
        record->dirtyOrder.clear();
        if (!stale && !record->paused) {
            queueImages(*record, held);
        }
    }
}

// From now on flush and queueImages pass the instrument over and currentFields returns null for
// it. The subscriptions stay, so holders can still unsubscribe in the usual way.
void SimulatedMarket::Impl::revokePermission(const std::string& name) {
    const std::lock_guard lock(m_mutex);
    const int index = instrumentIndex(widen(name));
    if (index < 0) {
        return;
    }
    Instrument& instrument = m_instruments[static_cast<std::size_t>(index)];
    instrument.noPermission = true;
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) != record->subs.end()) {
            queueStatus(record->id, instrument.wname, kStatusNoPermission);
        }
    }
}

// Returns the names in chain order. An unknown chain gives an empty result, the same as a chain
// without members.
std::vector<std::u16string> SimulatedMarket::Impl::chainMembers(const std::string& name) const {
    const std::lock_guard lock(m_mutex);
    std::vector<std::u16string> out;
    const int index = chainIndex(widen(name));
    if (index >= 0) {
        for (const int member : m_chains[static_cast<std::size_t>(index)].members) {
            out.push_back(m_instruments[static_cast<std::size_t>(member)].wname);
        }
    }
    return out;
}

std::vector<std::string> SimulatedMarket::Impl::chainNames() const {
    const std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const Chain& chain : m_chains) {
        out.push_back(chain.name);
    }
    return out;
}

std::vector<std::string> SimulatedMarket::Impl::instrumentNames() const {
    const std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const Instrument& instrument : m_instruments) {
        out.push_back(instrument.name);
    }
    return out;
}

// Finds the slot by names and returns null when the instrument or field is unknown or the field
// has no value yet; callers cannot tell these cases apart.
const FieldSlot* SimulatedMarket::Impl::slot(const std::string& instrument,
                                             const std::string& field) const {
    const int index = instrumentIndex(widen(instrument));
    const int f = fieldIndex(widen(field));
    if (index < 0 || f < 0) {
        return nullptr;
    }
    const FieldSlot& s =
        m_instruments[static_cast<std::size_t>(index)].fields[static_cast<std::size_t>(f)];
    return s.present ? &s : nullptr;
}

std::u16string SimulatedMarket::Impl::formattedValue(const std::string& instrument,
                                                     const std::string& field) const {
    const std::lock_guard lock(m_mutex);
    const FieldSlot* s = slot(instrument, field);
    // The text is copied before the lock is released, because a tick or an injected update may
    // change the slot afterwards.
    return s != nullptr ? s->formatted : std::u16string();
}

ORRA_Value SimulatedMarket::Impl::rawValue(const std::string& instrument,
                                           const std::string& field) const {
    const std::lock_guard lock(m_mutex);
    const FieldSlot* s = slot(instrument, field);
    return s != nullptr ? s->raw : ORRA_Value();
}

MarketStats SimulatedMarket::Impl::stats() const {
    const std::lock_guard lock(m_mutex);
    return m_stats;
}

// Needs no lock because the counters are atomic. They are read one after another, so the three
// numbers need not belong to the same instant.
LiveObjects SimulatedMarket::Impl::liveObjects() const {
    return LiveObjects{m_liveAggregators->load(), m_liveObservers->load(),
                       m_liveFieldLists->load()};
}

// Counts records, so a client registered at two rates counts as two.
std::size_t SimulatedMarket::Impl::registeredClients() const {
    const std::lock_guard lock(m_mutex);
    return m_realtime.size() + m_chainClients.size();
}

// The job being delivered has already left the queue and is not counted. Jobs that runJobs will
// later discard are.
std::size_t SimulatedMarket::Impl::pendingDeliveries() const {
    const std::lock_guard lock(m_mutex);
    return m_jobs.size();
}

std::chrono::milliseconds SimulatedMarket::Impl::now() const {
    const std::lock_guard lock(m_mutex);
    return std::chrono::milliseconds{m_nowMs};
}

// ---------------------------------------------------------------------------------------------

SimulatedMarket::SimulatedMarket(MarketConfig config)
    : m_impl(std::make_unique<Impl>(std::move(config))) {}

// Clears the active pointer only if it still refers to this market, so another platform set in the
// meantime stays active. Afterwards the entry points use the default market.
SimulatedMarket::~SimulatedMarket() {
    if (activePlatform() == this) {
        setActivePlatform(nullptr);
    }
}

IVelaRealtime* SimulatedMarket::realtime(std::int32_t updateRate) {
    return m_impl->service(updateRate);
}
IVelaChainManager* SimulatedMarket::chainManager() {
    return m_impl->chainService();
}

// Built on first use with the default configuration. The language guarantees that a local static
// is initialised only once, even when several threads arrive together.
SimulatedMarket& SimulatedMarket::defaultMarket() {
    static SimulatedMarket market{MarketConfig{}};
    return market;
}

void SimulatedMarket::advance(std::chrono::milliseconds duration) {
    m_impl->advance(duration);
}
void SimulatedMarket::deliverPending() {
    m_impl->deliverPending();
}
std::chrono::milliseconds SimulatedMarket::now() const {
    return m_impl->now();
}

void SimulatedMarket::injectUpdate(const std::string& instrument, std::vector<SimField> fields) {
    m_impl->injectUpdate(instrument, std::move(fields));
}
void SimulatedMarket::injectStatus(const std::string& instrument, std::int32_t status) {
    m_impl->injectStatus(instrument, status);
}
void SimulatedMarket::injectError(std::int32_t code, const std::string& description) {
    m_impl->injectError(code, description);
}
void SimulatedMarket::chainInsert(const std::string& chain, int position,
                                  const std::string& instrument) {
    m_impl->chainEdit(chain, 0, position, instrument);
}
void SimulatedMarket::chainReplace(const std::string& chain, int position,
                                   const std::string& instrument) {
    m_impl->chainEdit(chain, 1, position, instrument);
}
// Passes no instrument name, since erasing goes by position alone.
void SimulatedMarket::chainErase(const std::string& chain, int position) {
    m_impl->chainEdit(chain, 2, position, {});
}
void SimulatedMarket::injectChainAdd(const std::string& chain, int position,
                                     const std::string& instrument) {
    m_impl->injectChain(chain, JobKind::ChainAdd, position, {}, instrument, false, 0);
}
void SimulatedMarket::injectChainChange(const std::string& chain, int position,
                                        const std::string& oldInstrument,
                                        const std::string& newInstrument) {
    m_impl->injectChain(chain, JobKind::ChainChange, position, oldInstrument, newInstrument, false,
                        0);
}
void SimulatedMarket::injectChainRemove(const std::string& chain, int position,
                                        const std::string& instrument) {
    m_impl->injectChain(chain, JobKind::ChainRemove, position, instrument, {}, false, 0);
}
void SimulatedMarket::injectChainStatus(const std::string& chain, bool isChain, int position,
                                        std::int32_t status) {
    m_impl->injectChain(chain, JobKind::ChainStatus, position, {}, {}, isChain, status);
}
void SimulatedMarket::setStale(bool stale) {
    m_impl->setStale(stale);
}
void SimulatedMarket::revokePermission(const std::string& instrument) {
    m_impl->revokePermission(instrument);
}
// Sends the error status to the chain's clients as an injected notification; the chain keeps its
// members and goes on changing.
void SimulatedMarket::chainError(const std::string& chain) {
    m_impl->injectChain(chain, JobKind::ChainStatus, 0, {}, {}, true, kChainError);
}
std::vector<std::u16string> SimulatedMarket::chainMembers(const std::string& chain) const {
    return m_impl->chainMembers(chain);
}
std::vector<std::string> SimulatedMarket::chainNames() const {
    return m_impl->chainNames();
}
std::vector<std::string> SimulatedMarket::instrumentNames() const {
    return m_impl->instrumentNames();
}
std::u16string SimulatedMarket::formattedValue(const std::string& instrument,
                                               const std::string& field) const {
    return m_impl->formattedValue(instrument, field);
}
ORRA_Value SimulatedMarket::rawValue(const std::string& instrument,
                                     const std::string& field) const {
    return m_impl->rawValue(instrument, field);
}
MarketStats SimulatedMarket::stats() const {
    return m_impl->stats();
}
LiveObjects SimulatedMarket::liveObjects() const {
    return m_impl->liveObjects();
}
std::size_t SimulatedMarket::registeredClients() const {
    return m_impl->registeredClients();
}
std::size_t SimulatedMarket::pendingDeliveries() const {
    return m_impl->pendingDeliveries();
}

}  // namespace Norvane::Sim
