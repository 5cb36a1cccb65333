// GoogleMock doubles of the realtime manager library, put behind the platform's entry points for
// the length of a test: one realtime double per update rate, one chain manager double.
#pragma once

#include <gmock/gmock.h>

#include <array>
#include <memory>

#include "norvane/sim/platform.h"
#include "zentmgr.h"

namespace Norvane::Testing {

// Without an action, gMock answers false for the bool methods and null for the pointer ones, so a
// test that needs a subscription accepted or an aggregator handed out must say so, or attach a
// CallLog.
class MockRealtime : public IVelaRealtime {
  public:
    MOCK_METHOD(bool, subscribeList,
                (IVelaRealtimeClient*, const char16_t*, const char16_t*, const char16_t*,
                 IDSStringListAccessor*, IDSStringListAccessor*),
                (override));
    // Differs from subscribeList in the fifth argument: one instrument's text here, a list of
    // instruments there.
    MOCK_METHOD(bool, subscribeSingle,
                (IVelaRealtimeClient*, const char16_t*, const char16_t*, const char16_t*,
                 const char16_t*, IDSStringListAccessor*),
                (override));
    MOCK_METHOD(void, reserved0, (), (override));
    MOCK_METHOD(void, reserved1, (), (override));
    MOCK_METHOD(void, reserved2, (), (override));
    MOCK_METHOD(bool, unsubscribeSingle, (IVelaRealtimeClient*, const char16_t*, bool), (override));
    MOCK_METHOD(bool, removeClient, (IVelaRealtimeClient*), (override));
    MOCK_METHOD(void, pauseClient, (IVelaRealtimeClient*), (override));
    MOCK_METHOD(void, resumeClient, (IVelaRealtimeClient*), (override));
    // CallLog gives this no action, so it answers null and leaves no line unless the test sets
    // one.
    MOCK_METHOD(ListPairFieldValueAccessor*, getCurrentFields,
                (IVelaRealtimeClient*, const char16_t*, bool), (override));
    MOCK_METHOD(IRealtimeAggregator*, addClient, (IVelaRealtimeClient*), (override));
    ~MockRealtime() override = default;
};

// As with the realtime double, opening a chain answers false and addChainClient answers null until
// an action is set.
class MockChainManager : public IVelaChainManager {
  public:
    MOCK_METHOD(bool, openChain,
                (IVelaChainManagerClient*, IVelaRealtimeClient*, const char16_t*, const char16_t*,
                 std::int32_t, std::int32_t),
                (override));
    MOCK_METHOD(bool, openChainWithRepetition,
                (IVelaChainManagerClient*, IVelaRealtimeClient*, const char16_t*, const char16_t*,
                 std::int32_t, std::int32_t),
                (override));
    MOCK_METHOD(void, reserved0, (), (override));
    MOCK_METHOD(bool, removeChainClient, (IVelaChainManagerClient*), (override));
    MOCK_METHOD(void, pauseChainClient, (IVelaChainManagerClient*), (override));
    MOCK_METHOD(void, resumeChainClient, (IVelaChainManagerClient*), (override));
    MOCK_METHOD(IChainElementsObserver*, addChainClient, (IVelaChainManagerClient*), (override));
    ~MockChainManager() override = default;
};

// Keeps no state: isActive does not follow putActive and answers false until a test gives it an
// action. release does not delete the mock, so whoever created it still owns it.
class MockAggregator : public IRealtimeAggregator {
  public:
    MOCK_METHOD(void, putActive, (bool), (override));
    MOCK_METHOD(bool, isActive, (), (override));
    MOCK_METHOD(bool, isUpdateMultiSymMode, (), (override));
    MOCK_METHOD(void, putUpdateMultiSymMode, (bool), (override));
    MOCK_METHOD(void, release, (), (override));
    ~MockAggregator() override = default;
};

// release is a mocked call here too and leaves the object alive for its owner.
class MockObserver : public IChainElementsObserver {
  public:
    MOCK_METHOD(void, putActive, (bool), (override));
    MOCK_METHOD(void, reserved0, (), (override));
    MOCK_METHOD(void, release, (), (override));
    ~MockObserver() override = default;
};

// Installs itself as the active platform while it lives. Nice mocks by default, so a test states
// only the calls it is about.
class MockPlatform : public Sim::Platform {
  public:
    MockPlatform() : m_scope(*this) {}
    // The pointer stays owned by this platform and asking twice for a rate gives the same double,
    // so expectations set on it hold for later callers.
    IVelaRealtime* realtime(std::int32_t rate) override { return &realtimeAt(rate); }
    IVelaChainManager* chainManager() override { return &chain; }

    ::testing::NiceMock<MockRealtime>& realtimeAt(std::int32_t rate) {
        // Rates 0 to 3 are valid. Both 4 and -1 throw std::out_of_range, as the cast turns a
        // negative rate into a huge index.
        return rates.at(static_cast<std::size_t>(rate));
    }

    // The index is the update rate. CallLog loops over the same count of four, so the two must
    // change together.
    std::array<::testing::NiceMock<MockRealtime>, 4> rates;
    ::testing::NiceMock<MockChainManager> chain;

  private:
    // Declared last so that the doubles exist before the platform is installed and, as members are
    // destroyed in reverse order, are still there when it is withdrawn. Placed above them, it
    // would leave the active platform with doubles not yet built or already gone.
    Sim::ScopedPlatform m_scope;
};

}  // namespace Norvane::Testing
