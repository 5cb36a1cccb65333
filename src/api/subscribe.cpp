// The channel's operations on subscriptions: the choice of the form, the client's creation and
// registration, and its withdrawal.
//
// A client is always addressed at the realtime service of the rate it was created with, whatever
// UpdateRate says now: a client registered at one service must be withdrawn from that one.
#include <algorithm>
#include <exception>
#include <utility>

#include "bridge/realtime_client.h"
#include "delivery/log_internal.h"
#include "marshal/string_lists.h"
#include "norvane/channel.h"

namespace Norvane::Data::DataStreaming {

namespace {

// Sent with the single and list subscriptions; the chain openings do not pass it.
constexpr const char16_t* kMode = u"mp";

// The channel's add and remove functions replace a list and leave the shared one untouched, so
// later registrations on the channel do not alter what a client was given.
template <class Args>
HandlerList<Args> copyOf(const HandlerList<Args>& list) {
    return list;  // immutable: sharing it is copying it
}

// A list emptied by removals counts as no handler, just like a null one. Subscribe chooses its
// form by this test.
template <class Args>
bool has(const HandlerList<Args>& list) {
    return list && !list->empty();
}

// A null field gives an empty name. The sorted list form relies on this, as Subscribe uses it
// without a sort field too.
WString sortFieldName(const std::shared_ptr<FieldDescription>& field) {
    WString name;
    if (field) {
        StringToStlWString(field->FieldName, name);
    }
    return name;
}

// Takes the rate from the client and not from the channel. If a client was created at LOW and
// UpdateRate has since become HIGH, pausing or withdrawing it still goes to the LOW service.
IVelaRealtime* realtimeFor(const RealtimeClient& client) {
    return Get_VelaRealtime(client.updateRate());
}

// The list forms, sorted or not: the client records the members, then the service is asked.
void openList(RealtimeClient& client, const std::u16string& service, const TextList& instruments,
              const FieldList& fields) {
    WString wService;
    StringToStlWString(service, wService);
    DSStringListAccessor instrumentAccessor;
    ListStringToStlListWString(instruments, instrumentAccessor.m_list);
    DSStringListAccessor fieldAccessor;
    ListFieldDescToStlListWString(fields, fieldAccessor.m_list);
    // Recorded before the request, so the client has its members even if the service answers from
    // within subscribeList.
    client.noteListSyms(instrumentAccessor.m_list);
    realtimeFor(client)->subscribeList(client.asRealtimeClient(), wService.c_str(),
                                       wService.c_str(), kMode, &instrumentAccessor,
                                       &fieldAccessor);
}

// The chain forms with one field list: the client holds the list for the members it subscribes.
void openChain(RealtimeClient& client, const std::u16string& service, const std::u16string& chain,
               const FieldList& fields, std::int32_t beginIndex, std::int32_t displayed) {
    WString wService;
    WString wChain;
    StringToStlWString(service, wService);
    StringToStlWString(chain, wChain);
    WStringList fieldNames;
    ListFieldDescToStlListWString(fields, fieldNames);
    // Set before the opening, so the field names are in place if members are reported while
    // openChain still runs.
    client.setListFields(fieldNames);
    Get_VelaChainManager()->openChain(client.asChainClient(), client.asRealtimeClient(),
                                      wService.c_str(), wChain.c_str(), beginIndex, displayed);
}

// Stops the client's events and withdraws it from both services, in the order given, each
// whatever the other threw: the client is destroyed next, so no service may keep it. Returns the
// first exception a service threw, for the caller to pass on once the client is gone.
std::exception_ptr withdraw(RealtimeClient& client, bool chainFirst) noexcept {
    std::exception_ptr first;
    auto attempt = [&](auto&& call) {
        try {
            call();
        } catch (...) {
            // A later failure is dropped in favour of the first: if both services throw, the
            // caller hears of the one asked first.
            if (!first) {
                first = std::current_exception();
            }
        }
    };
    // Both removals are tried for any client, also for one of the single or list forms that opened
    // no chain.
    auto chain = [&] { Get_VelaChainManager()->removeChainClient(client.asChainClient()); };
    auto realtime = [&] { realtimeFor(client)->removeClient(client.asRealtimeClient()); };
    // Events stop before either removal, so handlers are not called for a client that is half
    // withdrawn.
    attempt([&] { client.stopEvents(); });
    if (chainFirst) {
        attempt(chain);
        attempt(realtime);
    } else {
        attempt(realtime);
        attempt(chain);
    }
    return first;
}

}  // namespace

// A set name wins over the key letter. The call is not free of effects: with neither set it writes
// the default into the key letter, and the channel keeps it from then on.
std::u16string DataStreamChannel::serviceText() {
    if (m_sServiceKeyLetter.empty() && m_sServiceName.empty()) {
        m_sServiceKeyLetter.push_back(u'Q');  // the default service; empty before
    }
    return m_sServiceName.empty() ? m_sServiceKeyLetter : m_sServiceName;
}

namespace {

// The host gets a bare false, so the log is where the reason can be found. Returning false itself
// lets Subscribe refuse in one statement.
bool refused(const DataStreamChannel* channel, const char* why) {
    logEvent(LogLevel::Warning, channel, "subscribe",
             std::string("Subscribe returned false: ") + why);
    return false;
}

// A sort field the subscription does not carry sorts nothing: every member stays without value.
void checkSortField(const DataStreamChannel* channel, const WString& sortName,
                    const FieldList& fields) {
    // The search serves the warning alone, so it is skipped when the warning would not be logged.
    if (!logEnabled(LogLevel::Warning)) {
        return;
    }
    // A field with a null name compares as an empty text. The result leads to a warning at most;
    // the sort is still passed on.
    const bool carried = std::any_of(fields.begin(), fields.end(), [&](const FieldDescription& f) {
        return f.FieldName.value_or(u"") == sortName;
    });
    if (!carried) {
        logEvent(LogLevel::Warning, channel, "sort",
                 "the sort field \"" + ToUtf8(sortName) +
                     "\" is not among the fields: the window keeps the order of arrival");
    }
}

}  // namespace

// Picks the form from the handlers and properties set, and the first match wins: an OnUpdate
// handler means the single form; otherwise an OnMultiUpdate handler is required, and Sym with
// Fields, Syms with Fields, and Sym with FieldsPerSym are tried in that order. False means this
// call opened nothing. Exceptions from the client or the services pass through to the caller.
bool DataStreamChannel::Subscribe() {
    // A client made now would never be withdrawn.
    if (m_bDisposed) {
        return refused(this, "the channel is disposed");
    }
    const std::u16string service = serviceText();
    const bool symSet = !m_sSYM.empty();
    const bool fieldsSet = !m_listFields->empty();
    // An OnUpdate handler settles the choice. If Sym or Fields is missing, the call is refused
    // even when an OnMultiUpdate handler and Syms would have made a list.
    if (has(m_UpdateHandler)) {
        if (!symSet || !fieldsSet) {
            return refused(this, "an OnUpdate handler needs Sym and Fields");
        }
        subscribe(service, m_sSYM, *m_listFields);
        return true;
    }
    if (!has(m_MultiUpdateHandler)) {
        return refused(this, "no OnUpdate or OnMultiUpdate handler");
    }
    const bool changesHeard = has(m_MultiChangeHandler);
    // Sym goes before Syms: with both set, and Fields too, Syms is not looked at.
    if (symSet && fieldsSet) {
        // Without change handlers Sym is taken as one plain instrument, in a list of one. With
        // them the same text is opened as a chain, sorted if a sort field is set.
        if (!changesHeard) {
            subscribe(service, TextList{m_sSYM}, *m_listFields);
        } else if (m_sortedField) {
            checkSortField(this, sortFieldName(m_sortedField), *m_listFields);
            subscribe(service, m_sSYM, *m_listFields, m_sortedField, m_sortDirection, m_nBeginIndex,
                      m_nDisplayedInstruments);
        } else {
            subscribe(service, m_sSYM, *m_listFields, m_nBeginIndex, m_nDisplayedInstruments);
        }
        return true;
    }
    if (!m_listSYMs->empty() && fieldsSet) {
        if (!changesHeard) {
            subscribe(service, *m_listSYMs, *m_listFields);
        } else {
            // A sort field is optional here: without one the same form runs with an empty sort
            // name, and there is nothing to check.
            if (m_sortedField) {
                checkSortField(this, sortFieldName(m_sortedField), *m_listFields);
            }
            subscribe(service, *m_listSYMs, *m_listFields, m_sortedField, m_sortDirection,
                      m_nDisplayedInstruments);
        }
        return true;
    }
    // Sym with Fields was served above, so this is reached only while Fields is empty; entries in
    // Fields keep FieldsPerSym from being used.
    if (symSet && !m_listFieldsPerSym->empty()) {
        // Without change handlers no form could tell the host the chain's members.
        if (!changesHeard) {
            return refused(this, "a chain with fields per position needs an OnMultiChange handler");
        }
        subscribe(service, m_sSYM, *m_listFieldsPerSym, m_nBeginRepetitionIndex,
                  m_nRepetitionElements);
        return true;
    }
    return refused(this, "no form fits: set Sym or Syms, with Fields (or FieldsPerSym)");
}

// Returns the client the channel already has, or builds one with make. When one exists, make is
// not run, so a second Subscribe without Unsubscribe adds to that client, and handlers or a rate
// set since its creation do not reach it.
template <class MakeClient>
RealtimeClient& DataStreamChannel::ensureClient(MakeClient&& make, bool initAlsoChain) {
    // Set before anything can throw, so it stays true even if the creation below fails;
    // Unsubscribe clears it.
    m_bSubscriptionOpened = true;
    if (m_pRealtimeClient) {
        return *m_pRealtimeClient;
    }
    const auto rate = static_cast<std::int32_t>(m_UpdateRate);
    if (rate < 0 || rate > static_cast<std::int32_t>(UpdateTickRate::FULL_TICK)) {
        logEvent(LogLevel::Warning, this, "subscribe",
                 "the update rate " + std::to_string(rate) +
                     " is outside the enumeration; the service is asked for it as it is");
    }
    ClientPtr client(make());
    // The queue comes before init, which is where the client gets registered, so it is in place
    // before events can arrive.
    client->setEventQueue(m_eventQueue);
    try {
        client->init(initAlsoChain);
    } catch (...) {
        // Nothing may stay registered for a client that is not kept.
        withdraw(*client, true);
        // Passes on the failure of init; whatever withdraw caught and returned is dropped. The
        // local pointer then releases the client.
        throw;
    }
    // Stored only after init has succeeded. After a failure the channel has no client, and the
    // next Subscribe builds a new one.
    m_pRealtimeClient = std::move(client);
    return *m_pRealtimeClient;
}

// single instrument
void DataStreamChannel::subscribe(const std::u16string& service, const std::u16string& instrument,
                                  const FieldList& fields) {
    // This is the one form that hands over the OnUpdate handlers; the others pass the
    // OnMultiUpdate list.
    RealtimeClient& client = ensureClient(
        [&] {
            return new RealtimeClient(copyOf(m_UpdateHandler), copyOf(m_StatusHandler),
                                      copyOf(m_GenericMessageErrorHandler),
                                      static_cast<std::int32_t>(m_UpdateRate), *this);
        },
        false);
    WString wService;
    WString wInstrument;
    StringToStlWString(service, wService);
    StringToStlWString(instrument, wInstrument);
    DSStringListAccessor fieldAccessor;
    ListFieldDescToStlListWString(fields, fieldAccessor.m_list);
    // The service follows the client's own rate, which matters when ensureClient returned an
    // existing client and UpdateRate has changed since.
    realtimeFor(client)->subscribeSingle(client.asRealtimeClient(), wService.c_str(),
                                         wService.c_str(), kMode, wInstrument.c_str(),
                                         &fieldAccessor);
}

// list
void DataStreamChannel::subscribe(const std::u16string& service, const TextList& instruments,
                                  const FieldList& fields) {
    RealtimeClient& client = ensureClient(
        [&] {
            return new RealtimeClient(copyOf(m_MultiUpdateHandler), copyOf(m_StatusHandler),
                                      copyOf(m_GenericMessageErrorHandler),
                                      static_cast<std::int32_t>(m_UpdateRate), *this);
        },
        false);
    openList(client, service, instruments, fields);
}

// sorted list
void DataStreamChannel::subscribe(const std::u16string& service, const TextList& instruments,
                                  const FieldList& fields,
                                  const std::shared_ptr<FieldDescription>& sortedField,
                                  SortingDirection direction, std::int32_t displayed) {
    const WString sortName = sortFieldName(sortedField);
    RealtimeClient& client = ensureClient(
        [&] {
            // The window size goes to the client alone, and openList is not told of it. With 50
            // instruments and 10 displayed, all 50 are subscribed, as the order depends on the
            // values of all of them.
            return new RealtimeClient(copyOf(m_MultiUpdateHandler), copyOf(m_MultiChangeHandler),
                                      copyOf(m_StatusHandler), copyOf(m_GenericMessageErrorHandler),
                                      sortName, direction, displayed,
                                      static_cast<std::int32_t>(m_UpdateRate), *this);
        },
        false);
    openList(client, service, instruments, fields);
}

// Shared by the plain chain and the chain with field lists per position. No sort name or window is
// given to the client here; the callers pass their ranges when they open the chain.
RealtimeClient& DataStreamChannel::ensureChainClient() {
    return ensureClient(
        [&] {
            return new RealtimeClient(copyOf(m_MultiUpdateHandler), copyOf(m_MultiChangeHandler),
                                      copyOf(m_StatusHandler), copyOf(m_IsChainHandler),
                                      copyOf(m_GenericMessageErrorHandler),
                                      static_cast<std::int32_t>(m_UpdateRate), *this);
        },
        true);
}

// chain
void DataStreamChannel::subscribe(const std::u16string& service, const std::u16string& chain,
                                  const FieldList& fields, std::int32_t beginIndex,
                                  std::int32_t displayed) {
    // Unlike in the sorted form, the begin index and the number displayed both go on to the chain
    // manager.
    RealtimeClient& client = ensureChainClient();
    openChain(client, service, chain, fields, beginIndex, displayed);
}

// sorted chain
void DataStreamChannel::subscribe(const std::u16string& service, const std::u16string& chain,
                                  const FieldList& fields,
                                  const std::shared_ptr<FieldDescription>& sortedField,
                                  SortingDirection direction, std::int32_t beginIndex,
                                  std::int32_t displayed) {
    const WString sortName = sortFieldName(sortedField);
    // The client itself stays alive, so ensureClient returns this same object below. Unlike
    // withdraw, this leaves its events running and lets an exception from either service end the
    // call.
    if (m_pRealtimeClient) {
        // The existing client is withdrawn, then registered again by the opening below.
        Get_VelaChainManager()->removeChainClient(m_pRealtimeClient->asChainClient());
        realtimeFor(*m_pRealtimeClient)->removeClient(m_pRealtimeClient->asRealtimeClient());
    }
    RealtimeClient& client = ensureClient(
        [&] {
            return new RealtimeClient(copyOf(m_MultiUpdateHandler), copyOf(m_MultiChangeHandler),
                                      copyOf(m_StatusHandler), copyOf(m_IsChainHandler),
                                      copyOf(m_GenericMessageErrorHandler), sortName, direction,
                                      displayed, static_cast<std::int32_t>(m_UpdateRate), *this);
        },
        true);
    // All members from the begin index: the window size goes to the engine only.
    openChain(client, service, chain, fields, beginIndex, -1);
}

// chain with field lists per position
void DataStreamChannel::subscribe(const std::u16string& service, const std::u16string& chain,
                                  const FieldListPerSym& fieldsPerSym,
                                  std::int32_t beginRepetitionIndex,
                                  std::int32_t repetitionElements) {
    RealtimeClient& client = ensureChainClient();
    WString wService;
    WString wChain;
    StringToStlWString(service, wService);
    StringToStlWString(chain, wChain);
    WStringListList fieldNames;
    LLStringToStlLLWString(fieldsPerSym, fieldNames);
    // The client and the chain manager get the same repetition range and must agree on it. The
    // client has its field lists before the chain is opened.
    client.setListFieldsPerSym(fieldNames, beginRepetitionIndex, repetitionElements);
    Get_VelaChainManager()->openChainWithRepetition(
        client.asChainClient(), client.asRealtimeClient(), wService.c_str(), wChain.c_str(),
        beginRepetitionIndex, repetitionElements);
}

// The common end of Unsubscribe and Dispose, which differ in the order of the services. Without a
// client it does nothing, so either may be called again.
void DataStreamChannel::releaseClient(bool chainFirst) {
    // Taken out first: a handler that runs meanwhile sees a channel without a client.
    ClientPtr client = std::move(m_pRealtimeClient);
    if (!client) {
        return;
    }
    const std::exception_ptr failure = withdraw(*client, chainFirst);
    // The client goes now; from inside its own notification, once that notification returns.
    client.reset();
    // Thrown last, so a caller that catches it finds the channel already without a client and free
    // to subscribe anew, unless it was disposed.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Properties and handlers stay as they are, so Subscribe may follow and builds a new client from
// the settings of that moment.
void DataStreamChannel::Unsubscribe() {
    m_bSubscriptionOpened = false;
    releaseClient(true);
}

// Final, unlike Unsubscribe: Subscribe refuses from here on.
void DataStreamChannel::Dispose() {
    if (m_bDisposed) {
        return;
    }
    // Set before the release, so a handler that calls Dispose again meanwhile returns at once, and
    // the channel stays disposed even if a service throws.
    m_bDisposed = true;
    releaseClient(false);
}

// Asks both services, whatever the form. Without a client the call is not remembered: a later
// Subscribe does not start paused.
void DataStreamChannel::Pause() {
    if (!m_pRealtimeClient) {
        return;
    }
    Get_VelaChainManager()->pauseChainClient(m_pRealtimeClient->asChainClient());
    realtimeFor(*m_pRealtimeClient)->pauseClient(m_pRealtimeClient->asRealtimeClient());
}

void DataStreamChannel::Resume() {
    if (!m_pRealtimeClient) {
        return;
    }
    Get_VelaChainManager()->resumeChainClient(m_pRealtimeClient->asChainClient());
    realtimeFor(*m_pRealtimeClient)->resumeClient(m_pRealtimeClient->asRealtimeClient());
}

// Changes the running client only. The channel's own sort properties are not touched, so a client
// made by a later Subscribe starts from those again. Without a client the call has no effect.
void DataStreamChannel::SetSortingAndFilter(const std::shared_ptr<FieldDescription>& sortedField,
                                            SortingDirection sortDirection,
                                            std::int32_t numberDisplayedInstruments) {
    if (!m_pRealtimeClient) {
        return;
    }
    checkSortField(this, sortFieldName(sortedField), *m_listFields);
    m_pRealtimeClient->setSortingAndFilter(sortFieldName(sortedField), sortDirection,
                                           numberDisplayedInstruments);
}

// Works on a copy of the field, so the caller's object need not outlive the call.
void DataStreamChannel::SetSortingAndFilter(const FieldDescription& sortedField,
                                            SortingDirection sortDirection,
                                            std::int32_t numberDisplayedInstruments) {
    SetSortingAndFilter(std::make_shared<FieldDescription>(sortedField), sortDirection,
                        numberDisplayedInstruments);
}

// Acts on the running client; the channel's own sort properties stay set for the next one.
void DataStreamChannel::ResetSortingAndFilter() {
    if (m_pRealtimeClient) {
        m_pRealtimeClient->resetSortingAndFilter();
    }
}

}  // namespace Norvane::Data::DataStreaming
