// The channel's construction, properties and handler registration.
#include "norvane/channel.h"

#include <algorithm>

#include "bridge/realtime_client.h"

namespace Norvane::Data::DataStreaming {

namespace {

// Gives a list that exists but holds nothing, so the helpers below can dereference a handler
// member without a null check.
template <class Args>
HandlerList<Args> emptyList() {
    return std::make_shared<const std::vector<EventHandler<Args>>>();
}

// Swaps in a changed copy instead of changing the list itself: a client that was given the old
// list keeps exactly the handlers it had. Adding the same handler twice registers it twice.
template <class Args>
void addHandler(HandlerList<Args>& list, const EventHandler<Args>& handler) {
    // An empty handler would make the list look occupied to Subscribe, which picks its form by
    // which lists hold handlers.
    if (!handler) {
        return;
    }
    auto next = std::make_shared<std::vector<EventHandler<Args>>>(*list);
    next->push_back(handler);
    list = std::move(next);
}

// Takes out the most recently added registration equal to handler.
template <class Args>
void removeHandler(HandlerList<Args>& list, const EventHandler<Args>& handler) {
    if (!handler) {
        return;
    }
    auto found = std::find(list->rbegin(), list->rend(), handler);
    if (found == list->rend()) {
        return;
    }
    auto next = std::make_shared<std::vector<EventHandler<Args>>>(*list);
    // The distance to rend() is one more than the forward index. With three handlers and the match
    // at index 1, it is 2, and begin() + 1 is erased. The copy has the same order, so the index
    // holds there too.
    next->erase(next->begin() + (std::distance(found, list->rend()) - 1));
    list = std::move(next);
}

}  // namespace

// Releasing the owning pointer goes through RealtimeClient::destroy and not through a plain
// delete, so how and when the client goes is decided there.
void DataStreamChannel::ClientDeleter::operator()(RealtimeClient* client) const {
    RealtimeClient::destroy(client);
}

// Handler lists and containers start as empty objects, not null: the setters clear through these
// pointers, and Subscribe dereferences them unchecked.
DataStreamChannel::DataStreamChannel()
    : m_UpdateHandler(emptyList<UpdateEventArgs>()),
      m_MultiUpdateHandler(emptyList<MultiUpdateEventArgs>()),
      m_MultiChangeHandler(emptyList<MultiChangeEventArgs>()),
      m_StatusHandler(emptyList<StatusEventArgs>()),
      m_IsChainHandler(emptyList<ChainStatusEventArgs>()),
      m_GenericMessageErrorHandler(emptyList<GenericMessageErrorEventArgs>()),
      m_listFields(std::make_shared<FieldList>()),
      m_listSYMs(std::make_shared<TextList>()),
      m_listFieldsPerSym(std::make_shared<FieldListPerSym>()) {}

DataStreamChannel::~DataStreamChannel() {
    // The client is withdrawn and gone whatever a service threw; a destructor lets nothing out.
    try {
        // Returns at once if the host has already disposed of the channel.
        Dispose();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
}

// Key letter and name exclude each other, so a non-null text, even an empty one, drops the name.
// Null clears the letter alone and leaves a name in force; with both empty, serviceText falls back
// to its default.
void DataStreamChannel::set_Service(Text service) {
    if (service) {
        m_sServiceKeyLetter = std::move(*service);
        m_sServiceName.clear();
    } else {
        m_sServiceKeyLetter.clear();
    }
}

void DataStreamChannel::set_ServiceName(Text serviceName) {
    if (serviceName) {
        m_sServiceName = std::move(*serviceName);
        m_sServiceKeyLetter.clear();
    } else {
        m_sServiceName.clear();
    }
}

// Null and the empty text end the same: Subscribe takes an empty string as no instrument set.
void DataStreamChannel::set_Sym(Text sym) {
    m_sSYM = sym ? std::move(*sym) : std::u16string();
}

// The list is shared with the caller, not copied. Null empties the list now held instead of
// dropping it, so the pointer stays valid for Subscribe.
void DataStreamChannel::set_Syms(std::shared_ptr<TextList> syms) {
    if (syms) {
        m_listSYMs = std::move(syms);
    } else {
        m_listSYMs->clear();
    }
}

// SetSortingAndFilter reads this list too, so a change made while a client exists already affects
// its check of the sort field.
void DataStreamChannel::set_Fields(std::shared_ptr<FieldList> fields) {
    if (fields) {
        m_listFields = std::move(fields);
    } else {
        m_listFields->clear();
    }
}

void DataStreamChannel::set_FieldsPerSym(std::shared_ptr<FieldListPerSym> fieldsPerSym) {
    if (fieldsPerSym) {
        m_listFieldsPerSym = std::move(fieldsPerSym);
    } else {
        m_listFieldsPerSym->clear();
    }
}

void DataStreamChannel::add_OnUpdate(const UpdateEventHandler& h) {
    addHandler(m_UpdateHandler, h);
}
void DataStreamChannel::remove_OnUpdate(const UpdateEventHandler& h) {
    removeHandler(m_UpdateHandler, h);
}
void DataStreamChannel::add_OnMultiUpdate(const MultiUpdateEventHandler& h) {
    addHandler(m_MultiUpdateHandler, h);
}
void DataStreamChannel::remove_OnMultiUpdate(const MultiUpdateEventHandler& h) {
    removeHandler(m_MultiUpdateHandler, h);
}
// A handler here also changes the form Subscribe picks: the same Sym and Fields then open a chain
// instead of a list of one instrument.
void DataStreamChannel::add_OnMultiChange(const MultiChangeEventHandler& h) {
    addHandler(m_MultiChangeHandler, h);
}
void DataStreamChannel::remove_OnMultiChange(const MultiChangeEventHandler& h) {
    removeHandler(m_MultiChangeHandler, h);
}
void DataStreamChannel::add_OnStatus(const StatusEventHandler& h) {
    addHandler(m_StatusHandler, h);
}
void DataStreamChannel::remove_OnStatus(const StatusEventHandler& h) {
    removeHandler(m_StatusHandler, h);
}
// Reaches clients created by the chain forms; the single and list forms build theirs without it.
void DataStreamChannel::add_OnChainStatus(const ChainStatusEventHandler& h) {
    addHandler(m_IsChainHandler, h);
}
void DataStreamChannel::remove_OnChainStatus(const ChainStatusEventHandler& h) {
    removeHandler(m_IsChainHandler, h);
}
void DataStreamChannel::add_OnGenericMessageError(const GenericMessageErrorEventHandler& h) {
    addHandler(m_GenericMessageErrorHandler, h);
}
void DataStreamChannel::remove_OnGenericMessageError(const GenericMessageErrorEventHandler& h) {
    removeHandler(m_GenericMessageErrorHandler, h);
}

}  // namespace Norvane::Data::DataStreaming
