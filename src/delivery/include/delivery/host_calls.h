// Calls into the host's own code that are not handlers (its log hook), held back while the
// library holds a lock on this thread that a host call may need, and made as soon as it lets go.
// A hook that takes the host's lock therefore never waits on a library lock that the host's
// thread, under that same lock, is waiting for. (The queue's wake-up has a thread of its own.)
#pragma once

#include <functional>

namespace Norvane::Data::DataStreaming {

// Marks the span in which this thread holds such a lock. Declared before the lock it covers, so
// that the calls held back run after the lock is released. Spans nest; the outermost one runs
// what was held back, in order.
class HostCallsHeldBack {
  public:
    HostCallsHeldBack();
    ~HostCallsHeldBack();
    HostCallsHeldBack(const HostCallsHeldBack&) = delete;
    HostCallsHeldBack& operator=(const HostCallsHeldBack&) = delete;
};

// Runs call now, or at the end of this thread's outermost span. call must not throw.
void callHost(std::function<void()> call);

}  // namespace Norvane::Data::DataStreaming
