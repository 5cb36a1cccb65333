// The records the host receives: field descriptions and values, chain and window changes, and the
// six event records. Plain data; a host may keep any of them beyond the handler call.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "norvane/datetime.h"
#include "norvane/enums.h"
#include "norvane/text.h"

namespace Norvane::Data::DataStreaming {

// Names one field of an instrument.
struct FieldDescription {
    FieldDescription() = default;
    explicit FieldDescription(Text name) : FieldName(std::move(name)) {}
    FieldDescription(Text name, Text parameter)
        : FieldName(std::move(name)), FieldParameter(std::move(parameter)) {}

    Text FieldName;
    // Free for the host; the library never sets or reads it.
    Text FieldParameter;

    friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};
using FieldList = std::vector<FieldDescription>;
using FieldListPerSym = std::vector<FieldList>;

// A field's typed value: std::monostate is "nothing".
using RawFieldValue =
    std::variant<std::monostate, double, std::int64_t, std::u16string, OnlyDate, OnlyTime>;

struct FieldValue {
    Text FormattedValue;
    RawFieldValue RawValue;

    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

using FieldAndValue = std::pair<FieldDescription, FieldValue>;
using FieldValueList = std::vector<FieldAndValue>;
using InstrumentFields = std::pair<Text, FieldValueList>;
using MultiFieldValueList = std::vector<InstrumentFields>;

// One change of a chain's membership or of a sorted window.
struct ChangeItem {
    // The instrument added or removed, or the new instrument of a change.
    Text strInstrument;
    // For CHANGE_ITEM, the instrument that was at Index before; absent otherwise.
    Text strPreviousInstrument;
    std::int32_t Index = 0;
    ActionType Action = ActionType::ADD_ITEM;

    friend bool operator==(const ChangeItem&, const ChangeItem&) = default;
};

using ChangeItemList = std::vector<ChangeItem>;

// The lists inside the event records are shared, not copied: copying a record is cheap.

struct UpdateEventArgs {
    UpdateEventArgs(Text instrument, std::shared_ptr<FieldValueList> fieldsAndValues)
        : Instrument(std::move(instrument)), FieldsAndValues(std::move(fieldsAndValues)) {}
    Text Instrument;
    std::shared_ptr<FieldValueList> FieldsAndValues;
};

struct MultiUpdateEventArgs {
    explicit MultiUpdateEventArgs(std::shared_ptr<MultiFieldValueList> list)
        : SYMsAndFieldsAndValues(std::move(list)) {}
    std::shared_ptr<MultiFieldValueList> SYMsAndFieldsAndValues;
};

struct MultiChangeEventArgs {
    explicit MultiChangeEventArgs(std::shared_ptr<ChangeItemList> list)
        : MultiChangeList(std::move(list)) {}
    std::shared_ptr<ChangeItemList> MultiChangeList;
};

struct StatusEventArgs {
    StatusEventArgs(Text instrument, SymStatus status)
        : Instrument(std::move(instrument)), Status(status) {}
    Text Instrument;
    SymStatus Status;
};

struct ChainStatusEventArgs {
    ChainStatusEventArgs(bool isChain, std::int32_t index, ChainStatus status)
        : IsChain(isChain), Index(index), Status(status) {}
    bool IsChain;
    std::int32_t Index;
    ChainStatus Status;
};

struct GenericMessageErrorEventArgs {
    GenericMessageErrorEventArgs(std::int32_t errorCode, Text description)
        : ErrorCode(errorCode), Description(std::move(description)) {}
    std::int32_t ErrorCode;
    Text Description;
};

}  // namespace Norvane::Data::DataStreaming
