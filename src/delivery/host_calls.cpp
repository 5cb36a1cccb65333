#include "delivery/host_calls.h"

#include <utility>
#include <vector>

namespace Norvane::Data::DataStreaming {

namespace {

struct HeldBack {
    int depth = 0;
    std::vector<std::function<void()>> calls;
};

thread_local HeldBack t_heldBack;

}  // namespace

HostCallsHeldBack::HostCallsHeldBack() {
    ++t_heldBack.depth;
}

HostCallsHeldBack::~HostCallsHeldBack() {
    if (--t_heldBack.depth != 0) {
        return;
    }
    // A call may itself be held back again (it runs outside every span, so it is not) or add
    // more: take them out one batch at a time.
    while (!t_heldBack.calls.empty()) {
        std::vector<std::function<void()>> calls;
        calls.swap(t_heldBack.calls);
        for (const std::function<void()>& call : calls) {
            call();
        }
    }
}

void callHost(std::function<void()> call) {
    if (t_heldBack.depth > 0) {
        t_heldBack.calls.push_back(std::move(call));
        return;
    }
    call();
}

}  // namespace Norvane::Data::DataStreaming
