// Display texts between the UTF-8 of the outside (the wire, injected values) and the UTF-16 the
// services hand their clients.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/market_core.h"

namespace Norvane::Platforms::detail {

// Allocates a new string per call; the form with an out parameter lets a caller reuse one buffer's
// capacity.
std::u16string widenUtf8(const std::string& text) {
    std::u16string out;
    widenUtf8(text, out);
    return out;
}

void widenUtf8(const std::string& text, std::u16string& out) {
    out.clear();
    // Enough for any input: a unit written uses up at least one byte read, and four bytes give
    // only two units.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        // Defaults for bad input: write U+FFFD and step one byte, so the loop always advances. E2
        // 82 41 gives two U+FFFD, then 'A'.
        std::uint32_t code = 0xFFFD;
        int length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xF4) {
            // Stray continuation bytes and C0, C1, F5 and above never get here, as none can start
            // a valid sequence.
            length = lead < 0xE0 ? 2 : (lead < 0xF0 ? 3 : 4);
            if (end - p < length) {
                length = 1;
            } else {
                // The mask keeps the lead's payload: 1F, 0F or 07 for two, three or four bytes. E2
                // 82 AC gives 2, then 82, then 20AC.
                std::uint32_t value = lead & (0xFFU >> (length + 1));
                bool ok = true;
                for (int i = 1; i < length; ++i) {
                    ok = ok && (p[i] & 0xC0U) == 0x80U;
                    value = (value << 6U) | (p[i] & 0x3FU);
                }
                // Refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
                const std::uint32_t least = length == 2 ? 0x80 : (length == 3 ? 0x800 : 0x10000);
                if (ok && value >= least && value <= 0x10FFFF &&
                    (value < 0xD800 || value > 0xDFFF)) {
                    code = value;
                } else {
                    length = 1;
                }
            }
        }
        p += length;
        // Beyond 16 bits a surrogate pair is needed: 1F600 leaves F600, giving D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10U)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FFU)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
}

std::string toUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        // The bound on i + 1 comes first, so a high surrogate at the end reads nothing past the
        // text.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10U) + (text[i + 1] - 0xDC00U);
            // The low half is already in c; without this step it would be encoded a second time.
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6U)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
        } else if (c < 0x10000) {
            // 20AC splits into 2, 02 and 2C, giving E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12U)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18U)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12U) & 0x3FU)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
        }
    }
    return out;
}

}  // namespace Norvane::Platforms::detail
