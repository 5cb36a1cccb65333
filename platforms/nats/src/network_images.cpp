// Where an image read from the bucket meets the deltas held while it was read: which image may be
// taken, the held deltas replayed after it in the feed's order, and those no image explains
// refused.
#include <algorithm>

#include "network_common.h"

namespace Norvane::Nats::detail {

namespace {

// The instrument holds this value of the field, to the byte on the wire.
bool holds(MarketCore& core, int index, const Platforms::FieldValue& field) {
    const int f = core.ensureField(field.name);
    const Instrument& in = core.instrument(index);
    if (f < 0 || static_cast<std::size_t>(f) >= in.fields.size() ||
        !in.fields[static_cast<std::size_t>(f)].present) {
        return false;
    }
    const Platforms::detail::FieldSlot& slot = in.fields[static_cast<std::size_t>(f)];
    norvane::wire::Field mine;
    norvane::wire::Field theirs;
    wire::toWire(Platforms::FieldValue{field.name, slot.raw, toUtf8(slot.formatted)}, mine);
    wire::toWire(field, theirs);
    return mine.SerializeAsString() == theirs.SerializeAsString();
}

// The first sequence given twice with other bytes: one of the two is not the feed's, and only an
// image that holds it can say which. 0: none.
std::uint64_t firstContested(const std::vector<NetworkSource::Answered>& answered) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    seen.reserve(answered.size());
    for (const NetworkSource::Answered& s : answered) {
        seen.emplace_back(s.delta.seq(), s.digest);
    }
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].first == seen[i - 1].first && seen[i].second != seen[i - 1].second) {
            return seen[i].first;
        }
    }
    return 0;
}

// Where the answer takes an image at `from`, each delta applied when it is next in line, as
// applyImage does.
std::uint64_t answeredRun(const std::vector<NetworkSource::Answered>& answered,
                          std::uint64_t from) {
    for (const NetworkSource::Answered& s : answered) {
        if (s.delta.seq() == from + 1) {
            from = s.delta.seq();
        }
    }
    return from;
}

}  // namespace

bool NetworkSource::applyImage(MarketCore& core, int index, const norvane::wire::Image& image,
                               const std::optional<std::vector<Answered>>& history) {
    Line& l = line(index);
    Instrument& in = core.instrument(index);
    const bool first = in.presence == Presence::Pending;
    // Never an older image over newer values: wait for the bucket to catch up.
    // Distrusted, the values here may be a rogue's: the feed's image of this epoch is taken.
    if (l.epoch != 0 && (image.epoch() < l.epoch ||
                         (image.epoch() == l.epoch && image.seq() < l.seq && !l.distrusted))) {
        return false;
    }
    // What the feed gave after the image; a sequence contested there waits for an image that
    // holds it (the feed writes one within its interval).
    static const std::vector<Answered> kNone;
    const std::vector<Answered>& streamed = history ? *history : kNone;
    // Deltas let go while fetching must be in this image or in the feed's answer after it: an
    // image a little older than they are is what a host reading thousands of images one after
    // another mostly finds, and reading it again would only find another such.
    if (!l.buffer.empty() && l.droppedUpTo > 0 && image.epoch() == l.buffer.front().epoch &&
        answeredRun(streamed, image.seq()) < l.droppedUpTo) {
        return false;
    }
    if (firstContested(streamed) != 0) {
        return false;
    }
    // Held while the feed's epoch was another (a heartbeat not the feed's said so, say): none
    // of them can be applied now, and none may stand in the image's way.
    if (m_feedEpoch != 0) {
        std::erase_if(l.buffer, [&](const Held& held) { return held.epoch != m_feedEpoch; });
    }
    // A delta of a newer epoch than the image: the bucket still holds the old feed's image.
    for (const Held& held : l.buffer) {
        if (held.epoch > image.epoch()) {
            return false;
        }
    }
    // An image of just what is here (a read again after a drop that lost nothing new) is no
    // news: told again, a host would hear a tick twice.
    const bool same = !first && !l.distrusted && image.epoch() == l.epoch && image.seq() == l.seq;
    if (!same) {
        const Delivery delivery = first || core.stale() ? Delivery::Silent : Delivery::Tick;
        core.setFields(index, fieldsOf(image.fields()), delivery);
    } else if (l.digest != 0) {
        // Its seq came with a delta, which need not have been the feed's: where the image says
        // otherwise, the image is right.
        std::vector<Platforms::FieldValue> differing;
        for (const Platforms::FieldValue& field : fieldsOf(image.fields())) {
            if (!holds(core, index, field)) {
                differing.push_back(field);
            }
        }
        if (!differing.empty()) {
            ++m_stats.rejectedSequences;
            m_log.note(Platforms::Severity::Warning, "contradiction",
                       "a delta of " + printable(l.name) +
                           " said what the feed's image does not (not the feed's: is another "
                           "client publishing on its subjects?); its image decides");
            core.setFields(index, differing, core.stale() ? Delivery::Silent : Delivery::Tick);
        }
    }
    in.noPermission = in.noPermission || image.no_permission();
    l.failingSince = {};
    if (l.unreadable && in.presence == Presence::Known) {
        l.unreadable = false;
        core.setInstrumentStale(index, image.stale());  // OK and the image, unless it is stale
        m_log.note(Platforms::Severity::Info, "image " + l.name,
                   "instrument " + printable(l.name) + " is served again");
    } else {
        in.stale = image.stale();
    }
    l.epoch = image.epoch();
    l.seq = image.seq();
    l.base = image.seq();
    l.digest = 0;
    l.distrusted = false;
    l.droppedUpTo = 0;
    l.attempts = 0;
    l.state = State::Live;
    const bool quiet = first || core.stale();
    // The deltas the image lacks, as the feed kept them, each next in line; one that is not (a
    // rogue's far ahead, or one past what the feed still held) is passed over. What was held
    // then follows, and a gap left before it brings a newer image.
    l.streamed.clear();
    std::uint64_t answeredUpTo = image.seq();
    for (const Answered& s : streamed) {
        answeredUpTo = std::max(answeredUpTo, s.delta.seq());
        if (s.delta.seq() == l.seq + 1) {
            applyDelta(core, index, s.delta, s.digest, quiet);
            l.streamed.emplace_back(s.delta.seq(), s.digest);
            ++m_stats.deltasAsked;
        }
    }
    drainBuffer(core, index, quiet,
                history ? std::optional<std::uint64_t>(answeredUpTo) : std::nullopt);
    if (l.state == State::Live && first) {
        core.resolveInstrument(index);
    }
    return l.state == State::Live;
}

void NetworkSource::drainBuffer(MarketCore& core, int index, bool quiet,
                                std::optional<std::uint64_t> answeredUpTo) {
    Line& l = line(index);
    std::vector<Held> buffered;
    buffered.swap(l.buffer);
    std::stable_sort(buffered.begin(), buffered.end(), [](const Held& a, const Held& b) {
        return a.epoch != b.epoch ? a.epoch < b.epoch : a.seq < b.seq;
    });
    // The feed sends its deltas in order on one connection, and NATS keeps that order: a delta
    // held that came before one already taken (held by the image, or applied here before it),
    // yet claims to follow it, is not the feed's. (A read that began before a rogue's delta and
    // read the bucket after the feed's next tick would otherwise take it as next in line; so
    // would one whose image came back before that tick, which is then applied here first.) The
    // last of those counts, as a rogue may send its own copy of the image's sequence first; at
    // worst a delta of the feed's is read about once more.
    std::uint64_t lastTaken = 0;
    auto taken = [&](const Held& one) { lastTaken = std::max(lastTaken, one.arrival); };
    for (std::size_t i = 0; i < buffered.size(); ++i) {
        Held& held = buffered[i];
        if (held.epoch == l.epoch && held.seq > l.base && held.seq <= l.seq &&
            !(held.seq == l.seq && held.digest == l.digest) &&
            !streamedBefore(l.streamed, held.seq, held.digest)) {
            contradicted(core, index);
            return;
        }
        if (held.epoch == l.epoch && held.seq <= l.seq) {
            ++m_stats.deltasIgnored;
            taken(held);
            continue;
        }
        // It came before this image was read, yet the image does not hold it: the feed writes
        // each image before the delta leaves, so after a second such read (a replica may lag
        // once) the feed never sent it, next in line or not, and reading again would only find
        // the same.
        const bool cameEarly =
            held.epoch == l.epoch && held.seq > l.seq && held.arrival < lastTaken;
        // Or it came before the feed was asked, yet is newer than all the feed answered: the
        // feed keeps a delta before it leaves, and the newest ones are always in its answer.
        const bool unanswered = answeredUpTo && held.epoch == l.epoch &&
                                held.arrival < l.readMark && held.seq > *answeredUpTo;
        const bool unexplained = cameEarly || unanswered ||
                                 (!m_imagesLag && held.epoch == l.epoch &&
                                  held.arrival < l.readMark && held.seq > l.base);
        if (unexplained && ++held.unexplained >= 2) {
            ++m_stats.rejectedSequences;
            m_log.note(Platforms::Severity::Warning, "sequence",
                       "refused a delta of " + printable(l.name) +
                           " whose sequence the feed's image cannot explain (not the feed's: is "
                           "another client publishing on its subjects?)");
            continue;
        }
        if (!unexplained && held.epoch == l.epoch && held.seq == l.seq + 1) {
            norvane::wire::Delta delta;
            delta.ParseFromString(held.bytes);  // serialized from a parsed one
            if (!namesAsBefore(l.digest, delta.prev_digest())) {
                contradicted(core, index);
                return;
            }
            applyDelta(core, index, delta, held.digest, quiet);
            taken(held);
            continue;
        }
        // A gap inside what was held, or a delta the image should have held: read the image
        // again, keeping the rest.
        l.state = State::Fetching;
        l.buffer.assign(buffered.begin() + static_cast<std::ptrdiff_t>(i), buffered.end());
        return;
    }
    // A gap after all that was held: the feed answered deltas past where the line now stands,
    // and nothing answered or held follows on. The deltas between left before the subscription
    // was made (the feed keeps only its latest), or are still on their way; live here, the next
    // delta would be a gap, and a joining host's first image would be followed by a later one
    // instead of its ticks. A newer image is read, with what is held by then.
    if (answeredUpTo && *answeredUpTo > l.seq) {
        l.state = State::Fetching;
    }
}

void NetworkSource::applyDelta(MarketCore& core, int index, const norvane::wire::Delta& delta,
                               std::uint64_t digest, bool quiet,
                               const std::vector<Platforms::FieldValue>* fields) {
    Line& l = line(index);
    const Delivery delivery = quiet ? Delivery::Silent : Delivery::Delta;
    if (fields != nullptr) {
        core.setFields(index, *fields, delivery);
    } else {
        core.setFields(index, fieldsOf(delta.fields()), delivery);
    }
    l.seq = delta.seq();
    l.digest = digest;
    ++m_stats.deltasApplied;
}

}  // namespace Norvane::Nats::detail
