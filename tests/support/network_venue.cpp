#include "network_venue.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "wait.h"

namespace Norvane::Testing {

NetworkVenue::NetworkVenue(Sim::MarketConfig config, Options options)
    : Venue(VenueKind::Network, std::move(config)),
      m_options(std::move(options)),
      m_server(m_options.server) {
    startFeed();
    Nats::NatsSettings settings = m_server.hostSettings();
    if (!m_options.hostServers.empty()) {
        settings.servers = m_options.hostServers;
    }
    if (!m_options.hostUser.empty()) {
        settings.user = m_options.hostUser;
        settings.password = m_options.hostPassword;
    }
    settings.heartbeatTimeout = std::chrono::seconds{5};
    settings.imageConfirmDelay = std::chrono::milliseconds{40};
    if (m_options.host) {
        m_options.host(settings);
    }
    m_host = std::make_unique<Nats::NatsPlatform>(settings);
    if (!m_host->waitUntilReady(std::chrono::seconds{10})) {
        throw std::runtime_error("the network platform did not hear the feed");
    }
}

NetworkVenue::~NetworkVenue() {
    m_host.reset();
    m_feed.reset();
}

void NetworkVenue::startFeed() {
    Nats::FeedSettings settings;
    settings.network = m_server.feedSettings();
    if (!m_options.feedUser.empty()) {
        settings.network.user = m_options.feedUser;
        settings.network.password = m_options.feedPassword;
    }
    settings.heartbeatInterval = std::chrono::milliseconds{100};
    settings.replicas = m_options.replicas;
    settings.shards = m_options.shards;
    m_feed = std::make_unique<Nats::Feed>(settings, market());
    // A stepped market tells the feed its images only when asked to deliver.
    for (int i = 0; i < 3000 && !m_feed->waitUntilReady(std::chrono::milliseconds{10}); ++i) {
        market().deliverPending();
    }
    if (!m_feed->stats().ready) {
        throw std::runtime_error("the feed did not come up");
    }
}

void NetworkVenue::advance(std::chrono::milliseconds duration) {
    market().advance(duration);
    settle();
}

void NetworkVenue::deliverPending() {
    market().deliverPending();
    settle();
}

std::optional<std::u16string> NetworkVenue::hostValue(const std::u16string& instrument,
                                                      const std::u16string& field,
                                                      IVelaRealtimeClient* client) {
    ListPairFieldValueAccessor* fields =
        m_host->realtime(3)->getCurrentFields(client, instrument.c_str(), true);
    if (fields == nullptr) {
        return std::nullopt;
    }
    std::u16string value;
    for (bool more = fields->moveFirst(); more; more = fields->moveNext()) {
        if (std::u16string(fields->getFieldName()) == field) {
            value = fields->getFormattedValue();
        }
    }
    fields->release();
    return value;
}

bool NetworkVenue::settle(std::chrono::milliseconds timeout) {
    // Everything the feed published reached the server. The host is then done once it is idle
    // and holds the feed's latest sequence of everything it holds live. Without a feed to ask,
    // or while they differ for good (an instrument the feed does not have), it is taken to be
    // done once it has been idle, with nothing new applied, for longer than its watchdog takes to
    // see a delta NATS let go with nothing after it (it looks every 100 ms), however busy the
    // machine.
    if (m_feed) {
        m_feed->flush();
    }
    constexpr std::chrono::milliseconds kQuiet{300};
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::uint64_t last = ~0ULL;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        const auto now = std::chrono::steady_clock::now();
        if (!m_host->idle()) {
            last = ~0ULL;
            continue;
        }
        // Idle again after the sequences: the last delta may have been applied meanwhile, and
        // its delivery to the clients not yet run.
        if (m_feed && heardAllOfTheFeed() && m_host->idle()) {
            return true;
        }
        const Nats::NatsStats s = m_host->stats();
        const std::uint64_t count = s.deltasApplied + s.deltasIgnored + s.imagesRead +
                                    s.chainChanges + m_host->marketStats().notifications;
        if (count != last) {
            last = count;
            quietSince = now;
        } else if (now - quietSince >= kQuiet) {
            return true;
        }
    }
    const Nats::NatsStats s = m_host->stats();
    std::fprintf(stderr,
                 "settle: still busy: %llu instruments and %llu chains being read, %llu reads "
                 "waiting, %zu deliveries pending, stale %d, connected %d\n",
                 static_cast<unsigned long long>(s.instrumentsReading),
                 static_cast<unsigned long long>(s.chainsReading),
                 static_cast<unsigned long long>(s.readsWaiting), m_host->pendingDeliveries(),
                 s.stale ? 1 : 0, s.connected ? 1 : 0);
    return false;
}

bool NetworkVenue::heardAllOfTheFeed() const {
    const Nats::NatsSequences host = m_host->sequences();
    if (!host.settled) {
        return false;
    }
    const Nats::NatsSequences feed = m_feed->sequences();
    const auto same = [](const auto& held, const auto& published) {
        return std::all_of(held.begin(), held.end(), [&](const auto& entry) {
            const auto found = published.find(entry.first);
            return found != published.end() && found->second == entry.second;
        });
    };
    return feed.epoch == host.epoch && same(host.instruments, feed.instruments) &&
           same(host.chains, feed.chains);
}

bool NetworkVenue::waitFor(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) {
    return waitUntil(condition, timeout, std::chrono::milliseconds{10});
}

}  // namespace Norvane::Testing
