// The board's table layout, shared by both views, and the full-screen view with its keys.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "session.h"

// Last: curses defines OK and ERR as macros, which the status enumerations above spell out.
#include <curses.h>

namespace Norvane::QuoteBoard {

namespace {

using namespace std::chrono_literals;

// Width before the first field: 3 for the number, 2 spaces, 10 for the instrument and the space
// that separates the first column. headerText, rowText and runScreen all have to keep to it.
constexpr int kLeading = 16;  // "  #  INSTRUMENT "

// Gives exactly width characters by cutting first and filling after; since the cut text is never
// longer than width, the subtraction for the fill cannot wrap around. left puts the text at the
// left edge, as for names; numbers go to the right.
std::string padded(const std::string& text, int width, bool left) {
    const std::string cut = text.substr(0, static_cast<std::size_t>(width));
    const std::string fill(static_cast<std::size_t>(width) - cut.size(), ' ');
    return left ? cut + fill : fill + cut;
}

const char* const kHelp[] = {
    "Keys",
    "",
    "  q        quit",
    "  ?        this help (any key returns)",
    "  s / S    next / previous sort field",
    "  d        flip the sort direction",
    "  + / -    one row more / less in the window",
    "  p        pause / resume",
    "  u        sorted window / plain chain order",
    "  c        show another chain (asks for its name)",
    "  l        show a list of instruments (asks for them, comma-separated)",
};

// "  ... 3 more rows; hidden: BID, ASK (a wider terminal shows them)"
std::string hiddenNotice(std::size_t moreRows, const std::vector<std::string>& hidden) {
    std::string out = "  ...";
    if (moreRows > 0) {
        out += " " + std::to_string(moreRows) + " more rows";
    }
    if (!hidden.empty()) {
        out += moreRows > 0 ? "; hidden:" : " hidden:";
        for (std::size_t i = 0; i < hidden.size(); ++i) {
            out += (i == 0 ? " " : ", ") + hidden[i];
        }
    }
    return out;
}

// The keys, in words where the width allows, else the keys alone: never cut.
std::string keyLine(int width) {
    const std::string full =
        "q quit  ? help  s/S sort  d direction  +/- window  p pause  u view  c chain  l list";
    const std::string brief = "q quit ? help  s S d + - p u c l";
    return static_cast<int>(full.size()) <= width ? full : brief;
}

// Asks on the bottom line and returns what was typed, at most 255 characters. An empty answer
// means no change to its callers.
std::string prompt(const char* question) {
    // The loop runs with echo off, the cursor hidden and a 100 ms key timeout. Typing a line needs
    // the opposite of all three, and without timeout(-1) the input would give up after a tenth of
    // a second.
    echo();
    curs_set(1);
    timeout(-1);
    move(LINES - 1, 0);
    clrtoeol();
    printw("%s", question);
    char text[256] = {};
    getnstr(text, static_cast<int>(sizeof text) - 1);
    // Back to the loop's settings; if the timeout stayed off, getch would block and the board
    // would stand still until a key was pressed.
    noecho();
    curs_set(0);
    timeout(100);
    return text;
}

}  // namespace

int columnWidth(const std::string& field) {
    return field == "NAME" ? 22 : field == "VOLUME" ? 11 : 10;
}

// Sorts the fields into shown and hidden while keeping their order. With 80 columns, the default
// fields and a sort by PCTCHNG, 27 are taken at the start; NAME, LAST and NETCHNG bring that to
// 72, VOLUME would make it 84, so VOLUME, BID, ASK and TRDTIME are hidden.
Layout layoutFor(const Options& options, int width) {
    Layout layout;
    // The sort column is placed first, so that only the others are left out.
    const bool sortShown = options.sorted && std::find(options.fields.begin(), options.fields.end(),
                                                       options.sort) != options.fields.end();
    // Each column counts one more than its width, for the space in front of it.
    int used = kLeading + (sortShown ? columnWidth(options.sort) + 1 : 0);
    bool full = false;
    for (const std::string& field : options.fields) {
        // Its width is already in used, so it is shown in its usual place even when fields before
        // it were hidden.
        if (sortShown && field == options.sort) {
            layout.fields.push_back(field);
            continue;
        }
        const int next = columnWidth(field) + 1;
        // Once one field does not fit, all later ones except the sort field are hidden too, even a
        // narrower one that would still fit; so the columns shown do not skip about in the list.
        full = full || used + next > width;
        if (full) {
            layout.hidden.push_back(field);
            continue;
        }
        layout.fields.push_back(field);
        used += next;
    }
    return layout;
}

// The five characters, the ten of the instrument and the space before each field line up with
// rowText; both take their widths from columnWidth.
std::string headerText(const Options& options, const Layout& layout) {
    std::string out = "  #  " + padded("INSTRUMENT", 10, true);
    for (const std::string& field : layout.fields) {
        std::string name = field;
        // The mark becomes part of the name before padding, so the column keeps its width: PCTCHNG
        // turns into "PCTCHNG v", 9 of its 10 characters.
        if (options.sorted && field == options.sort) {
            name += options.ascending ? " ^" : " v";
        }
        out += " " + padded(name, columnWidth(field), field == "NAME");
    }
    return out;
}

// position counts from 0 and must be below board.rows().size(); the number shown is one higher.
std::string rowText(const Board& board, const Layout& layout, std::size_t position) {
    const std::u16string& row = board.rows()[position];
    char number[8];
    std::snprintf(number, sizeof number, "%3zu", position + 1);
    std::string out = std::string(number) + "  " + padded(DS::ToUtf8(row), 10, true);
    // An instrument with a status other than OK shows that status instead of its values, so old
    // prices are not taken for live ones.
    if (const auto status = board.troubleOf(row)) {
        return out + "  [" + DS::ToString(*status) + "]";
    }
    for (const std::string& field : layout.fields) {
        out += " " + padded(board.cell(row, field).text, columnWidth(field), field == "NAME");
    }
    return out;
}

// rowsFit is the number of rows the screen has room for, or negative when there is no screen, as
// in plain text.
std::string title(const Options& o, std::size_t members, int rowsFit) {
    std::ostringstream out;
    const bool list = !o.syms.empty();
    out << (list ? "list of " + std::to_string(o.syms.size()) : o.chain);
    if (o.sorted) {
        out << "  sorted by " << o.sort << (o.ascending ? " asc" : " desc");
    } else {
        out << (list ? "  in list order" : "  in chain order");
    }
    // A plain chain shows every member; a sorted window or a list its window.
    const bool everyMember = !o.sorted && !list;
    const std::size_t wanted = everyMember ? members : static_cast<std::size_t>(o.window);
    if (everyMember) {
        out << "  all " << members << " members";
    } else {
        out << "  window " << o.window;
    }
    // Says that the view is cut by the screen and not by the window: a window of 20 with room for
    // 18 gives "window 20 (18 on screen)".
    if (rowsFit >= 0 && wanted > static_cast<std::size_t>(rowsFit)) {
        out << " (" << rowsFit << " on screen)";
    }
    out << "  rate " << o.rate;
    return out.str();
}

// The board is not const here because eventsPerSecond is not a const method. A stepped run shows
// its virtual seconds, as a rate per real second would depend on the machine.
std::string statusLine(Board& board, const Options& o, std::size_t members, Clock::time_point now) {
    std::ostringstream out;
    out << "chain " << board.chainStatus() << "  members " << members;
    if (o.stepped > 0) {
        out << "  stepped " << o.stepped << " s";
    } else {
        out << "  events/s " << static_cast<int>(board.eventsPerSecond(now))
            << (o.paused ? "  PAUSED" : "  live");
    }
    // Names arrive before values: say that the rows without values are still coming.
    if (const std::size_t waiting = board.rowsWithoutValues(); waiting > 0) {
        out << "  awaiting values " << waiting << " of " << board.rows().size();
    }
    for (const auto& [status, count] : board.statusCounts()) {
        if (status != "OK") {
            out << "  " << status << " " << count;
        }
    }
    if (!board.errors().empty()) {
        out << "  errors:";
        for (const std::string& error : board.errors()) {
            out << " [" << error << "]";
        }
    }
    return out.str();
}

// Draws, waits for a key, acts on it and repeats. Key actions change the shared options first and
// then tell the session, so the next frame's title and header already show the new state.
int runScreen(Options& o, const MemberCount& memberCount, Board& board, Session& session) {
    initscr();
    // cbreak hands over keys without waiting for Enter but leaves Ctrl-C as a signal, which ends
    // the loop through interrupted().
    cbreak();
    noecho();
    // Makes curses deliver an arrow or function key as one code, instead of an escape sequence
    // whose letters could be taken for commands.
    keypad(stdscr, TRUE);
    curs_set(0);
    // getch below returns ERR after 100 ms without a key, so the board is redrawn about ten times
    // a second and the loop needs no sleep.
    timeout(100);
    if (has_colors()) {
        start_color();
        // Allows -1 as a background in the pairs below, so the terminal's own background is kept.
        use_default_colors();
        init_pair(1, COLOR_GREEN, -1);
        init_pair(2, COLOR_RED, -1);
        init_pair(3, COLOR_CYAN, -1);
    }
    const std::vector<std::string> sortable = o.fields;
    const Clock::time_point start = Clock::now();
    bool running = true;
    bool help = false;
    while (running && !interrupted()) {
        const Clock::time_point now = Clock::now();
        // Before drawing and also while the help is shown, so events do not pile up behind it.
        session.drain();
        // Blanks only the buffer; refresh then sends what differs from the last frame, which keeps
        // the picture from flickering.
        erase();
        // Title, blank, header; the rows; a marker line, the status line, the keys.
        const int rowsFit = std::max(1, LINES - 6);
        if (help) {
            const int lines = static_cast<int>(std::size(kHelp));
            // When the 11 lines do not fit, one line is given up for the notice: a terminal of 8
            // lines shows 7 and says that 4 more exist.
            const int fit = lines <= LINES ? lines : std::max(0, LINES - 1);
            for (int i = 0; i < fit; ++i) {
                mvprintw(i, 2, "%s", kHelp[i]);
            }
            if (fit < lines) {
                attron(A_DIM);
                mvprintw(LINES - 1, 2, "(%d more lines: a taller terminal shows them)",
                         lines - fit);
                attroff(A_DIM);
            }
        } else {
            attron(A_BOLD);
            // Texts go through "%s" so that a percent sign in a name or an error is not read as a
            // format.
            mvprintw(0, 0, "%s", title(o, memberCount(), rowsFit).c_str());
            attroff(A_BOLD);
            const Layout layout = layoutFor(o, COLS);
            attron(COLOR_PAIR(3));
            mvprintw(2, 0, "%s", headerText(o, layout).c_str());
            attroff(COLOR_PAIR(3));
            const std::size_t rows = board.rows().size();
            const std::size_t shown = std::min(rows, static_cast<std::size_t>(rowsFit));
            for (std::size_t j = 0; j < shown; ++j) {
                const int y = static_cast<int>(j) + 3;
                // Only the number and instrument are taken from rowText; the fields are drawn one
                // by one below because each can have its own colour.
                mvprintw(y, 0, "%s", rowText(board, layout, j).substr(0, kLeading).c_str());
                const std::u16string& row = board.rows()[j];
                if (const auto status = board.troubleOf(row)) {
                    attron(A_DIM);
                    mvprintw(y, kLeading, "[%s]", DS::ToString(*status).c_str());
                    attroff(A_DIM);
                    continue;
                }
                // One less than kLeading because every field is printed with its separating space
                // in front; the first space falls on the last of the leading characters.
                int column = kLeading - 1;
                for (const std::string& field : layout.fields) {
                    const Cell cell = board.cell(row, field);
                    // now was taken before the drain, so a cell changed in this pass may carry a
                    // slightly later time; the difference is then negative and still counts as a
                    // flash.
                    const bool flash = cell.direction != 0 && now - cell.changedAt < 700ms;
                    const int pair = cell.direction > 0 ? 1 : 2;
                    if (flash) {
                        attron(COLOR_PAIR(pair) | A_BOLD);
                    }
                    mvprintw(y, column, " %s",
                             padded(cell.text, columnWidth(field), field == "NAME").c_str());
                    if (flash) {
                        attroff(COLOR_PAIR(pair) | A_BOLD);
                    }
                    column += columnWidth(field) + 1;
                }
            }
            if (shown < rows || !layout.hidden.empty()) {
                attron(A_DIM);
                mvprintw(static_cast<int>(shown) + 3, 0, "%s",
                         hiddenNotice(rows - shown, layout.hidden).c_str());
                attroff(A_DIM);
            }
            mvprintw(LINES - 2, 0, "%s", statusLine(board, o, memberCount(), now).c_str());
            attron(A_DIM);
            mvprintw(LINES - 1, 0, "%s", keyLine(COLS).c_str());
            attroff(A_DIM);
        }
        refresh();

        const int key = getch();
        // The key that closes the help is used up: q returns to the board here and does not quit.
        if (help && key != ERR) {
            help = false;
            continue;
        }
        const auto members = static_cast<int>(memberCount());
        // Moves the sort by step places around the list of fields. Adding n before the remainder
        // keeps it from going negative: with 8 fields, S on the first gives (0 - 1 + 8) % 8 = 7,
        // the last. It also turns a plain view into a sorted one.
        auto cycle = [&](int step) {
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
            case '?':
                help = true;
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
                // No more rows than the members and the screen can show, and never fewer than
                // now: a window already past the screen stays as it is.
                if (const int grown = std::min({o.window + 1, std::max(1, members), rowsFit, 200});
                    grown > o.window) {
                    o.window = grown;
                    session.resort();
                }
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
            case 'c':
                if (const std::string chain = prompt("chain: "); !chain.empty()) {
                    o.chain = chain;
                    // The list has to go, because open() prefers a list to a chain whenever there
                    // is one.
                    o.syms.clear();
                    session.reopen();
                }
                break;
            case 'l':
                // Commas without names between them give an empty list, which leaves the board as
                // it was, like an empty answer.
                if (std::vector<std::string> list = splitList(prompt("instruments: "));
                    !list.empty()) {
                    o.syms = std::move(list);
                    // A new list starts sorted even if the view before was plain; u then switches
                    // to the list's own order.
                    o.sorted = true;
                    session.reopen();
                }
                break;
            default:
                break;
        }
        // Uses the time from the start of the pass, so a run ends up to one key wait after its
        // duration.
        if (o.duration > 0 && now - start >= std::chrono::duration<double>(o.duration)) {
            running = false;
        }
    }
    // The subscription ends first, then endwin gives the terminal back its normal mode; without
    // that the shell would be left without echo and with a hidden cursor.
    session.close();
    endwin();
    return 0;
}

}  // namespace Norvane::QuoteBoard
