#include "norvane/platforms/diagnostics.h"

#include <memory>
#include <mutex>

namespace Norvane::Platforms {

namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<const DiagnosticSink> sink;
};

// Made on first use: a platform may report from a static object's life.
Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

void setDiagnosticSink(DiagnosticSink sink) {
    auto next = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
    const std::lock_guard lock(slot().mutex);
    slot().sink = std::move(next);
}

void reportDiagnostic(Severity severity, std::string_view category, std::string_view message) {
    std::shared_ptr<const DiagnosticSink> sink;
    {
        const std::lock_guard lock(slot().mutex);
        sink = slot().sink;
    }
    if (!sink) {
        return;
    }
    try {
        (*sink)(severity, category, message);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a diagnostic must not break the platform
    }
}

}  // namespace Norvane::Platforms
