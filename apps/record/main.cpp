// norvane-record: what a market says, written to a recording that norvane's replay platform (and
// the boards' --replay) plays again. The market is the simulated one (--seed) or a feed's over
// NATS (--nats, --env-file); Ctrl-C stops it cleanly, every block written whole.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cmath>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include "app_options.h"
#include "norvane/nats/platform.h"
#include "norvane/replay/replay.h"
#include "norvane/sim/market.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns the command line into recorder settings, builds one market behind the Platform interface,
// simulated or NATS, and gives both to a Recorder; from then on the main thread only waits for the
// time limit or for this flag. The market has to exist before the fields are settled, because the
// names they are checked against come from it. It is declared outside the recorder's scope and so
// outlives it. The exit code tells the outcome: 0 for success or help, 1 for a failed recording, 2
// for bad arguments, 5 for a network that failed or was not ready in time.
std::atomic<bool> g_interrupted{false};

using Norvane::Apps::splitList;

// Returns the same code as a parse error, so a caller can write "return refuse(...)".
int refuse(const std::string& message) {
    std::cerr << message << "\n";
    return 2;
}

int run(int argc, char** argv) {
    CLI::App app{
        "Records a market to a file: every image, delta, status and chain change it hears, each "
        "with its time, in compressed blocks with an index. Ctrl-C stops it cleanly."};
    std::string out;
    std::string chains;
    std::string syms;
    std::string fields;
    std::string nats;
    std::string envFile;
    std::uint64_t seed = 1;
    double duration = 0;
    double keyframes = 60;
    app.add_option("--out", out, "The recording to write")->required();
    app.add_option("--seed", seed, "Seed of the simulated market")->capture_default_str();
    auto* natsOption = app.add_option(
        "--nats", nats,
        "NATS server URLs (comma separated): record a feed's market over the network instead of "
        "the built-in simulated one; credentials from NORVANE_NATS_*");
    auto* envOption = app.add_option(
        "--env-file", envFile,
        "File of NORVANE_NATS_* settings (a deployment's host.env): the network, as --nats");
    // A seed means nothing to a network market, so giving both is a parse error; the default seed
    // does not count as given.
    app.get_option("--seed")->excludes(natsOption)->excludes(envOption);
    app.add_option("--chain", chains,
                   "Chains to follow (comma separated), their members recorded as they join");
    app.add_option("--syms", syms, "Instruments to record (comma separated)");
    app.add_option("--fields", fields, "Fields to record (comma separated); all by default");
    const CLI::Validator seconds = Norvane::Apps::seconds();
    app.add_option("--duration", duration, "Seconds to record; 0 records until Ctrl-C")
        ->check(seconds)
        ->capture_default_str();
    app.add_option("--keyframe-every", keyframes,
                   "Seconds between the whole states a replay may start from")
        ->check(seconds)
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help comes through here too and exits with 0; CLI11's various error codes all become 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // required() only asks that the option be present, so an empty path is caught here.
    if (out.empty()) {
        return refuse("--out: give the path of the recording to write");
    }
    Norvane::Replay::RecorderSettings settings;
    settings.path = out;
    settings.chains = splitList(chains);
    settings.instruments = splitList(syms);
    // Held to at least 0.1 s, so 0 becomes 100 ms rather than a zero interval; 2.5 becomes 2500
    // ms.
    settings.keyframeEvery =
        std::chrono::milliseconds(std::llround(std::max(keyframes, 0.1) * 1000));
    const bool network = app.count("--nats") > 0 || app.count("--env-file") > 0;
    std::unique_ptr<Norvane::Platforms::Platform> market;
    std::vector<std::string> known;
    if (!network) {
        Norvane::Sim::MarketConfig config;
        config.seed = seed;
        config.churnInterval = 2000ms;
        auto simulated = std::make_unique<Norvane::Sim::SimulatedMarket>(config);
        if (settings.chains.empty() && settings.instruments.empty()) {
            settings.instruments = simulated->instrumentNames();  // everything it serves
            settings.chains = simulated->chainNames();
        }
        // The names are read before the move below, which leaves this pointer null.
        known = simulated->fieldNames();
        settings.services = simulated->serviceNames();
        market = std::move(simulated);
    } else {
        if (settings.chains.empty() && settings.instruments.empty()) {
            return refuse("--nats: name what to record with --chain or --syms");
        }
        try {
            // Later sources win: the environment is read first and handed to the env-file reader,
            // then --nats replaces the server list alone and leaves the other settings as they
            // were.
            auto net = Norvane::Nats::NatsSettings::fromEnvironment({});
            if (!envFile.empty()) {
                net = Norvane::Nats::NatsSettings::fromEnvFile(envFile, net);
            }
            if (!nats.empty()) {
                net.servers = splitList(nats);
            }
            net.clientName = "norvane-record";
            auto platform = std::make_unique<Norvane::Nats::NatsPlatform>(net);
            if (!platform->waitUntilReady(10s)) {
                std::cerr << "network: not ready within 10 s, waiting for "
                          << platform->waitingFor() << "\n";
                return 5;
            }
            known = platform->fieldNames();
            market = std::move(platform);
        } catch (const std::exception& error) {
            std::cerr << "network: " << error.what() << "\n";
            return 5;
        }
    }
    settings.fields = app.count("--fields") > 0 ? splitList(fields) : known;
    for (const std::string& field : settings.fields) {
        if (std::find(known.begin(), known.end(), field) == known.end()) {
            return refuse("--fields " + field + ": no such field");
        }
    }
    // Installed only now, so Ctrl-C during the setup, the network wait included, still ends the
    // process at once. The handler does no more than set the flag; the loop below does the
    // stopping.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
    try {
        Norvane::Replay::Recorder recorder(*market, settings);
        const Clock::time_point start = Clock::now();
        // With a duration of 0 only a signal ends the loop. The flag and the clock are looked at
        // every 50 ms, so a stop can come about that much late.
        while (!g_interrupted &&
               (duration <= 0 || Clock::now() - start < std::chrono::duration<double>(duration))) {
            std::this_thread::sleep_for(50ms);
        }
        // Closed before the counts are read, so the summary describes a finished recording.
        recorder.close();
        const Norvane::Replay::RecorderStats stats = recorder.stats();
        std::cout << out << ": " << stats.images << " images, " << stats.deltas << " deltas, "
                  << stats.statuses << " statuses, " << stats.chainChanges << " chain changes in "
                  << stats.blocks << " blocks, " << stats.bytesWritten << " bytes\n";
    } catch (const std::exception& error) {
        std::cerr << "norvane-record: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
