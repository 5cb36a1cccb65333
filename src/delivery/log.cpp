// The log hook: one for the whole library, replaced under a mutex, called without it (and
// without any other library lock: see host_calls.h).
#include <atomic>
#include <memory>
#include <mutex>

#include "delivery/host_calls.h"
#include "delivery/log_internal.h"
#include "norvane/platforms/diagnostics.h"

namespace Norvane::Data::DataStreaming {

namespace {

using Hook = std::function<void(const LogRecord&)>;

// The current hook's minimum level, kept apart so that logEnabled needs no mutex. It is Off while
// no hook is set, so Off has to compare above the other levels.
std::atomic<int> gMinimum{static_cast<int>(LogLevel::Off)};
std::mutex gHookMutex;
// Shared, so that a thread still inside a call keeps its hook alive while another thread replaces
// it.
std::shared_ptr<const Hook> gHook;

}  // namespace

void SetLogHandler(LogLevel minimum, std::function<void(const LogRecord&)> handler) {
    std::shared_ptr<const Hook> next =
        handler ? std::make_shared<const Hook>(std::move(handler)) : nullptr;
    // Noted now, because next is moved from below.
    const bool listening = next != nullptr;
    {
        const std::lock_guard lock(gHookMutex);
        gHook = std::move(next);
        gMinimum.store(gHook ? static_cast<int>(minimum) : static_cast<int>(LogLevel::Off),
                       std::memory_order_release);
    }
    // What the platform says reaches the same hook, in its category ("network", say).
    Platforms::DiagnosticSink sink;
    if (listening) {
        sink = [](Platforms::Severity severity, std::string_view category,
                  std::string_view message) {
            const LogLevel level = severity == Platforms::Severity::Error     ? LogLevel::Error
                                   : severity == Platforms::Severity::Warning ? LogLevel::Warning
                                                                              : LogLevel::Info;
            // A string_view need not end in NUL, so the category is copied to get a C string.
            logEvent(level, nullptr, std::string(category).c_str(), std::string(message));
        };
    }
    Platforms::setDiagnosticSink(std::move(sink));
}

bool logEnabled(LogLevel level) {
    return level != LogLevel::Off &&
           static_cast<int>(level) >= gMinimum.load(std::memory_order_acquire);
}

void logEvent(LogLevel level, const DataStreamChannel* channel, const char* category,
              std::string message) {
    if (!logEnabled(level)) {
        return;
    }
    std::shared_ptr<const Hook> hook;
    {
        const std::lock_guard lock(gHookMutex);
        hook = gHook;
    }
    // The hook may have been removed between the level check and this copy.
    if (!hook) {
        return;
    }
    LogRecord record;
    record.level = level;
    // Taken here, since callHost may put the call off until the thread's outermost span ends.
    record.time = std::chrono::system_clock::now();
    record.thread = std::this_thread::get_id();
    record.channel = channel;
    record.category = category;
    record.message = std::move(message);
    // The call owns its hook and record, as it may run after this function has returned.
    // Exceptions stop inside it because a held-back call runs from a destructor, where one
    // escaping would end the program.
    callHost([hook = std::move(hook), record = std::move(record)] {
        try {
            (*hook)(record);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the host's hook must not break delivery
        }
    });
}

}  // namespace Norvane::Data::DataStreaming
