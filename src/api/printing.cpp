// The names of the enumerations and the one-line texts of the records.
#include "norvane/printing.h"

#include <cstdio>
#include <ostream>
#include <sstream>

#include "norvane/text.h"

namespace Norvane::Data::DataStreaming {

namespace {

// The fallback for a value outside its enumeration, which a cast from an integer can produce: the
// text then shows the number.
template <class Enum>
std::string numbered(Enum value) {
    return std::to_string(static_cast<std::int32_t>(value));
}

// Keeps null and empty apart: null prints as a dash, an empty text as nothing.
std::string name(const Text& text) {
    return text ? ToUtf8(*text) : std::string("-");
}

// Pads to at least two digits, so 7 becomes 07 and 12 stays 12. The buffer has room for seven
// characters; snprintf cuts whatever is longer.
std::string twoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// Joins the pairs in list order with single spaces between them, such as "BID=1.5 ASK=-", where
// the dash stands for a null value.
std::string fields(const FieldValueList& list) {
    std::string out;
    for (const auto& [field, value] : list) {
        // Each pair adds at least the equals sign, so out is empty only before the first pair,
        // even if names and values are empty texts.
        out += (out.empty() ? "" : " ") + name(field.FieldName) + "=" + name(value.FormattedValue);
    }
    return out;
}

}  // namespace

// The switch has no default on purpose of checking: a compiler with switch warnings on can then
// report an enumerator that lacks a case. Values outside the enumeration fall through to the
// number. The other enumerations below follow the same pattern.
std::string ToString(SymStatus value) {
    switch (value) {
        case SymStatus::PENDING:
            return "PENDING";
        case SymStatus::OK:
            return "OK";
        case SymStatus::STALE:
            return "STALE";
        case SymStatus::INFO:
            return "INFO";
        case SymStatus::CLOSED:
            return "CLOSED";
        case SymStatus::DELAYED:
            return "DELAYED";
        case SymStatus::NOPERMISSION:
            return "NOPERMISSION";
        case SymStatus::OPENED_SUBSCRIPTION_LIMIT_EXCEEDED:
            return "OPENED_SUBSCRIPTION_LIMIT_EXCEEDED";
    }
    return numbered(value);
}

// Several names, such as OK and STALE, also occur in SymStatus. The event texts below tell them
// apart by their opening words, "status" or "chain status".
std::string ToString(ChainStatus value) {
    switch (value) {
        case ChainStatus::OK:
            return "OK";
        case ChainStatus::EMPTY:
            return "EMPTY";
        case ChainStatus::NOT_A_CHAIN:
            return "NOT_A_CHAIN";
        case ChainStatus::CHAIN_ERROR:
            return "CHAIN_ERROR";
        case ChainStatus::BEGIN_NOT_FOUND:
            return "BEGIN_NOT_FOUND";
        case ChainStatus::END_NOT_FOUND:
            return "END_NOT_FOUND";
        case ChainStatus::CLOSE:
            return "CLOSE";
        case ChainStatus::COMPLETE:
            return "COMPLETE";
        case ChainStatus::NOPERMISSION:
            return "NOPERMISSION";
        case ChainStatus::STALE:
            return "STALE";
        case ChainStatus::OPENED_SUBSCRIPTION_LIMIT_EXCEEDED:
            return "OPENED_SUBSCRIPTION_LIMIT_EXCEEDED";
    }
    return numbered(value);
}

std::string ToString(ActionType value) {
    switch (value) {
        case ActionType::ADD_ITEM:
            return "ADD_ITEM";
        case ActionType::REMOVE_ITEM:
            return "REMOVE_ITEM";
        case ActionType::CHANGE_ITEM:
            return "CHANGE_ITEM";
    }
    return numbered(value);
}

std::string ToString(SortingDirection value) {
    switch (value) {
        case SortingDirection::NONE:
            return "NONE";
        case SortingDirection::ASCENDING:
            return "ASCENDING";
        case SortingDirection::DESCENDING:
            return "DESCENDING";
    }
    return numbered(value);
}

// A rate outside the enumeration can really occur: ensureClient logs a warning for one and goes on
// using it. Here it comes out as its number.
std::string ToString(UpdateTickRate value) {
    switch (value) {
        case UpdateTickRate::LOW:
            return "LOW";
        case UpdateTickRate::MEDIUM:
            return "MEDIUM";
        case UpdateTickRate::HIGH:
            return "HIGH";
        case UpdateTickRate::FULL_TICK:
            return "FULL_TICK";
    }
    return numbered(value);
}

std::string ToString(TickValue value) {
    switch (value) {
        case TickValue::NO_TICK:
            return "NO_TICK";
        case TickValue::TICK_UP:
            return "TICK_UP";
        case TickValue::TICK_DOWN:
            return "TICK_DOWN";
        case TickValue::UNCHANGED:
            return "UNCHANGED";
        case TickValue::OTHER:
            return "OTHER";
    }
    return numbered(value);
}

std::string ToString(const FieldDescription& value) {
    return name(value.FieldName);
}

// Puts the formatted text first and the typed raw value in parentheses, so the two can be
// compared: "1.50 (price 1.5)". A null text with no raw value gives "- (nothing)".
std::string ToString(const FieldValue& value) {
    std::ostringstream out;
    out << name(value.FormattedValue) << " (";
    // std::visit needs a fitting overload for each alternative the raw value can hold, including
    // the empty one. The stream is held by reference because a string stream cannot be copied.
    struct Kind {
        std::ostringstream& out;
        void operator()(std::monostate) const { out << "nothing"; }
        // The stream's default precision of six significant digits applies, so 12345.678 shows as
        // 12345.7; the text is for reading, not for recovering the value.
        void operator()(double v) const { out << "price " << v; }
        void operator()(std::int64_t v) const { out << "integer " << v; }
        void operator()(const std::u16string& v) const { out << "text " << ToUtf8(v); }
        // Month and day are padded but the year is not: the first day of year 1 prints as 1-01-01.
        void operator()(const OnlyDate& v) const {
            out << "date " << v.year() << '-' << twoDigits(v.month()) << '-' << twoDigits(v.day());
        }
        void operator()(const OnlyTime& v) const {
            out << "time " << twoDigits(v.hour()) << ':' << twoDigits(v.minute()) << ':'
                << twoDigits(v.second());
        }
    };
    std::visit(Kind{out}, value.RawValue);
    out << ')';
    return out.str();
}

// Gives texts such as "CHANGE_ITEM #2 ABC (was XYZ)", with the index printed as it is stored.
std::string ToString(const ChangeItem& value) {
    std::string out = ToString(value.Action) + " #" + std::to_string(value.Index) + " " +
                      name(value.strInstrument);
    // Without a previous instrument the clause is left out, where other null texts would show a
    // dash.
    if (value.strPreviousInstrument) {
        out += " (was " + ToUtf8(*value.strPreviousInstrument) + ")";
    }
    return out;
}

// A null list and an empty one read the same: nothing follows the colon and space.
std::string ToString(const UpdateEventArgs& value) {
    return "update " + name(value.Instrument) + ": " +
           (value.FieldsAndValues ? fields(*value.FieldsAndValues) : std::string());
}

// Here null and empty differ: a null list gives just "multi-update", an empty one "multi-update of
// 0:". One instrument gives, for example, "multi-update of 1: ABC {BID=1.5}".
std::string ToString(const MultiUpdateEventArgs& value) {
    std::string out = "multi-update";
    if (value.SYMsAndFieldsAndValues) {
        out += " of " + std::to_string(value.SYMsAndFieldsAndValues->size()) + ":";
        for (const auto& [instrument, list] : *value.SYMsAndFieldsAndValues) {
            out += " " + name(instrument) + " {" + fields(list) + "}";
        }
    }
    return out;
}

// Items follow the colon in list order, parted by semicolons. A null list and an empty one both
// leave "changes:" alone.
std::string ToString(const MultiChangeEventArgs& value) {
    std::string out = "changes:";
    if (value.MultiChangeList) {
        bool first = true;
        for (const ChangeItem& item : *value.MultiChangeList) {
            out += (first ? " " : "; ") + ToString(item);
            first = false;
        }
    }
    return out;
}

std::string ToString(const StatusEventArgs& value) {
    return "status " + name(value.Instrument) + " " + ToString(value.Status);
}

// The status and the chain flag are separate fields and both are shown, as in "chain status
// COMPLETE at 30 (a chain)".
std::string ToString(const ChainStatusEventArgs& value) {
    return "chain status " + ToString(value.Status) + " at " + std::to_string(value.Index) +
           (value.IsChain ? " (a chain)" : " (not a chain)");
}

// The code is printed even when the description is null: "error 5: -".
std::string ToString(const GenericMessageErrorEventArgs& value) {
    return "error " + std::to_string(value.ErrorCode) + ": " + name(value.Description);
}

// Type names a parameter type, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define NORVANE_STREAM(Type)                                  \
    std::ostream& operator<<(std::ostream& out, Type value) { \
        return out << ToString(value);                        \
    }
// NOLINTEND(bugprone-macro-parentheses)
NORVANE_STREAM(SymStatus)
NORVANE_STREAM(ChainStatus)
NORVANE_STREAM(ActionType)
NORVANE_STREAM(SortingDirection)
NORVANE_STREAM(UpdateTickRate)
NORVANE_STREAM(TickValue)
NORVANE_STREAM(const FieldDescription&)
NORVANE_STREAM(const FieldValue&)
NORVANE_STREAM(const ChangeItem&)
NORVANE_STREAM(const UpdateEventArgs&)
NORVANE_STREAM(const MultiUpdateEventArgs&)
NORVANE_STREAM(const MultiChangeEventArgs&)
NORVANE_STREAM(const StatusEventArgs&)
NORVANE_STREAM(const ChainStatusEventArgs&)
NORVANE_STREAM(const GenericMessageErrorEventArgs&)
#undef NORVANE_STREAM

}  // namespace Norvane::Data::DataStreaming
