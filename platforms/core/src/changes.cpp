// What a source changes in the core: fields of an image, statuses, errors, staleness and
// permissions, and instruments it has found or not.
#include "core/market_core.h"

#include <algorithm>

#include "jobs.h"

namespace Norvane::Platforms::detail {

// Adds the changed fields to each subscriber's pending set, limited to the fields it subscribed
// to. No values are stored there: flush reads them from the image, so several changes to one field
// go out as the latest value.
void MarketCore::markDirty(int index, std::uint64_t mask) {
    for (const auto& record : m_realtime) {
        auto sub = record->subs.find(index);
        if (sub == record->subs.end()) {
            continue;
        }
        const std::uint64_t wanted = mask & sub->second.mask;
        if (wanted == 0) {
            continue;
        }
        record->dirty.add(index, wanted);
    }
}

// Writes the values into the image first, then delivers by kind: Tick marks them dirty, Delta
// sends each client its subscribed fields, and Exact sends exactly these fields. Any other kind
// only updates the image.
void MarketCore::setFields(int index, const std::vector<FieldValue>& fields, Delivery delivery) {
    Instrument& in = instrument(index);
    FieldEntries delivered;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldValue& field = fields[i];
        const int f = ensureField(field.name);
        if (f < 0) {
            continue;
        }
        // A field's index is also its slot, so the image grows up to the highest index used; slots
        // skipped on the way are not marked present here.
        if (static_cast<std::size_t>(f) >= in.fields.size()) {
            // Room for the fields still to come as well: grown one field at a time, an image of
            // a dozen fields would hold room for sixteen (a hundred bytes each) for good.
            const std::size_t left = fields.size() - i - 1;
            // For an empty image and 12 new fields, the first pass has 11 left and reserves 12, so
            // the later passes do not reallocate.
            if (static_cast<std::size_t>(f) + 1 > in.fields.capacity()) {
                in.fields.reserve(static_cast<std::size_t>(f) + 1 + left);
            }
            in.fields.resize(static_cast<std::size_t>(f) + 1);
        }
        FieldSlot& slot = in.fields[static_cast<std::size_t>(f)];
        slot.raw = field.raw;
        widenUtf8(field.formatted, slot.formatted);
        slot.present = true;
        // Bit f stands for field f, so field 3 sets 0x8. Indexes must therefore stay below 64.
        mask |= 1ULL << static_cast<unsigned>(f);
        if (delivery == Delivery::Exact) {  // a Delta sends the image's own entries
            delivered.push_back(
                FieldEntry{&m_fieldNames[static_cast<std::size_t>(f)], slot.formatted, field.raw});
        }
    }
    if (delivery == Delivery::Tick) {
        markDirty(index, mask);
        return;
    }
    if (delivery == Delivery::Exact || delivery == Delivery::Delta) {
        for (const auto& record : m_realtime) {
            auto sub = record->subs.find(index);
            if (sub == record->subs.end()) {
                continue;
            }
            if (delivery == Delivery::Delta) {
                const std::uint64_t wanted = mask & sub->second.mask;
                // The image already holds the new values, so skipping here loses only this
                // notification.
                if (wanted == 0 || in.noPermission || in.stale || in.presence != Presence::Known) {
                    continue;
                }
                const bool behind = record->waitingUpdates >= kMaxWaitingUpdates;
                if (behind && record->rate == kFullTick) {
                    ++m_stats.conflated;
                }
                // Already waiting for the next delivery (an image taken like a tick): this delta
                // joins it, so the client hears the newest value once, after what came before.
                const bool waiting = record->dirty.has(index);
                // Slower clients are served by flush at their own rate. A full-tick client joins
                // them only when too many updates wait or the instrument is already dirty, since
                // sending directly would then overtake the older change.
                if (record->rate != kFullTick || behind || waiting) {
                    record->dirty.add(index, wanted);
                    continue;
                }
                if (record->paused || !record->state->active || m_stale) {
                    continue;
                }
                queueBatch(*record, oneEntryBatch(in, wanted));
                continue;
            }
            // An Exact delivery ignores the subscription's mask and the instrument's state. Each
            // client gets a batch of its own.
            auto batch = std::make_shared<Batch>();
            batch->push_back(BatchEntry{&in.wname, delivered});
            queueBatch(*record, std::move(batch));
        }
    }
}

void MarketCore::sendImage(int index) {
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) != record->subs.end() && !record->paused && !m_stale) {
            queueImages(*record, {index});
        }
    }
}

void MarketCore::sendStatus(int index, std::int32_t status) {
    const Instrument& in = instrument(index);
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) != record->subs.end()) {
            queueStatus(record->id, in.wname, status);
        }
    }
}

void MarketCore::sendError(std::int32_t code, const std::u16string& description) {
    for (const auto& record : m_realtime) {
        Job job{JobKind::Error, record->id};
        job.number = code;
        job.first = description;
        queue(std::move(job));
    }
}

// A change of market state is announced per instrument, and recovery also sends fresh images.
// Repeating the current state does nothing.
void MarketCore::setStale(bool stale) {
    if (m_stale == stale) {
        return;
    }
    m_stale = stale;
    // runJobs compares this counter between the updates of a group it delivers without the mutex.
    // Raising it makes that loop stop and put the rest back in the queue, to be judged under the
    // new state.
    m_deliveryRules.fetch_add(1, std::memory_order_release);
    for (const auto& record : m_realtime) {
        std::vector<int> held;
        for (const auto& [index, sub] : record->subs) {
            held.push_back(index);
        }
        // Sorting gives the statuses and images a fixed order, by instrument index, whatever order
        // the subscriptions are stored in.
        std::sort(held.begin(), held.end());
        for (const int index : held) {
            const Instrument& in = instrument(index);
            // Instruments with a worse state of their own keep the status they have, so market
            // recovery does not report them as fine.
            if (!in.noPermission && !in.stale && in.presence == Presence::Known) {
                queueStatus(record->id, in.wname, stale ? kStatusStale : kStatusOk);
            }
        }
        // Pending changes are dropped in both directions: a stale market delivers none, and on
        // recovery the images carry the current values.
        record->dirty.clear();
        if (!stale && !record->paused) {
            queueImages(*record, held);
        }
    }
}

void MarketCore::setInstrumentStale(int index, bool stale) {
    Instrument& in = instrument(index);
    if (in.stale == stale) {
        return;
    }
    in.stale = stale;
    // The flag is kept even when nothing is announced, so later deliveries still see it.
    if (in.noPermission || in.presence != Presence::Known) {
        return;
    }
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) == record->subs.end()) {
            continue;
        }
        // Under a stale market the client hears nothing here. If the instrument recovers
        // meanwhile, setStale(false) later sends its status and image.
        if (!m_stale) {
            queueStatus(record->id, in.wname, stale ? kStatusStale : kStatusOk);
        }
        if (!stale && !record->paused && !m_stale) {
            queueImages(*record, {index});
        }
    }
}

// The flag is set before the status is queued, and from then on Delta and flush leave the
// instrument out. A repeated call sends the status again.
void MarketCore::revokePermission(int index) {
    instrument(index).noPermission = true;
    sendStatus(index, kStatusNoPermission);
}

// Clients may subscribe before the source has answered; their first status and image are sent from
// here. The early return keeps a second answer from repeating them.
void MarketCore::resolveInstrument(int index) {
    Instrument& in = instrument(index);
    if (in.presence == Presence::Known) {
        return;
    }
    in.presence = Presence::Known;
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) == record->subs.end()) {
            continue;
        }
        std::vector<int> images;
        statusOnSubscribe(*record, index, images);
        // A paused client still gets the status, but no image.
        if (!record->paused) {
            queueImages(*record, images);
        }
    }
}

// Subscriptions are kept, so a later resolveInstrument can still bring the instrument to the same
// clients.
void MarketCore::rejectInstrument(int index) {
    Instrument& in = instrument(index);
    if (in.presence == Presence::Unknown) {
        return;
    }
    in.presence = Presence::Unknown;
    sendStatus(index, kStatusClosed);
}

}  // namespace Norvane::Platforms::detail
