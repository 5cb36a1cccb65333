// fmt formatters for the enumerations, records and event records: fmt::format("{}", record)
// prints what ToString gives. Installed only when fmt was found at build time.
#pragma once

#include <fmt/format.h>

#include "norvane/printing.h"

namespace Norvane::Data::DataStreaming::detail {
struct ToStringFormatter : fmt::formatter<std::string> {
    template <class T, class Context>
    auto format(const T& value, Context& context) const {
        return fmt::formatter<std::string>::format(ToString(value), context);
    }
};
}  // namespace Norvane::Data::DataStreaming::detail

#define NORVANE_FMT_FORMATTER(Type)                           \
    template <>                                               \
    struct fmt::formatter<Norvane::Data::DataStreaming::Type> \
        : Norvane::Data::DataStreaming::detail::ToStringFormatter {}

NORVANE_FMT_FORMATTER(SymStatus);
NORVANE_FMT_FORMATTER(ChainStatus);
NORVANE_FMT_FORMATTER(ActionType);
NORVANE_FMT_FORMATTER(SortingDirection);
NORVANE_FMT_FORMATTER(UpdateTickRate);
NORVANE_FMT_FORMATTER(TickValue);
NORVANE_FMT_FORMATTER(FieldDescription);
NORVANE_FMT_FORMATTER(FieldValue);
NORVANE_FMT_FORMATTER(ChangeItem);
NORVANE_FMT_FORMATTER(UpdateEventArgs);
NORVANE_FMT_FORMATTER(MultiUpdateEventArgs);
NORVANE_FMT_FORMATTER(MultiChangeEventArgs);
NORVANE_FMT_FORMATTER(StatusEventArgs);
NORVANE_FMT_FORMATTER(ChainStatusEventArgs);
NORVANE_FMT_FORMATTER(GenericMessageErrorEventArgs);

#undef NORVANE_FMT_FORMATTER
