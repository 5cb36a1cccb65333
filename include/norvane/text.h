// Text as the host sees it: a 16-bit string that may be absent. Absent and empty are distinct.
#pragma once

#include <optional>
#include <string>

namespace Norvane::Data::DataStreaming {

using Text = std::optional<std::u16string>;

}  // namespace Norvane::Data::DataStreaming
