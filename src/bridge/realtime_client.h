// RealtimeClient: the bridge object through which one subscription of a channel talks to the
// realtime service and the chain manager, and through which they report back. It turns their
// notifications into the host's events, and hands them to its sort engine while sorting is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "marshal/string_lists.h"
#include "norvane/channel.h"
#include "zentmgr.h"

namespace Norvane::Data::DataStreaming {

class SortAndFilter;

class RealtimeClient final : public IVelaRealtimeClient, public IVelaChainManagerClient {
  public:
    // single instrument
    RealtimeClient(HandlerList<UpdateEventArgs> updateCallBack,
                   HandlerList<StatusEventArgs> statusCallBack,
                   HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack,
                   std::int32_t updateRate, DataStreamChannel& eventSender);
    // list
    RealtimeClient(HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
                   HandlerList<StatusEventArgs> statusCallBack,
                   HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack,
                   std::int32_t updateRate, DataStreamChannel& eventSender);
    // chain, and chain with field lists per position
    RealtimeClient(HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
                   HandlerList<MultiChangeEventArgs> multiChangeItemCallBack,
                   HandlerList<StatusEventArgs> statusCallBack,
                   HandlerList<ChainStatusEventArgs> isChainCallBack,
                   HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack,
                   std::int32_t updateRate, DataStreamChannel& eventSender);
    // sorted list
    RealtimeClient(HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
                   HandlerList<MultiChangeEventArgs> multiChangeItemCallBack,
                   HandlerList<StatusEventArgs> statusCallBack,
                   HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack,
                   const WString& sortedField, SortingDirection sortDirection,
                   std::int32_t numberDisplayedInstruments, std::int32_t updateRate,
                   DataStreamChannel& eventSender);
    // sorted chain
    RealtimeClient(HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
                   HandlerList<MultiChangeEventArgs> multiChangeItemCallBack,
                   HandlerList<StatusEventArgs> statusCallBack,
                   HandlerList<ChainStatusEventArgs> isChainCallBack,
                   HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack,
                   const WString& sortedField, SortingDirection sortDirection,
                   std::int32_t numberDisplayedInstruments, std::int32_t updateRate,
                   DataStreamChannel& eventSender);

    RealtimeClient(const RealtimeClient&) = delete;
    RealtimeClient& operator=(const RealtimeClient&) = delete;

    // Registers with the realtime service of the client's rate, and with the chain manager when
    // bInitAlsoChain is set. Host thread, once, right after construction.
    void init(bool bInitAlsoChain);

    // Host thread. Safe while notifications run.
    void setListFields(const WStringList& listFields);
    void setListFieldsPerSym(const WStringListList& listFieldsPerSym,
                             std::int32_t nBeginRepetitionIndex, std::int32_t nRepetitionElements);
    // A notification already running finishes with the engine it started with.
    void setSortingAndFilter(const WString& sortedField, SortingDirection sortDirection,
                             std::int32_t numberDisplayedInstruments);
    void resetSortingAndFilter();

    // --- IVelaRealtimeClient, called by the realtime service. ---
    void update(const char16_t* lpwInstrument,
                ListPairFieldValueAccessor* pListFieldAndValue) override;
    void updateMulti(MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue) override;
    void status(const char16_t* lpwInstrument, std::int32_t status) override;
    void genericMessageError(std::int32_t errorcode, const char16_t* lpwDescription) override;
    bool isSorting() override;
    void addInternalListSymsForSorting(IDSStringListAccessor* pListSYMs) override;
    IRealtimeAggregator* getRealtimeAggregator() override { return m_pRealtimeAggregator; }
    void setRealtimeAggregator(IRealtimeAggregator* pIRA) override { m_pRealtimeAggregator = pIRA; }
    // Releases the aggregator and the observer. Does not withdraw the client: its owner does.
    ~RealtimeClient() override;
    void putActive(bool bActive) override;
    bool isActive() override;
    bool isUpdateMultiSymMode() override;
    void putUpdateMultiSymMode(bool bMulti) override;

    // --- IVelaChainManagerClient, called by the chain manager. ---
    void add(const char16_t* lpwSYM, std::int32_t nPos) override;
    void change(const char16_t* lpwOldSYM, const char16_t* lpwNewSYM, std::int32_t nPos) override;
    void remove(const char16_t* lpwRemovedSYM, std::int32_t nPos) override;
    void isChain(bool bIsChain, std::int32_t nPos, std::int32_t nStatus) override;
    IChainElementsObserver* getChainElementsObserver() override { return m_pChainElementsObserver; }
    void setChainElementsObserver(IChainElementsObserver* pCEO) override {
        m_pChainElementsObserver = pCEO;
    }

    IVelaRealtimeClient* asRealtimeClient() { return this; }
    IVelaChainManagerClient* asChainClient() { return this; }
    std::int32_t updateRate() const { return m_nUpdateRate; }
    DataStreamChannel& eventSender() const { return m_eventSender; }

    // From now on no handler of this client starts and no member is subscribed; a member
    // subscription running on the service's thread is finished first, so that nothing registers
    // the client again once it is withdrawn. Host thread, before the withdrawal.
    void stopEvents();
    const std::atomic<bool>& stoppedFlag() const { return m_bStopped; }

    // Destroys a client that is withdrawn from both services. Called from inside one of the
    // client's own notifications, the destruction waits until that notification has returned.
    static void destroy(RealtimeClient* client);

    // The engine in use now, or null.
    std::shared_ptr<SortAndFilter> sorter() const;

    template <class Args>
    void raise(const HandlerList<Args>& handlers, const Args& e) const;

  private:
    class NotificationScope;

    RealtimeClient(std::int32_t updateRate, DataStreamChannel& eventSender);
    void subscribeMember(const char16_t* lpwInstrument, std::int32_t nPos);
    void unsubscribeMember(const char16_t* lpwInstrument, bool bReplaced);
    void raiseOneChange(ActionType action, Text instrument, Text previous, std::int32_t nPos);
    bool perPositionMode() const;

    IRealtimeAggregator* m_pRealtimeAggregator = nullptr;
    IChainElementsObserver* m_pChainElementsObserver = nullptr;
    HandlerList<UpdateEventArgs> m_updateCallBack;
    HandlerList<MultiUpdateEventArgs> m_multiUpdateCallBack;
    HandlerList<MultiChangeEventArgs> m_multiChangeItemCallBack;
    HandlerList<StatusEventArgs> m_statusCallBack;
    HandlerList<GenericMessageErrorEventArgs> m_genericMessageErrorCallBack;
    HandlerList<ChainStatusEventArgs> m_isChainCallBack;
    // Shared with the notification that uses it, so that the host may replace or reset the
    // engine at any time: the running notification keeps the old one alive until it returns.
    std::shared_ptr<SortAndFilter> m_pSortAndFilter;
    mutable std::mutex m_sorterMutex;
    // The field lists are set on the host's thread and read while members are subscribed.
    mutable std::mutex m_fieldsMutex;
    DSStringListAccessor m_fieldsAccessor;
    WStringListList m_fieldListsPerSym;
    std::int32_t m_beginRepetitionIndex = 0;
    std::int32_t m_repetitionElements = -1;
    std::int32_t m_nUpdateRate;
    DataStreamChannel& m_eventSender;
    std::atomic<bool> m_bStopped{false};
    // Held around the stopped check and the member's service call. Recursive: a service may
    // call back synchronously, and a handler there may withdraw the client.
    std::recursive_mutex m_memberCallMutex;
    bool m_bDestroyWhenIdle = false;  // touched only on the thread that runs the notification
};

}  // namespace Norvane::Data::DataStreaming
