// norvane-feed: serves a live simulated market to a NATS network, for hosts on any machine that
// reaches it. Stops cleanly on SIGINT or SIGTERM.
//
//   norvane-feed --write-server-config DIR --listen feed-host:4222   (writes a network, exits)
//   nats-server -c DIR/nats-server.conf
//   norvane-feed --env-file DIR/feed.env --seed 7 --instruments 300 --tick-rate 4
//
// Credentials come from the env file or the environment (NORVANE_NATS_URL, NORVANE_NATS_USER,
// NORVANE_NATS_PASSWORD, or NORVANE_NATS_CREDS for a .creds file, NORVANE_NATS_CA for TLS), never
// from the command line, where other users of the machine could read them.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include "norvane/nats/deployment.h"
#include "norvane/nats/feed.h"
#include "norvane/sim/market.h"

namespace {

// Written by onSignal and polled by the serving loop in main. volatile std::sig_atomic_t is a type
// that a signal handler may write while the interrupted code reads it.
volatile std::sig_atomic_t g_stop = 0;

// Sets the flag and nothing more, since very little is allowed inside a signal handler; printing
// the totals and taking down the feed are left to main. C linkage gives the function the form
// std::signal takes.
extern "C" void onSignal(int /*signal*/) {
    g_stop = 1;
}

// Cuts at commas and drops empty pieces: "a,,b" gives a and b, and an empty text gives an empty
// list.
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
    // These defaults are read from a fresh MarketConfig, so the help text and a run without
    // options follow the library's values instead of repeating them here.
    std::uint64_t seed = Sim::MarketConfig{}.seed;
    int instruments = Sim::MarketConfig{}.universeSize;
    int wide = Sim::MarketConfig{}.wideChainSize;
    double tickRate = Sim::MarketConfig{}.ticksPerSecond;
    int churnMs = 1000;
    Nats::FeedSettings settings;
    // Parsed as a plain int of milliseconds and turned back into a duration after parsing:
    // --heartbeat-ms 500 becomes 500 ms in the settings.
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
    app.add_option("--shards", settings.shards,
                   "Send the deltas batched on this many shard subjects (0: a subject per "
                   "instrument, which a deployment can grant instrument by instrument)")
        ->check(CLI::Range(0, 1024))
        ->capture_default_str();
    app.add_option("--heartbeat-ms", heartbeatMs, "Heartbeat interval")
        ->check(CLI::Range(50, 60000))
        ->capture_default_str();
    std::string envFile;
    app.add_option("--env-file", envFile,
                   "File of NORVANE_NATS_* settings (such as DIR/feed.env), over the environment");
    std::string configDir;
    std::string listen = "127.0.0.1:4222";
    int passwordCost = Nats::DeploymentRequest{}.passwordCost;
    // The option is kept so that --listen and --password-cost can name it in needs(): either of
    // them without --write-server-config is refused by the parser.
    auto* write = app.add_option("--write-server-config", configDir,
                                 "Write a secure nats-server configuration, certificates and the "
                                 "feed's and hosts' env files into this folder, and exit");
    app.add_option("--listen", listen, "Where that server listens, HOST:PORT")
        ->needs(write)
        ->capture_default_str();
    app.add_option("--password-cost", passwordCost, "bcrypt work factor of its passwords")
        ->needs(write)
        ->check(CLI::Range(4, 31))
        ->capture_default_str();
    // On --help or a mistake the macro prints its text and returns from main with CLI11's exit
    // code, so everything below sees values that passed their range checks.
    CLI11_PARSE(app, argc, argv);

    // This branch ends the program before the environment is read or a market is made, so it needs
    // no server and no credentials. The root and bucket options are handed on, so what is written
    // is for the same names the feed takes.
    if (!configDir.empty()) {
        try {
            Nats::DeploymentRequest request;
            request.dir = configDir;
            request.root = settings.network.root;
            request.bucket = settings.network.bucket;
            request.passwordCost = passwordCost;
            // parseListen takes the filled request along with HOST:PORT, and what it returns is
            // what gets written. An exception from either call ends in the handler below with exit
            // code 1.
            const Nats::Deployment written =
                Nats::writeServerConfig(Nats::parseListen(listen, request));
            std::cout << "norvane-feed: wrote " << written.config.string() << " for " << written.url
                      << "\n  run it:   nats-server -c " << written.config.string()
                      << "\n  the feed: norvane-feed --env-file " << written.feedEnv.string()
                      << "\n  hosts:    " << written.hostEnv.string() << " and "
                      << written.ca.string() << " (copy both to each host's machine)\n";
        } catch (const std::exception& error) {
            std::cerr << "norvane-feed: " << error.what() << "\n";
            return 1;
        }
        return 0;
    }

    // The environment, then the env file, then --nats for the servers.
    settings.network.servers = splitList(servers);
    settings.network = Nats::NatsSettings::fromEnvironment(settings.network);
    settings.heartbeatInterval = std::chrono::milliseconds{heartbeatMs};

    Sim::MarketConfig config;
    config.seed = seed;
    config.universeSize = instruments;
    config.wideChainSize = wide;
    config.ticksPerSecond = tickRate;
    config.churnInterval = std::chrono::milliseconds{churnMs};

    if (!envFile.empty()) {
        try {
            settings.network = Nats::NatsSettings::fromEnvFile(envFile, settings.network);
        } catch (const std::exception& error) {
            std::cerr << "norvane-feed: " << error.what() << "\n";
            return 1;
        }
    }
    // The list is set a second time because the steps above may have replaced it. count() tells a
    // typed --nats from its default: without it, the default address must not push out a URL from
    // the environment.
    if (app.count("--nats") > 0) {
        settings.network.servers = splitList(servers);
    }

    // Installed before the market starts, so a signal during the wait for readiness is remembered
    // in g_stop and the serving loop ends at its first test.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        // The feed works on the market, so the market is declared first: locals are destroyed in
        // reverse, and the feed is gone before the market it serves.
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
        // The main thread only waits here; a stop is noticed within about 100 ms, the length of
        // one sleep.
        while (g_stop == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        // The totals are taken while the feed still exists; both objects are destroyed when the
        // try block ends, after this message.
        const Nats::FeedStats stats = feed.stats();
        std::cout << "norvane-feed: stopping after " << stats.deltas << " deltas, "
                  << stats.chainChanges << " chain changes" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "norvane-feed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
