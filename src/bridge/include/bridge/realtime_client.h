// RealtimeClient: the bridge object through which one subscription of a channel talks to the
// realtime service and the chain manager, and through which they report back. It turns their
// notifications into the host's events, and hands them to its sort engine while sorting is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delivery/event_route.h"
#include "marshal/record_pool.h"
#include "marshal/string_lists.h"
#include "norvane/channel.h"
#include "norvane/event_queue.h"
#include "sortfilter/name_index.h"
#include "sortfilter/position_map.h"
#include "sortfilter/sort_owner.h"
#include "zentmgr.h"

namespace Norvane::Data::DataStreaming {

class SortAndFilter;

// The services know it by its first two bases, in this order; its sort engine by the third.
class RealtimeClient final : public IVelaRealtimeClient,
                             public IVelaChainManagerClient,
                             public SortOwner {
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

    // Host thread. Safe while notifications run: a member subscription reads an immutable
    // snapshot of the lists, taken without holding any lock across the service call.
    void setListFields(const WStringList& listFields);
    void setListFieldsPerSym(const WStringListList& listFieldsPerSym,
                             std::int32_t nBeginRepetitionIndex, std::int32_t nRepetitionElements);
    // The instruments of a list subscription, in order, before the service is asked for it: the
    // client's own record of its members, from which a sort engine set later is filled.
    void noteListSyms(const WStringList& listSyms);
    // Host thread, or a handler. Both wait for a notification in progress on another thread, so
    // no record of the engine they replace reaches the host once they return. On a running
    // subscription the new engine is filled with the client's members and their current values,
    // and the host hears, inside the call, one OnMultiChange that turns the window it holds into
    // the new one, then one OnMultiUpdate with the current fields of the new window. After the
    // reset the host's copy is turned likewise into every member in the order of its position.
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

    IVelaRealtimeClient* asRealtimeClient() override { return this; }
    IVelaChainManagerClient* asChainClient() { return this; }
    std::int32_t updateRate() const override { return m_nUpdateRate; }
    const EventRoute& eventRoute() const override { return m_route; }
    DataStreamChannel& eventSender() const { return m_eventSender; }

    // From now on no handler of this client starts, no member is subscribed and no service is
    // asked anything for it; a notification running on another thread is finished first, so
    // that nothing registers the client again once it is withdrawn. Before the withdrawal.
    void stopEvents();
    const std::atomic<bool>& stoppedFlag() const { return m_route.stoppedFlag(); }
    bool stopped() const { return m_route.stopped(); }

    // The host's queue, if it has one: every event is then posted to it and runs when the host
    // dispatches. Host thread, right after construction and before init.
    void setEventQueue(std::shared_ptr<EventQueue> queue) {
        m_route.setEventQueue(std::move(queue));
    }

    // Destroys a client that is withdrawn from both services. Called from inside one of the
    // client's own notifications, or while one runs on another thread, the destruction waits
    // until the last of them has returned.
    static void destroy(RealtimeClient* client);

    // The engine in use now, or null.
    std::shared_ptr<SortAndFilter> sorter() const;

    // Raises an event of this subscription on its route.
    template <class Args>
    void raise(const HandlerList<Args>& handlers, const Args& e) const {
        m_route.raise(handlers, e);
    }

  private:
    class NotificationScope;
    struct FieldLists {
        WStringList common;
        WStringListList perSym;
        std::int32_t beginRepetitionIndex = 0;
        std::int32_t repetitionElements = -1;
    };

    // The handler lists of every form; a form leaves those it does not take empty.
    struct CallBacks {
        HandlerList<UpdateEventArgs> update{};
        HandlerList<MultiUpdateEventArgs> multiUpdate{};
        HandlerList<MultiChangeEventArgs> multiChangeItem{};
        HandlerList<StatusEventArgs> status{};
        HandlerList<ChainStatusEventArgs> isChain{};
        HandlerList<GenericMessageErrorEventArgs> genericMessageError{};
    };
    // What every form does; the sorted forms then build their engine.
    RealtimeClient(CallBacks callBacks, std::int32_t updateRate, DataStreamChannel& eventSender);
    std::shared_ptr<SortAndFilter> makeEngine(const WString& sortedField,
                                              SortingDirection sortDirection,
                                              std::int32_t numberDisplayedInstruments);
    // The instruments the host's copy holds now, in order: the engine's window, or every member.
    std::vector<WString> hostRows(const SortAndFilter* engine) const;
    // Lists subscribed that the engine in use neither holds nor has been announced.
    std::vector<WStringList> listsNotInEngine() const;
    // The service's current fields of the members an engine was filled from, released with it.
    struct CurrentImages {
        std::map<WString, ListPairFieldValueAccessor*, std::less<>> byInstrument;
        CurrentImages() = default;
        CurrentImages(const CurrentImages&) = delete;
        CurrentImages& operator=(const CurrentImages&) = delete;
        ~CurrentImages();
        ListPairFieldValueAccessor* find(const WString& name) const;
    };
    // Raises what turns the host's rows from previous into next, then their fields: those of
    // images where it has them, the service's current ones otherwise.
    void raiseTransition(const std::vector<WString>& previous, const std::vector<WString>& next,
                         const CurrentImages* images);
    void fillEngine(SortAndFilter& engine, CurrentImages& images);
    std::shared_ptr<const FieldLists> fieldLists() const;
    void subscribeMember(const char16_t* lpwInstrument, std::int32_t nPos);
    void unsubscribeMember(const char16_t* lpwInstrument, bool bReplaced);
    // A chain position takes or lets go of an instrument, and the service's subscriptions follow:
    // with a sort engine, one per distinct instrument (the engine links every position of an
    // instrument to the same values and raises a new position's fields from them); otherwise one
    // per position, each bringing its image for the host's row.
    void holdMember(const WString& instrument, std::int32_t nPos, std::size_t hash);
    void releaseMember(const WString& instrument, bool bReplaced);
    bool sharesSubscriptions() const;
    void raiseOneChange(ActionType action, Text instrument, Text previous, std::int32_t nPos);
    bool perPositionMode() const;
    // Logs a membership notification that no copy of the members could apply.
    void refuseChange(const char* notification, const Text& instrument, std::int32_t nPos,
                      const char* why) const;

    IRealtimeAggregator* m_pRealtimeAggregator = nullptr;
    IChainElementsObserver* m_pChainElementsObserver = nullptr;
    HandlerList<UpdateEventArgs> m_updateCallBack;
    HandlerList<MultiUpdateEventArgs> m_multiUpdateCallBack;
    HandlerList<MultiChangeEventArgs> m_multiChangeItemCallBack;
    HandlerList<StatusEventArgs> m_statusCallBack;
    HandlerList<GenericMessageErrorEventArgs> m_genericMessageErrorCallBack;
    HandlerList<ChainStatusEventArgs> m_isChainCallBack;
    // Shared with the notification that uses it; replaced only under m_notificationMutex.
    std::shared_ptr<SortAndFilter> m_pSortAndFilter;
    mutable std::mutex m_sorterMutex;
    // Whether m_pSortAndFilter and the field lists' repetition are set, kept beside them: a chain
    // shifting asks both at every position, where a lock and a pointer copy each would be much
    // of a change's cost.
    std::atomic<bool> m_sorting{false};
    std::atomic<bool> m_perPosition{false};
    void setSorter(std::shared_ptr<SortAndFilter> engine);  // under m_sorterMutex
    // An immutable snapshot, replaced whole on the host's thread; readers copy the pointer under
    // the mutex and call the service without it.
    mutable std::mutex m_fieldsMutex;
    std::shared_ptr<const FieldLists> m_fieldLists;
    // The lists of the update records, used again once the host drops them.
    std::shared_ptr<RecordPool<FieldValueList>> m_fieldRecords = RecordPool<FieldValueList>::make();
    std::shared_ptr<RecordPool<MultiFieldValueList>> m_multiRecords =
        RecordPool<MultiFieldValueList>::make();
    std::int32_t m_nUpdateRate;
    DataStreamChannel& m_eventSender;
    // Names m_eventSender in every event of the client and of its engine.
    EventRoute m_route{m_eventSender};
    // Held by every notification, by the sorting operations and by stopEvents: the engine and
    // the handlers of one subscription never run at the same time, whatever threads the
    // services call on. Recursive: a service may call back synchronously, and a handler may call
    // the channel from inside a notification.
    std::recursive_mutex m_notificationMutex;
    // The members as a sort engine would know them (original index to instrument), kept in
    // every mode so that an engine set on a running subscription starts with all of them.
    PositionMap<WString> m_members;
    // Strings with room for a name, for the chain manager's notifications (see change()).
    std::vector<WString> m_spareNames;
    // Per instrument, the chain positions holding it and the service subscriptions made for
    // them (more than one only where each position has its own).
    struct MemberCount {
        int positions = 0;
        int subscriptions = 0;
    };
    using MemberCounts = std::unordered_map<WString, MemberCount, NameHash, std::equal_to<>>;
    MemberCounts m_memberCounts;
    // The same counts by name: a chain shifting looks two of them up per position.
    NameIndex<MemberCounts::value_type> m_memberIndex;
    // The count a position took last: a shift lets go, at the next position, of the instrument
    // it has just taken, so that one is found without a look-up.
    MemberCounts::value_type* m_lastCount = nullptr;
    MemberCounts::value_type& memberCount(const WString& instrument, std::size_t hash);
    void forgetMemberCount(MemberCounts::value_type& count);
    // The position whose member is being told to the host and is subscribed right after: an
    // engine set from inside that telling takes no image of it yet (the service would give one
    // of fields the host never asked for), as a fresh engine would have none. -1: none.
    std::int32_t m_joiningPosition = -1;
    struct Joining {
        Joining(RealtimeClient& client, std::int32_t nPos)
            : m_client(client), m_previous(std::exchange(client.m_joiningPosition, nPos)) {}
        ~Joining() { m_client.m_joiningPosition = m_previous; }
        Joining(const Joining&) = delete;
        Joining& operator=(const Joining&) = delete;
        RealtimeClient& m_client;
        std::int32_t m_previous;
    };
    // Lists a filled engine already holds but the service has not announced yet: the
    // announcement of such a list is not entered twice.
    std::vector<WStringList> m_listsFilledAhead;
    // Lists subscribed whose instruments the service has not announced (it announces them only
    // while sorting is on).
    std::vector<WStringList> m_listsUnannounced;
    // Notifications entered (or waiting to enter) on any thread, in units of kInFlightOne, and
    // kDestroyAsked once the client is to go: one word, so that exactly one of the last
    // notification out and destroy() sees both and deletes the client.
    static constexpr std::uint32_t kDestroyAsked = 1;
    static constexpr std::uint32_t kInFlightOne = 2;
    std::atomic<std::uint32_t> m_state{0};
};

}  // namespace Norvane::Data::DataStreaming
