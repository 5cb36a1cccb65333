/*
 * Turns one queued job into exactly one kind of call on a client interface. The kind picks the
 * case, and the payload is wrapped in short-lived views on the stack, so a client can use those
 * objects only during the call.
 */
#include "jobs.h"

namespace Norvane::Platforms::detail {

void execute(const Job& job, IVelaRealtimeClient* realtime, IVelaChainManagerClient* chain) {
    switch (job.kind) {
        case JobKind::Update: {
            // An Update job carries a batch of exactly one entry, as queueBatch() builds it, so
            // front() needs no check for empty.
            const BatchEntry& entry = job.batch->front();
            FieldListView fields(&entry.fields);
            realtime->update(entry.instrument->c_str(), &fields);
            break;
        }
        case JobKind::Multi: {
            BatchMap map(*job.batch);
            realtime->updateMulti(&map);
            break;
        }
        case JobKind::Status:
            realtime->status(job.first.c_str(), job.number);
            break;
        case JobKind::Error:
            realtime->genericMessageError(job.number, job.first.c_str());
            break;
        case JobKind::ListSyms:
            // Asked at delivery, not when the job was queued, so the client's sorting state at
            // this moment decides.
            if (realtime->isSorting()) {
                StringList list(job.list.get());
                realtime->addInternalListSymsForSorting(&list);
            }
            break;
        case JobKind::ChainAdd:
            chain->add(job.secondText(), job.number);
            break;
        case JobKind::ChainChange:
            chain->change(job.firstText(), job.secondText(), job.number);
            break;
        case JobKind::ChainRemove:
            chain->remove(job.firstText(), job.number);
            break;
        case JobKind::ChainStatus:
            chain->isChain(job.flag, job.number, job.number2);
            break;
        case JobKind::ChainClientError:
            // A chain job by kind, yet the error goes to a realtime client, which may be absent.
            if (realtime != nullptr) {
                realtime->genericMessageError(job.number, job.first.c_str());
            }
            break;
    }
}

}  // namespace Norvane::Platforms::detail
