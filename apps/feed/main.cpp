// norvane-feed: serves a live simulated market to a NATS network, for hosts on any machine that
// reaches it. Stops cleanly on SIGINT or SIGTERM.
//
//   norvane-feed --nats nats://feed-host:4222 --seed 7 --instruments 300 --tick-rate 4
//
// Credentials come from the environment (NORVANE_NATS_USER / NORVANE_NATS_PASSWORD, or
// NORVANE_NATS_CREDS for a .creds file, NORVANE_NATS_CA for TLS), never from the command line,
// where other users of the machine could read them.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include "norvane/nats/feed.h"
#include "norvane/sim/market.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void onSignal(int /*signal*/) {
    g_stop = 1;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Norvane;
    CLI::App app{"norvane-feed: a simulated market served over NATS"};
    std::string servers = "nats://127.0.0.1:4222";
    std::uint64_t seed = Sim::MarketConfig{}.seed;
    int instruments = Sim::MarketConfig{}.universeSize;
    int wide = Sim::MarketConfig{}.wideChainSize;
    double tickRate = Sim::MarketConfig{}.ticksPerSecond;
    int churnMs = 1000;
    Nats::FeedSettings settings;
    int heartbeatMs = static_cast<int>(settings.heartbeatInterval.count());
    app.add_option("--nats", servers, "NATS server URLs, comma separated")->capture_default_str();
    app.add_option("--seed", seed, "Seed of the market's random walk")->capture_default_str();
    app.add_option("--instruments", instruments, "Named instruments of the universe (at most 312)")
        ->check(CLI::Range(1, 312))
        ->capture_default_str();
    app.add_option("--wide", wide, "Members of the scale chain CHAIN.WIDE (0: none)")
        ->check(CLI::Range(0, 1000000))
        ->capture_default_str();
    app.add_option("--tick-rate", tickRate, "Average ticks per second of each instrument")
        ->check(CLI::Range(0.0, 100.0))
        ->capture_default_str();
    app.add_option("--churn-ms", churnMs, "One chain membership change per interval (0: none)")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    app.add_option("--root", settings.network.root, "Subject root")->capture_default_str();
    app.add_option("--bucket", settings.network.bucket, "Key-value bucket of the images")
        ->capture_default_str();
    app.add_option("--replicas", settings.replicas, "Replicas of the bucket on a cluster")
        ->check(CLI::Range(1, 5))
        ->capture_default_str();
    app.add_option("--heartbeat-ms", heartbeatMs, "Heartbeat interval")
        ->check(CLI::Range(50, 60000))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    settings.network.servers = splitList(servers);
    settings.network = Nats::NatsSettings::fromEnvironment(settings.network);
    settings.heartbeatInterval = std::chrono::milliseconds{heartbeatMs};

    Sim::MarketConfig config;
    config.seed = seed;
    config.universeSize = instruments;
    config.wideChainSize = wide;
    config.ticksPerSecond = tickRate;
    config.churnInterval = std::chrono::milliseconds{churnMs};

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        Sim::SimulatedMarket market(config);
        Nats::Feed feed(settings, market);
        if (!feed.waitUntilReady(std::chrono::seconds{30})) {
            std::cerr << "norvane-feed: the market did not come up within 30 s\n";
            return 1;
        }
        std::cout << "norvane-feed: serving " << market.instrumentNames().size()
                  << " instruments and " << market.chainNames().size() << " chains on "
                  << settings.network.root << ".* (bucket " << settings.network.bucket << ")"
                  << std::endl;
        while (g_stop == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        const Nats::FeedStats stats = feed.stats();
        std::cout << "norvane-feed: stopping after " << stats.deltas << " deltas, "
                  << stats.chainChanges << " chain changes" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "norvane-feed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
