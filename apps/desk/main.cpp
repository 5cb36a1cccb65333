// norvane-desk: the desktop quote board. The live window of a sorted chain from the simulated
// market (or the network platform with --nats, or a recording with --replay), in a Qt window;
// --screenshot saves it as PNG after --duration seconds and exits.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "desk_window.h"
#include "norvane/sim/market.h"
#ifdef NORVANE_DESK_NATS
#include "norvane/nats/platform.h"
#include "norvane/replay/replay.h"
#endif

namespace {

// Returns the exit code for bad options and a refused subscription, 2. The others set here are 3
// for a screenshot that could not be written and 5 for a replay or network that did not start.
int refuse(const QString& why) {
    std::fprintf(stderr, "norvane-desk: %s\n", qPrintable(why));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to exist before the window and its timers, and before arguments() is read below.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("norvane-desk"));
    Norvane::Desk::DeskOptions options;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The live window of a sorted chain, in a desktop window."));
    parser.addHelpOption();
    // The defaults are read from DeskOptions, so the help text and the values used without an
    // option have one source.
    const QCommandLineOption chain(QStringLiteral("chain"), QStringLiteral("The chain shown."),
                                   QStringLiteral("NAME"), options.chain);
    const QCommandLineOption fields(QStringLiteral("fields"),
                                    QStringLiteral("The fields shown, separated by commas."),
                                    QStringLiteral("LIST"), options.fields.join(QLatin1Char(',')));
    const QCommandLineOption sort(QStringLiteral("sort"),
                                  QStringLiteral("The field the window is sorted by."),
                                  QStringLiteral("FIELD"), options.sort);
    const QCommandLineOption ascending(QStringLiteral("asc"),
                                       QStringLiteral("Ascending (descending by default)."));
    const QCommandLineOption window(QStringLiteral("window"),
                                    QStringLiteral("How many positions are shown."),
                                    QStringLiteral("N"), QString::number(options.window));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("The simulated market's seed."),
                                  QStringLiteral("N"), QStringLiteral("20261222"));
    const QCommandLineOption nats(QStringLiteral("nats"),
                                  QStringLiteral("The network platform at these server URLs "
                                                 "(separated by commas), with the NORVANE_NATS_* "
                                                 "settings of the environment."),
                                  QStringLiteral("URLS"));
    const QCommandLineOption replay(QStringLiteral("replay"),
                                    QStringLiteral("A recording (norvane-record's) to show instead "
                                                   "of a live market."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption from(QStringLiteral("from"),
                                  QStringLiteral("With --replay: where to start, in seconds after "
                                                 "the recording's start or as HH:MM:SS (UTC)."),
                                  QStringLiteral("TIME"));
    const QCommandLineOption speed(QStringLiteral("speed"),
                                   QStringLiteral("With --replay: times the recorded pace; 0 plays "
                                                  "as fast as it can."),
                                   QStringLiteral("X"), QStringLiteral("1"));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save the window as PNG and exit."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption duration(
        QStringLiteral("duration"),
        QStringLiteral("Seconds before the screenshot, or before exiting (0: run until closed)."),
        QStringLiteral("SECONDS"), QStringLiteral("0"));
    parser.addOptions({chain, fields, sort, ascending, window, seed, nats, replay, from, speed,
                       screenshot, duration});
    // parse() reports an error where process() would exit by itself, so bad options leave through
    // refuse() with its code. In return --help has to be handled here; showHelp() ends the
    // process.
    if (!parser.parse(QApplication::arguments())) {
        return refuse(parser.errorText());
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    bool ok = false;
    options.chain = parser.value(chain).trimmed();
    options.fields.clear();
    // The split drops empty parts and the check drops blank ones: "NAME, ,LAST," gives NAME and
    // LAST.
    for (const QString& field : parser.value(fields).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!field.trimmed().isEmpty()) {
            options.fields.append(field.trimmed());
        }
    }
    options.sort = parser.value(sort).trimmed();
    options.ascending = parser.isSet(ascending);
    // toInt() clears ok for text such as "20x"; 0 converts well and is stopped by the range test.
    // Each later conversion overwrites ok, so it is tested before the next one.
    options.window = parser.value(window).toInt(&ok);
    if (!ok || options.window < 1) {
        return refuse(QStringLiteral("--window %1: give a whole number of at least 1")
                          .arg(parser.value(window)));
    }
    const double seconds = parser.value(duration).toDouble(&ok);
    if (!ok || seconds < 0) {
        return refuse(
            QStringLiteral("--duration %1: give seconds, 0 or more").arg(parser.value(duration)));
    }
    // Checked whichever platform is chosen, though only the simulated market uses it.
    const qulonglong seedValue = parser.value(seed).toULongLong(&ok);
    if (!ok) {
        return refuse(QStringLiteral("--seed %1: give a whole number").arg(parser.value(seed)));
    }
    if (options.fields.isEmpty()) {
        return refuse(QStringLiteral("--fields: give at least one field"));
    }
    // The window finds the header column of the sort by the field's name, so the field must be
    // shown. "--fields NAME,LAST" alone is refused, because the sort is still PCTCHNG; adding
    // "--sort LAST" makes it pass. The comparison is case-sensitive.
    if (!options.fields.contains(options.sort)) {
        return refuse(QStringLiteral("--sort %1: not among the fields shown; add it to --fields")
                          .arg(options.sort));
    }
    // The timer that takes the picture is started only for a duration above 0, so without one the
    // file would not be written.
    if (parser.isSet(screenshot) && seconds <= 0) {
        return refuse(QStringLiteral("--screenshot needs --duration: the seconds to wait first"));
    }

    // Declared ahead of the branches that fill it and of everything that uses it. Locals are
    // destroyed in reverse order, so the market goes after the window and after the scoped
    // platform.
    std::unique_ptr<Norvane::Platforms::Platform> market;
    // isSet() is true only for options that were typed, so the default speed of 1 does not trip
    // this test.
    if ((parser.isSet(from) || parser.isSet(speed)) && !parser.isSet(replay)) {
        return refuse(QStringLiteral("--from and --speed need --replay"));
    }
    if (parser.isSet(replay) && parser.isSet(nats)) {
        return refuse(QStringLiteral("--replay excludes --nats"));
    }
    if (parser.isSet(replay)) {
#ifdef NORVANE_DESK_NATS
        const double pace = parser.value(speed).toDouble(&ok);
        if (!ok || pace < 0) {
            return refuse(
                QStringLiteral("--speed %1: give a number, 0 or more").arg(parser.value(speed)));
        }
        try {
            const std::string path = parser.value(replay).toStdString();
            // The recording is inspected before the platform is built, because its start time is
            // what --from is counted from and its chains fill the window's picker.
            const Norvane::Replay::RecordingInfo info = Norvane::Replay::inspectRecording(path);
            const auto start =
                Norvane::Replay::startAfter(parser.value(from).toStdString(), info.startMs);
            if (!start) {
                return refuse(QStringLiteral("--from %1: give seconds after the recording's "
                                             "start, or HH:MM:SS")
                                  .arg(parser.value(from)));
            }
            Norvane::Replay::ReplaySettings settings;
            settings.path = path;
            settings.from = *start;
            settings.speed = pace;
            for (const std::string& name : info.chains) {
                options.chains.append(QString::fromStdString(name));
            }
            market = std::make_unique<Norvane::Replay::ReplayPlatform>(settings);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "replay: %s\n", error.what());
            return 5;
        }
#else
        return refuse(QStringLiteral("--replay: this build has no replay platform"));
#endif
    } else if (parser.isSet(nats)) {
#ifdef NORVANE_DESK_NATS
        try {
            Norvane::Nats::NatsSettings settings = Norvane::Nats::NatsSettings::fromEnvironment({});
            // The URLs given with --nats replace any servers from the environment; the other
            // settings read there stay.
            settings.servers.clear();
            for (const QString& url :
                 parser.value(nats).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                settings.servers.push_back(url.trimmed().toStdString());
            }
            auto network = std::make_unique<Norvane::Nats::NatsPlatform>(settings);
            // Blocks for up to 10 s before any window is shown, then says what is still awaited
            // and ends with 5.
            if (!network->waitUntilReady(std::chrono::seconds(10))) {
                std::fprintf(stderr, "network: not ready within 10 s, waiting for %s\n",
                             network->waitingFor().c_str());
                return 5;
            }
            // No chain names are added in this branch, so the picker offers just the chain given
            // with --chain.
            market = std::move(network);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "network: %s\n", error.what());
            return 5;
        }
#else
        return refuse(QStringLiteral("--nats: this build has no network platform"));
#endif
    } else {
        Norvane::Sim::MarketConfig config;
        config.seed = seedValue;
        config.churnInterval = std::chrono::milliseconds(2000);
        auto simulated = std::make_unique<Norvane::Sim::SimulatedMarket>(config);
        // The market's own chains fill the picker; the window puts the --chain name in front if it
        // is not among them.
        for (const std::string& name : simulated->chainNames()) {
            options.chains.append(QString::fromStdString(name));
        }
        market = std::move(simulated);
    }
    // Refers to the market without owning it, so it has to be declared after it and end before it.
    Norvane::Platforms::ScopedPlatform active(*market);

    // Kept outside the block because the timer's lambda writes to it by reference and it is read
    // after the window is gone.
    int code = 0;
    {
        Norvane::Desk::DeskWindow desk(options);
        if (!desk.open()) {
            return refuse(QStringLiteral("--chain %1: the library refused the subscription")
                              .arg(options.chain));
        }
        desk.show();
        if (seconds > 0) {
            const QString file = parser.value(screenshot);
            // The timer counts whole milliseconds, so 2.5 seconds become 2500. With the window as
            // context the call is dropped if the window is destroyed first. Without a file name
            // the timer just quits.
            QTimer::singleShot(static_cast<int>(seconds * 1000), &desk, [&desk, &code, file] {
                if (!file.isEmpty() && !desk.grab().save(file, "PNG")) {
                    std::fprintf(stderr, "--screenshot %s: could not be written\n",
                                 qPrintable(file));
                    code = 3;
                }
                QApplication::quit();
            });
        }
        const int loop = QApplication::exec();
        // quit() ends the loop with 0, so a failed screenshot's 3 has to take precedence over the
        // loop's result.
        code = code != 0 ? code : loop;
    }
    return code;
}
