// UTF-16 to UTF-8 and back for hosts that print, log or type the library's texts; the decoding
// is also the one the library applies to the 8-bit texts inside typed values.
#include <cstdint>

#include "norvane/text.h"

namespace Norvane::Data::DataStreaming {

namespace {

// Callers must not pass a surrogate, as nothing here checks for one; ToUtf8 replaces lone halves
// first. Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

bool isHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    // A lower bound only: a unit may need up to three bytes, so the string can still grow.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // The bounds test must come before text[i + 1] is read; a high half that ends the text
        // falls through to the replacement branch.
        if (isHigh(c) && i + 1 < text.size() && isLow(text[i + 1])) {
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            const std::uint32_t code = 0x10000 + ((static_cast<std::uint32_t>(c) - 0xD800) << 10) +
                                       (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
            append(out, code);
            ++i;
        } else if (isHigh(c) || isLow(c)) {
            append(out, kReplacement);
        } else {
            append(out, c);
        }
    }
    return out;
}

// An absent text and an empty one give the same result.
std::string ToUtf8(const Text& text) {
    return text ? ToUtf8(*text) : std::string();
}

namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

// Length of the well-formed sequence at p (0 when it is malformed) and its code point; n bytes
// remain from p on.
std::size_t decodeOne(const unsigned char* p, std::size_t n, std::uint32_t& code) {
    // Needs n of at least 1. An ASCII lead would also end in 0, so FromUtf8 handles those bytes
    // before calling.
    const unsigned char lead = p[0];
    std::size_t length = 0;
    // These bounds apply to the second byte only. ED A0 80 would decode to the surrogate D800, but
    // A0 exceeds the narrowed 0x9F and is refused.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0FU;
        if (lead == 0xE0) {
            low = 0xA0;  // overlong
        } else if (lead == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07U;
        if (lead == 0xF0) {
            low = 0x90;  // overlong
        } else if (lead == 0xF4) {
            high = 0x8F;  // beyond U+10FFFF
        }
    } else {
        return 0;
    }
    // Testing n first keeps every later read inside the text. The range test also proves p[1] a
    // continuation byte, so the loop starts at 2.
    if (n < length || p[1] < low || p[1] > high) {
        return 0;
    }
    code = (code << 6U) | (p[1] & 0x3FU);
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(p[i])) {
            // The code point is half built here, so the caller must ignore it when the length is
            // 0.
            return 0;
        }
        code = (code << 6U) | (p[i] & 0x3FU);
    }
    return length;
}

}  // namespace

void FromUtf8(std::string_view text, std::u16string& out) {
    out.clear();
    // Enough for the whole result, since no byte yields more than one unit: four bytes make at
    // most two.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char16_t>(p[i]));
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        const std::size_t length = decodeOne(p + i, n - i, code);
        if (length == 0) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Only one byte is skipped, so decoding resumes at the next. E2 82 41 gives two
            // replacements and then 'A'.
            ++i;
        } else if (code < 0x10000) {
            out.push_back(static_cast<char16_t>(code));
            i += length;
        } else {
            // The reverse of the pairing in ToUtf8: 0x1F600 leaves 0xF600, which splits into D83D
            // and DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10U)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FFU)));
            i += length;
        }
    }
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    FromUtf8(text, out);
    return out;
}

}  // namespace Norvane::Data::DataStreaming
