// Records every call that reaches the mocked services, as text, so a test compares the whole
// conversation with the platform against a table.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "mock_platform.h"

namespace Norvane::Testing {

std::string narrow(const char16_t* text);
std::string listText(IDSStringListAccessor* list);

// Wires every operation of the platform doubles to append a line to calls; aggregators and
// observers are handed out and counted.
class CallLog {
  public:
    explicit CallLog(MockPlatform& platform);
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    std::vector<std::string> calls;
    std::vector<std::unique_ptr<::testing::NiceMock<MockAggregator>>> aggregators;
    std::vector<std::unique_ptr<::testing::NiceMock<MockObserver>>> observers;
    int aggregatorReleases = 0;
    int observerReleases = 0;
    bool handOutAggregators = true;
    bool handOutObservers = true;
    // The client as the services last saw it registered.
    IVelaRealtimeClient* realtimeClient = nullptr;
    IVelaChainManagerClient* chainClient = nullptr;

    void clear() { calls.clear(); }
};

}  // namespace Norvane::Testing
