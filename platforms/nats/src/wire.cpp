/*
 * Converts between what the program holds and what travels over NATS: names to subject tokens,
 * instruments to shards, serialized deltas to batches, and field values to protobuf fields. Most
 * conversions come as a pair whose halves must change together, such as token with untoken,
 * appendToBatch with readBatch, and toWire with fromWire. Input from the network is checked as it
 * is decoded, and a malformed token, subject or batch is reported through the return value instead
 * of an exception. The functions keep no state between calls.
 */
#include "wire.h"

#include <google/protobuf/io/coded_stream.h>

#include <array>
#include <cmath>
#include <limits>

namespace Norvane::Nats::wire {

namespace {

// The underscore is left out because it marks an escape: were it plain, the names "A." and "A_2E"
// would both become "A_2E". As it is, the second becomes "A_5F2E". The ranges are spelled out so
// that the result does not depend on the locale.
bool plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Takes capitals only, as token writes them, so "_2e" is not accepted as another spelling of
// "_2E".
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

// Works byte by byte, so a name of several bytes per character gets one escape for each: "BRK.A"
// gives "BRK_2EA", and the UTF-8 bytes C3 A9 give "_C3_A9". No dot, space or wildcard is left that
// NATS would read as part of the subject's structure.
std::string token(std::string_view name) {
    static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string out;
    out.reserve(name.size() + 8);
    for (const char ch : name) {
        // Where char is signed, a byte from 0x80 up would be negative, and its shifted value would
        // index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (plain(c)) {
            out.push_back(ch);
        } else {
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

// Undoes token, and gives nullopt for a byte that should have been escaped or an escape that is
// cut short or not hexadecimal. The lone "_" has to be tested first, since the loop would refuse
// it as a cut escape.
std::optional<std::string> untoken(std::string_view text) {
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
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((high << 4) | low));
        i += 2;
    }
    return out;
}

// Equal bytes give an equal digest on every machine, so the digest of a delta can be compared in
// place of its bytes. It covers the serialized form: the same delta serialized differently may
// well have another digest.
std::uint64_t digest(std::string_view bytes) {
    constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
    constexpr unsigned kShift = 47;
    // Little-endian words, whatever the machine's order.
    const auto word = [&](std::size_t at, std::size_t count) {
        std::uint64_t out = 0;
        for (std::size_t j = 0; j < count; ++j) {
            out |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + j])) << (8 * j);
        }
        return out;
    };
    // The length goes in first because the last partial word is padded with zeros: "a" and "a"
    // followed by a zero byte both end in the word 0x61, and only their lengths, 1 and 2, tell
    // them apart.
    std::uint64_t hash = bytes.size() * kMul;
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t k = word(at, 8);
        k *= kMul;
        k ^= k >> kShift;
        k *= kMul;
        hash ^= k;
        hash *= kMul;
    }
    // From 1 to 7 bytes are left here: 11 bytes make one full word and a tail of 3.
    if (at < bytes.size()) {
        hash ^= word(at, bytes.size() - at);
        hash *= kMul;
    }
    hash ^= hash >> kShift;
    hash *= kMul;
    hash ^= hash >> kShift;
    return hash;
}

// Sender and receiver must compute this alike, or a host would subscribe to a shard that does not
// carry its instrument. With 0 shards, which stands for a subject per instrument, the result is 0
// merely to avoid dividing by zero and names no shard.
std::uint32_t shardOf(std::string_view instrument, std::uint32_t shards) {
    std::uint32_t hash = 2166136261U;
    for (const char c : instrument) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619U;
    }
    return shards == 0 ? 0 : hash % shards;
}

// Reads the shard number after the batch prefix. With 8 shards, "7" gives 7, while "8", "07", "7x"
// and an empty number give nullopt; with 0 shards no number passes. The limit of 9 digits keeps
// the sum at 999,999,999 or below, so it cannot wrap around in 32 bits and look like a valid
// shard.
std::optional<std::uint32_t> shardOfSubject(std::string_view subject, const Names& names,
                                            std::uint32_t shards) {
    const std::string& prefix = names.batchPrefix();
    if (subject.size() <= prefix.size() || subject.size() > prefix.size() + 9 ||
        subject.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::uint32_t shard = 0;
    for (const char c : subject.substr(prefix.size())) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        shard = shard * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // One spelling per shard: "07" is not shard 7's subject.
    if (shard >= shards || (subject.size() > prefix.size() + 1 && subject[prefix.size()] == '0')) {
        return std::nullopt;
    }
    return shard;
}

// Writes the delta as one more entry of a repeated protobuf field, so a batch grows by appending
// and the deltas in it are not parsed or serialized again. The length is a varint, seven bits to a
// byte with the lowest first: a delta of 300 bytes is preceded by 0A AC 02.
void appendToBatch(std::string& batch, std::string_view delta) {
    constexpr char kDeltasTag = 0x0A;  // field 1, length-delimited
    batch.push_back(kDeltasTag);
    auto length = static_cast<std::uint64_t>(delta.size());
    while (length >= 0x80U) {
        batch.push_back(static_cast<char>((length & 0x7FU) | 0x80U));
        length >>= 7U;
    }
    batch.push_back(static_cast<char>(length));
    batch.append(delta);
}

// Walks the batch without copying: each view handed out points into the batch and lives no longer
// than its bytes. Deltas are handed out as they are met, so when this returns false for a
// malformed batch, those before the bad place have already been given to the callback.
bool readBatch(std::string_view batch, const std::function<void(std::string_view)>& each) {
    using google::protobuf::io::CodedInputStream;
    // CodedInputStream takes its size as an int, which a larger batch would overflow.
    if (batch.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    CodedInputStream in(reinterpret_cast<const std::uint8_t*>(batch.data()),
                        static_cast<int>(batch.size()));
    for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
        const std::uint32_t type = tag & 7U;
        std::uint32_t length = 0;
        std::uint64_t skipped64 = 0;
        std::uint32_t skipped32 = 0;
        switch (type) {
            case 0:
                if (!in.ReadVarint64(&skipped64)) {
                    return false;
                }
                break;
            case 1:
                if (!in.ReadLittleEndian64(&skipped64)) {
                    return false;
                }
                break;
            case 2: {
                // The length is compared with the bytes that remain before it is used: a claimed
                // 0xFFFFFFFF would turn negative in the cast to int below.
                if (!in.ReadVarint32(&length) ||
                    length > batch.size() - static_cast<std::size_t>(in.CurrentPosition())) {
                    return false;
                }
                const auto at = static_cast<std::size_t>(in.CurrentPosition());
                if (!in.Skip(static_cast<int>(length))) {
                    return false;
                }
                // Other fields are stepped over, so a sender may add some without breaking this
                // reader.
                if ((tag >> 3U) == 1) {
                    each(batch.substr(at, length));
                }
                break;
            }
            case 5:
                if (!in.ReadLittleEndian32(&skipped32)) {
                    return false;
                }
                break;
            default:
                return false;  // groups, or no wire type at all
        }
    }
    // A tag of 0 ends the message only at its end.
    return in.CurrentPosition() == static_cast<int>(batch.size());
}

// Overwrites the name, the text and the value, so a used Field may be passed in. The switch has no
// default: a kind added without a case here would leave the value that the Field held before.
void toWire(const Platforms::FieldValue& field, norvane::wire::Field& out) {
    out.set_name(field.name);
    out.set_formatted(field.formatted);
    const ORRA_Value& raw = field.raw;
    switch (raw.kind()) {
        case ORRA_Value::Kind::None:
            out.clear_value();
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
            // A null pointer is sent as an empty string, so the receiver cannot tell the two
            // apart; the Text case below does keep them apart.
            out.set_charlen(value.m_text != nullptr ? std::string(value.m_text, value.m_length)
                                                    : std::string());
            break;
        }
        case ORRA_Value::Kind::Enum: {
            ORRA_Enum value;
            ORRA_ValueMgr<ORRA_Enum>::getValue(raw, value);
            out.mutable_enumeration()->set_text(value.m_text != nullptr ? value.m_text : "");
            out.mutable_enumeration()->set_number(value.m_value);
            break;
        }
        case ORRA_Value::Kind::Text: {
            const char* text = nullptr;
            ORRA_ValueMgr<const char*>::getValue(raw, text);
            auto* out_text = out.mutable_text();
            // The flag carries what the string cannot: null travels as absent with empty text, and
            // "" as present with empty text, and fromWire turns them back into null and "".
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

// Fills an existing FieldValue so that a caller can use the same one again for field after field;
// the other overload starts from a new one. Each case must therefore set or clear the raw value,
// or the one from the previous field would show through.
void fromWire(const norvane::wire::Field& field, Platforms::FieldValue& out) {
    out.name = field.name();
    out.formatted = field.formatted();
    switch (field.value_case()) {
        case norvane::wire::Field::kPrice:
            // A price that is no number (NaN, an infinity) is no price: it arrives empty, and
            // cannot put a sorted window out of order.
            if (!std::isfinite(field.price().value())) {
                // The text is cleared too, as it was formatted from the same unusable number and
                // would otherwise be shown beside an empty price.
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
            ORRA_ValueMgr<const char*>::setValue(
                out.raw, field.text().absent() ? nullptr : field.text().text().c_str());
            break;
        case norvane::wire::Field::VALUE_NOT_SET:
            // The counterpart of Kind::None in toWire, which sends a field with no value set.
            out.raw.clear();
            break;
    }
}

}  // namespace Norvane::Nats::wire
