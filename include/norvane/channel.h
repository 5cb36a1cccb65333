// DataStreamChannel: the one object a host creates to receive real-time data. It holds the
// settings and handlers, chooses the subscription form and owns the subscription's client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norvane/enums.h"
#include "norvane/event_queue.h"
#include "norvane/export.h"
#include "norvane/handler.h"
#include "norvane/records.h"
#include "norvane/text.h"

namespace Norvane::Data::DataStreaming {

class RealtimeClient;

// Threads: the host calls the channel from one thread at a time; operations, setters and handler
// registration are not safe against concurrent calls on the same channel. A handler may call the
// channel's operations from inside an event (see handler.h), but only while the host's thread
// leaves that channel alone: a handler and the host's thread both unsubscribing race on the
// client. Events are raised on the services' threads. Unsubscribe, Dispose, the destructor and
// the sorting operations wait for a handler of the subscription that is running on another
// thread: a host that holds a lock one of its handlers needs while calling them deadlocks.
//
// Texts cross to the services as NUL-terminated 16-bit strings: a text is cut at its first NUL.
//
// Keeping a copy of a sorted window: start empty for a sorted chain, and with the first n
// instruments of Syms for a sorted list (n = DisplayedInstruments, or all with -1). Apply the
// ChangeItems of each OnMultiChange in list order: ADD_ITEM inserts strInstrument at Index,
// REMOVE_ITEM erases Index (the positions behind close up), CHANGE_ITEM replaces the instrument
// at Index (strPreviousInstrument names what was there). OnMultiUpdate then carries fields only
// for instruments inside the window.
class NORVANE_EXPORT DataStreamChannel {
  public:
    DataStreamChannel();
    // Releases the subscription, as Dispose does.
    ~DataStreamChannel();

    // The client names the channel as the sender of every event: the channel stays where it is.
    DataStreamChannel(const DataStreamChannel&) = delete;
    DataStreamChannel& operator=(const DataStreamChannel&) = delete;
    DataStreamChannel(DataStreamChannel&&) = delete;
    DataStreamChannel& operator=(DataStreamChannel&&) = delete;

    // --- Properties. Setters only store; the next Subscribe reads them. ---

    // The service as a short key, "Q" by default. Setting a text empties ServiceName.
    const std::u16string& get_Service() const { return m_sServiceKeyLetter; }
    void set_Service(Text service);
    // The service by its full name. Setting a text empties Service.
    const std::u16string& get_ServiceName() const { return m_sServiceName; }
    void set_ServiceName(Text serviceName);
    // The single instrument, or the chain.
    const std::u16string& get_Sym() const { return m_sSYM; }
    void set_Sym(Text sym);

    // The list objects are shared with the host, not copied; nullptr empties the held list.
    const std::shared_ptr<TextList>& get_Syms() const { return m_listSYMs; }
    void set_Syms(std::shared_ptr<TextList> syms);
    const std::shared_ptr<FieldList>& get_Fields() const { return m_listFields; }
    void set_Fields(std::shared_ptr<FieldList> fields);
    const std::shared_ptr<FieldListPerSym>& get_FieldsPerSym() const { return m_listFieldsPerSym; }
    void set_FieldsPerSym(std::shared_ptr<FieldListPerSym> fieldsPerSym);

    std::int32_t get_BeginIndex() const { return m_nBeginIndex; }
    void set_BeginIndex(std::int32_t value) { m_nBeginIndex = value; }
    // Chain members to deliver, or the sorted window's size; -1 means all.
    std::int32_t get_DisplayedInstruments() const { return m_nDisplayedInstruments; }
    void set_DisplayedInstruments(std::int32_t value) { m_nDisplayedInstruments = value; }
    std::int32_t get_BeginRepetitionIndex() const { return m_nBeginRepetitionIndex; }
    void set_BeginRepetitionIndex(std::int32_t value) { m_nBeginRepetitionIndex = value; }
    // Above 0, a chain member at position p gets FieldsPerSym[p % RepetitionElements].
    std::int32_t get_RepetitionElements() const { return m_nRepetitionElements; }
    void set_RepetitionElements(std::int32_t value) { m_nRepetitionElements = value; }

    // nullptr: no sort field.
    const std::shared_ptr<FieldDescription>& get_SortedField() const { return m_sortedField; }
    void set_SortedField(std::shared_ptr<FieldDescription> field) {
        m_sortedField = std::move(field);
    }
    SortingDirection get_SortDirection() const { return m_sortDirection; }
    void set_SortDirection(SortingDirection direction) { m_sortDirection = direction; }

    // Takes effect with the next new client; a running client keeps the rate it was made with.
    UpdateTickRate get_UpdateRate() const { return m_UpdateRate; }
    void set_UpdateRate(UpdateTickRate rate) { m_UpdateRate = rate; }
    bool get_FullTick() const { return m_UpdateRate == UpdateTickRate::FULL_TICK; }
    void set_FullTick(bool fullTick) {
        m_UpdateRate = fullTick ? UpdateTickRate::FULL_TICK : UpdateTickRate::LOW;
    }

    // The host's queue, or nullptr (the default): handlers then run on the services' threads.
    // With a queue every event of the channel waits in it and runs inside the host's
    // EventQueue::dispatch, on that thread; Unsubscribe, Dispose and the destructor then wait
    // for no handler, and no event of the subscription runs once they return, even one queued
    // before. Taken, like the handlers, when the channel's client is made (the first Subscribe
    // after Idle); several channels may share one queue.
    const std::shared_ptr<EventQueue>& get_EventQueue() const { return m_eventQueue; }
    void set_EventQueue(std::shared_ptr<EventQueue> queue) { m_eventQueue = std::move(queue); }

    // --- Events. Handlers run on a service thread, or inside the host's dispatch of the event
    // queue; see handler.h for what they may call. ---
    // A subscription works on the handlers registered when its client was made (the first
    // Subscribe after Idle); later registrations reach the next client.

    void add_OnUpdate(const UpdateEventHandler& handler);
    void remove_OnUpdate(const UpdateEventHandler& handler);
    void add_OnMultiUpdate(const MultiUpdateEventHandler& handler);
    void remove_OnMultiUpdate(const MultiUpdateEventHandler& handler);
    void add_OnMultiChange(const MultiChangeEventHandler& handler);
    void remove_OnMultiChange(const MultiChangeEventHandler& handler);
    void add_OnStatus(const StatusEventHandler& handler);
    void remove_OnStatus(const StatusEventHandler& handler);
    void add_OnChainStatus(const ChainStatusEventHandler& handler);
    void remove_OnChainStatus(const ChainStatusEventHandler& handler);
    void add_OnGenericMessageError(const GenericMessageErrorEventHandler& handler);
    void remove_OnGenericMessageError(const GenericMessageErrorEventHandler& handler);

    // The current handler lists; never null.
    const HandlerList<UpdateEventArgs>& updateHandlers() const { return m_UpdateHandler; }
    const HandlerList<MultiUpdateEventArgs>& multiUpdateHandlers() const {
        return m_MultiUpdateHandler;
    }
    const HandlerList<MultiChangeEventArgs>& multiChangeHandlers() const {
        return m_MultiChangeHandler;
    }
    const HandlerList<StatusEventArgs>& statusHandlers() const { return m_StatusHandler; }
    const HandlerList<ChainStatusEventArgs>& chainStatusHandlers() const {
        return m_IsChainHandler;
    }
    const HandlerList<GenericMessageErrorEventArgs>& genericMessageErrorHandlers() const {
        return m_GenericMessageErrorHandler;
    }

    // --- Operations, on the host's thread or from inside a handler. ---

    // Opens a subscription of the form the settings and handlers call for; false when none fits
    // or the channel is disposed. True says a form ran: service refusals arrive as events.
    bool Subscribe();
    // Withdraws the client from both services and destroys it. Once it returns, no handler of
    // the subscription starts.
    void Unsubscribe();
    void Pause();
    void Resume();
    // Replaces the running client's sort engine; a later new client uses the properties.
    // A null field sorts by the empty field name. On a running chain or list the new engine
    // starts with every member and its current value, and inside the call the host hears one
    // OnMultiChange that turns the copy it holds (the window, or every member in order) into the
    // new window, then one OnMultiUpdate with the current fields of the new window. No record of
    // the replaced engine arrives once it returns. Per position, the engine is told no member.
    void SetSortingAndFilter(const std::shared_ptr<FieldDescription>& sortedField,
                             SortingDirection sortDirection,
                             std::int32_t numberDisplayedInstruments);
    void SetSortingAndFilter(const FieldDescription& sortedField, SortingDirection sortDirection,
                             std::int32_t numberDisplayedInstruments);
    // Removes the engine. On a running sorted chain or list the host hears, inside the call, one
    // OnMultiChange that turns its window into every member in the order of its position, then
    // one OnMultiUpdate with their current fields.
    void ResetSortingAndFilter();
    // Releases the client once; later calls do nothing.
    void Dispose();

    bool isDisposed() const { return m_bDisposed; }
    bool isSubscriptionOpened() const { return m_bSubscriptionOpened; }
    bool hasClient() const { return m_pRealtimeClient != nullptr; }

  private:
    struct NORVANE_HIDDEN ClientDeleter {
        void operator()(RealtimeClient* client) const;
    };
    using ClientPtr = std::unique_ptr<RealtimeClient, ClientDeleter>;

    std::u16string serviceText();
    void subscribe(const std::u16string& service, const std::u16string& instrument,
                   const FieldList& fields);
    void subscribe(const std::u16string& service, const TextList& instruments,
                   const FieldList& fields);
    void subscribe(const std::u16string& service, const TextList& instruments,
                   const FieldList& fields, const std::shared_ptr<FieldDescription>& sortedField,
                   SortingDirection direction, std::int32_t displayed);
    void subscribe(const std::u16string& service, const std::u16string& chain,
                   const FieldList& fields, std::int32_t beginIndex, std::int32_t displayed);
    void subscribe(const std::u16string& service, const std::u16string& chain,
                   const FieldList& fields, const std::shared_ptr<FieldDescription>& sortedField,
                   SortingDirection direction, std::int32_t beginIndex, std::int32_t displayed);
    void subscribe(const std::u16string& service, const std::u16string& chain,
                   const FieldListPerSym& fieldsPerSym, std::int32_t beginRepetitionIndex,
                   std::int32_t repetitionElements);

    template <class MakeClient>
    RealtimeClient& ensureClient(MakeClient&& make, bool initAlsoChain);
    // The client of the unsorted chain forms, one field list or one per position.
    RealtimeClient& ensureChainClient();
    void releaseClient(bool chainFirst);

    ClientPtr m_pRealtimeClient;
    bool m_bDisposed = false;
    bool m_bSubscriptionOpened = false;
    HandlerList<UpdateEventArgs> m_UpdateHandler;
    HandlerList<MultiUpdateEventArgs> m_MultiUpdateHandler;
    HandlerList<MultiChangeEventArgs> m_MultiChangeHandler;
    HandlerList<StatusEventArgs> m_StatusHandler;
    HandlerList<ChainStatusEventArgs> m_IsChainHandler;
    HandlerList<GenericMessageErrorEventArgs> m_GenericMessageErrorHandler;
    std::u16string m_sServiceKeyLetter = u"Q";
    std::u16string m_sServiceName;
    std::u16string m_sSYM;
    std::shared_ptr<FieldList> m_listFields;
    std::shared_ptr<TextList> m_listSYMs;
    std::shared_ptr<FieldListPerSym> m_listFieldsPerSym;
    std::int32_t m_nBeginIndex = 0;
    std::int32_t m_nDisplayedInstruments = -1;
    std::int32_t m_nBeginRepetitionIndex = 0;
    std::int32_t m_nRepetitionElements = 0;
    std::shared_ptr<FieldDescription> m_sortedField;
    SortingDirection m_sortDirection = SortingDirection::NONE;
    UpdateTickRate m_UpdateRate = UpdateTickRate::LOW;
    std::shared_ptr<EventQueue> m_eventQueue;
};

}  // namespace Norvane::Data::DataStreaming
