// Text as the host sees it: a 16-bit string that may be absent. Absent and empty are distinct.
// ToUtf8 turns a text into the 8-bit form most hosts print or log.
#pragma once

#include <optional>
#include <string>

namespace Norvane::Data::DataStreaming {

using Text = std::optional<std::u16string>;

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string ToUtf8(const std::u16string& text);
// An absent text gives the empty string.
std::string ToUtf8(const Text& text);

}  // namespace Norvane::Data::DataStreaming
