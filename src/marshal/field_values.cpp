#include "marshal/field_values.h"

#include <stdexcept>
#include <string_view>

#include "norvane/text.h"

namespace Norvane::Data::DataStreaming {

void WidenDefaultCodePage(const char* text, std::u16string& out) {
    if (text == nullptr) {
        out.clear();
        return;
    }
    FromUtf8(std::string_view(text), out);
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
        return WidenDefaultCodePage(text.m_text);
    }
    if (ORRA_Enum enumerated; ORRA_ValueMgr<ORRA_Enum>::getValue(value, enumerated)) {
        return WidenDefaultCodePage(enumerated.m_text);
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
    if (!MoveToField(wListFields, sFieldName)) {
        return false;
    }
    out.assign(wListFields->getFormattedValue(), wListFields->getRawValue());
    return true;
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
