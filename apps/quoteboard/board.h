// The quote board's model: the host's copy of the window kept from change records, the latest field
// values with their tick direction, and the status figures of the status line. It knows nothing of
// the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "norvane/datastreaming.h"

namespace Norvane::QuoteBoard {

namespace DS = Norvane::Data::DataStreaming;
using Clock = std::chrono::steady_clock;

std::string narrow(const std::u16string& text);
std::u16string widen(const std::string& text);

// The events the board draws from; the handlers run on the drawing thread, inside its dispatch of
// the library's event queue.
using Event = std::variant<DS::MultiChangeEventArgs, DS::MultiUpdateEventArgs, DS::StatusEventArgs,
                           DS::ChainStatusEventArgs, DS::GenericMessageErrorEventArgs>;

struct Cell {
    std::string text;
    int direction = 0;  // +1 up, -1 down, 0 unchanged, by the raw value
    Clock::time_point changedAt{};
};

class Board {
  public:
    explicit Board(std::vector<std::string> fields) : m_fields(std::move(fields)) {}

    // Starts a fresh copy: empty for a chain, or the first instruments of a sorted list.
    void reset(std::vector<std::u16string> initialRows = {});
    void apply(const Event& event, Clock::time_point now);

    const std::vector<std::u16string>& rows() const { return m_rows; }
    const std::vector<std::string>& fields() const { return m_fields; }
    // The cell of an instrument's field; an empty cell when nothing arrived yet.
    const Cell& cell(const std::u16string& instrument, const std::string& field) const;
    std::string chainStatus() const { return m_chainStatus; }
    std::string lastError() const { return m_lastError; }
    std::map<std::string, int> statusCounts() const;
    // Events in the last whole second.
    double eventsPerSecond(Clock::time_point now);
    bool copyConsistent() const { return m_consistent; }

  private:
    void applyChanges(const DS::ChangeItemList& changes);

    std::vector<std::string> m_fields;
    std::vector<std::u16string> m_rows;
    std::map<std::u16string, std::map<std::string, Cell>> m_cells;
    std::map<std::u16string, DS::SymStatus> m_statuses;
    std::string m_chainStatus = "-";
    std::string m_lastError;
    bool m_consistent = true;
    std::deque<Clock::time_point> m_recent;
};

std::string statusName(DS::SymStatus status);
std::string chainStatusName(DS::ChainStatus status);

}  // namespace Norvane::QuoteBoard
