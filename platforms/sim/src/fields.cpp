// Builders of typed field values for injected updates.
#include <array>
#include <cstdio>

#include "norvane/sim/market.h"

namespace Norvane::Sim {

namespace {

// Fills only the name and the display text. The raw value stays as SimField constructs it, so each
// typed builder must set it afterwards.
SimField make(const std::string& name, std::string formatted) {
    SimField field;
    field.name = name;
    field.formatted = std::move(formatted);
    return field;
}

}  // namespace

// The decimals shape the text alone. priceField("LAST", 1.239, 2) shows "1.24" while the raw price
// stays 1.239.
SimField priceField(const std::string& name, double value, int decimals) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
    SimField field = make(name, buffer.data());
    ORRA_ValueMgr<ORRA_Price>::setValue(field.raw, ORRA_Price{value, false});
    return field;
}

SimField emptyPriceField(const std::string& name) {
    SimField field = make(name, "");
    ORRA_ValueMgr<ORRA_Price>::setValue(field.raw, ORRA_Price{0.0, true});
    return field;
}

SimField intField(const std::string& name, std::int64_t value) {
    SimField field = make(name, std::to_string(value));
    ORRA_ValueMgr<ORRA_Int>::setValue(field.raw, ORRA_Int{value, false});
    return field;
}

SimField emptyIntField(const std::string& name) {
    SimField field = make(name, "");
    ORRA_ValueMgr<ORRA_Int>::setValue(field.raw, ORRA_Int{0, true});
    return field;
}

SimField dateField(const std::string& name, int year, int month, int day) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02d", year, month, day);
    SimField field = make(name, buffer.data());
    ORRA_ValueMgr<ORRA_Date>::setValue(field.raw, ORRA_Date{year, month, day, false});
    return field;
}

// Relies on a value-initialised ORRA_Date counting as empty, where the price and integer builders
// pass the empty flag outright.
SimField emptyDateField(const std::string& name) {
    SimField field = make(name, "");
    ORRA_ValueMgr<ORRA_Date>::setValue(field.raw, ORRA_Date{});
    return field;
}

// The milliseconds reach only the raw value. 9, 5, 7 and 250 show "09:05:07", so two times within
// one second share their text.
SimField timeField(const std::string& name, int hour, int minute, int second, int millisecond) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%02d:%02d:%02d", hour, minute, second);
    SimField field = make(name, buffer.data());
    ORRA_ValueMgr<ORRA_Time>::setValue(field.raw,
                                       ORRA_Time{hour, minute, second, millisecond, false});
    return field;
}

SimField emptyTimeField(const std::string& name) {
    SimField field = make(name, "");
    ORRA_ValueMgr<ORRA_Time>::setValue(field.raw, ORRA_Time{});
    return field;
}

// A null text shows as an empty string, since std::string must not be built from null. The raw
// value is still given the null pointer itself, which keeps it distinct from "".
SimField textField(const std::string& name, const char* text) {
    SimField field = make(name, text != nullptr ? text : "");
    ORRA_ValueMgr<const char*>::setValue(field.raw, text);
    return field;
}

// The length goes along in bytes, without the terminator, so the raw value does not depend on
// finding a NUL.
SimField charLenField(const std::string& name, const std::string& text) {
    SimField field = make(name, text);
    ORRA_ValueMgr<ORRA_charlen_t>::setValue(
        field.raw, ORRA_charlen_t{text.c_str(), static_cast<std::uint32_t>(text.size())});
    return field;
}

SimField enumField(const std::string& name, const std::string& text, std::int32_t number) {
    SimField field = make(name, text);
    ORRA_ValueMgr<ORRA_Enum>::setValue(field.raw, ORRA_Enum{text.c_str(), number});
    return field;
}

// Leaves the raw value unset, for updates that carry display text alone.
SimField untypedField(const std::string& name, const std::string& formatted) {
    return make(name, formatted);
}

}  // namespace Norvane::Sim
