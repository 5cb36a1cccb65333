// The chain manager's side of the core: opening a chain view, and bringing every open view of a
// chain in step with its membership.
#include "core/market_core.h"

#include <algorithm>

#include "jobs.h"

namespace Norvane::Platforms::detail {

void MarketCore::queueChainStatus(const ChainRecord& record, bool isChain, int position,
                                  std::int32_t status) {
    Job job{JobKind::ChainStatus, record.id};
    job.flag = isChain;
    job.number = position;
    job.number2 = status;
    queue(std::move(job));
}

// Sets opened before anything else, so resolveChain and rejectChain pass this view by from here
// on, while syncChain and unpausing take it up. Both callers come here only once the chain's
// presence is Known.
void MarketCore::openView(ChainRecord& record, ChainView& view) {
    view.opened = true;
    const Chain& target = chain(view.chain);
    // With 3 members, a view beginning at 3 has nothing to show and gets kChainEmpty. It stays
    // open, so members added later within its range still arrive through syncChain.
    if (view.begin >= static_cast<int>(target.members.size())) {
        queueChainStatus(record, true, view.begin, kChainEmpty);
        return;
    }
    // For a paused client seen stays empty, so the sync on unpausing sends the whole slice as
    // additions.
    if (!record.paused) {
        syncView(record, view);
        // Queued after the sync so that the additions come before the completion. The position is
        // the number of members now in view: 10 members, begin 2, count 5 gives 5.
        queueChainStatus(record, true, static_cast<int>(view.seen.size()), kChainComplete);
    }
}

// Returns true once a view is kept, even if the chain still awaits the source's answer. The record
// is registered before any check because the failure jobs are addressed by its id too.
bool MarketCore::openChain(IVelaChainManagerClient* chainClient, IVelaRealtimeClient* client,
                           const char16_t* service, const char16_t* name, int begin, int count) {
    if (chainClient == nullptr) {
        return false;
    }
    const std::lock_guard lock(m_mutex);
    ChainRecord& record = registerChain(chainClient);
    if (!knownService(service)) {
        Job job{JobKind::ChainClientError, record.id};
        job.realtimeClient = client;
        job.number = static_cast<std::int32_t>(ErrorCode::UnknownService);
        job.first = u"Unknown service: " + std::u16string(service);
        queue(std::move(job));
        wake();
        return false;
    }
    const std::u16string wname = name != nullptr ? name : u"";
    int index = chainIndex(wname);
    if (index < 0) {
        // The source can supply an index for a name the core does not hold; a result still below
        // zero counts as not found.
        index = m_source.onUnknownChain(*this, wname);
    }
    if (index < 0 || chain(index).presence == Presence::Unknown) {
        // A chain the source has rejected repeats its stored reason. Without a chain, the status
        // tells a name that belongs to an instrument from one that is not found at all.
        const std::int32_t status =
            index >= 0 ? chain(index).rejection
                       : (instrumentIndex(wname) >= 0 ? kChainNotAChain : kChainBeginNotFound);
        queueChainStatus(record, false, 0, status);
        wake();
        return false;
    }
    // A negative begin becomes 0, but a negative count is kept because viewMembers reads it as "up
    // to the end".
    record.views.push_back(ChainView{index, client, std::max(0, begin), count, {}, false});
    // Otherwise the view waits unopened until resolveChain or rejectChain settles it.
    if (chain(index).presence == Presence::Known) {
        openView(record, record.views.back());
    }
    wake();
    return true;
}

void MarketCore::pauseChainClient(IVelaChainManagerClient* chainClient, bool pause) {
    const std::lock_guard lock(m_mutex);
    ChainRecord* record = findChain(chainClient);
    if (record == nullptr) {
        return;
    }
    // Only the step from paused to running syncs. Since the comparison is with what was last seen,
    // a member both added and removed during the pause produces no job.
    const bool wasPaused = record->paused;
    record->paused = pause;
    if (wasPaused && !pause) {
        // What changed meanwhile reaches the client now.
        for (ChainView& view : record->views) {
            if (view.opened) {
                syncView(*record, view);
            }
        }
    }
    wake();
}

// Brings one view up to date by comparing its current slice with seen and queueing a job per
// difference. It checks neither opened nor paused; callers do that first.
void MarketCore::syncView(ChainRecord& record, ChainView& view) {
    // rejectChain leaves views opened with chain -1, and unpausing would otherwise look up that
    // index.
    if (view.chain < 0) {
        return;
    }
    std::vector<int>& desired = m_desiredScratch;
    viewMembers(chain(view.chain).members, view.begin, view.count, desired);
    viewChanges(view.seen, desired, view.begin, m_viewChangesScratch);
    for (const ViewChange& change : m_viewChangesScratch) {
        // Indexed by the numeric value of ViewChangeKind, so the order here must follow that enum.
        static constexpr JobKind kKinds[] = {JobKind::ChainAdd, JobKind::ChainChange,
                                             JobKind::ChainRemove};
        Job job{kKinds[static_cast<int>(change.kind)], record.id};
        job.number = change.position;
        // A side that is -1 has no member, as with the old side of an addition, and its name is
        // left unset.
        if (change.oldMember >= 0) {
            job.firstName = &instrument(change.oldMember).wname;
        }
        if (change.newMember >= 0) {
            job.secondName = &instrument(change.newMember).wname;
        }
        queue(std::move(job));
    }
    view.seen.swap(desired);  // the old members' buffer holds the next view's
}

void MarketCore::syncChain(int index) {
    for (const auto& record : m_chainClients) {
        if (record->paused) {
            continue;
        }
        for (ChainView& view : record->views) {
            if (view.chain == index && view.opened) {
                syncView(*record, view);
            }
        }
    }
}

// Op 0 inserts, 1 replaces and 2 erases. Anything else, or a position out of range, returns false
// with the members untouched and nothing queued.
bool MarketCore::editChain(int index, int op, int position, int member) {
    if (index < 0) {
        return false;
    }
    std::vector<int>& members = chain(index).members;
    const auto size = static_cast<int>(members.size());
    // Inserting may also append: with 3 members, positions 0 to 3 are accepted, while replacing
    // and erasing stop at 2.
    if (op == 0 && member >= 0 && position >= 0 && position <= size) {
        members.insert(members.begin() + position, member);
    } else if (op == 1 && member >= 0 && position >= 0 && position < size) {
        members[static_cast<std::size_t>(position)] = member;
    } else if (op == 2 && position >= 0 && position < size) {
        members.erase(members.begin() + position);
    } else {
        return false;
    }
    // An edit can reach a view as different changes: inserting X before A, B, C turns a two-member
    // view from A, B into X, A, which is sent as two changes.
    syncChain(index);
    return true;
}

// Queues the notice as given for each view of the chain, paused and unopened ones included.
// Neither members nor seen is touched, so a later syncView compares as if the notice had not been
// sent.
void MarketCore::sendChainNotice(int index, ChainNotice kind, int position,
                                 const std::u16string& first, const std::u16string& second,
                                 bool flag, std::int32_t status) {
    static constexpr JobKind kKinds[] = {JobKind::ChainAdd, JobKind::ChainChange,
                                         JobKind::ChainRemove, JobKind::ChainStatus};
    if (index < 0) {
        return;
    }
    for (const auto& record : m_chainClients) {
        for (const ChainView& view : record->views) {
            if (view.chain != index) {
                continue;
            }
            Job job{kKinds[static_cast<int>(kind)], record->id};
            job.first = first;
            job.second = second;
            job.number = position;
            job.number2 = status;
            job.flag = flag;
            queue(std::move(job));
        }
    }
}

// Presence is set first, so a later openChain opens its view at once; the views that were waiting
// are opened here.
void MarketCore::resolveChain(int index) {
    Chain& target = chain(index);
    target.presence = Presence::Known;
    for (const auto& record : m_chainClients) {
        for (ChainView& view : record->views) {
            if (view.chain == index && !view.opened) {
                openView(*record, view);
            }
        }
    }
}

void MarketCore::rejectChain(int index, std::int32_t status) {
    Chain& target = chain(index);
    target.presence = Presence::Unknown;
    target.rejection = status;
    for (const auto& record : m_chainClients) {
        for (ChainView& view : record->views) {
            if (view.chain == index && !view.opened) {
                queueChainStatus(*record, false, 0, status);
                // Detaching the view and marking it opened keeps a later resolveChain from opening
                // it. The client has to open the chain again.
                view.chain = -1;
                view.opened = true;
            }
        }
    }
}

}  // namespace Norvane::Platforms::detail
