// One connection to the NATS network, for a host's platform or a feed: connecting with the
// settings (servers, credentials, TLS), the JetStream bucket, subscriptions, and a close that
// returns only when the client's threads will call none of this connection's callbacks again.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "norvane/nats/platform.h"
#include "transport.h"

namespace Norvane::Nats::detail {

class Link final : public Transport {
  public:
    using Events = TransportEvents;

    // Connects; throws std::runtime_error with the client's reason (never a secret). With
    // ownDelivery each subscription has a thread of its own (for a link of few subscriptions
    // that must answer at once), else they share the library's delivery threads.
    Link(const NatsSettings& settings, Events events, bool ownDelivery = false);
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The bucket; created (memory storage, one value per key) when create is set and it is not
    // there. Null when it cannot be had.
    kvStore* bucket(bool create, int replicas = 1);
    // Creates the bucket again if the server lost it (a server without its storage restarted).
    kvStore* recreateBucket(int replicas);
    // False only when the server answers that the bucket's stream is not there.
    bool bucketMaybeThere();
    // Reads a key; nullopt when it is absent, or the bucket is not there.
    std::optional<std::string> get(const std::string& key, natsStatus* status = nullptr);
    // The key's revision (it changes with every write), or nullopt when it is absent.
    std::optional<std::uint64_t> revision(const std::string& key);
    // Deletes a key.
    natsStatus remove(const std::string& key);
    // Writes a key through a JetStream publish whose acknowledgement is not awaited.
    natsStatus putAsync(const std::string& key, const std::string& value);
    natsStatus putSync(const std::string& key, const std::string& value);
    // Waits for the acknowledgements of the asynchronous puts.
    natsStatus flushPuts(std::chrono::milliseconds timeout);
    natsStatus publish(const std::string& subject, const std::string& data);
    std::optional<std::string> request(const std::string& subject, const std::string& data,
                                       std::chrono::milliseconds timeout) override;

    natsSubscription* subscribe(const std::string& subject, int pendingMessages) override;
    void unsubscribe(natsSubscription* sub) override;
    natsStatus flush(std::chrono::milliseconds timeout) override;
    bool refused(const std::string& subject) override;
    std::optional<std::string> read(const std::string& key, natsStatus* status) override {
        return get(key, status);
    }
    std::int64_t dropped(natsSubscription* sub) override;
    std::optional<std::uint64_t> received(natsSubscription* sub) override;
    bool connected();
    const std::string& bucketName() const { return m_bucketName; }

  private:
    // What the client's callbacks reach. Silenced first when the link closes: once that returns
    // no event is passed on. If the client is slow to confirm that its callbacks are over, the
    // hub is left to them rather than freed under them.
    struct Hub;
    // One subscription's, for its callbacks: it lives until the client says they are over.
    struct Counted {
        Hub* hub;
        std::atomic<std::uint64_t> delivered{0};  // written by its delivery thread alone
        std::shared_ptr<Counted> self;            // released when the callbacks are over
    };
    struct Hub {
        Events events;
        std::string putPrefix;  // "$KV.<bucket>."
        std::shared_mutex gate;
        bool silenced = false;
        std::mutex mutex;
        std::condition_variable done;
        std::unordered_map<natsSubscription*, std::shared_ptr<Counted>> subs;
        int open = 0;  // subscriptions whose handler may still run
        bool closed = false;
    };

    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    static void onComplete(void* closure);
    static void onDisconnected(natsConnection* nc, void* closure);
    static void onReconnected(natsConnection* nc, void* closure);
    static void onClosed(natsConnection* nc, void* closure);
    static void onError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);
    static void onPutFailed(jsCtx* js, jsPubAckErr* failure, void* closure);

    // Sets the options up and connects; throws what failed.
    void start(const NatsSettings& settings, bool ownDelivery);
    Hub* m_hub;
    std::string m_bucketName;
    int m_pendingBytes;  // of each subscription, -1: no limit
    natsOptions* m_options = nullptr;
    natsConnection* m_connection = nullptr;
    jsCtx* m_js = nullptr;
    kvStore* m_kv = nullptr;
    std::mutex m_kvMutex;
    // Subscriptions unsubscribed but not yet destroyed. The NATS C client before 3.6 can crash
    // its read loop when a subscription is destroyed while a message for it is being processed
    // (nats.c #637): a handle goes only once the read loop is long past it, or is closed.
    struct Retired {
        natsSubscription* sub;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex m_retiredMutex;
    std::deque<Retired> m_retired;
};

}  // namespace Norvane::Nats::detail
