// The quote board: the live window of a sorted chain (or list) from the simulated market, as a
// full-screen table, or as plain text once a second for scripts and pipes.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "session.h"
#ifdef NORVANE_QUOTEBOARD_NATS
#include "norvane/nats/platform.h"
#include "norvane/replay/replay.h"
#endif

namespace Norvane::QuoteBoard {

namespace {

using namespace std::chrono_literals;

// Set by the signal handlers that run() installs. runPlain reads it directly, the full-screen loop
// through interrupted().
std::atomic<bool> g_interrupted{false};

// HIGH doubles as the fallback for a name that matches nothing; --rate accepts just the four
// names, so from the command line only "HIGH" itself gets there.
DS::UpdateTickRate rateOf(const std::string& name) {
    if (name == "LOW")
        return DS::UpdateTickRate::LOW;
    if (name == "MEDIUM")
        return DS::UpdateTickRate::MEDIUM;
    if (name == "FULL_TICK")
        return DS::UpdateTickRate::FULL_TICK;
    return DS::UpdateTickRate::HIGH;
}

// Local time as HH:MM:SS, for the prefix of each live plain frame. localtime_r fills the caller's
// own struct, so no shared static buffer is involved.
std::string wallClock() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream out;
    out << std::put_time(&local, "%H:%M:%S");
    return out.str();
}

}  // namespace

// Gives the screen's source file access to the flag, which has internal linkage here.
bool interrupted() {
    return g_interrupted;
}

// Puts the channel on a queue of its own and sends the five kinds of event to Board::apply, each
// stamped with the time at which it is handled. The handlers hold this, so the session has to stay
// at its address, and the board has to outlive it, for as long as events can be dispatched.
Session::Session(Options& options, Board& board)
    : m_options(options),
      m_board(board),
      m_queue(std::make_shared<DS::EventQueue>(DS::EventQueueOptions{true})) {
    m_channel.set_EventQueue(m_queue);
    // A generic lambda, so one body serves every event type; each handler below keeps its own copy
    // of it.
    auto apply = [this](const auto& e) { m_board.apply(e, Clock::now()); };
    m_channel.add_OnMultiChange(
        [apply](DS::DataStreamChannel&, const DS::MultiChangeEventArgs& e) { apply(e); });
    m_channel.add_OnMultiUpdate(
        [apply](DS::DataStreamChannel&, const DS::MultiUpdateEventArgs& e) { apply(e); });
    m_channel.add_OnStatus(
        [apply](DS::DataStreamChannel&, const DS::StatusEventArgs& e) { apply(e); });
    m_channel.add_OnChainStatus(
        [apply](DS::DataStreamChannel&, const DS::ChainStatusEventArgs& e) { apply(e); });
    m_channel.add_OnGenericMessageError(
        [apply](DS::DataStreamChannel&, const DS::GenericMessageErrorEventArgs& e) { apply(e); });
}

// Fills the channel from the options and subscribes. It also runs for every reopen() on the same
// channel, so each setting is cleared or overwritten rather than added to: without the clear()
// calls a second open would list every field twice.
void Session::open() {
    m_channel.get_Fields()->clear();
    for (const std::string& field : m_options.fields) {
        m_channel.get_Fields()->emplace_back(DS::FromUtf8(field));
    }
    const bool list = !m_options.syms.empty();
    std::vector<std::u16string> initial;
    // A list and a chain exclude each other on the channel, so each branch also removes what the
    // other may have left from an earlier open.
    if (list) {
        m_channel.set_Sym(std::nullopt);
        m_channel.get_Syms()->clear();
        for (const std::string& sym : m_options.syms) {
            m_channel.get_Syms()->emplace_back(DS::FromUtf8(sym));
            // The board starts with as many of the list's names as the window holds, so rows can
            // be drawn before values arrive: 30 instruments with a window of 20 give 20 rows. A
            // chain starts with none.
            if (static_cast<int>(initial.size()) < m_options.window) {
                initial.push_back(DS::FromUtf8(sym));
            }
        }
    } else {
        m_channel.get_Syms()->clear();
        m_channel.set_Sym(DS::FromUtf8(m_options.chain));
    }
    // A list without a sort field keeps its own order; a plain chain shows all its members,
    // so that sorting it later sorts them all.
    m_channel.set_SortedField(std::make_shared<DS::FieldDescription>(
        m_options.sorted ? DS::FromUtf8(m_options.sort) : std::u16string()));
    // Of the four combinations only an unsorted chain loses its sort field; an unsorted list keeps
    // the one set just above.
    if (!m_options.sorted && !list) {
        m_channel.set_SortedField(nullptr);
    }
    m_channel.set_SortDirection(m_options.ascending ? DS::SortingDirection::ASCENDING
                                                    : DS::SortingDirection::DESCENDING);
    m_channel.set_DisplayedInstruments(!m_options.sorted && !list ? -1 : m_options.window);
    m_channel.set_UpdateRate(rateOf(m_options.rate));
    // The board is emptied before subscribing, so that no row, status or error of the former
    // subscription is mixed with the new one's events.
    m_board.reset(initial);
    m_channel.Subscribe();
    // A pause survives a change of chain or list: the new subscription is paused at once, in line
    // with the PAUSED that the status line takes from the same option.
    if (m_options.paused) {
        m_channel.Pause();
    }
}

// Applies a changed sort field, direction, window size or view to the running subscription,
// without the unsubscribe and the emptied board of reopen(). The caller changes the options first
// and then calls this.
void Session::resort() {
    // The same test as in open(): an unsorted chain has neither sort nor window, so both are taken
    // off. An unsorted list still has its window and goes on to the call below.
    if (!m_options.sorted && m_options.syms.empty()) {
        m_channel.ResetSortingAndFilter();
        return;
    }
    m_channel.SetSortingAndFilter(
        DS::FieldDescription(m_options.sorted ? DS::FromUtf8(m_options.sort) : std::u16string()),
        m_options.ascending ? DS::SortingDirection::ASCENDING : DS::SortingDirection::DESCENDING,
        m_options.window);
}

// Needed when the instruments themselves change, that is another chain or another list; resort()
// is enough for the rest.
void Session::reopen() {
    m_channel.Unsubscribe();  // nothing of the old subscription runs after this
    open();
}

// The option is flipped first because it is the record of the state: the status line shows it and
// open() restores it.
void Session::togglePause() {
    m_options.paused = !m_options.paused;
    if (m_options.paused) {
        m_channel.Pause();
    } else {
        m_channel.Resume();
    }
}

void Session::close() {
    m_channel.Unsubscribe();
}

// Runs the waiting handlers on the calling thread. The board changes inside this call, so the
// loops call it before they draw, and a frame is never changed halfway through.
void Session::drain() {
    m_queue->dispatch();
}

namespace {

// One frame: the title (after prefix), the status line, the header and every row.
void printFrame(const std::string& prefix, const Options& o, const MemberCount& memberCount,
                Board& board, Clock::time_point now) {
    const Layout layout = layoutFor(o, 1000);
    std::cout << prefix << title(o, memberCount(), -1) << "\n"
              << statusLine(board, o, memberCount(), now) << "\n"
              << headerText(o, layout) << "\n";
    for (std::size_t j = 0; j < board.rows().size(); ++j) {
        std::cout << rowText(board, layout, j) << "\n";
    }
}

// Ends a board whose chain the chain manager does not know.
int chainNotFound(const Options& o, const Board& board, Session& session) {
    std::cerr << "--chain " << o.chain << ": the chain manager knows no such chain ("
              << board.chainStatus() << ")\n";
    session.close();
    return 4;
}

}  // namespace

// Prints either one frame after a run on virtual time, or a frame a second until the duration is
// over or a signal comes. The result is the exit code: 0, 3 when the board's copy of the window is
// not consistent at the end, or 4 for an unknown chain.
int runPlain(Options& o, const MemberCount& memberCount, Board& board, Session& session,
             const Advance& stepped) {
    // Filled by run() only for a --stepped above 0, so this asks whether there is a clock to move
    // by hand.
    if (stepped) {
        // The market's virtual clock, in the steps a live board would see: the same seed prints
        // the same frame.
        const auto total = std::chrono::milliseconds(std::llround(o.stepped * 1000));
        // Steps of 100 ms with a shorter last one: --stepped 2.25 gives 2250 ms, so 22 full steps
        // and one of 50 ms. Draining after each step applies its events before the clock moves on.
        for (std::chrono::milliseconds done{0}; done < total; done += 100ms) {
            stepped(std::min<std::chrono::milliseconds>(100ms, total - done));
            session.drain();
        }
        if (board.chainNotFound()) {
            return chainNotFound(o, board, session);
        }
        // No wall clock in the prefix, and the status line shows the stepped seconds in place of
        // the event rate, since either would differ from run to run.
        printFrame("", o, memberCount, board, Clock::now());
        session.close();
        return board.copyConsistent() ? 0 : 3;
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point nextPrint = start + 1s;
    int frames = 0;
    while (!g_interrupted) {
        const Clock::time_point now = Clock::now();
        session.drain();
        if (board.chainNotFound()) {
            return chainNotFound(o, board, session);
        }
        // A duration of 0 never counts as done, so such a run ends by a signal.
        const bool done =
            o.duration > 0 && now - start >= std::chrono::duration<double>(o.duration);
        // The second condition covers runs shorter than the first interval: --duration 0.5 ends
        // before the one-second mark and still prints one frame.
        if (now >= nextPrint || (done && frames == 0)) {
            printFrame("[" + wallClock() + "] ", o, memberCount, board, now);
            // endl also flushes, so a reader at the other end of a pipe gets each frame when it is
            // printed.
            std::cout << std::endl;
            ++frames;
            // Counted from the planned time and not from now, so the small delays of each pass do
            // not add up and shift the frames.
            nextPrint += 1s;
        }
        if (done) {
            break;
        }
        // Bounds how long events wait to be applied and how late a signal or the end of the run is
        // noticed.
        std::this_thread::sleep_for(50ms);
    }
    session.close();
    return board.copyConsistent() ? 0 : 3;
}

// The fields of the list that the service does not know, comma separated; empty when it knows
// them all.
std::string unknownAmong(const std::vector<std::string>& fields,
                         const std::vector<std::string>& known) {
    std::string out;
    for (const std::string& field : fields) {
        if (std::find(known.begin(), known.end(), field) == known.end()) {
            out += (out.empty() ? "" : ",") + field;
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : " ") + name;
    }
    return out;
}

// Shared ending for refused options: the message on stderr and exit code 2, the same code that
// parse errors give.
int refuse(const std::string& message) {
    std::cerr << message << "\n";
    return 2;
}

// Works in a fixed order: parse, check what needs no market, make the market (recording,
// simulation or network), check the field names against it, then subscribe and hand over to one of
// the two views. Mistakes that can be seen without a market are thus reported before anything is
// started.
int run(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Live quote board: the sorted window of a chain or a list on the simulated market.\n"
        "Keys: q quit, ? help, s/S sort field, d direction, +/- window, p pause, u sorted/plain,\n"
        "c another chain, l a list of instruments."};
    std::string fields;
    std::string syms;
    // The option is kept so that --syms can exclude it: giving both is a parse error, and the
    // session never has to choose.
    auto* chainOption =
        app.add_option(
               "--chain", o.chain,
               "Chain to show (CHAIN.MAJORS, CHAIN.TECH, CHAIN.SMALL, CHAIN.ALL, CHAIN.WIDE)")
            ->capture_default_str();
    app.add_option("--syms", syms, "Comma-separated instruments: a sorted list instead of a chain")
        ->excludes(chainOption);
    // default_str only puts text into the help. Without --fields the string stays empty and
    // o.fields keeps the value it has from Options.
    app.add_option("--fields", fields, "Comma-separated fields to show")
        ->default_str("NAME,LAST,NETCHNG,PCTCHNG,VOLUME,BID,ASK,TRDTIME");
    app.add_option("--sort", o.sort, "Field that orders the window (one of the fields)")
        ->capture_default_str();
    auto* asc = app.add_flag("--asc", o.ascending, "Sort ascending");
    bool descending = false;
    app.add_flag("--desc", descending, "Sort descending (the default)")->excludes(asc);
    app.add_option("--window", o.window, "Rows in the window")
        ->check(CLI::Range(1, 200))
        ->capture_default_str();
    app.add_option("--rate", o.rate, "Update rate")
        ->check(CLI::IsMember({"LOW", "MEDIUM", "HIGH", "FULL_TICK"}))
        ->capture_default_str();
    app.add_option("--seed", o.seed, "Seed of the simulated market")->capture_default_str();
    const CLI::Validator seconds = Apps::seconds();
    app.add_option("--duration", o.duration, "Seconds to run; 0 runs until q or Ctrl-C")
        ->check(seconds)
        ->capture_default_str();
    app.add_flag("--plain", o.plain, "Print the window as plain text once a second");
    auto* steppedOption =
        app.add_option("--stepped", o.stepped,
                       "With --plain: run the simulated market this many seconds on its virtual "
                       "clock and print one frame, the same for the same seed")
            ->check(seconds);
    std::string nats;
    std::string envFile;
    // Declared in both builds because the choice of market below reads it; without the network
    // build it stays empty and no recording is chosen.
    std::string replay;
    std::string from;
    double speed = 1;
#ifdef NORVANE_QUOTEBOARD_NATS
    auto* replayOption = app.add_option("--replay", replay,
                                        "A recording (norvane-record's) to show instead of a "
                                        "live market");
    app.add_option("--from", from,
                   "With --replay: where to start, in seconds after the recording's start or as "
                   "HH:MM:SS (UTC)")
        ->needs(replayOption);
    app.add_option("--speed", speed,
                   "With --replay: times the recorded pace; 0 plays as fast as it can")
        ->check(CLI::Range(0.0, 1e6))
        ->needs(replayOption)
        ->capture_default_str();
    // A recording is already fixed, so a seed for the random walk has no meaning with it.
    app.get_option("--seed")->excludes(replayOption);
    auto* natsOption = app.add_option(
        "--nats", nats,
        "NATS server URLs (comma separated): show a feed's market over the network instead of the "
        "built-in simulated one; credentials from NORVANE_NATS_*");
    auto* envOption = app.add_option(
        "--env-file", envFile,
        "File of NORVANE_NATS_* settings (a deployment's host.env): the network, as --nats, with "
        "its URL unless --nats names one");
    // Stepping needs a clock this process can move, which the simulation and a recording have and
    // a feed on the network has not.
    steppedOption->excludes(natsOption)->excludes(envOption);
    replayOption->excludes(natsOption)->excludes(envOption);
#endif
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version succeed; every mistake in the options exits 2, as ours do.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // A typed list replaces the default one entirely. A text such as "," leaves no names and is
    // caught by the next check.
    if (app.count("--fields") > 0) {
        o.fields = splitList(fields);
    }
    if (o.fields.empty()) {
        return refuse("--fields: give at least one field");
    }
    // Trims the name in place and tests the result in one go, so a --chain of blanks is refused
    // here and later code sees the name without spaces around it.
    if (app.count("--chain") > 0 && (o.chain = trimmed(o.chain)).empty()) {
        return refuse("--chain: give the name of a chain");
    }
    o.syms = splitList(syms);
    if (app.count("--syms") > 0 && o.syms.empty()) {
        return refuse("--syms: give at least one instrument");
    }
    if (app.count("--nats") > 0 && splitList(nats).empty()) {
        return refuse(
            "--nats: give at least one server URL (without --nats, NORVANE_NATS_URL or the "
            "--env-file names them)");
    }
    if (app.count("--env-file") > 0 && envFile.empty()) {
        return refuse("--env-file: give the path of a file of NORVANE_NATS_* settings");
    }
    // Tested before the terminal check below may turn on plain by itself: --stepped 5 into a pipe
    // still has to say --plain.
    if (o.stepped > 0 && !o.plain) {
        return refuse("--stepped: prints one frame as text; give --plain with it");
    }
    // Both ends matter: the full-screen view draws on stdout and reads its keys from stdin, so
    // either one being redirected leads to plain text.
    if (!o.plain && (isatty(STDOUT_FILENO) == 0 || isatty(STDIN_FILENO) == 0)) {
        std::cerr << "Not a terminal: printing plain text (use --plain to say so).\n";
        o.plain = true;
    }

    // Declared before the platform scope, the board and the session, so it is destroyed after all
    // of them. The functions below keep raw pointers into it; moving the unique_ptr does not move
    // the object, so they stay valid until run() returns.
    std::unique_ptr<Platforms::Platform> market;
    Advance stepped;
    MemberCount members;
    std::vector<std::string> known;
    // Either option chooses the network; an env file alone is enough, since it can bring the URL.
    const bool network = app.count("--nats") > 0 || app.count("--env-file") > 0;
    const bool recorded = !replay.empty();
    if (recorded) {
#ifdef NORVANE_QUOTEBOARD_NATS
        try {
            // The recording is inspected first because its start time is needed to turn --from
            // into an offset, and its field names serve as the catalogue for the checks below.
            const Replay::RecordingInfo info = Replay::inspectRecording(replay);
            Replay::ReplaySettings settings;
            settings.path = replay;
            if (const std::optional<std::chrono::milliseconds> start =
                    Replay::startAfter(from, info.startMs)) {
                settings.from = *start;
            } else {
                return refuse("--from " + from +
                              ": give seconds after the recording's start, or HH:MM:SS");
            }
            settings.speed = speed;
            settings.mode = o.stepped > 0 ? Platforms::Mode::Stepped : Platforms::Mode::Live;
            auto played = std::make_unique<Replay::ReplayPlatform>(settings);
            if (o.stepped > 0) {
                // The pointer is taken before the platform is moved into market, after which
                // played is empty.
                stepped = [p = played.get()](std::chrono::milliseconds d) { p->advance(d); };
            }
            known = info.fields;
            market = std::move(played);
        } catch (const std::exception& error) {
            std::cerr << "replay: " << error.what() << "\n";
            return 5;
        }
#endif
    } else if (!network) {
        Sim::MarketConfig config;
        config.seed = o.seed;
        config.mode = o.stepped > 0 ? Sim::Mode::Stepped : Sim::Mode::Live;
        config.churnInterval = std::chrono::milliseconds(2000);
        auto simulated = std::make_unique<Sim::SimulatedMarket>(config);
        // Reads the options at each call, so the count follows when the c or l key changes the
        // chain or the list.
        members = [&o, sim = simulated.get()] {
            return o.syms.empty() ? sim->chainMembers(o.chain).size() : o.syms.size();
        };
        known = simulated->fieldNames();
        if (o.stepped > 0) {
            stepped = [sim = simulated.get()](std::chrono::milliseconds d) { sim->advance(d); };
        }
        market = std::move(simulated);
    } else {
#ifdef NORVANE_QUOTEBOARD_NATS
        // The environment, then the env file, then --nats for the servers; credentials never
        // come from the command line, where other users of the machine could read them.
        try {
            Nats::NatsSettings settings = Nats::NatsSettings::fromEnvironment({});
            if (!envFile.empty()) {
                settings = Nats::NatsSettings::fromEnvFile(envFile, settings);
            }
            if (!nats.empty()) {
                settings.servers = splitList(nats);
            }
            auto network = std::make_unique<Nats::NatsPlatform>(settings);
            // The field names are asked for only once the platform is ready. After 10 s without
            // that, the message names what is still awaited, and the exit code is 5, as for any
            // market that could not be made.
            if (!network->waitUntilReady(std::chrono::seconds(10))) {
                std::cerr << "network: not ready within 10 s, waiting for " << network->waitingFor()
                          << "\n";
                return 5;
            }
            known = network->fieldNames();
            market = std::move(network);
        } catch (const std::exception& error) {
            std::cerr << "network: " << error.what() << "\n";
            return 5;
        }
#endif
    }
    // The service's catalogue says which fields exist: a name it does not know would show an
    // empty column and an error per instrument.
    if (const std::string unknown = unknownAmong(o.fields, known);
        !known.empty() && !unknown.empty()) {
        return refuse("--fields " + unknown + ": no such field (the service has " + joined(known) +
                      ")");
    }
    if (!known.empty() && !unknownAmong({o.sort}, known).empty()) {
        return refuse("--sort " + o.sort + ": no such field (the service has " + joined(known) +
                      ")");
    }
    // Holds for the default sort field too: a --fields list that leaves it out needs a --sort of
    // its own. The s and S keys step through the shown fields and rely on finding the current one
    // there.
    if (std::find(o.fields.begin(), o.fields.end(), o.sort) == o.fields.end()) {
        return refuse("--sort " + o.sort + ": not among the fields shown; add it to --fields");
    }
    // Placed after the market and before the session, so that it ends after the session has gone
    // and before the market does.
    Platforms::ScopedPlatform platform(*market);
    // The handlers just set the flag; both views test it once per pass and then close the session
    // in the normal way.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });

    Board board(o.fields);
    // There is no simulation to ask for the members here, so the count comes from the board, which
    // learns it from the chain's events. Set only now because the function refers to the board.
    if (network || recorded) {
        members = [&o, &board] { return o.syms.empty() ? board.chainSize() : o.syms.size(); };
    }
    Session session(o, board);
    session.open();
    return o.plain ? runPlain(o, members, board, session, stepped)
                   : runScreen(o, members, board, session);
}

}  // namespace Norvane::QuoteBoard

// The exit status is that of run(): 0 for a normal end, 2 for refused options, 3 for an
// inconsistent copy, 4 for an unknown chain, 5 when the recording or network could not be used.
int main(int argc, char** argv) {
    return Norvane::QuoteBoard::run(argc, argv);
}
