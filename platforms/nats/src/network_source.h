// The network platform's source: what arrives from NATS applied to a platform core. Each
// instrument and chain a host asks for gets a line: its subject subscribed, its image or
// membership read from the bucket, and its deltas applied in sequence on top, with no gap, no
// duplicate and no older value over a newer one. A gap, or a feed that started again, reads the
// image again; a feed whose heartbeat stops makes everything STALE until it is back.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/market_core.h"
#include "link.h"
#include "rate_limited_log.h"
#include "wire.h"

namespace Norvane::Nats::detail {

using Platforms::detail::MarketCore;

class NetworkSource final : public Platforms::detail::MarketSource {
  public:
    // A delta of the feed's answer, with the digest of the bytes it was sent as.
    struct Answered {
        norvane::wire::Delta delta;
        std::uint64_t digest = 0;
    };
    // The connection is a Link to the settings' servers unless a factory makes another.
    explicit NetworkSource(NatsSettings settings, const TransportFactory& connect = {});
    ~NetworkSource() override;
    NetworkSource(const NetworkSource&) = delete;
    NetworkSource& operator=(const NetworkSource&) = delete;

    MarketCore& core() { return *m_core; }
    bool waitUntilReady(std::chrono::milliseconds timeout);
    // No work left: no read, no delta queued or being applied, nothing for a client.
    bool idle();
    // Every delta that arrived so far has been applied (or judged); reads may still wait.
    bool applied();
    NatsStats stats();
    NatsSequences sequences();
    // What waitUntilReady waits on, in words; empty when ready.
    std::string waitingFor();

    // Hooks, with the core's mutex held.
    void onWanted(MarketCore& core, int instrument) override;
    void onUnwanted(MarketCore& core, int instrument) override;
    int onUnknownInstrument(MarketCore& core, const std::u16string& name) override;
    int onUnknownChain(MarketCore& core, const std::u16string& name) override;
    int onUnknownField(MarketCore& core, const std::u16string& name) override;
    bool onUnknownService(MarketCore& core, const std::u16string& name) override;

  private:
    enum class State { Idle, Fetching, Live };

    // A delta held while the image is read, with the order in which it arrived.
    // Held serialized, parsed again only if it is applied: most held deltas are older than the
    // image and the feed's answer, and copying each parsed one cost a joining host's applier
    // some thirty allocations a delta, more than its NATS threads could wait for.
    struct Held {
        std::uint64_t epoch = 0;
        std::uint64_t seq = 0;
        std::string bytes;
        std::uint64_t arrival = 0;
        int unexplained = 0;       // images read after it came that did not lead up to it
        std::uint64_t digest = 0;  // of its bytes as they came
    };

    struct Line {
        std::string name;
        State state = State::Idle;
        bool wanted = false;
        std::uint64_t epoch = 0;
        std::uint64_t seq = 0;
        std::uint64_t droppedUpTo = 0;  // the newest delta let go while fetching
        // The seq of the last image, and the bytes of the delta that brought seq (0: an image
        // did). NATS delivers a message once: a second delta of a seq after the image's (other
        // than the very same bytes again) means one of the two was not the feed's, and the
        // image decides: it is taken and told even if its seq is not newer than this one's.
        std::uint64_t base = 0;
        std::uint64_t digest = 0;
        // The deltas after base the feed gave with the image (sequence, digest): the
        // subscription brings the same ones again, which are no news, until one after them.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> streamed;
        bool distrusted = false;
        std::vector<Held> buffer;
        // Deltas held so far, and how many of them had arrived when the read in progress began:
        // the feed writes an image before its delta leaves, so an image read after a delta came
        // is at least as new as that delta.
        std::uint64_t arrivals = 0;
        std::uint64_t readMark = 0;
        natsSubscription* sub = nullptr;  // the worker's
        int attempts = 0;
        bool readPosted = false;  // a read of its image waits for the worker
        std::chrono::steady_clock::time_point lastRead{};
        // Since when its image could not be had (zero: it could); past the feed's heartbeat
        // timeout the instrument is STALE until it can.
        std::chrono::steady_clock::time_point failingSince{};
        bool unreadable = false;
        std::int64_t dropped = 0;  // what NATS had let go of its subscription when last read
        // NATS let messages of its shared subscription go since: it is sound again once a delta
        // numbered past suspectAfter follows its last in sequence (one that jumps is a gap), and
        // read again if none does (the lost message may have held its last delta).
        bool suspect = false;
        std::uint64_t suspectAfter = 0;
    };
    // Of a shared subscription whose lines are suspect: since when, the number its messages must
    // pass, when the applier saw the first that did, and its latest.
    struct Doubt {
        std::chrono::steady_clock::time_point since{};
        std::uint64_t upTo = 0;
        std::chrono::steady_clock::time_point passed{};
        std::chrono::steady_clock::time_point heard{};
    };

    struct ChainLine {
        std::string name;
        State state = State::Idle;
        std::uint64_t epoch = 0;
        std::uint64_t seq = 0;
        std::vector<norvane::wire::ChainChange> buffer;
        natsSubscription* sub = nullptr;
    };

    enum class TaskKind { Catalogue, Fetch, Confirm, Drop, FetchChain, Recover };
    struct Task {
        TaskKind kind;
        int index = -1;
        std::uint64_t seq = 0;  // Confirm: the image seen newer than what was here
    };

    void post(Task task, std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    // Reads the instrument's image (again), unless a read of it already waits. Core mutex held.
    void postRead(int index, std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    void workerLoop();
    // Subscribes the instruments of reads about to run, with one round trip for all of them.
    void subscribeAhead(const std::vector<int>& indices);
    // On the worker: the subscription that brings an instrument's deltas, its own subject's or,
    // when the feed batches, its shard's, shared by the shard's lines (refused: the server
    // said no); and its release when a line lets it go.
    natsSubscription* subscribeLine(const std::string& name, std::uint32_t shards, bool& refused);
    void releaseLine(natsSubscription* sub);
    // On the worker, before recovering: a feed started again may batch otherwise; every line
    // then subscribes anew.
    void reshard();
    void run(const Task& task);
    void loadCatalogue();
    // Reads of images, a few at once: each subscribes (on the worker), then reads the image
    // and asks the feed for what it lacks (on a thread of its own), then applies them (on the
    // worker, in order).
    struct Read {
        int index = -1;
        bool recovering = false;
        bool go = false;  // there is a read to make
        std::string name;
        natsSubscription* sub = nullptr;
        bool refused = false;
        std::uint32_t shards = 0;
        std::int64_t dropped = 0;
        natsStatus status = NATS_OK;
        std::optional<std::string> data;
        bool parsed = false;
        bool bucketWhole = false;
        norvane::wire::Image image;
        std::optional<std::vector<Answered>> history;
    };
    void fetchAll(const std::vector<int>& indices, bool recovering);
    bool beginRead(Read& r);
    void readImage(Read& r);
    void endRead(Read& r);
    void confirm(int index, std::uint64_t seen);
    void drop(int index);
    void fetchChain(int index);
    void recover();
    void watchdog();
    // After NATS let messages of a shared subscription go: its live lines that were not yet
    // suspect for them are now (out of the core's mutex).
    void doubt(natsSubscription* sub);
    // With the core's mutex held: the lines of doubts passed a while ago, or held too long, that
    // are still suspect are read again.
    void settleDoubts(std::chrono::steady_clock::time_point now);

    // With the core's mutex held.
    Line& line(int index);
    int memberIndex(MarketCore& core, const std::string& name);
    // The feed's latest deltas of the instrument after the image, in its order, read and checked
    // here, out of the core's mutex (another name or epoch is not the feed's); nullopt when it
    // does not answer.
    std::optional<std::vector<Answered>> askHistory(const std::string& name,
                                                    const norvane::wire::Image& image);
    // history: the feed's answer (askHistory); nullopt when there is none.
    bool applyImage(MarketCore& core, int index, const norvane::wire::Image& image,
                    const std::optional<std::vector<Answered>>& history = std::nullopt);
    // fields: the delta's, converted already, or null.
    void applyDelta(MarketCore& core, int index, const norvane::wire::Delta& delta,
                    std::uint64_t digest, bool quiet,
                    const std::vector<Platforms::FieldValue>* fields = nullptr);
    bool applyChainChange(MarketCore& core, int index, const norvane::wire::ChainChange& change);
    // answeredUpTo: with the feed's answer, the newest sequence it and the image hold; a line
    // left below it reads again.
    void drainBuffer(MarketCore& core, int index, bool quiet,
                     std::optional<std::uint64_t> answeredUpTo = std::nullopt);

    // On the NATS client's threads.
    void onMessage(natsSubscription* sub, const Message& message);
    // The deltas of a batch on a shard's subject, each checked as a tick's would be.
    void onBatch(natsSubscription* sub, const Message& message, std::uint32_t shard,
                 std::uint32_t shards);
    struct Staging;
    // One delta's bytes, parsed and converted here, staged for the applier; `expected` is the
    // instrument its subject names, or the shard its batch's subject names.
    void onDeltaBytes(std::string_view bytes, const Message& message,
                      const std::function<bool(const std::string&)>& expected, Staging& staging);
    // Widened and converted on the NATS thread that parsed it, so that the thread applying
    // deltas one after another under the core's mutex does only what needs the mutex.
    // The delta is parsed into an arena whose first block is the arrival's own: a parse over a
    // delta cleared frees and allocates each field's typed value again (a oneof's message), and
    // an arena reset and parsed into again allocates nothing once it holds a delta's size.
    struct Parsed {
        static constexpr std::size_t kBlock = 2048;
        alignas(std::max_align_t) std::array<char, kBlock> block{};
        google::protobuf::Arena arena;
        norvane::wire::Delta* delta;
        Parsed();
        // Empties the arena for the next delta, which is parsed into what this returns.
        norvane::wire::Delta& renew();
    };
    struct Arrival {
        natsSubscription* sub = nullptr;  // a shard's it came on (null: its own subject's)
        std::uint64_t number = 0;         // of its message, among its subscription's
        std::unique_ptr<Parsed> parsed;
        std::vector<Platforms::FieldValue> fields;  // the delta's, for the core
        std::uint64_t digest = 0;
        const norvane::wire::Delta& delta() const { return *parsed->delta; }
    };
    // The arrivals one message brings, parsed on its NATS thread into spares taken from the
    // pool together and queued together: a batch takes the arrivals' mutex about twice, not
    // twice per delta (seven NATS threads parsing at once spent most of their time waiting on
    // it in the kernel).
    struct Staging {
        static constexpr std::size_t kAtOnce = 32;
        explicit Staging(std::size_t wanted) : want(std::min(wanted, kAtOnce)) {}
        std::size_t want;                    // spares taken from the pool at a time
        natsSubscription* shared = nullptr;  // the shard's subscription the message came on
        std::array<Arrival, kAtOnce> spares;
        std::size_t spareCount = 0;
        std::array<Arrival, kAtOnce> parsed;
        std::size_t parsedCount = 0;
    };
    // Moves spares from the pool into `staging`, up to what it wants.
    void takeSpares(Staging& staging);
    // Queues what `staging` parsed for the applier, in order; at the end of the message, its
    // spares left go back to the pool.
    void queueStaged(Staging& staging, bool end);
    // With the core's mutex held: one delta that arrived.
    void applyArrival(MarketCore& core, const Arrival& arrival);
    static Held held(const norvane::wire::Delta& delta, std::uint64_t arrival,
                     std::uint64_t digest);
    // With the core's mutex held: a message of an epoch the feed did not tell, counted and noted.
    bool refusedEpoch(std::uint64_t epoch, const char* what, const std::string& name);
    // With the core's mutex held: two deltas of one seq disagree; the image is read again.
    void contradicted(MarketCore& core, int index);
    void onChainChange(const norvane::wire::ChainChange& change);
    void onHeartbeat(const norvane::wire::Heartbeat& beat);
    void onError(natsSubscription* sub, natsStatus status, const std::string& text);
    // The server took away a shard the host read: none of its instruments is for us now.
    void revokeShard(const std::string& text);
    // Counts a message refused as not the feed's, and notes it for the log.
    void reject(std::uint64_t NatsStats::*counter, std::string_view subject);
    // With the core's mutex held: the image could not be had, for this reason.
    void imageFailed(MarketCore& core, int index, const char* why);

    NatsSettings m_settings;
    wire::Names m_names;
    std::unique_ptr<MarketCore> m_core;

    // Guarded by the core's mutex.
    // By instrument index. A deque: a vector grown one line at a time holds up to as many again
    // unused (a few hundred bytes each), and its lines would move as it grows.
    std::deque<Line> m_lines;

    std::unordered_map<natsSubscription*, Doubt> m_doubts;
    std::vector<ChainLine> m_chainLines;  // by chain index
    bool m_catalogue = false;
    bool m_imagesLag = false;    // the feed writes images at intervals, not before each delta
    bool m_tickHistory = false;  // and gives the latest deltas an image lacks, when asked
    // The feed's shards (0: a subject per instrument), as its catalogue tells; read by the
    // NATS threads without the core's mutex.
    std::atomic<std::uint32_t> m_shards{0};
    std::uint64_t m_feedEpoch = 0;
    std::chrono::steady_clock::time_point m_lastBeat;
    bool m_heardBeat = false;
    bool m_recovering = false;
    NatsStats m_stats;
    std::chrono::steady_clock::time_point m_started;
    bool m_toldNoCatalogue = false;

    // Deltas that arrived, not applied yet, and the thread that applies them (see onDelta).
    std::mutex m_arrivalMutex;
    std::condition_variable m_arrivalWake;
    std::condition_variable m_arrivalRoom;  // for NATS threads that found the queue full
    std::vector<Arrival> m_arrivals;
    bool m_applierWaits = false;
    bool m_applierBusy = false;  // a batch taken from m_arrivals is being applied
    bool m_applierStop = false;
    std::thread m_applier;
    void applierLoop();
    void stopApplier();
    // Applied arrivals kept for the next ones: a parse into a used delta reuses its fields and
    // strings instead of allocating them again on every tick.
    std::vector<Arrival> m_spareArrivals;

    std::mutex m_taskMutex;
    std::condition_variable m_taskWake;
    std::multimap<std::chrono::steady_clock::time_point, Task> m_tasks;
    bool m_stop = false;
    bool m_running = false;  // a task is being run
    std::thread m_worker;
    // The worker's alone: subscriptions made ahead of a read (and whether the server refused
    // them), by instrument index, until the read takes them.
    std::unordered_map<int, std::pair<natsSubscription*, bool>> m_ahead;
    // Also the worker's: the shards subscribed, with how many lines hold each.
    struct ShardSub {
        natsSubscription* sub = nullptr;
        int lines = 0;
        bool refused = false;
    };
    std::unordered_map<std::uint32_t, ShardSub> m_shardSubs;

    RateLimitedLog m_log;

    // Last, so that it is closed first: its callbacks reach everything above.
    std::unique_ptr<Transport> m_link;
};

}  // namespace Norvane::Nats::detail
