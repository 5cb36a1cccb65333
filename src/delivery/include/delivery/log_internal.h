// The library's side of the log hook: a cheap check before a record is made, and the call.
#pragma once

#include <string>

#include "norvane/log.h"

namespace Norvane::Data::DataStreaming {

// True when a hook is set that takes records of this level.
bool logEnabled(LogLevel level);
// Calls the hook, if it takes the level; a throwing hook is contained.
void logEvent(LogLevel level, const DataStreamChannel* channel, const char* category,
              std::string message);

}  // namespace Norvane::Data::DataStreaming
