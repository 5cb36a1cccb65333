// What the quote board asks of the library: its options, the channel with its conflating event
// queue, and the table layout the plain and the full-screen views share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_options.h"
#include "board.h"
#include "norvane/sim/market.h"

namespace Norvane::QuoteBoard {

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
    // Seconds of the simulated market's virtual clock before the one frame printed; 0: live.
    double stepped = 0;
    bool plain = false;
    bool sorted = true;
    bool paused = false;
};

// The handlers run on the drawing thread, inside its dispatch of the queue, and apply each event
// to the board directly. The queue conflates, so a slow frame holds no backlog. Changes of the
// sort field, direction, window or view go to the running subscription; a new chain or list
// opens a new one.
class Session {
  public:
    Session(Options& options, Board& board);
    void open();
    void resort();
    void reopen();
    void togglePause();
    void close();
    void drain();

  private:
    Options& m_options;
    Board& m_board;
    std::shared_ptr<DS::EventQueue> m_queue;
    DS::DataStreamChannel m_channel;
};

// The table: a column per field that fits in width. The instrument and the sort column stay
// whatever the width; the others are dropped from the right first.
struct Layout {
    std::vector<std::string> fields;
    std::vector<std::string> hidden;
};
int columnWidth(const std::string& field);
Layout layoutFor(const Options& options, int width);
// The header line; the sorted column carries "^" (ascending) or "v" (descending).
std::string headerText(const Options& options, const Layout& layout);
// One row: position, instrument, then its cells; an instrument whose status is not OK shows
// the status in place of its fields.
std::string rowText(const Board& board, const Layout& layout, std::size_t position);
// What is shown: the chain or list, the order, and the window. rowsFit is how many rows the
// screen holds (-1: all); the window on screen is said, and the subscription's beside it when
// the screen holds fewer.
std::string title(const Options& options, std::size_t members, int rowsFit);
std::string statusLine(Board& board, const Options& options, std::size_t members,
                       Clock::time_point now);
// How many members the chain (or list) shown has now.
using MemberCount = std::function<std::size_t()>;

// Moves a stepped market's virtual clock (the simulated market's or a replay's).
using Advance = std::function<void(std::chrono::milliseconds)>;

// stepped: how to advance a stepped market, or empty for a live one.
int runPlain(Options& options, const MemberCount& members, Board& board, Session& session,
             const Advance& stepped);
int runScreen(Options& options, const MemberCount& members, Board& board, Session& session);

bool interrupted();
using Apps::splitList;
using Apps::trimmed;

}  // namespace Norvane::QuoteBoard
