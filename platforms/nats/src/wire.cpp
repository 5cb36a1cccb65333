/*
 * Converts names to tokens and back, and typed field values to protobuf fields and back. What
 * token() escapes, untoken() reads again, refusing text that does not fit the scheme. toWire() and
 * fromWire() each switch on the kind of value held, and each kind has its own member of the
 * message, so the type travels with the value. A field without a value is sent with none set and
 * arrives cleared.
 */
#include "wire.h"

#include <array>
#include <cmath>

namespace Norvane::Nats::wire {

namespace {

// The underscore is left out because it begins an escape: in a name it is written as _5F. The
// ranges are spelled out, so the locale has no say in what passes.
bool plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Takes upper-case digits only, as token() writes them: "_2E" is read as a dot, "_2e" is refused.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string token(std::string_view name) {
    static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string out;
    out.reserve(name.size() + 8);
    for (const char ch : name) {
        // Where char is signed, a byte above 0x7F would be negative and the shift below would
        // index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (plain(c)) {
            out.push_back(ch);
        } else {
            // A dot is 0x2E: the high half gives '2', the low half 14 gives 'E', so "A.B" becomes
            // "A_2EB".
            out.push_back('_');
            out.push_back(kHex[c >> 4U]);
            out.push_back(kHex[c & 0xFU]);
        }
    }
    if (out.empty()) {
        out = "_";  // the empty name still has a token of its own
    }
    return out;
}

std::optional<std::string> untoken(std::string_view text) {
    // Must come before the loop, which would take the lone underscore for an escape cut short.
    if (text == "_") {
        return std::string();
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            if (!plain(static_cast<unsigned char>(text[i]))) {
                return std::nullopt;
            }
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: "_2" has size 2 and is refused at i = 0, "_2E" has size 3 and
        // goes on.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "2E", 2 << 4 is 32, and with 14 that makes 46, the dot.
        out.push_back(static_cast<char>((high << 4) | low));
        // Leaves i on the second digit; the loop's own step then moves past it.
        i += 2;
    }
    return out;
}

// Sets the name, the formatted text and at most one value. The empty flags travel beside the
// numbers, so an empty price stays distinct from a price of zero.
void toWire(const Platforms::FieldValue& field, norvane::wire::Field& out) {
    out.set_name(field.name);
    out.set_formatted(field.formatted);
    const ORRA_Value& raw = field.raw;
    switch (raw.kind()) {
        // Nothing is set here, so a value already in out would stay: pass a fresh or cleared
        // message.
        case ORRA_Value::Kind::None:
            break;
        case ORRA_Value::Kind::Price: {
            ORRA_Price value;
            ORRA_ValueMgr<ORRA_Price>::getValue(raw, value);
            out.mutable_price()->set_value(value.m_value);
            out.mutable_price()->set_empty(value.m_empty);
            break;
        }
        case ORRA_Value::Kind::Int: {
            ORRA_Int value;
            ORRA_ValueMgr<ORRA_Int>::getValue(raw, value);
            out.mutable_integer()->set_value(value.m_value);
            out.mutable_integer()->set_empty(value.m_empty);
            break;
        }
        case ORRA_Value::Kind::Date: {
            ORRA_Date value;
            ORRA_ValueMgr<ORRA_Date>::getValue(raw, value);
            auto* date = out.mutable_date();
            date->set_year(value.m_year);
            date->set_month(value.m_month);
            date->set_day(value.m_day);
            date->set_empty(value.m_empty);
            break;
        }
        case ORRA_Value::Kind::Time: {
            ORRA_Time value;
            ORRA_ValueMgr<ORRA_Time>::getValue(raw, value);
            auto* time = out.mutable_time();
            time->set_hour(value.m_hour);
            time->set_minute(value.m_minute);
            time->set_second(value.m_second);
            time->set_millisecond(value.m_millisecond);
            time->set_empty(value.m_empty);
            break;
        }
        case ORRA_Value::Kind::CharLen: {
            ORRA_charlen_t value;
            ORRA_ValueMgr<ORRA_charlen_t>::getValue(raw, value);
            // Built from pointer and length, so zero bytes inside the text are kept. A null text
            // is sent as an empty string, and the receiver cannot tell the two apart.
            out.set_charlen(value.m_text != nullptr ? std::string(value.m_text, value.m_length)
                                                    : std::string());
            break;
        }
        case ORRA_Value::Kind::Enum: {
            ORRA_Enum value;
            ORRA_ValueMgr<ORRA_Enum>::getValue(raw, value);
            // A null text must not reach the string setter; the number is sent either way.
            out.mutable_enumeration()->set_text(value.m_text != nullptr ? value.m_text : "");
            out.mutable_enumeration()->set_number(value.m_value);
            break;
        }
        case ORRA_Value::Kind::Text: {
            const char* text = nullptr;
            ORRA_ValueMgr<const char*>::getValue(raw, text);
            auto* out_text = out.mutable_text();
            // The flag keeps a null text apart from an empty one, which the string alone could not
            // do.
            out_text->set_absent(text == nullptr);
            out_text->set_text(text != nullptr ? text : "");
            break;
        }
    }
}

Platforms::FieldValue fromWire(const norvane::wire::Field& field) {
    Platforms::FieldValue out;
    fromWire(field, out);
    return out;
}

// out may still hold an earlier field, so each case has to replace or clear raw as well as the two
// strings.
void fromWire(const norvane::wire::Field& field, Platforms::FieldValue& out) {
    out.name = field.name();
    out.formatted = field.formatted();
    switch (field.value_case()) {
        case norvane::wire::Field::kPrice:
            // A price that is no number (NaN, an infinity) is no price: it arrives empty, and
            // cannot put a sorted window out of order.
            if (!std::isfinite(field.price().value())) {
                // The text goes too, or an empty price would still show the sender's formatting.
                out.formatted.clear();
                ORRA_ValueMgr<ORRA_Price>::setValue(out.raw, ORRA_Price{0, true});
            } else {
                ORRA_ValueMgr<ORRA_Price>::setValue(
                    out.raw, ORRA_Price{field.price().value(), field.price().empty()});
            }
            break;
        case norvane::wire::Field::kInteger:
            ORRA_ValueMgr<ORRA_Int>::setValue(
                out.raw, ORRA_Int{field.integer().value(), field.integer().empty()});
            break;
        case norvane::wire::Field::kDate: {
            const auto& d = field.date();
            ORRA_ValueMgr<ORRA_Date>::setValue(out.raw,
                                               ORRA_Date{d.year(), d.month(), d.day(), d.empty()});
            break;
        }
        case norvane::wire::Field::kTime: {
            const auto& t = field.time();
            ORRA_ValueMgr<ORRA_Time>::setValue(
                out.raw, ORRA_Time{t.hour(), t.minute(), t.second(), t.millisecond(), t.empty()});
            break;
        }
        case norvane::wire::Field::kCharlen: {
            const std::string& text = field.charlen();
            // The length goes with the pointer, so the text does not end at a zero byte inside it.
            ORRA_ValueMgr<ORRA_charlen_t>::setValue(
                out.raw, ORRA_charlen_t{text.data(), static_cast<std::uint32_t>(text.size())});
            break;
        }
        case norvane::wire::Field::kEnumeration:
            ORRA_ValueMgr<ORRA_Enum>::setValue(
                out.raw,
                ORRA_Enum{field.enumeration().text().c_str(), field.enumeration().number()});
            break;
        case norvane::wire::Field::kText:
            // absent decides: when it is set, the value is null whatever the text holds.
            ORRA_ValueMgr<const char*>::setValue(
                out.raw, field.text().absent() ? nullptr : field.text().text().c_str());
            break;
        case norvane::wire::Field::VALUE_NOT_SET:
            // Without this, a reused out would keep the value of the field it held before.
            out.raw.clear();
            break;
    }
}

}  // namespace Norvane::Nats::wire
