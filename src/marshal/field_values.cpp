/*
 * Turns the service's typed values and field lists into the host's variant and list types.
 * AssignRawValue does the typed part, and the list conversion calls it for each field it walks.
 * Both write over what the caller passes in, so that strings already allocated serve again.
 * FormatAndRawFieldValueDS instead keeps a single field in the service's own form, which
 * FindFieldValue fills from the accessor's cursor.
 */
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
    RawFieldValue out;
    AssignRawValue(value, out);
    return out;
}

namespace {

// Widens into the string out already holds; emplacing a new one each time would throw its storage
// away.
void assignWidened(const char* text, RawFieldValue& out) {
    auto* held = std::get_if<std::u16string>(&out);
    if (held == nullptr) {
        held = &out.emplace<std::u16string>();
    }
    WidenDefaultCodePage(text, *held);
}

}  // namespace

// The first kind whose getValue accepts the value decides the result, even when that result is
// empty.
void AssignRawValue(const ORRA_Value& value, RawFieldValue& out) {
    if (ORRA_Price price; ORRA_ValueMgr<ORRA_Price>::getValue(value, price)) {
        if (price.getEmpty()) {
            out = std::monostate{};
        } else {
            out = price.getValue();
        }
        return;
    }
    if (ORRA_Int integer; ORRA_ValueMgr<ORRA_Int>::getValue(value, integer)) {
        if (integer.getEmpty()) {
            out = std::monostate{};
        } else {
            out = std::int64_t{integer.getValue()};
        }
        return;
    }
    if (ORRA_Date date; ORRA_ValueMgr<ORRA_Date>::getValue(value, date)) {
        out = std::monostate{};
        // The parts are tested before OnlyDate is built: day 15 of month 0 gives monostate here,
        // without an exception. Parts that pass but make OnlyDate throw out_of_range end the same
        // way.
        if (date.isEmpty() || date.getYear() <= 0 || date.getMonth() <= 0 || date.getDay() <= 0) {
            return;
        }
        try {
            out = OnlyDate(date.getYear(), date.getMonth(), date.getDay());
        } catch (const std::out_of_range&) {
            out = std::monostate{};
        }
        return;
    }
    if (ORRA_Time time; ORRA_ValueMgr<ORRA_Time>::getValue(value, time)) {
        out = std::monostate{};
        // Unlike in a date, zero parts are let through: 0:00:00 is midnight.
        if (time.isEmpty()) {
            return;
        }
        try {
            out = OnlyTime(time.getHour(), time.getMinute(), time.getSecond());
        } catch (const std::out_of_range&) {
            out = std::monostate{};
        }
        return;
    }
    if (ORRA_charlen_t text; ORRA_ValueMgr<ORRA_charlen_t>::getValue(value, text)) {
        assignWidened(text.m_text, out);
        return;
    }
    if (ORRA_Enum enumerated; ORRA_ValueMgr<ORRA_Enum>::getValue(value, enumerated)) {
        assignWidened(enumerated.m_text, out);
        return;
    }
    if (const char* text = nullptr; ORRA_ValueMgr<const char*>::getValue(value, text)) {
        assignWidened(text, out);
        return;
    }
    // No kind above accepted the value, so whatever out held before must not remain.
    out = std::monostate{};
}

void ListWithRawData_Accessor2CLI(ListPairFieldValueAccessor* wListFields,
                                  FieldValueList& listFields) {
    if (wListFields == nullptr || !wListFields->moveFirst()) {
        listFields.clear();
        return;
    }
    // Counted first, then walked again: the accessor's cursor costs next to nothing, and the
    // list is sized once, keeping the entries it had.
    std::size_t count = 1;
    // moveFirst already stands on the first entry, so count starts at 1: with three fields
    // moveNext succeeds twice and count reaches 3.
    while (wListFields->moveNext()) {
        ++count;
    }
    listFields.resize(count);
    if (!wListFields->moveFirst()) {
        listFields.clear();
        return;
    }
    std::size_t i = 0;
    do {
        FieldAndValue& pair = listFields[i];
        // The entry may still hold another field's data from an earlier fill, so each part of it
        // is set again.
        AssignText(pair.first.FieldName, wListFields->getFieldName());
        // The host's own part of an entry it dropped does not carry over.
        pair.first.FieldParameter.reset();
        AssignText(pair.second.FormattedValue, wListFields->getFormattedValue());
        AssignRawValue(wListFields->getRawValue(), pair.second.RawValue);
        ++i;
    } while (i < count && wListFields->moveNext());
    // Should the second walk end early, the entries it did not reach are cut off: with count 3 and
    // two fields read, i is 2 and the stale third goes. The i < count test covers a longer second
    // walk.
    listFields.resize(i);
}

bool FindFieldValue(ListPairFieldValueAccessor* wListFields, std::u16string_view sFieldName,
                    FormatAndRawFieldValueDS& out) {
    if (!MoveToField(wListFields, sFieldName)) {
        return false;
    }
    // MoveToField left the cursor on the match, so both getters read that field.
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
    // Copying the value onto itself would have setValue read its text from the value it is
    // replacing.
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
