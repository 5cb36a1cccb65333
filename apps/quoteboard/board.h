// The quote board's model: the host's copy of the window (the library's SortedWindow), the
// moment each cell last moved for the flash, the statuses of the instruments and the chain, and
// the last errors. It knows nothing of the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvane/datastreaming.h"

namespace Norvane::QuoteBoard {

namespace DS = Norvane::Data::DataStreaming;
using Clock = std::chrono::steady_clock;

// The events the board draws from; the handlers run on the drawing thread, inside its dispatch of
// the library's event queue.
using Event = std::variant<DS::MultiChangeEventArgs, DS::MultiUpdateEventArgs, DS::StatusEventArgs,
                           DS::ChainStatusEventArgs, DS::GenericMessageErrorEventArgs>;

struct Cell {
    std::string text;
    int direction = 0;  // +1 up, -1 down, 0 unchanged: the tick of the last change
    Clock::time_point changedAt{};
};

class Board {
  public:
    static constexpr std::size_t kErrorsKept = 3;

    explicit Board(std::vector<std::string> fields) : m_fields(std::move(fields)) {}

    // Starts a fresh copy (empty for a chain, or the first instruments of a sorted list) with no
    // status, chain status or error of the subscription before.
    void reset(std::vector<std::u16string> initialRows = {});
    void apply(const Event& event, Clock::time_point now);

    const std::vector<std::u16string>& rows() const { return m_window.instruments(); }
    const std::vector<std::string>& fields() const { return m_fields; }
    // The cell of an instrument's field in the window; empty before anything arrived.
    Cell cell(const std::u16string& instrument, const std::string& field) const;
    // The instrument's last status, when one arrived.
    std::optional<DS::SymStatus> statusOf(const std::u16string& instrument) const;
    // The status to show in the instrument's row instead of its fields: any but OK.
    std::optional<DS::SymStatus> troubleOf(const std::u16string& instrument) const {
        auto status = statusOf(instrument);
        return status && *status != DS::SymStatus::OK ? status : std::nullopt;
    }
    std::string chainStatus() const { return m_chainStatus; }
    // The chain manager says the chain does not exist.
    bool chainNotFound() const { return m_chainNotFound; }
    // Members of the chain as its opening status told them, kept up by the changes heard.
    std::size_t chainSize() const { return m_chainSize; }
    const std::deque<std::string>& errors() const { return m_errors; }
    std::map<std::string, int> statusCounts() const;
    // Events in the last whole second.
    double eventsPerSecond(Clock::time_point now);
    bool copyConsistent() const { return m_window.consistent(); }
    // Rows whose instrument has no value yet (its name arrived first) and no status that says
    // why.
    std::size_t rowsWithoutValues() const;

  private:
    std::vector<std::string> m_fields;
    DS::SortedWindow m_window;
    std::map<std::pair<std::u16string, std::u16string>, Clock::time_point> m_movedAt;
    std::map<std::u16string, DS::SymStatus> m_statuses;
    std::string m_chainStatus = "-";
    bool m_chainNotFound = false;
    std::size_t m_chainSize = 0;
    std::deque<std::string> m_errors;
    std::deque<Clock::time_point> m_recent;
};

}  // namespace Norvane::QuoteBoard
