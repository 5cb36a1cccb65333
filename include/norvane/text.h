// Text as the host sees it: a 16-bit string that may be absent. Absent and empty are distinct.
// ToUtf8 turns a text into the 8-bit form most hosts print or log; FromUtf8 turns an ordinary
// string into a text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/export.h"

namespace Norvane::Data::DataStreaming {

using Text = std::optional<std::u16string>;
using TextList = std::vector<Text>;

// Hashes a 16-bit name alike whether held as a string or seen through a view: with
// std::equal_to<>, a map keyed by names is looked up by a view without a string made for it.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view name) const noexcept {
        return std::hash<std::u16string_view>{}(name);
    }
};

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, so the result is always valid UTF-8.
NORVANE_EXPORT std::string ToUtf8(const std::u16string& text);
// An absent text gives the empty string.
NORVANE_EXPORT std::string ToUtf8(const Text& text);
// UTF-8 to UTF-16; each byte of a malformed sequence (overlong, an encoded surrogate, beyond
// U+10FFFF, cut short) becomes U+FFFD. A NUL is kept as a character.
NORVANE_EXPORT std::u16string FromUtf8(std::string_view text);
NORVANE_EXPORT void FromUtf8(std::string_view text, std::u16string& out);

}  // namespace Norvane::Data::DataStreaming
