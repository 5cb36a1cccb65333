// The machinery both platforms share: the registry of realtime and chain clients, the image of
// every instrument a client may ask for, the chains' membership, the clock that conflates changes
// by update rate, and the delivery of everything to the clients, one notification at a time.
//
// What feeds it is a MarketSource: the simulated universe steps its random walk inside the
// core's clock; the network platform applies what arrives from its feed. Either changes the core
// only with the core's mutex held (inside a hook, or exclusive()), and never blocks there.
//
// Threads: every notification runs on the core's delivery thread (live) or inside advance()
// (stepped), with the mutex released, so a client may call the services back from inside one;
// notifications never overlap. Live, a clock thread of the core's own steps the clock and the
// source meanwhile; a client whose last delivery is still waiting gets what changed since merged
// into its next one, so a slow client is conflated around, never queued for. Once removeClient /
// removeChainClient return, no call reaches that client: from another thread they wait for a
// delivery in progress to it; from inside that delivery they return at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/accessors.h"
#include "core/chain_view.h"
#include "core/core_mutex.h"
#include "norvane/platforms/market_types.h"
#include "zentmgr.h"

namespace Norvane::Platforms::detail {

// Instrument statuses, as the realtime service numbers them.
inline constexpr std::int32_t kStatusOk = 1;
inline constexpr std::int32_t kStatusStale = 2;
inline constexpr std::int32_t kStatusClosed = 4;
inline constexpr std::int32_t kStatusNoPermission = 6;
// Chain statuses.
inline constexpr std::int32_t kChainEmpty = 1;
inline constexpr std::int32_t kChainNotAChain = 2;
inline constexpr std::int32_t kChainError = 3;
inline constexpr std::int32_t kChainBeginNotFound = 4;
inline constexpr std::int32_t kChainComplete = 7;

inline constexpr std::size_t kRateCount = 4;
inline constexpr std::int32_t kFullTick = 3;
// The field registry never grows past this: field masks are 64 bits and entries point into it.
inline constexpr std::size_t kMaxFields = 64;
// Deliveries of data one client may have waiting before deltas for it are conflated like ticks:
// a host that falls behind costs a bounded amount of memory, never a growing queue.
inline constexpr std::size_t kMaxWaitingUpdates = 4096;

std::u16string widen(const std::string& ascii);
std::string narrow(const std::u16string& text);
// UTF-8 to UTF-16 and back, for display texts that come from outside or go there; malformed
// UTF-8 becomes U+FFFD.
std::u16string widenUtf8(const std::string& text);
// The same into a string that keeps its capacity, for texts rewritten on every tick.
void widenUtf8(const std::string& text, std::u16string& out);
std::string toUtf8(std::u16string_view text);

struct FieldSlot {
    ORRA_Value raw;
    std::u16string formatted;
    bool present = false;
};

// Known: its image is here. Pending: asked of the source, which has not answered yet.
// Unknown: the source does not know it.
enum class Presence { Known, Pending, Unknown };

struct Instrument {
    std::string name;
    std::u16string wname;
    std::vector<FieldSlot> fields;  // by field index, as far as the fields it has ever held
    bool noPermission = false;
    bool stale = false;
    Presence presence = Presence::Known;
    int subscribers = 0;
};

struct Chain {
    std::string name;
    std::u16string wname;
    std::vector<int> members;  // instrument indexes
    bool churn = true;
    bool wide = false;
    Presence presence = Presence::Known;
    std::int32_t rejection = 0;  // the status a view of an unknown chain hears
};

enum class Delivery {
    Tick,    // changed fields are conflated by update rate, like a trade
    Exact,   // exactly these fields reach every subscriber with the next deliveries
    Silent,  // the image changes; nobody hears of it now
    Delta,   // every one reaches FULL_TICK subscribers as it is; the other rates conflate it
};

enum class ChainNotice { Add, Change, Remove, Status };

struct CoreConfig {
    Mode mode = Mode::Live;
    std::chrono::milliseconds tickStep{10};
    std::chrono::milliseconds lowInterval{1000};
    std::chrono::milliseconds mediumInterval{250};
    std::chrono::milliseconds highInterval{50};
    // Services the platform knows, by key or full name; the empty service is the default one.
    std::vector<std::string> services;
};

class MarketCore;

// What feeds a core. Each hook runs with the core's mutex held, on the thread that holds it; it
// changes the core through the operations marked "lock held" and never blocks.
class MarketSource {
  public:
    virtual ~MarketSource() = default;
    // Once per clock step, before the conflated changes are flushed.
    virtual void onStep(MarketCore& /*core*/, std::int64_t /*nowMs*/) {}
    // The first subscriber of an instrument came, or the last went.
    virtual void onWanted(MarketCore& /*core*/, int /*instrument*/) {}
    virtual void onUnwanted(MarketCore& /*core*/, int /*instrument*/) {}
    // A name the core holds no instrument (or chain) for: the index of a new pending one the
    // source will resolve, or -1 when it surely does not exist.
    virtual int onUnknownInstrument(MarketCore& /*core*/, const std::u16string& /*name*/) {
        return -1;
    }
    virtual int onUnknownChain(MarketCore& /*core*/, const std::u16string& /*name*/) { return -1; }
    // A field or service name the core does not know: the field's new index (or -1: unknown
    // field), or true to serve the service.
    virtual int onUnknownField(MarketCore& /*core*/, const std::u16string& /*name*/) { return -1; }
    virtual bool onUnknownService(MarketCore& /*core*/, const std::u16string& /*name*/) {
        return false;
    }
    // Runs work over [0, count) in slices, on threads of the source's own if it has any; work
    // only reads the core (which the caller holds) and writes what its slice owns.
    virtual void parallelFor(std::size_t count,
                             const std::function<void(std::size_t, std::size_t)>& work) {
        work(0, count);
    }
};

struct Subscription {
    std::uint64_t mask = 0;
    int refs = 0;
};

struct AggregatorState {
    std::atomic<bool> active{false};
    std::atomic<bool> multi{false};
};

// The instruments of one client changed since its last delivery, in the order they changed, each
// with the mask of its changed fields. Indexed by instrument: a tick costs no hashing.
class DirtySet {
  public:
    void add(int index, std::uint64_t mask) {
        const auto i = static_cast<std::size_t>(index);
        if (i >= m_masks.size()) {
            m_masks.resize(i + 1, 0);
        }
        if (m_masks[i] == 0) {
            m_order.push_back(index);
        }
        m_masks[i] |= mask;
    }
    bool has(int index) const {
        const auto i = static_cast<std::size_t>(index);
        return i < m_masks.size() && m_masks[i] != 0;
    }
    std::uint64_t mask(int index) const { return m_masks[static_cast<std::size_t>(index)]; }
    void erase(int index) {
        if (has(index)) {
            m_masks[static_cast<std::size_t>(index)] = 0;
            std::erase(m_order, index);
        }
    }
    void clear() {
        for (const int index : m_order) {
            m_masks[static_cast<std::size_t>(index)] = 0;
        }
        m_order.clear();
    }
    const std::vector<int>& order() const { return m_order; }
    bool empty() const { return m_order.empty(); }

  private:
    std::vector<std::uint64_t> m_masks;
    std::vector<int> m_order;
};

struct RealtimeRecord {
    std::uint64_t id;
    IVelaRealtimeClient* client;
    std::int32_t rate;
    std::shared_ptr<AggregatorState> state;
    bool paused = false;
    std::unordered_map<int, Subscription> subs;
    DirtySet dirty;
    std::size_t waitingUpdates = 0;  // data jobs queued for it
};

struct ChainRecord {
    std::uint64_t id;
    IVelaChainManagerClient* client;
    std::shared_ptr<std::atomic<bool>> active;
    bool paused = false;
    std::vector<ChainView> views;
};

struct Job;

class MarketCore {
  public:
    MarketCore(CoreConfig config, MarketSource& source);
    // Stops the delivery thread; no client is called afterwards.
    ~MarketCore();
    MarketCore(const MarketCore&) = delete;
    MarketCore& operator=(const MarketCore&) = delete;

    // Starts the live delivery thread; the source fills its tables before.
    void start();
    // Stops delivering for good; waits for the delivery thread.
    void stop();

    IVelaRealtime* service(std::int32_t rate);
    IVelaChainManager* chainService();

    // --- The services' operations; each takes the mutex. ---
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
    bool openChain(IVelaChainManagerClient* chainClient, IVelaRealtimeClient* client,
                   const char16_t* service, const char16_t* chain, int begin, int count);
    bool removeChainClient(IVelaChainManagerClient* chainClient);
    void pauseChainClient(IVelaChainManagerClient* chainClient, bool pause);
    IChainElementsObserver* addChainClient(IVelaChainManagerClient* chainClient);

    // --- Clock (stepped mode); called from inside a delivery they do nothing. ---
    void advance(std::chrono::milliseconds duration);
    void deliverPending();
    std::chrono::milliseconds now() const;

    // Runs fn(*this) with the mutex held, then wakes the delivery thread for what it queued.
    template <class F>
    void exclusive(F&& fn) {
        const std::lock_guard lock(m_mutex);
        fn(*this);
        wake();
    }
    // As exclusive, for a thread that calls it again and again (a source applying what keeps
    // arriving): before it returns, a thread waiting for the mutex has had it. It takes no
    // share of time beyond that turn: the waiter is most often the delivery, which holds the
    // mutex only to take its next jobs, and a caller kept away longer would fall behind what
    // keeps arriving.
    template <class F>
    void exclusiveInTurn(F&& fn) {
        std::unique_lock lock(m_mutex);
        fn(*this);
        wake();
        m_mutex.letWaitersIn(lock);
    }

    // --- What the core holds; each takes the mutex. ---
    MarketStats statsNow() const;
    LiveObjects liveObjects() const;
    std::size_t registeredClients() const;
    std::size_t pendingDeliveries() const;
    // Nothing waits to reach a client: no notification queued or running, no change waiting for
    // its rate's next delivery.
    bool idle() const;

    // --- Lock held. ---
    int fieldIndex(const std::u16string& name) const;
    int ensureField(const std::string& name);  // -1 when the registry is full
    const std::u16string& fieldName(int field) const;
    std::size_t fieldCount() const { return m_fieldNames.size(); }
    int instrumentIndex(const std::u16string& name) const;
    // By the name's UTF-8 bytes exactly, as a network names it: no conversion per look-up.
    int instrumentIndexUtf8(std::string_view name) const;
    int addInstrument(Instrument instrument);
    Instrument& instrument(int index) { return m_instruments[static_cast<std::size_t>(index)]; }
    const Instrument& instrument(int index) const {
        return m_instruments[static_cast<std::size_t>(index)];
    }
    std::size_t instrumentCount() const { return m_instruments.size(); }
    int chainIndex(const std::u16string& name) const;
    int addChain(Chain chain);
    Chain& chain(int index) { return m_chains[static_cast<std::size_t>(index)]; }
    std::size_t chainCount() const { return m_chains.size(); }
    MarketStats& stats() { return m_stats; }

    // The instrument's fields changed (mask of field indexes): conflated to its subscribers.
    void markDirty(int instrument, std::uint64_t mask);
    // Sets fields of an instrument's image and delivers them as the Delivery says.
    void setFields(int instrument, const std::vector<FieldValue>& fields, Delivery delivery);
    void sendStatus(int instrument, std::int32_t status);
    void sendError(std::int32_t code, const std::u16string& description);
    // Membership edits (0 insert, 1 replace, 2 erase), told to every open view of the chain.
    bool editChain(int chain, int op, int position, int instrument);
    void syncChain(int chain);
    // One exact chain notification to every open view of the chain; membership is not changed.
    void sendChainNotice(int chain, ChainNotice kind, int position, const std::u16string& first,
                         const std::u16string& second, bool flag, std::int32_t status);
    // Stale: every subscriber hears STALE and data stops; recovery sends OK and fresh images.
    void setStale(bool stale);
    bool stale() const { return m_stale; }
    // One instrument's STALE: its subscribers hear STALE and its data stops; back, they hear OK
    // and a fresh image.
    void setInstrumentStale(int instrument, bool stale);
    void setServices(const std::vector<std::string>& services);
    void revokePermission(int instrument);
    // A pending instrument is known now (its image set) or surely unknown.
    void resolveInstrument(int instrument);
    void rejectInstrument(int instrument);
    // A pending chain is known now (its members set) or not, with the status its views hear.
    void resolveChain(int chain);
    void rejectChain(int chain, std::int32_t status);
    // Sends every holder of the instrument a fresh image of what it holds.
    void sendImage(int instrument);

  private:
    class RealtimeService;
    class ChainService;

    bool knownService(const char16_t* service);
    RealtimeRecord* findRealtime(std::int32_t rate, IVelaRealtimeClient* client);
    RealtimeRecord& registerRealtime(std::int32_t rate, IVelaRealtimeClient* client);
    ChainRecord* findChain(IVelaChainManagerClient* client);
    ChainRecord& registerChain(IVelaChainManagerClient* client);
    std::chrono::milliseconds interval(std::int32_t rate) const;
    FieldEntries entries(const Instrument& instrument, std::uint64_t mask) const;
    // The same, written over what out holds: its entries' strings keep their storage.
    void entriesInto(const Instrument& instrument, std::uint64_t mask, FieldEntries& out) const;
    // A batch of one instrument's fields, made in a delivered batch taken back when one is spare.
    std::shared_ptr<Batch> oneEntryBatch(const Instrument& instrument, std::uint64_t mask);
    // A delivered payload, taken as a spare when nobody else holds it, or for the clock thread
    // to free; left to the caller to free (out of the mutex) when there is no clock thread.
    void recycle(std::shared_ptr<Batch>& batch);
    std::uint64_t presentMask(const Instrument& instrument) const;
    void queueImages(RealtimeRecord& record, const std::vector<int>& instruments);
    void queueBatch(RealtimeRecord& record, std::shared_ptr<Batch> batch);
    void queueStatus(std::uint64_t target, const std::u16string& instrument, std::int32_t status);
    void queueChainStatus(const ChainRecord& record, bool isChain, int position,
                          std::int32_t status);
    void queue(Job job);
    void wake();
    void flush(RealtimeRecord& record);
    void statusOnSubscribe(RealtimeRecord& record, int index, std::vector<int>& images);
    void openView(ChainRecord& record, ChainView& view);
    void syncView(ChainRecord& record, ChainView& view);
    void stepOnce();
    void dropSubscriptions(RealtimeRecord& record);
    void release(int instrument, int refs);
    void waitWhileDelivering(const void* client, std::unique_lock<CoreMutex>& lock);
    void runJobs(std::unique_lock<CoreMutex>& lock);
    bool insideDelivery() const;
    void clockLoop();
    void deliveryLoop();

    CoreConfig m_config;
    MarketSource& m_source;
    mutable CoreMutex m_mutex;
    std::condition_variable_any m_wake;       // the delivery thread: new jobs, or stop
    std::condition_variable_any m_clockWake;  // the clock thread: stop
    std::condition_variable_any m_finished;   // removals waiting for a delivery to end
    // Found by a std::string_view of a UTF-8 name, without a string made for the look-up.
    struct Utf8Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };
    using Utf8Index = std::unordered_map<std::string, int, Utf8Hash, std::equal_to<>>;
    std::vector<std::u16string> m_fieldNames;  // reserved up front: entries point into it
    std::unordered_map<std::u16string, int> m_fieldIndex;
    // The names a source gives in UTF-8, each field and instrument looked up once per delta:
    // neither widened nor hashed as UTF-16 each time.
    Utf8Index m_fieldIndexUtf8;
    std::deque<Instrument> m_instruments;  // a deque: queued deliveries point at their names
    std::unordered_map<std::u16string, int> m_instrumentIndex;
    Utf8Index m_instrumentIndexUtf8;
    std::vector<Chain> m_chains;
    std::vector<std::u16string> m_services;
    std::vector<std::unique_ptr<RealtimeRecord>> m_realtime;
    std::vector<std::unique_ptr<ChainRecord>> m_chainClients;
    // A view's members and changes, made anew at each of its chain's edits in these buffers.
    std::vector<int> m_desiredScratch;
    std::vector<ViewChange> m_viewChangesScratch;
    std::unordered_map<IVelaRealtimeClient*, std::weak_ptr<AggregatorState>> m_aggregatorStates;
    std::unordered_map<IVelaChainManagerClient*, std::weak_ptr<std::atomic<bool>>> m_observerStates;
    std::deque<Job> m_jobs;
    // Payloads delivered, freed by the clock thread so that the delivery thread only delivers.
    std::vector<std::shared_ptr<Batch>> m_delivered;
    // Payloads delivered and taken back for the next deltas: a delta to a FULL_TICK client then
    // allocates nothing (its batch, entries and texts each made and freed on two threads was
    // most of a network host's applier's time).
    std::vector<std::shared_ptr<Batch>> m_spareBatches;
    std::uint64_t m_nextId = 1;
    std::int64_t m_nowMs = 0;
    bool m_stale = false;
    bool m_delivering = false;
    // The objects being called: a client may be withdrawn and registered again, under a new
    // record, from inside its own notification, so removals wait on the object, not the record.
    const void* m_deliveryRealtime = nullptr;
    const void* m_deliveryChain = nullptr;
    std::thread::id m_deliveryThread;
    // Moves, under the mutex, whenever a queued update may no longer be delivered (a client
    // removed or paused, the market stale, the core stopping): the delivery, running a client's
    // updates in one go without the mutex, sees it and leaves the rest to be judged again.
    std::atomic<std::uint64_t> m_deliveryRules{0};
    bool m_stop = false;
    bool m_started = false;
    MarketStats m_stats;
    std::shared_ptr<std::atomic<std::int64_t>> m_liveAggregators =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> m_liveObservers =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> m_liveFieldLists =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::array<std::unique_ptr<RealtimeService>, kRateCount> m_serviceObjects;
    std::unique_ptr<ChainService> m_chainService;
    // Live: the clock thread steps the clock (and the source) while the delivery thread calls
    // the clients, so a wide delivery and the next step's ticks run at once.
    std::thread m_clock;
    std::thread m_thread;
};

}  // namespace Norvane::Platforms::detail
