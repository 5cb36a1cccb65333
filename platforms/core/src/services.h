// The objects a core hands out: one realtime service per update rate, the chain manager, and
// the aggregators and observers its clients hold. They forward to the core.
#pragma once

#include "core/market_core.h"

namespace Norvane::Platforms::detail {

// The object and other holders of the AggregatorState see the same switches: each setter writes
// straight into the shared state and each getter reads it back, with no call to the core. The
// destructor is private, so an instance must be made with new and can only end through release().
class Aggregator final : public IRealtimeAggregator {
  public:
    Aggregator(std::shared_ptr<AggregatorState> state,
               std::shared_ptr<std::atomic<std::int64_t>> live)
        : m_state(std::move(state)), m_live(std::move(live)) {
        // Raised here and lowered in the destructor, so the object is counted for exactly as long
        // as it exists. The counter is held by shared_ptr, so the last decrement is still valid
        // when whoever created the object is gone.
        m_live->fetch_add(1);
    }
    void putActive(bool bActive) override { m_state->active = bActive; }
    bool isActive() override { return m_state->active; }
    bool isUpdateMultiSymMode() override { return m_state->multi; }
    void putUpdateMultiSymMode(bool bMulti) override { m_state->multi = bMulti; }
    // Call it once and drop the pointer, which dangles afterwards. The AggregatorState itself
    // lives on while another holder keeps its share.
    void release() override { delete this; }

  private:
    ~Aggregator() override { m_live->fetch_sub(1); }
    std::shared_ptr<AggregatorState> m_state;
    std::shared_ptr<std::atomic<std::int64_t>> m_live;
};

// Owned like Aggregator: heap only, ended by release(), counted from constructor to destructor.
// What it shares is a single atomic flag, so a client may switch it while another thread reads it,
// without a lock.
class Observer final : public IChainElementsObserver {
  public:
    Observer(std::shared_ptr<std::atomic<bool>> active,
             std::shared_ptr<std::atomic<std::int64_t>> live)
        : m_active(std::move(active)), m_live(std::move(live)) {
        m_live->fetch_add(1);
    }
    void putActive(bool bActive) override { *m_active = bActive; }
    void reserved0() override {}
    // Releasing leaves the shared flag at its last value; it does not set it to inactive.
    void release() override { delete this; }

  private:
    ~Observer() override { m_live->fetch_sub(1); }
    std::shared_ptr<std::atomic<bool>> m_active;
    std::shared_ptr<std::atomic<std::int64_t>> m_live;
};

// Holds no subscriptions of its own. It adds its fixed rate to each call, which is how the core
// can tell the services apart when the same client uses several. It keeps a plain reference, so
// the core must outlive it.
class MarketCore::RealtimeService final : public IVelaRealtime {
  public:
    RealtimeService(MarketCore& core, std::int32_t rate) : m_core(core), m_rate(rate) {}
    ~RealtimeService() override = default;
    RealtimeService(const RealtimeService&) = delete;
    RealtimeService& operator=(const RealtimeService&) = delete;

    bool subscribeList(IVelaRealtimeClient* pClient, const char16_t* lpwService,
                       const char16_t* /*lpwServiceName*/, const char16_t* /*lpwMode*/,
                       IDSStringListAccessor* pInstruments,
                       IDSStringListAccessor* pFields) override {
        // Both lists are read out before the core is entered, in no guaranteed order between the
        // two. The final true marks a list subscription, where subscribeSingle passes false.
        // Service name and mode play no part.
        return m_core.subscribe(m_rate, pClient, lpwService, readAll(pInstruments),
                                readAll(pFields), true);
    }
    bool subscribeSingle(IVelaRealtimeClient* pClient, const char16_t* lpwService,
                         const char16_t* /*lpwServiceName*/, const char16_t* /*lpwMode*/,
                         const char16_t* lpwInstrument, IDSStringListAccessor* pFields) override {
        std::vector<std::u16string> instruments;
        // A null name becomes an empty one, since building a u16string from null is undefined. The
        // core therefore gets exactly one instrument from this path, though its name may be empty.
        instruments.emplace_back(lpwInstrument != nullptr ? lpwInstrument : u"");
        return m_core.subscribe(m_rate, pClient, lpwService, std::move(instruments),
                                readAll(pFields), false);
    }
    void reserved0() override {}
    void reserved1() override {}
    void reserved2() override {}
    bool unsubscribeSingle(IVelaRealtimeClient* pClient, const char16_t* lpwInstrument,
                           bool /*bReplaced*/) override {
        // bReplaced is dropped: the core is asked the same thing whether or not another
        // subscription takes this one's place.
        return m_core.unsubscribeSingle(m_rate, pClient, lpwInstrument);
    }
    bool removeClient(IVelaRealtimeClient* pClient) override {
        return m_core.removeClient(m_rate, pClient);
    }
    void pauseClient(IVelaRealtimeClient* pClient) override {
        // Pause and resume are one core operation, told apart by the last argument: true pauses,
        // false resumes.
        m_core.pauseClient(m_rate, pClient, true);
    }
    void resumeClient(IVelaRealtimeClient* pClient) override {
        m_core.pauseClient(m_rate, pClient, false);
    }
    ListPairFieldValueAccessor* getCurrentFields(IVelaRealtimeClient* pClient,
                                                 const char16_t* lpwInstrument,
                                                 bool /*bAllFields*/) override {
        // bAllFields is ignored, so asking for all fields or not gives the same answer.
        return m_core.currentFields(m_rate, pClient, lpwInstrument);
    }
    IRealtimeAggregator* addClient(IVelaRealtimeClient* pClient) override {
        return m_core.addClient(m_rate, pClient);
    }

  private:
    MarketCore& m_core;
    std::int32_t m_rate;
};

// Unlike RealtimeService it carries no rate, so one instance covers chains at large, and its
// clients are named to the core by their IVelaChainManagerClient pointer alone. The core is held
// by reference and must outlive it.
class MarketCore::ChainService final : public IVelaChainManager {
  public:
    explicit ChainService(MarketCore& core) : m_core(core) {}
    ~ChainService() override = default;
    ChainService(const ChainService&) = delete;
    ChainService& operator=(const ChainService&) = delete;

    bool openChain(IVelaChainManagerClient* pChainClient, IVelaRealtimeClient* pClient,
                   const char16_t* lpwService, const char16_t* lpwChain, std::int32_t nBeginIndex,
                   std::int32_t nCount) override {
        // The range goes through as given; no check or clamping happens at this level.
        return m_core.openChain(pChainClient, pClient, lpwService, lpwChain, nBeginIndex, nCount);
    }
    // Every member, from the chain's first position: the client picks each one's field list.
    bool openChainWithRepetition(IVelaChainManagerClient* pChainClient,
                                 IVelaRealtimeClient* pClient, const char16_t* lpwService,
                                 const char16_t* lpwChain, std::int32_t /*nBeginRepetitionIndex*/,
                                 std::int32_t /*nRepetitionElements*/) override {
        // Start 0 and count -1 replace the caller's repetition range: a call with begin 5 and 10
        // elements still goes on as 0 and -1.
        return m_core.openChain(pChainClient, pClient, lpwService, lpwChain, 0, -1);
    }
    void reserved0() override {}
    bool removeChainClient(IVelaChainManagerClient* pChainClient) override {
        return m_core.removeChainClient(pChainClient);
    }
    void pauseChainClient(IVelaChainManagerClient* pChainClient) override {
        m_core.pauseChainClient(pChainClient, true);
    }
    void resumeChainClient(IVelaChainManagerClient* pChainClient) override {
        m_core.pauseChainClient(pChainClient, false);
    }
    IChainElementsObserver* addChainClient(IVelaChainManagerClient* pChainClient) override {
        return m_core.addChainClient(pChainClient);
    }

  private:
    MarketCore& m_core;
};

}  // namespace Norvane::Platforms::detail
