// Names and one-line texts for the enumerations, the records and the six event records, for
// logs and consoles: ToString and operator<<. A number outside an enumeration prints as the
// number. norvane/fmt.h adds fmt formatters for the same, when fmt is installed.
#pragma once

#include <iosfwd>
#include <string>

#include "norvane/enums.h"
#include "norvane/export.h"
#include "norvane/records.h"

namespace Norvane::Data::DataStreaming {

NORVANE_EXPORT std::string ToString(SymStatus value);
NORVANE_EXPORT std::string ToString(ChainStatus value);
NORVANE_EXPORT std::string ToString(ActionType value);
NORVANE_EXPORT std::string ToString(SortingDirection value);
NORVANE_EXPORT std::string ToString(UpdateTickRate value);
NORVANE_EXPORT std::string ToString(TickValue value);
// "LAST"; an absent name prints as "-".
NORVANE_EXPORT std::string ToString(const FieldDescription& value);
// "101.25 (price 101.25)"; the raw kind is one of nothing, price, integer, text, date, time.
NORVANE_EXPORT std::string ToString(const FieldValue& value);
// "CHANGE_ITEM #3 NEW.NV (was OLD.NV)".
NORVANE_EXPORT std::string ToString(const ChangeItem& value);
NORVANE_EXPORT std::string ToString(const UpdateEventArgs& value);
NORVANE_EXPORT std::string ToString(const MultiUpdateEventArgs& value);
NORVANE_EXPORT std::string ToString(const MultiChangeEventArgs& value);
NORVANE_EXPORT std::string ToString(const StatusEventArgs& value);
NORVANE_EXPORT std::string ToString(const ChainStatusEventArgs& value);
NORVANE_EXPORT std::string ToString(const GenericMessageErrorEventArgs& value);

NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, SymStatus value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, ChainStatus value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, ActionType value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, SortingDirection value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, UpdateTickRate value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, TickValue value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const FieldDescription& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const FieldValue& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const ChangeItem& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const UpdateEventArgs& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const MultiUpdateEventArgs& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const MultiChangeEventArgs& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const StatusEventArgs& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out, const ChainStatusEventArgs& value);
NORVANE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const GenericMessageErrorEventArgs& value);

}  // namespace Norvane::Data::DataStreaming
