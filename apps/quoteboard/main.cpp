// The quote board: the live window of a sorted chain (or list) from the simulated market, as a
// full-screen table, or as plain text once a second for scripts and pipes.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "board.h"
#include "norvane/sim/market.h"

// Last: curses defines OK and ERR as macros, which the status enumerations above spell out.
#include <curses.h>

namespace Norvane::QuoteBoard {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_interrupted{false};

struct Options {
    std::string chain = "CHAIN.MAJORS";
    std::vector<std::string> syms;
    std::vector<std::string> fields{"NAME",   "LAST", "NETCHNG", "PCTCHNG",
                                    "VOLUME", "BID",  "ASK",     "TRDTIME"};
    std::string sort = "PCTCHNG";
    bool ascending = false;
    int window = 20;
    std::string rate = "HIGH";
    std::uint64_t seed = 20261222;
    double duration = 0;
    bool plain = false;
    bool sorted = true;
    bool paused = false;
};

DS::UpdateTickRate rateOf(const std::string& name) {
    if (name == "LOW")
        return DS::UpdateTickRate::LOW;
    if (name == "MEDIUM")
        return DS::UpdateTickRate::MEDIUM;
    if (name == "FULL_TICK")
        return DS::UpdateTickRate::FULL_TICK;
    return DS::UpdateTickRate::HIGH;
}

// The channel and what the board asks of it. A change of the sort field, direction, window or
// view goes to the running subscription: the channel tells the board's copy how to become the
// new window, and the records arrive through the queue behind everything before them.
class Session {
  public:
    // The handlers run on the drawing thread, inside its dispatch of the queue: they apply each
    // event to the board directly. The queue conflates, so a slow frame holds no backlog.
    Session(Options& options, std::shared_ptr<DS::EventQueue> queue, Board& board)
        : m_options(options), m_queue(std::move(queue)), m_board(board) {
        m_channel.set_EventQueue(m_queue);
        m_channel.add_OnMultiChange(
            [this](DS::DataStreamChannel&, const DS::MultiChangeEventArgs& e) {
                m_board.apply(e, Clock::now());
            });
        m_channel.add_OnMultiUpdate(
            [this](DS::DataStreamChannel&, const DS::MultiUpdateEventArgs& e) {
                m_board.apply(e, Clock::now());
            });
        m_channel.add_OnStatus([this](DS::DataStreamChannel&, const DS::StatusEventArgs& e) {
            m_board.apply(e, Clock::now());
        });
        m_channel.add_OnChainStatus(
            [this](DS::DataStreamChannel&, const DS::ChainStatusEventArgs& e) {
                m_board.apply(e, Clock::now());
            });
        m_channel.add_OnGenericMessageError(
            [this](DS::DataStreamChannel&, const DS::GenericMessageErrorEventArgs& e) {
                m_board.apply(e, Clock::now());
            });
    }

    // The drawing thread's share of the work: every event that waits.
    void drain() { m_queue->dispatch(); }

    void open() {
        m_channel.get_Fields()->clear();
        for (const std::string& field : m_options.fields) {
            m_channel.get_Fields()->emplace_back(widen(field));
        }
        const bool list = !m_options.syms.empty();
        std::vector<std::u16string> initial;
        if (list) {
            m_channel.set_Sym(std::nullopt);
            m_channel.get_Syms()->clear();
            for (const std::string& sym : m_options.syms) {
                m_channel.get_Syms()->emplace_back(widen(sym));
                if (static_cast<int>(initial.size()) < m_options.window) {
                    initial.push_back(widen(sym));
                }
            }
        } else {
            m_channel.set_Sym(widen(m_options.chain));
        }
        // A list without a sort field keeps its own order; a plain chain shows all its members,
        // so that sorting it later sorts them all.
        m_channel.set_SortedField(
            m_options.sorted ? std::make_shared<DS::FieldDescription>(widen(m_options.sort))
                             : std::make_shared<DS::FieldDescription>(u""));
        if (!m_options.sorted && !list) {
            m_channel.set_SortedField(nullptr);
        }
        m_channel.set_SortDirection(direction());
        m_channel.set_DisplayedInstruments(!m_options.sorted && !list ? -1 : m_options.window);
        m_channel.set_UpdateRate(rateOf(m_options.rate));
        m_board.reset(initial);
        m_channel.Subscribe();
        if (m_options.paused) {
            m_channel.Pause();
        }
    }

    // The options' sorting, on the running subscription.
    void resort() {
        const bool list = !m_options.syms.empty();
        if (!m_options.sorted && !list) {
            m_channel.ResetSortingAndFilter();
            return;
        }
        m_channel.SetSortingAndFilter(
            DS::FieldDescription(m_options.sorted ? widen(m_options.sort) : std::u16string()),
            direction(), m_options.window);
    }

    void togglePause() {
        m_options.paused = !m_options.paused;
        if (m_options.paused) {
            m_channel.Pause();
        } else {
            m_channel.Resume();
        }
    }

    void close() { m_channel.Unsubscribe(); }

  private:
    DS::SortingDirection direction() const {
        return m_options.ascending ? DS::SortingDirection::ASCENDING
                                   : DS::SortingDirection::DESCENDING;
    }

    Options& m_options;
    std::shared_ptr<DS::EventQueue> m_queue;
    Board& m_board;
    DS::DataStreamChannel m_channel;
};

std::string title(const Options& o) {
    std::ostringstream out;
    out << (o.syms.empty() ? o.chain : "list of " + std::to_string(o.syms.size()));
    if (o.sorted) {
        out << "  sorted by " << o.sort << (o.ascending ? " asc" : " desc");
    } else {
        out << "  in chain order";
    }
    out << "  window " << o.window << "  rate " << o.rate;
    return out.str();
}

std::string statusLine(Board& board, const Options& o, std::size_t members, Clock::time_point now) {
    std::ostringstream out;
    out << "chain " << board.chainStatus() << "  members " << members << "  events/s "
        << static_cast<int>(board.eventsPerSecond(now)) << (o.paused ? "  PAUSED" : "  live");
    for (const auto& [status, count] : board.statusCounts()) {
        if (status != "OK") {
            out << "  " << status << " " << count;
        }
    }
    if (!board.lastError().empty()) {
        out << "  last error: " << board.lastError();
    }
    return out.str();
}

int columnWidth(const std::string& field) {
    return field == "NAME" ? 22 : field == "VOLUME" ? 11 : 10;
}

std::string tableText(const Board& board) {
    std::ostringstream out;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%3s  %-10s", "#", "INSTRUMENT");
    out << buffer;
    for (const std::string& field : board.fields()) {
        std::snprintf(buffer, sizeof buffer, field == "NAME" ? " %-*s" : " %*s", columnWidth(field),
                      field.c_str());
        out << buffer;
    }
    out << "\n";
    for (std::size_t j = 0; j < board.rows().size(); ++j) {
        const std::u16string& row = board.rows()[j];
        std::snprintf(buffer, sizeof buffer, "%3zu  %-10s", j + 1, narrow(row).c_str());
        out << buffer;
        for (const std::string& field : board.fields()) {
            const std::string text =
                board.cell(row, field).text.substr(0, static_cast<std::size_t>(columnWidth(field)));
            std::snprintf(buffer, sizeof buffer, field == "NAME" ? " %-*s" : " %*s",
                          columnWidth(field), text.c_str());
            out << buffer;
        }
        out << "\n";
    }
    return out.str();
}

std::size_t memberCount(const Options& o, const Sim::SimulatedMarket& market) {
    return o.syms.empty() ? market.chainMembers(o.chain).size() : o.syms.size();
}

int runPlain(Options& o, Sim::SimulatedMarket& market, Board& board, Session& session) {
    const Clock::time_point start = Clock::now();
    Clock::time_point nextPrint = start + 1s;
    auto print = [&](Clock::time_point now) {
        std::cout << title(o) << "\n"
                  << statusLine(board, o, memberCount(o, market), now) << "\n"
                  << tableText(board) << std::endl;
    };
    while (!g_interrupted) {
        const Clock::time_point now = Clock::now();
        session.drain();
        if (now >= nextPrint) {
            print(now);
            nextPrint += 1s;
        }
        if (o.duration > 0 && now - start >= std::chrono::duration<double>(o.duration)) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    session.close();
    return board.copyConsistent() ? 0 : 3;
}

int runScreen(Options& o, Sim::SimulatedMarket& market, Board& board, Session& session) {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(100);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(1, COLOR_GREEN, -1);
        init_pair(2, COLOR_RED, -1);
        init_pair(3, COLOR_CYAN, -1);
    }
    const std::vector<std::string> numeric{"LAST", "NETCHNG", "PCTCHNG", "VOLUME",
                                           "BID",  "ASK",     "HIGH",    "LOW"};
    std::vector<std::string> sortable;
    for (const std::string& field : o.fields) {
        if (std::find(numeric.begin(), numeric.end(), field) != numeric.end() || field == "NAME" ||
            field == "TRDTIME") {
            sortable.push_back(field);
        }
    }
    const Clock::time_point start = Clock::now();
    bool running = true;
    while (running && !g_interrupted) {
        const Clock::time_point now = Clock::now();
        session.drain();
        erase();
        attron(A_BOLD);
        mvprintw(0, 0, "%s", title(o).c_str());
        attroff(A_BOLD);
        int column = 0;
        attron(COLOR_PAIR(3));
        mvprintw(2, 0, "%3s  %-10s", "#", "INSTRUMENT");
        column = 15;
        for (const std::string& field : o.fields) {
            mvprintw(2, column, field == "NAME" ? " %-*s" : " %*s", columnWidth(field),
                     field.c_str());
            column += columnWidth(field) + 1;
        }
        attroff(COLOR_PAIR(3));
        for (std::size_t j = 0; j < board.rows().size() && static_cast<int>(j) + 3 < LINES - 2;
             ++j) {
            const std::u16string& row = board.rows()[j];
            const int y = static_cast<int>(j) + 3;
            mvprintw(y, 0, "%3zu  %-10s", j + 1, narrow(row).c_str());
            column = 15;
            for (const std::string& field : o.fields) {
                const Cell& cell = board.cell(row, field);
                const bool flash = cell.direction != 0 && now - cell.changedAt < 700ms;
                const int pair = cell.direction > 0 ? 1 : 2;
                if (flash) {
                    attron(COLOR_PAIR(pair) | A_BOLD);
                }
                const std::string text =
                    cell.text.substr(0, static_cast<std::size_t>(columnWidth(field)));
                mvprintw(y, column, field == "NAME" ? " %-*s" : " %*s", columnWidth(field),
                         text.c_str());
                if (flash) {
                    attroff(COLOR_PAIR(pair) | A_BOLD);
                }
                column += columnWidth(field) + 1;
            }
        }
        mvprintw(LINES - 2, 0, "%s", statusLine(board, o, memberCount(o, market), now).c_str());
        attron(A_DIM);
        mvprintw(LINES - 1, 0,
                 "q quit  s/S sort field  d direction  +/- window  p pause  u sorted/plain");
        attroff(A_DIM);
        refresh();

        const int key = getch();
        auto cycle = [&](int step) {
            if (sortable.empty()) {
                return;
            }
            auto it = std::find(sortable.begin(), sortable.end(), o.sort);
            const auto n = static_cast<long>(sortable.size());
            const long at = it == sortable.end() ? 0 : (it - sortable.begin() + step + n) % n;
            o.sort = sortable[static_cast<std::size_t>(at)];
            o.sorted = true;
            session.resort();
        };
        switch (key) {
            case 'q':
                running = false;
                break;
            case 's':
                cycle(1);
                break;
            case 'S':
                cycle(-1);
                break;
            case 'd':
                o.ascending = !o.ascending;
                session.resort();
                break;
            case '+':
                o.window = std::min(o.window + 1, 200);
                session.resort();
                break;
            case '-':
                o.window = std::max(o.window - 1, 1);
                session.resort();
                break;
            case 'p':
                session.togglePause();
                break;
            case 'u':
                o.sorted = !o.sorted;
                session.resort();
                break;
            default:
                break;
        }
        if (o.duration > 0 && now - start >= std::chrono::duration<double>(o.duration)) {
            running = false;
        }
    }
    session.close();
    endwin();
    return 0;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

}  // namespace

int run(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Live quote board: the sorted window of a chain or a list on the simulated market.\n"
        "Keys: q quit, s/S sort field, d direction, +/- window, p pause, u sorted/plain view."};
    std::string fields;
    std::string syms;
    app.add_option("--chain", o.chain,
                   "Chain to show (CHAIN.MAJORS, CHAIN.TECH, CHAIN.SMALL, CHAIN.ALL, CHAIN.WIDE)")
        ->capture_default_str();
    app.add_option("--syms", syms, "Comma-separated instruments: a sorted list instead of a chain");
    app.add_option("--fields", fields, "Comma-separated fields to show")
        ->default_str("NAME,LAST,NETCHNG,PCTCHNG,VOLUME,BID,ASK,TRDTIME");
    app.add_option("--sort", o.sort, "Field that orders the window")->capture_default_str();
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
    app.add_option("--duration", o.duration, "Seconds to run; 0 runs until q or Ctrl-C")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_flag("--plain", o.plain, "Print the window as plain text once a second");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (!fields.empty()) {
        o.fields = splitList(fields);
    }
    if (o.fields.empty()) {
        std::cerr << "--fields: give at least one field\n";
        return 2;
    }
    o.syms = splitList(syms);
    if (!o.plain && (isatty(STDOUT_FILENO) == 0 || isatty(STDIN_FILENO) == 0)) {
        std::cerr << "Not a terminal: printing plain text (use --plain to say so).\n";
        o.plain = true;
    }

    Sim::MarketConfig config;
    config.seed = o.seed;
    config.mode = Sim::Mode::Live;
    config.churnInterval = std::chrono::milliseconds(2000);
    Sim::SimulatedMarket market(config);
    Sim::ScopedPlatform platform(market);
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });

    Board board(o.fields);
    Session session(o, std::make_shared<DS::EventQueue>(DS::EventQueueOptions{true}), board);
    session.open();
    return o.plain ? runPlain(o, market, board, session) : runScreen(o, market, board, session);
}

}  // namespace Norvane::QuoteBoard

int main(int argc, char** argv) {
    return Norvane::QuoteBoard::run(argc, argv);
}
