// The library's diagnostics: a hook the host sets to hear what the library would otherwise keep
// to itself (a handler that threw, a subscription that could not be opened, a sort field the
// subscription does not carry, a service refusal). Nothing is logged until a hook is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "norvane/export.h"

namespace Norvane::Data::DataStreaming {

class DataStreamChannel;

enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Off = 4 };

struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::chrono::system_clock::time_point time;
    std::thread::id thread;
    // The channel concerned, or null. Only for identifying it: the channel may be gone by the
    // time a host looks at a record it kept.
    const DataStreamChannel* channel = nullptr;
    // A short word for what it is about: "handler", "notification", "subscribe", "sort",
    // "service", "window"; what a platform reports, in its own ("network").
    std::string category;
    std::string message;
};

// Sets the hook, library-wide; records below minimum are not made. An empty hook (the default)
// logs nothing. Threads: the hook is called on whatever thread the library is on (a service's
// thread, the host's thread inside an operation or a dispatch), possibly on several at once; it
// must not call the library back. An exception it throws is dropped.
NORVANE_EXPORT void SetLogHandler(LogLevel minimum, std::function<void(const LogRecord&)> handler);

}  // namespace Norvane::Data::DataStreaming
