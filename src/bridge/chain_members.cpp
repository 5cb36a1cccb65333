// The chain manager's notifications to the realtime client: the positions the client's record
// holds, the service subscriptions they keep (one per distinct instrument with a sort engine, one
// per position otherwise), and what each addition, change and removal tells the engine or raises.
#include <algorithm>
#include <string>
#include <vector>

#include "delivery/raise.h"
#include "notification_body.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {

namespace {

// A name held for one notification in a string taken from the client's spares, and given back
// with its storage when the notification is done. A notification nested in another (a handler
// that makes the service call back) finds fewer spares and makes its own.
class SpareName {
  public:
    SpareName(std::vector<WString>& spares, std::u16string_view name) : m_spares(spares) {
        spares.reserve(kKept);  // so that giving back never allocates
        if (!spares.empty()) {
            m_name = std::move(spares.back());
            spares.pop_back();
        }
        m_name.assign(name);
    }
    ~SpareName() {
        if (m_spares.size() < m_spares.capacity()) {
            m_spares.push_back(std::move(m_name));
        }
    }
    SpareName(const SpareName&) = delete;
    SpareName& operator=(const SpareName&) = delete;
    const WString& operator*() const { return m_name; }

  private:
    static constexpr std::size_t kKept = 4;
    std::vector<WString>& m_spares;
    WString m_name;
};

}  // namespace

RealtimeClient::MemberCounts::value_type& RealtimeClient::memberCount(const WString& instrument,
                                                                      std::size_t hash) {
    MemberCounts::value_type* found = m_memberIndex.find(instrument, hash);
    if (found == nullptr) {
        found = &*m_memberCounts.try_emplace(instrument).first;
        m_memberIndex.insert(hash, found);
    }
    m_lastCount = found;
    return *found;
}

void RealtimeClient::forgetMemberCount(MemberCounts::value_type& count) {
    if (m_lastCount == &count) {
        m_lastCount = nullptr;
    }
    m_memberIndex.erase(NameHash{}(count.first), &count);
    m_memberCounts.erase(m_memberCounts.find(count.first));
}

void RealtimeClient::holdMember(const WString& instrument, std::int32_t nPos, std::size_t hash) {
    MemberCount& count = memberCount(instrument, hash).second;
    ++count.positions;
    // A client withdrawn meanwhile (by a handler of this very notification) subscribes nothing.
    if ((sharesSubscriptions() && count.subscriptions > 0) || stopped()) {
        return;
    }
    subscribeMember(instrument.c_str(), nPos);
    ++count.subscriptions;
}

void RealtimeClient::releaseMember(const WString& instrument, bool bReplaced) {
    MemberCounts::value_type* count = m_lastCount;
    if (count == nullptr || count->first != instrument) {
        count = m_memberIndex.find(instrument, NameHash{}(instrument));
    }
    if (count == nullptr || count->second.subscriptions == 0) {
        // Not subscribed through a position here (a form without change handlers): what the
        // service holds for the position goes, as it always did.
        unsubscribeMember(instrument.c_str(), bReplaced);
        if (count != nullptr && --count->second.positions <= 0) {
            forgetMemberCount(*count);
        }
        return;
    }
    const int left = std::max(--count->second.positions, 0);
    // Subscriptions made one per position (before an engine came) go down to one as positions
    // leave; the last position takes the last.
    const int keep = sharesSubscriptions() ? std::min(left, 1) : left;
    for (; count->second.subscriptions > keep; --count->second.subscriptions) {
        unsubscribeMember(instrument.c_str(), bReplaced);
    }
    if (left == 0) {
        forgetMemberCount(*count);
    }
}

void RealtimeClient::refuseChange(const char* notification, const Text& instrument,
                                  std::int32_t nPos, const char* why) const {
    if (logEnabled(LogLevel::Warning)) {
        logEvent(LogLevel::Warning, &m_eventSender, "service",
                 std::string("the chain manager's ") + notification + " of " +
                     ToUtf8(instrument.value_or(u"")) + " at position " + std::to_string(nPos) +
                     " was left out: " + why);
    }
}

// The positions the client's record holds keep their instruments subscribed at the service
// (holdMember, releaseMember): an instrument shown at several positions stays subscribed until
// the last of them lets it go. A notification about a position the record does not hold changes
// no subscription.
void RealtimeClient::add(const char16_t* lpwSYM, std::int32_t nPos) {
    NORVANE_NOTIFICATION_BODY({
        Text name = textOf(lpwSYM);
        if (nPos < 0) {
            refuseChange("addition", name, nPos, "a negative position");
            return;
        }
        const bool sortedPath = sharesSubscriptions();
        WString* held = m_members.find(nPos);
        if (!sortedPath && held == nullptr && !m_members.empty() &&
            nPos > m_members.ordered().rbegin()->first + 1) {
            // Positions run on from the begin index without gaps: the host's copy has no such
            // place to insert at.
            refuseChange("addition", name, nPos, "past the end of the members");
            return;
        }
        if (held != nullptr) {
            // The position's earlier member leaves, as its removal would.
            releaseMember(*held, false);
            *held = *name;
        } else {
            m_members.assign(nPos, *name);
        }
        if (!hasHandlers(m_multiChangeItemCallBack)) {
            return;
        }
        const std::shared_ptr<SortAndFilter> engine = perPositionMode() ? nullptr : sorter();
        {
            const Joining joining(*this, nPos);
            if (engine) {
                engine->addItemForSF(*name, nPos, m_multiUpdateCallBack, m_multiChangeItemCallBack,
                                     m_eventSender);
            } else {
                raiseOneChange(ActionType::ADD_ITEM, name, std::nullopt, nPos);
            }
        }
        holdMember(*name, nPos, NameHash{}(*name));
    })
}

void RealtimeClient::change(const char16_t* /*lpwOldSYM*/, const char16_t* lpwNewSYM,
                            std::int32_t nPos) {
    NORVANE_NOTIFICATION_BODY({
        // A chain that shifts reports a change at every later position: the names are written
        // into spare strings, where two new ones per change would be much of its cost.
        const SpareName newName(m_spareNames, lpwNewSYM != nullptr ? lpwNewSYM : u"");
        // Its count is looked up last, after the old one's and the engine's work: its slot is
        // fetched meanwhile.
        const std::size_t newHash = NameHash{}(*newName);
        __builtin_prefetch(m_memberIndex.slotFor(newHash));
        WString* held = nPos < 0 ? nullptr : m_members.find(nPos);
        if (held == nullptr) {
            refuseChange("change", *newName, nPos, "no member holds that position");
            return;
        }
        // What was subscribed for the position is what goes, whatever name the change gives.
        releaseMember(*held, true);
        const SpareName oldName(m_spareNames, *held);
        held->assign(*newName);
        if (!hasHandlers(m_multiChangeItemCallBack)) {
            return;
        }
        const std::shared_ptr<SortAndFilter> engine = perPositionMode() ? nullptr : sorter();
        {
            const Joining joining(*this, nPos);
            if (engine) {
                engine->changeItemForSF(*oldName, *newName, nPos, m_multiUpdateCallBack,
                                        m_multiChangeItemCallBack, m_eventSender);
            } else {
                raiseOneChange(ActionType::CHANGE_ITEM, *newName, *oldName, nPos);
            }
        }
        holdMember(*newName, nPos, newHash);
    })
}

void RealtimeClient::remove(const char16_t* lpwRemovedSYM, std::int32_t nPos) {
    NORVANE_NOTIFICATION_BODY({
        Text name = textOf(lpwRemovedSYM);
        const WString* held = nPos < 0 ? nullptr : m_members.find(nPos);
        if (held == nullptr || *held != *name) {
            refuseChange("removal", name, nPos, "no such member at that position");
            return;
        }
        releaseMember(*name, false);
        m_members.erase(nPos);
        if (!hasHandlers(m_multiChangeItemCallBack)) {
            return;
        }
        // Per position, the engine never knew the members: the removal is told as it comes.
        const std::shared_ptr<SortAndFilter> engine = perPositionMode() ? nullptr : sorter();
        if (engine) {
            engine->removeItemForSF(*name, nPos, m_multiUpdateCallBack, m_multiChangeItemCallBack,
                                    m_eventSender);
        } else {
            raiseOneChange(ActionType::REMOVE_ITEM, name, std::nullopt, nPos);
        }
    })
}

#undef NORVANE_NOTIFICATION_BODY

}  // namespace Norvane::Data::DataStreaming
