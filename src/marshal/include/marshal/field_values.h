// Conversion of a service field list into the host's field/value list with typed raw values,
// the widening of the 8-bit texts inside typed values, and FormatAndRawFieldValueDS, which keeps
// one field's value beyond the update that carried it.
#pragma once

#include <string>
#include <string_view>

#include "norvane/records.h"
#include "orratools.h"
#include "zentmgr.h"

namespace Norvane::Data::DataStreaming {

// 8-bit texts inside typed values are UTF-8, the default 8-bit encoding of the platforms we run
// on: ASCII is unchanged and each malformed byte becomes U+FFFD. A null text gives the empty text.
std::u16string WidenDefaultCodePage(const char* text);
void WidenDefaultCodePage(const char* text, std::u16string& out);

// The typed value as the host sees it. A date or time that names no day or time of day gives
// nothing; no exception leaves the conversion.
RawFieldValue RawValueOf(const ORRA_Value& value);
// The same into out, whose text keeps its storage when out held one.
void AssignRawValue(const ORRA_Value& value, RawFieldValue& out);

// out becomes the service's text (a null one is the empty text), in out's own storage if it has
// some.
inline void AssignText(Text& out, const char16_t* text) {
    const char16_t* given = text != nullptr ? text : u"";
    if (out) {
        out->assign(given);
    } else {
        out.emplace(given);
    }
}

// Refills listFields from the accessor, in its order; a null accessor gives an empty list. The
// accessor stays the caller's. The entries listFields held are written over, so that their
// strings keep their storage.
void ListWithRawData_Accessor2CLI(ListPairFieldValueAccessor* wListFields,
                                  FieldValueList& listFields);

class FormatAndRawFieldValueDS;

// Puts the accessor's cursor on the field named sFieldName; false when the list has no such
// field. Inline: the sort engine looks up its field in every update it reads.
inline bool MoveToField(ListPairFieldValueAccessor* wListFields, std::u16string_view sFieldName) {
    if (wListFields == nullptr || !wListFields->moveFirst()) {
        return false;
    }
    do {
        const char16_t* name = wListFields->getFieldName();
        if (name != nullptr && std::u16string_view(name) == sFieldName) {
            return true;
        }
    } while (wListFields->moveNext());
    return false;
}

// Copies the field named sFieldName of the accessor into out; false when the list has no such
// field (out is then left as it was). The accessor stays the caller's.
bool FindFieldValue(ListPairFieldValueAccessor* wListFields, std::u16string_view sFieldName,
                    FormatAndRawFieldValueDS& out);

class FormatAndRawFieldValueDS {
  public:
    FormatAndRawFieldValueDS() = default;
    FormatAndRawFieldValueDS(const std::u16string& sFormattedValueDS,
                             const ORRA_Value& initRawOrraValueDS);
    ~FormatAndRawFieldValueDS();
    FormatAndRawFieldValueDS(const FormatAndRawFieldValueDS&) = delete;
    FormatAndRawFieldValueDS& operator=(const FormatAndRawFieldValueDS&) = delete;

    // Replaces both with copies of the given ones; the raw value never shares storage with its
    // source.
    void assign(const char16_t* sFormattedValue, const ORRA_Value& rawValue);

    std::u16string m_sFormattedValue;
    ORRA_Value m_rawValue;

  private:
    void copyRaw(const ORRA_Value& rawValue);
};

}  // namespace Norvane::Data::DataStreaming
