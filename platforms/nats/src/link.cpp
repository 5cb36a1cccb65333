/*
 * Holds one NATS connection with its JetStream bucket, and fills in the connection's settings from
 * the environment or from a file. The client library calls back into static functions, which find
 * their way through a hub allocated apart from the Link, so that a late callback still has
 * something valid to touch. Events reach the owner under the hub's gate, held shared; the
 * destructor takes it exclusively once, and from then on nothing is passed on. Values enter the
 * bucket either by a put that waits for the server or by an asynchronous one, whose failure comes
 * back later as the key to write again. Subscriptions count their messages and are retired in
 * steps, because the library may still be using them when they are dropped.
 */
#include "link.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Norvane::Nats::detail {

namespace {

// The longest the destructor waits for the client's last callbacks. After that it gives up waiting
// and leaves the hub allocated.
constexpr std::chrono::seconds kCloseWait{5};
// Far longer than the read loop spends on one message, even on a loaded machine.
constexpr std::chrono::seconds kRetiredFor{2};

// The library's shared delivery threads: one by default, which would serve every subscription
// of every connection of the process in turn.
void sizeDeliveryPool() {
    // A static's initializer runs once per process, however many links start and on whatever
    // threads. With 16 hardware threads the pool gets 8; with 3, or with 0 because the count is
    // unknown, it gets 2.
    static const bool sized = [] {
        const unsigned threads = std::max(2U, std::thread::hardware_concurrency() / 2);
        nats_SetMessageDeliveryPoolSize(static_cast<int>(threads));
        return true;
    }();
    (void)sized;
}

// Used only while a link starts, where the constructor catches the exception, frees what exists
// and throws it on.
void check(natsStatus status, const char* what) {
    if (status != NATS_OK) {
        throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
    }
}

// The servers tried, as a user names them, without a user or password a URL may carry.
std::string serversTried(const NatsSettings& settings) {
    // start() sets no server list in this case, so the library falls back to its own default
    // address.
    if (settings.servers.empty()) {
        return std::string(NATS_DEFAULT_URL) + " (the default)";
    }
    std::string out;
    for (const std::string& server : settings.servers) {
        std::string shown = server;
        const std::size_t scheme = shown.find("://");
        const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
        const std::size_t at = shown.find('@', hostStart);
        if (at != std::string::npos && shown.find('/', hostStart) > at) {
            shown.erase(hostStart, at + 1 - hostStart);
        }
        out += (out.empty() ? "" : ", ") + shown;
    }
    return out;
}

// What went wrong, in terms of the settings a user can change; never a secret.
std::string connectFailure(natsStatus status, const NatsSettings& settings) {
    // Either way of signing in counts. When both are set, the texts below speak of the user, not
    // of the file.
    const bool credentials = !settings.user.empty() || !settings.credentialsFile.empty();
    std::string why;
    if (status == NATS_CONNECTION_AUTH_FAILED) {
        if (!credentials) {
            why = "the server wants a user and password (NORVANE_NATS_USER, NORVANE_NATS_PASSWORD)";
        } else if (!settings.user.empty() && settings.password.empty()) {
            why = "the server wants a password for user \"" + settings.user +
                  "\", and none is set (NORVANE_NATS_PASSWORD)";
        } else if (!settings.user.empty()) {
            why = "the server refused user \"" + settings.user + "\" with the password given";
        } else {
            why = "the server refused the credentials file";
        }
    } else if (status == NATS_SECURE_CONNECTION_REQUIRED ||
               (status == NATS_SSL_ERROR && !settings.tls && settings.caFile.empty())) {
        // The client tries TLS on its own when the server asks for it, and fails for want of
        // an authority to check it against.
        why = "the server requires TLS: give its certificate authority (NORVANE_NATS_CA)";
    } else if (status == NATS_SECURE_CONNECTION_WANTED) {
        why = "TLS is set, and the server does not offer it";
    } else if (status == NATS_SSL_ERROR) {
        why =
            "TLS failed (is NORVANE_NATS_CA the server's certificate authority, and the URL's "
            "host the one its certificate names?)";
    } else {
        why = natsStatus_GetText(status);
    }
    return "NATS connect to " + serversTried(settings) + ": " + why;
}

}  // namespace

// For a bucket "md" the hub's prefix is "$KV.md.", which putAsync puts before a key and
// onPutFailed takes off again. A byte limit of zero or less becomes -1, no limit to the library;
// one too large for an int is cut to the largest int.
Link::Link(const NatsSettings& settings, Events events, bool ownDelivery)
    : m_hub(new Hub{std::move(events), "$KV." + settings.bucket + "."}),
      m_bucketName(settings.bucket),
      m_pendingBytes(settings.pendingBytes > 0
                         ? static_cast<int>(std::min<std::int64_t>(settings.pendingBytes,
                                                                   std::numeric_limits<int>::max()))
                         : -1) {
    // Nothing of a link that fails to start stays behind: its options and its hub go with the
    // exception.
    try {
        start(settings, ownDelivery);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleaning up
        // is done here. The options are null if creating them was itself what failed.
        if (m_options != nullptr) {
            natsOptions_Destroy(m_options);
        }
        delete m_hub;
        throw;
    }
    jsOptions js;
    jsOptions_Init(&js);
    // Milliseconds that a JetStream request waits for its answer.
    js.Wait = 2000;
    // At most this many asynchronous puts are unacknowledged at one time, which bounds what a slow
    // server can make the process hold.
    js.PublishAsync.MaxPending = 4096;
    js.PublishAsync.ErrHandler = &Link::onPutFailed;
    js.PublishAsync.ErrHandlerClosure = m_hub;
    // Not fatal: plain publishing, requests and subscriptions work without JetStream. The bucket's
    // methods test for the null context and report failure, except bucketMaybeThere, which then
    // cannot rule the bucket out.
    if (natsConnection_JetStream(&m_js, m_connection, &js) != NATS_OK) {
        m_js = nullptr;
    }
}

// Leaves m_options and m_connection set, or throws. Every option has to be in place before the
// connect at the end, since the connection takes them from there.
void Link::start(const NatsSettings& settings, bool ownDelivery) {
    sizeDeliveryPool();
    check(natsOptions_Create(&m_options), "NATS options");
    std::vector<const char*> servers;
    for (const std::string& server : settings.servers) {
        servers.push_back(server.c_str());
    }
    if (!servers.empty()) {
        if (const natsStatus status =
                natsOptions_SetServers(m_options, servers.data(), static_cast<int>(servers.size()));
            status != NATS_OK) {
            throw std::runtime_error("NATS server list " + serversTried(settings) + ": " +
                                     natsStatus_GetText(status));
        }
    }
    if (!settings.user.empty()) {
        check(natsOptions_SetUserInfo(m_options, settings.user.c_str(), settings.password.c_str()),
              "NATS user");
    }
    // The null stands for a separate seed file: the one file given has to hold both the user's
    // token and its seed.
    if (!settings.credentialsFile.empty()) {
        check(natsOptions_SetUserCredentialsFromFiles(m_options, settings.credentialsFile.c_str(),
                                                      nullptr),
              "NATS credentials file");
    }
    // A certificate authority alone is enough to turn TLS on, even with the tls setting off.
    if (settings.tls || !settings.caFile.empty()) {
        check(natsOptions_SetSecure(m_options, true), "NATS TLS");
        if (!settings.caFile.empty() &&
            natsOptions_LoadCATrustedCertificates(m_options, settings.caFile.c_str()) != NATS_OK) {
            throw std::runtime_error("NATS certificate authority: cannot read " + settings.caFile +
                                     " as a certificate (NORVANE_NATS_CA)");
        }
    }
    natsOptions_SetName(m_options, settings.clientName.c_str());
    natsOptions_SetSendAsap(m_options, settings.sendAtOnce);
    natsOptions_SetTimeout(m_options, settings.connectTimeout.count());
    // Many subscriptions share the library's delivery threads instead of one thread each.
    natsOptions_UseGlobalMessageDelivery(m_options, !ownDelivery);
    natsOptions_SetAllowReconnect(m_options, true);
    // No limit on attempts: the link keeps trying, every 250 ms, until the server is back or the
    // link is destroyed.
    natsOptions_SetMaxReconnect(m_options, -1);
    natsOptions_SetReconnectWait(m_options, 250);
    // A ping each second, with two allowed to go unanswered, shows a silent server as disconnected
    // after about three seconds, even when the socket reports no error.
    natsOptions_SetPingInterval(m_options, 1000);
    natsOptions_SetMaxPingsOut(m_options, 2);
    natsOptions_SetDisconnectedCB(m_options, &Link::onDisconnected, m_hub);
    natsOptions_SetReconnectedCB(m_options, &Link::onReconnected, m_hub);
    natsOptions_SetClosedCB(m_options, &Link::onClosed, m_hub);
    natsOptions_SetErrorHandler(m_options, &Link::onError, m_hub);
    if (const natsStatus status = natsConnection_Connect(&m_connection, m_options);
        status != NATS_OK) {
        throw std::runtime_error(connectFailure(status, settings));
    }
}

// The order matters: silence the events, drop the subscriptions, free the bucket and JetStream
// handles before the connection they came from, close, then wait for the last callbacks before
// freeing the hub.
Link::~Link() {
    {
        // A callback in progress holds this gate shared, so destroying a Link from inside one of
        // its own event handlers would wait for itself forever.
        const std::unique_lock silence(m_hub->gate);  // waits for callbacks in progress
        m_hub->silenced = true;
    }
    // Copied out first, because unsubscribe locks the same mutex and erases from the map walked
    // here.
    std::vector<natsSubscription*> subs;
    {
        const std::lock_guard lock(m_hub->mutex);
        for (const auto& [sub, counted] : m_hub->subs) {
            subs.push_back(sub);
        }
    }
    for (natsSubscription* sub : subs) {
        unsubscribe(sub);
    }
    if (m_kv != nullptr) {
        kvStore_Destroy(m_kv);
    }
    if (m_js != nullptr) {
        jsCtx_Destroy(m_js);
    }
    natsConnection_Close(m_connection);  // the read loop has ended when this returns
    {
        const std::lock_guard lock(m_retiredMutex);
        // With the read loop over, the handles need not reach the age of kRetiredFor.
        for (const Retired& retired : m_retired) {
            natsSubscription_Destroy(retired.sub);
        }
        m_retired.clear();
    }
    bool over = false;
    {
        std::unique_lock lock(m_hub->mutex);
        // Both are needed: onComplete has run for each subscription, and onClosed for the
        // connection. Either one signals, and the condition is tested again.
        over = m_hub->done.wait_for(lock, kCloseWait,
                                    [&] { return m_hub->open == 0 && m_hub->closed; });
    }
    natsConnection_Destroy(m_connection);
    natsOptions_Destroy(m_options);
    if (over) {
        delete m_hub;
    }  // else the client may still call back: the silenced hub stays theirs
}

// Returns the handle kept from an earlier call, or asks the server for it; null when there is no
// JetStream or no bucket. A failure is not remembered, so the next call asks again. The mutex is
// held during the requests, so other callers wait and then find the handle.
kvStore* Link::bucket(bool create, int replicas) {
    const std::lock_guard lock(m_kvMutex);
    if (m_kv != nullptr || m_js == nullptr) {
        return m_kv;
    }
    if (js_KeyValue(&m_kv, m_js, m_bucketName.c_str()) == NATS_OK) {
        return m_kv;
    }
    m_kv = nullptr;
    if (create) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = m_bucketName.c_str();
        // Only the newest value of each key is kept.
        config.History = 1;
        // In memory, so a server that restarts can come back without the bucket; this is why the
        // feed writes everything again after a reconnection.
        config.StorageType = js_MemoryStorage;
        config.Replicas = replicas;
        if (js_CreateKeyValue(&m_kv, m_js, &config) != NATS_OK) {
            m_kv = nullptr;
        }
    }
    return m_kv;
}

// Drops the handle kept, which bucket() would otherwise return without asking the server. A bucket
// that still exists is only opened again, with its values; one is created only if opening fails.
// The inner block releases the mutex before bucket() locks it.
kvStore* Link::recreateBucket(int replicas) {
    {
        const std::lock_guard lock(m_kvMutex);
        if (m_kv != nullptr) {
            kvStore_Destroy(m_kv);
            m_kv = nullptr;
        }
    }
    return bucket(true, replicas);
}

// The number rises with each write of the key, which is how claimLease sees that someone renews
// the lease. A missing key, a missing bucket and an unanswered read all give nullopt.
std::optional<std::uint64_t> Link::revision(const std::string& key) {
    kvStore* kv = bucket(false);
    kvEntry* entry = nullptr;
    if (kv == nullptr || kvStore_Get(&entry, kv, key.c_str()) != NATS_OK) {
        return std::nullopt;
    }
    const std::uint64_t revision = kvEntry_Revision(entry);
    kvEntry_Destroy(entry);
    return revision;
}

natsStatus Link::remove(const std::string& key) {
    kvStore* kv = bucket(false);
    return kv == nullptr ? NATS_NOT_FOUND : kvStore_Delete(kv, key.c_str());
}

// False only when the server itself says the stream is not there; a timeout or any other error
// gives true. The feed rewrites the whole bucket on false, so a slow answer must not count as a
// loss.
bool Link::bucketMaybeThere() {
    if (m_js == nullptr) {
        return true;
    }
    jsStreamInfo* info = nullptr;
    // Starts at zero so that a request that failed without an answer is not mistaken for the
    // server's "not found".
    jsErrCode code = static_cast<jsErrCode>(0);
    // JetStream keeps a bucket "md" as the stream "KV_md".
    const std::string stream = "KV_" + m_bucketName;
    const natsStatus status = js_GetStreamInfo(&info, m_js, stream.c_str(), nullptr, &code);
    if (info != nullptr) {
        jsStreamInfo_Destroy(info);
    }
    return status != NATS_NOT_FOUND && code != JSStreamNotFoundErr;
}

// The optional result tells a missing key from a read that failed, which bucketWhole depends on.
// Having no bucket handle, for whatever reason, is reported as NATS_NOT_FOUND too.
std::optional<std::string> Link::get(const std::string& key, natsStatus* result) {
    kvStore* kv = bucket(false);
    if (kv == nullptr) {
        if (result != nullptr) {
            *result = NATS_NOT_FOUND;
        }
        return std::nullopt;
    }
    kvEntry* entry = nullptr;
    const natsStatus status = kvStore_Get(&entry, kv, key.c_str());
    if (result != nullptr) {
        *result = status;
    }
    if (status != NATS_OK) {
        return std::nullopt;
    }
    // Copied by length, since serialized messages may contain zero bytes, and before the entry
    // that owns the bytes is destroyed.
    std::string value(static_cast<const char*>(kvEntry_Value(entry)),
                      static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    kvEntry_Destroy(entry);
    return value;
}

// Publishes straight to the subject behind the key, "$KV.md.i.X" for key "i.X" in bucket "md", and
// so needs no bucket handle. NATS_OK means only that the put is on its way; a failure later
// arrives at onPutFailed.
natsStatus Link::putAsync(const std::string& key, const std::string& value) {
    if (m_js == nullptr) {
        return NATS_INVALID_ARG;
    }
    const std::string subject = m_hub->putPrefix + key;
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = 2000;  // an acknowledgement that does not come in time is a failure
    return js_PublishAsync(m_js, subject.c_str(), value.data(), static_cast<int>(value.size()),
                           &options);
}

// Returns after the server has stored the value or the wait has run out. It does not create a
// bucket that is missing.
natsStatus Link::putSync(const std::string& key, const std::string& value) {
    kvStore* kv = bucket(false);
    if (kv == nullptr) {
        return NATS_NOT_FOUND;
    }
    std::uint64_t revision = 0;
    return kvStore_Put(&revision, kv, key.c_str(), value.data(), static_cast<int>(value.size()));
}

// Waits until no asynchronous put is outstanding. writeEverything calls it before putting the
// catalogue, so that the catalogue comes after the images it stands for.
natsStatus Link::flushPuts(std::chrono::milliseconds timeout) {
    if (m_js == nullptr) {
        return NATS_INVALID_ARG;
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = timeout.count();
    return js_PublishAsyncComplete(m_js, &options);
}

natsStatus Link::publish(const std::string& subject, const std::string& data) {
    return natsConnection_Publish(m_connection, subject.c_str(), data.data(),
                                  static_cast<int>(data.size()));
}

// No answer in time, nobody listening and a lost connection all give nullopt alike.
std::optional<std::string> Link::request(const std::string& subject, const std::string& data,
                                         std::chrono::milliseconds timeout) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, m_connection, subject.c_str(), data.data(),
                               static_cast<int>(data.size()), timeout.count()) != NATS_OK) {
        return std::nullopt;
    }
    std::string out(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return out;
}

// The counter holds a reference to itself, given up in onComplete, because the library keeps only
// a raw pointer to it. Messages may arrive before the map below knows the subscription; onMessage
// works from that pointer and does not need the map.
natsSubscription* Link::subscribe(const std::string& subject, int pendingMessages) {
    natsSubscription* sub = nullptr;
    auto counted = std::make_shared<Counted>();
    counted->hub = m_hub;
    counted->self = counted;
    {
        const std::lock_guard lock(m_hub->mutex);
        // Counted before the library can call back, so that open never falls below the number of
        // subscriptions still to complete.
        ++m_hub->open;
    }
    if (natsConnection_Subscribe(&sub, m_connection, subject.c_str(), &Link::onMessage,
                                 counted.get()) != NATS_OK) {
        // No onComplete comes for a subscription that was never made, so its two effects are
        // undone by hand: the self-reference and the count.
        counted->self.reset();
        const std::lock_guard lock(m_hub->mutex);
        --m_hub->open;
        return nullptr;
    }
    natsSubscription_SetOnCompleteCB(sub, &Link::onComplete, counted.get());
    // Messages beyond either limit are dropped by the library; dropped() tells how many.
    natsSubscription_SetPendingLimits(sub, pendingMessages, m_pendingBytes);
    const std::lock_guard lock(m_hub->mutex);
    m_hub->subs.emplace(sub, std::move(counted));
    return sub;
}

void Link::unsubscribe(natsSubscription* sub) {
    {
        const std::lock_guard lock(m_hub->mutex);
        // Erasing also decides who retires the handle: a second call for the same subscription
        // finds nothing and returns, so it is never queued or destroyed twice.
        if (m_hub->subs.erase(sub) == 0) {
            return;
        }
    }
    natsSubscription_Unsubscribe(sub);
    // The library keeps what a handler still needs until onComplete; the handle goes once the
    // read loop cannot be in the middle of a message for it.
    const auto now = std::chrono::steady_clock::now();
    std::vector<natsSubscription*> expired;
    {
        const std::lock_guard lock(m_retiredMutex);
        // The oldest are in front. No timer does this: a handle retired at 0 s goes with the first
        // unsubscribe from 2 s on, or with the destructor.
        while (!m_retired.empty() && now - m_retired.front().at >= kRetiredFor) {
            expired.push_back(m_retired.front().sub);
            m_retired.pop_front();
        }
        m_retired.push_back({sub, now});
    }
    for (natsSubscription* done : expired) {
        natsSubscription_Destroy(done);
    }
}

std::int64_t Link::dropped(natsSubscription* sub) {
    std::int64_t count = 0;
    return natsSubscription_GetDropped(sub, &count) == NATS_OK ? count : 0;
}

// An upper bound on the messages that have arrived, on the same scale as Message's number: with 10
// counted and 3 waiting it gives 14. Unknown or already dropped subscriptions give nullopt.
std::optional<std::uint64_t> Link::received(natsSubscription* sub) {
    std::shared_ptr<Counted> counted;
    {
        const std::lock_guard lock(m_hub->mutex);
        const auto found = m_hub->subs.find(sub);
        if (found == m_hub->subs.end()) {
            return std::nullopt;
        }
        // The shared pointer keeps the counter alive if the subscription completes on another
        // thread meanwhile.
        counted = found->second;
    }
    // What waits first, then what was delivered: a message delivered in between is counted
    // twice, never not at all; and one more for a message taken from the queue whose handler
    // has not counted it yet.
    int pending = 0;
    if (natsSubscription_GetPending(sub, &pending, nullptr) != NATS_OK) {
        return std::nullopt;
    }
    return counted->delivered.load(std::memory_order_relaxed) +
           static_cast<std::uint64_t>(std::max(pending, 0)) + 1;
}

// Waits for a round trip to the server, so on success the server has received what was published
// on this connection before.
natsStatus Link::flush(std::chrono::milliseconds timeout) {
    return natsConnection_FlushTimeout(m_connection, timeout.count());
}

// The server reports a forbidden subject later, as an error of the connection with the subject in
// quotes. Searching with the quotes keeps "a.b" from matching "a.b.c". Only the connection's last
// error is looked at, so a newer one hides it.
bool Link::refused(const std::string& subject) {
    const char* text = nullptr;
    const natsStatus status = natsConnection_GetLastError(m_connection, &text);
    return status == NATS_NOT_PERMITTED && text != nullptr &&
           std::string_view(text).find("\"" + subject + "\"") != std::string_view::npos;
}

bool Link::connected() {
    return natsConnection_Status(m_connection) == NATS_CONN_STATUS_CONNECTED;
}

void Link::onMessage(natsConnection* /*nc*/, natsSubscription* sub, natsMsg* msg, void* closure) {
    auto* counted = static_cast<Counted*>(closure);
    Hub* hub = counted->hub;
    const char* reply = natsMsg_GetReply(msg);
    // Numbers start at 1. A load and a store suffice instead of an atomic increment, because the
    // library runs one subscription's handler for one message at a time.
    const std::uint64_t number = counted->delivered.load(std::memory_order_relaxed) + 1;
    counted->delivered.store(number, std::memory_order_relaxed);
    // The message only views the library's bytes, which are freed at the end of this function: a
    // handler that wants them longer has to copy them.
    const Message message{natsMsg_GetSubject(msg),
                          std::string_view(natsMsg_GetData(msg),
                                           static_cast<std::size_t>(natsMsg_GetDataLength(msg))),
                          reply != nullptr ? std::string_view(reply) : std::string_view(), number};
    {
        // Shared, so that different subscriptions are served in parallel; only the destructor
        // excludes them.
        const std::shared_lock gate(hub->gate);
        try {
            if (!hub->silenced && hub->events.message) {
                hub->events.message(sub, message);
            }
        } catch (...) {  // NOLINT(bugprone-empty-catch): a bad message must not stop the client
        }
    }
    natsMsg_Destroy(msg);
}

// The library's last call for a subscription. Taking the self-reference out lets the counter go
// when this returns, unless received() still holds it; the hub's address is read before that.
void Link::onComplete(void* closure) {
    auto* counted = static_cast<Counted*>(closure);
    Hub* hub = counted->hub;
    const std::shared_ptr<Counted> over = std::move(counted->self);
    const std::lock_guard lock(hub->mutex);
    --hub->open;
    hub->done.notify_all();
}

void Link::onDisconnected(natsConnection* /*nc*/, void* closure) {
    auto* hub = static_cast<Hub*>(closure);
    const std::shared_lock gate(hub->gate);
    if (!hub->silenced && hub->events.disconnected) {
        hub->events.disconnected();
    }
}

void Link::onReconnected(natsConnection* /*nc*/, void* closure) {
    auto* hub = static_cast<Hub*>(closure);
    const std::shared_lock gate(hub->gate);
    if (!hub->silenced && hub->events.reconnected) {
        hub->events.reconnected();
    }
}

// Takes no notice of silenced, unlike the other connection callbacks: the destructor silences the
// hub first and then waits for exactly this.
void Link::onClosed(natsConnection* /*nc*/, void* closure) {
    auto* hub = static_cast<Hub*>(closure);
    const std::lock_guard lock(hub->mutex);
    hub->closed = true;
    hub->done.notify_all();
}

// Turns the failed message's subject back into its key, "$KV.md.i.X" into "i.X", the form
// Feed::Impl::rewrite reads. Subjects outside the bucket are ignored.
void Link::onPutFailed(jsCtx* /*js*/, jsPubAckErr* failure, void* closure) {
    auto* hub = static_cast<Hub*>(closure);
    const char* subject =
        failure != nullptr && failure->Msg != nullptr ? natsMsg_GetSubject(failure->Msg) : nullptr;
    if (subject == nullptr) {
        return;
    }
    const std::string_view full(subject);
    if (full.substr(0, hub->putPrefix.size()) != hub->putPrefix) {
        return;
    }
    const std::shared_lock gate(hub->gate);
    if (!hub->silenced && hub->events.putFailed) {
        hub->events.putFailed(std::string(full.substr(hub->putPrefix.size())));
    }
}

void Link::onError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure) {
    auto* hub = static_cast<Hub*>(closure);
    const char* text = nullptr;
    // The text may be missing, and then the handler gets an empty one.
    natsConnection_GetLastError(nc, &text);
    const std::shared_lock gate(hub->gate);
    if (!hub->silenced && hub->events.error) {
        hub->events.error(sub, err, text != nullptr ? text : "");
    }
}

}  // namespace Norvane::Nats::detail

namespace Norvane::Nats {

namespace {

// Unset and empty look the same, and overlay leaves the base setting alone for both.
std::string environment(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at set-up
    return value != nullptr ? value : "";
}

// The one place that knows the variables' names, for the environment and for a file of them.
NatsSettings overlay(NatsSettings base, const std::function<std::string(const char*)>& value) {
    if (const std::string urls = value("NORVANE_NATS_URL"); !urls.empty()) {
        base.servers.clear();
        std::stringstream list(urls);
        for (std::string url; std::getline(list, url, ',');) {
            if (!url.empty()) {
                base.servers.push_back(url);
            }
        }
    }
    if (std::string user = value("NORVANE_NATS_USER"); !user.empty()) {
        base.user = std::move(user);
    }
    if (std::string password = value("NORVANE_NATS_PASSWORD"); !password.empty()) {
        base.password = std::move(password);
    }
    if (std::string creds = value("NORVANE_NATS_CREDS"); !creds.empty()) {
        base.credentialsFile = std::move(creds);
    }
    // Naming an authority also turns TLS on; no variable turns it off.
    if (std::string ca = value("NORVANE_NATS_CA"); !ca.empty()) {
        base.caFile = std::move(ca);
        base.tls = true;
    }
    return base;
}

}  // namespace

NatsSettings NatsSettings::fromEnvironment(NatsSettings base) {
    return overlay(std::move(base), [](const char* name) { return environment(name); });
}

// Only the file's values are laid over the base; the process environment is not consulted. Names
// that overlay does not ask for are ignored.
NatsSettings NatsSettings::fromEnvFile(const std::string& path, NatsSettings base) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the settings file " + path);
    }
    std::map<std::string, std::string, std::less<>> values;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Files with Windows line ends leave a '\r' that would otherwise become part of the value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Split at the first '=', so a value may contain more of them: "NAME=a=b" gives "a=b". A
        // line that starts with '=' has no name and is refused.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            // The line is not shown: it may hold a secret.
            throw std::runtime_error(path + ":" + std::to_string(number) +
                                     ": not a line of NAME=value");
        }
        // Spaces and quotes are kept as written, and the last line for a name wins.
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return overlay(std::move(base), [&](const char* name) {
        const auto found = values.find(std::string_view(name));
        return found == values.end() ? std::string{} : found->second;
    });
}

}  // namespace Norvane::Nats
