// A notification waiting for delivery: what is called on which client, with its payload. Jobs
// are queued in the order the core decided them and run one at a time, so every client hears
// its notifications in that order and never two at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/accessors.h"

namespace Norvane::Platforms::detail {

enum class JobKind {
    Update,
    Multi,
    Status,
    Error,
    ListSyms,
    ChainAdd,
    ChainChange,
    ChainRemove,
    ChainStatus,
    ChainClientError,
};

struct Job {
    Job() = default;
    Job(JobKind jobKind, std::uint64_t jobTarget) : kind(jobKind), target(jobTarget) {}
    JobKind kind = JobKind::Status;
    std::uint64_t target = 0;  // the record of the client called
    std::u16string first;
    std::u16string second;
    // Instead of first or second: an instrument's own name, which lives as long as the core (a
    // big chain's edit tells tens of thousands of them; copies would allocate each).
    const std::u16string* firstName = nullptr;
    const std::u16string* secondName = nullptr;
    const char16_t* firstText() const {
        return firstName != nullptr ? firstName->c_str() : first.c_str();
    }
    const char16_t* secondText() const {
        return secondName != nullptr ? secondName->c_str() : second.c_str();
    }
    std::int32_t number = 0;
    std::int32_t number2 = 0;
    bool flag = false;
    IVelaRealtimeClient* realtimeClient = nullptr;  // ChainClientError
    std::shared_ptr<Batch> batch;
    std::shared_ptr<std::vector<std::u16string>> list;
};

inline bool isChainJob(JobKind kind) {
    return kind == JobKind::ChainAdd || kind == JobKind::ChainChange ||
           kind == JobKind::ChainRemove || kind == JobKind::ChainStatus ||
           kind == JobKind::ChainClientError;
}

inline bool isDataJob(JobKind kind) {
    return kind == JobKind::Update || kind == JobKind::Multi;
}

// Calls the client the job is for; realtime or chain is null when the job is not for it.
void execute(const Job& job, IVelaRealtimeClient* realtime, IVelaChainManagerClient* chain);

}  // namespace Norvane::Platforms::detail
