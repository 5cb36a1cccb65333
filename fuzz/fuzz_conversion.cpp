// The typed-value conversion: every kind with any content. A price or integer keeps its number,
// a date or time keeps its parts when they name one and gives nothing otherwise, a text is always
// valid UTF-16 and decoded as an independent decoder decodes it, a kept copy converts as its source
// does, and a field list keeps its length.
#include <cmath>
#include <cstring>
#include <variant>

#include "fake_accessors.h"
#include "fuzz_input.h"
#include "marshal/field_values.h"

namespace {

using namespace Norvane::Data::DataStreaming;
using Norvane::Fuzz::Input;
using Norvane::Fuzz::require;

bool validUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// UTF-8 decoded from the code point's value, not from tables of lead and second bytes: a
// sequence is taken when its value needs its length, is no surrogate and is at most U+10FFFF;
// otherwise its first byte becomes U+FFFD and decoding goes on at the next.
std::u16string referenceDecode(const char* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i < n;) {
        const unsigned lead = p[i];
        std::size_t length = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead >> 5) == 0x6) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead >> 4) == 0xE) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead >> 3) == 0x1E) {
            length = 4;
            cp = lead & 0x07;
        }
        bool ok = length != 0 && i + length <= n;
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (p[i + k] >> 6) == 0x2;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kLeast[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

bool same(const RawFieldValue& a, const RawFieldValue& b) {
    const double* x = std::get_if<double>(&a);
    const double* y = std::get_if<double>(&b);
    if (x != nullptr && y != nullptr) {
        return std::memcmp(x, y, sizeof(double)) == 0;  // NaN included
    }
    return a == b;
}

void check(const ORRA_Value& value) {
    const RawFieldValue raw = RawValueOf(value);
    ORRA_Price price;
    ORRA_Int integer;
    ORRA_Date date;
    ORRA_Time time;
    if (ORRA_ValueMgr<ORRA_Price>::getValue(value, price)) {
        const double* d = std::get_if<double>(&raw);
        require(price.getEmpty() ? std::holds_alternative<std::monostate>(raw) || d != nullptr
                                 : d != nullptr);
        if (d != nullptr && !price.getEmpty()) {
            require(std::memcmp(d, &price.m_value, sizeof(double)) == 0);
        }
    } else if (ORRA_ValueMgr<ORRA_Int>::getValue(value, integer)) {
        if (const auto* i = std::get_if<std::int64_t>(&raw); i != nullptr && !integer.getEmpty()) {
            require(*i == integer.getValue());
        }
    } else if (ORRA_ValueMgr<ORRA_Date>::getValue(value, date)) {
        if (const auto* d = std::get_if<OnlyDate>(&raw)) {
            require(d->year() > 0 && d->month() >= 1 && d->month() <= 12 && d->day() >= 1 &&
                    d->day() <= 31);
        } else {
            require(std::holds_alternative<std::monostate>(raw));
        }
    } else if (ORRA_ValueMgr<ORRA_Time>::getValue(value, time)) {
        if (const auto* t = std::get_if<OnlyTime>(&raw)) {
            require(t->hour() >= 0 && t->hour() < 24 && t->minute() >= 0 && t->minute() < 60 &&
                    t->second() >= 0 && t->second() < 60);
        } else {
            require(std::holds_alternative<std::monostate>(raw));
        }
    } else if (const auto* text = std::get_if<std::u16string>(&raw)) {
        require(validUtf16(*text));
    }
    const FormatAndRawFieldValueDS kept(u"x", value);
    require(same(RawValueOf(kept.m_rawValue), raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::vector<Norvane::Testing::FakeField> fields;
    while (!in.done()) {
        const ORRA_Value value = in.value();
        check(value);
        fields.push_back({in.name(), in.name(), value});
        // The widening of 8-bit texts on its own, with any bytes: valid, and the right decoding.
        const char* bytes = in.bytes();
        const std::u16string widened = WidenDefaultCodePage(bytes);
        require(validUtf16(widened));
        require(widened == referenceDecode(bytes));
    }
    Norvane::Testing::FakeFieldList list(fields);
    FieldValueList out;
    ListWithRawData_Accessor2CLI(&list, out);
    require(out.size() == fields.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        require(out[i].first.FieldName == fields[i].name);
        require(out[i].second.FormattedValue == fields[i].formatted);
    }
    return 0;
}
