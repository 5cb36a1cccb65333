#include "marshal/field_values.h"

#include <stdexcept>

namespace Norvane::Data::DataStreaming {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

void appendCodePoint(char32_t cp, std::u16string& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10U)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFU)));
    }
}

// Length of the well-formed sequence that starts at p (0 when it is malformed), and its code point.
std::size_t decodeOne(const unsigned char* p, char32_t& cp) {
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0FU;
        if (lead == 0xE0) {
            low = 0xA0;  // overlong
        } else if (lead == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07U;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // A NUL ends the text and fails the check here, since it is no continuation byte.
    if (p[1] < low || p[1] > high) {
        return 0;
    }
    cp = (cp << 6U) | (p[1] & 0x3FU);
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(p[i])) {
            return 0;
        }
        cp = (cp << 6U) | (p[i] & 0x3FU);
    }
    return length;
}

}  // namespace

void WidenDefaultCodePage(const char* text, std::u16string& out) {
    out.clear();
    if (text == nullptr) {
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        if (*p < 0x80) {
            out.push_back(static_cast<char16_t>(*p));
            ++p;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = decodeOne(p, cp);
        if (length == 0) {
            out.push_back(kReplacement);
            ++p;
        } else {
            appendCodePoint(cp, out);
            p += length;
        }
    }
}

std::u16string WidenDefaultCodePage(const char* text) {
    std::u16string out;
    WidenDefaultCodePage(text, out);
    return out;
}

RawFieldValue RawValueOf(const ORRA_Value& value) {
    if (ORRA_Price price; ORRA_ValueMgr<ORRA_Price>::getValue(value, price)) {
        return price.getEmpty() ? RawFieldValue{} : RawFieldValue{price.getValue()};
    }
    if (ORRA_Int integer; ORRA_ValueMgr<ORRA_Int>::getValue(value, integer)) {
        return integer.getEmpty() ? RawFieldValue{} : RawFieldValue{integer.getValue()};
    }
    if (ORRA_Date date; ORRA_ValueMgr<ORRA_Date>::getValue(value, date)) {
        if (date.isEmpty() || date.getYear() <= 0 || date.getMonth() <= 0 || date.getDay() <= 0) {
            return {};
        }
        try {
            return OnlyDate(date.getYear(), date.getMonth(), date.getDay());
        } catch (const std::out_of_range&) {
            return {};
        }
    }
    if (ORRA_Time time; ORRA_ValueMgr<ORRA_Time>::getValue(value, time)) {
        if (time.isEmpty()) {
            return {};
        }
        try {
            return OnlyTime(time.getHour(), time.getMinute(), time.getSecond());
        } catch (const std::out_of_range&) {
            return {};
        }
    }
    if (ORRA_charlen_t text; ORRA_ValueMgr<ORRA_charlen_t>::getValue(value, text)) {
        return WidenDefaultCodePage(text.m_pText);
    }
    if (ORRA_Enum enumerated; ORRA_ValueMgr<ORRA_Enum>::getValue(value, enumerated)) {
        return WidenDefaultCodePage(enumerated.m_pText);
    }
    if (const char* text = nullptr; ORRA_ValueMgr<const char*>::getValue(value, text)) {
        return WidenDefaultCodePage(text);
    }
    return {};
}

void ListWithRawData_Accessor2CLI(ListPairFieldValueAccessor* wListFields,
                                  FieldValueList& listFields) {
    listFields.clear();
    if (wListFields == nullptr || !wListFields->moveFirst()) {
        return;
    }
    // Counted first, then walked again: the accessor's cursor costs next to nothing, and one
    // exact allocation for the list spares the moves of every field a growing list would make.
    std::size_t count = 1;
    while (wListFields->moveNext()) {
        ++count;
    }
    listFields.reserve(count);
    if (!wListFields->moveFirst()) {
        return;
    }
    // A service that gives no text gives the empty one.
    auto text = [](const char16_t* value) { return value != nullptr ? value : u""; };
    do {
        FieldAndValue& pair = listFields.emplace_back();
        pair.first.FieldName.emplace(text(wListFields->getFieldName()));
        pair.second.FormattedValue.emplace(text(wListFields->getFormattedValue()));
        pair.second.RawValue = RawValueOf(wListFields->getRawValue());
    } while (wListFields->moveNext());
}

bool FindFieldValue(ListPairFieldValueAccessor* wListFields, std::u16string_view sFieldName,
                    FormatAndRawFieldValueDS& out) {
    if (wListFields == nullptr || !wListFields->moveFirst()) {
        return false;
    }
    do {
        const char16_t* name = wListFields->getFieldName();
        if (name != nullptr && std::u16string_view(name) == sFieldName) {
            out.assign(wListFields->getFormattedValue(), wListFields->getRawValue());
            return true;
        }
    } while (wListFields->moveNext());
    return false;
}

FormatAndRawFieldValueDS::FormatAndRawFieldValueDS(const std::u16string& sFormattedValueDS,
                                                   const ORRA_Value& initRawOrraValueDS)
    : m_sFormattedValue(sFormattedValueDS) {
    copyRaw(initRawOrraValueDS);
}

FormatAndRawFieldValueDS::~FormatAndRawFieldValueDS() {
    m_rawValue.clear();
}

void FormatAndRawFieldValueDS::assign(const char16_t* sFormattedValue, const ORRA_Value& rawValue) {
    m_sFormattedValue = sFormattedValue != nullptr ? sFormattedValue : u"";
    copyRaw(rawValue);
}

void FormatAndRawFieldValueDS::copyRaw(const ORRA_Value& rawValue) {
    if (&rawValue == &m_rawValue) {
        return;
    }
    // A text value gets its own copy of the characters; every other kind copies by assignment.
    if (const char* text = nullptr; ORRA_ValueMgr<const char*>::getValue(rawValue, text)) {
        ORRA_ValueMgr<const char*>::setValue(m_rawValue, text);
    } else {
        m_rawValue = rawValue;
    }
}

}  // namespace Norvane::Data::DataStreaming
