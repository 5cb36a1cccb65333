// What a platform has to say that no notification carries (messages it refused, an image it
// cannot read), and where it goes: the library points the sink at its log hook while one is set.
#pragma once

#include <functional>
#include <string_view>

namespace Norvane::Platforms {

enum class Severity { Info, Warning, Error };

using DiagnosticSink =
    std::function<void(Severity severity, std::string_view category, std::string_view message)>;

// Replaces the sink, process-wide; empty: diagnostics go nowhere.
void setDiagnosticSink(DiagnosticSink sink);

// Calls the sink on this thread, if one is set. Threads: any, several at once; the caller holds
// no lock a host call may need (the sink reaches the host's log hook), and a sink that throws is
// contained.
void reportDiagnostic(Severity severity, std::string_view category, std::string_view message);

}  // namespace Norvane::Platforms
