// Reading an instrument's image: its subscription first, then the image and the feed's answer
// for what the image lacks (a few instruments at once, each on a thread of its own), then, on the
// worker and in order, the image applied with what was held meanwhile (network_images.cpp); and
// the read that confirms a first image when the feed writes images at intervals.
#include <future>

#include "network_common.h"

namespace Norvane::Nats::detail {

std::optional<std::vector<NetworkSource::Answered>> NetworkSource::askHistory(
    const std::string& name, const norvane::wire::Image& image) {
    norvane::wire::HistoryRequest request;
    request.set_instrument(name);
    request.set_epoch(image.epoch());
    request.set_after(image.seq());
    const std::optional<std::string> answer =
        m_link->request(m_names.historySubject(), request.SerializeAsString(), kHistoryWait);
    norvane::wire::History history;
    if (!answer || answer->size() > m_settings.maxMessageBytes ||
        !history.ParseFromString(*answer)) {
        return std::nullopt;  // what is held follows the image; a gap before it brings a newer one
    }
    std::vector<Answered> out;
    for (const std::string& bytes : history.deltas()) {
        if (out.size() == kMaxHistory) {
            break;
        }
        Answered a;
        if (a.delta.ParseFromString(bytes) && a.delta.instrument() == name &&
            a.delta.epoch() == image.epoch() && a.delta.seq() > image.seq()) {
            a.digest = wire::digest(bytes);
            out.push_back(std::move(a));
        }
    }
    return out;
}

void NetworkSource::postRead(int index, std::chrono::milliseconds delay) {
    Line& l = line(index);
    if (!l.readPosted) {
        l.readPosted = true;
        const auto soonest = std::chrono::duration_cast<std::chrono::milliseconds>(
            l.lastRead + m_settings.imageReadGap - Clock::now());
        post({TaskKind::Fetch, index}, std::max(delay, soonest));
    }
}

void NetworkSource::imageFailed(MarketCore& core, int index, const char* why) {
    Line& l = line(index);
    const auto now = Clock::now();
    if (l.failingSince == Clock::time_point{}) {
        l.failingSince = now;
    }
    if (l.unreadable || now - l.failingSince < m_settings.heartbeatTimeout) {
        return;
    }
    l.unreadable = true;
    m_log.note(Platforms::Severity::Error, "image " + l.name,
               "instrument " + printable(l.name) + " is STALE: its image in bucket " +
                   m_settings.bucket + " " + why + "; it is read again until it can be had");
    Instrument& in = core.instrument(index);
    if (in.presence == Presence::Pending) {
        in.stale = true;  // told STALE now, rather than nothing at all
        core.resolveInstrument(index);
    } else {
        core.setInstrumentStale(index, true);
    }
}

void NetworkSource::fetchAll(const std::vector<int>& indices, bool recovering) {
    std::vector<Read> reads;
    reads.reserve(indices.size());
    for (const int index : indices) {
        Read& r = reads.emplace_back();
        r.index = index;
        r.recovering = recovering;
        r.go = beginRead(r);
    }
    // Each read waits on the network: a few at once, each after its own subscription.
    std::vector<std::future<void>> running;
    for (std::size_t i = 1; i < reads.size(); ++i) {
        if (reads[i].go) {
            running.push_back(
                std::async(std::launch::async, [this, &r = reads[i]] { readImage(r); }));
        }
    }
    if (!reads.empty() && reads.front().go) {
        readImage(reads.front());
    }
    for (std::future<void>& read : running) {
        read.wait();
    }
    for (Read& r : reads) {
        if (r.go) {
            endRead(r);
        }
    }
}

bool NetworkSource::beginRead(Read& r) {
    const int index = r.index;
    const bool recovering = r.recovering;
    bool wanted = false;
    bool catalogued = false;
    m_core->exclusive([&](MarketCore&) {
        Line& l = line(index);
        if (!recovering) {
            l.readPosted = false;
        }
        // Where its deltas come from is the catalogue's to say.
        catalogued = m_catalogue;
        r.shards = m_shards.load();
        if (!catalogued && l.wanted && !recovering) {
            postRead(index, kRetry);
            return;
        }
        r.name = l.name;
        r.sub = l.sub;
        wanted = l.wanted;
        l.readMark = l.arrivals;
        l.lastRead = Clock::now();
        // Nobody holds it any more: it waits, idle, to be dropped (or wanted again, which reads
        // it anew).
        if (!wanted && !recovering) {
            l.state = State::Idle;
            l.buffer.clear();
        }
    });
    if (!catalogued) {
        return false;
    }
    if (auto ahead = m_ahead.find(index); ahead != m_ahead.end()) {
        const auto [made, madeRefused] = ahead->second;
        m_ahead.erase(ahead);
        if (r.sub == nullptr && (wanted || recovering)) {
            r.sub = made;
            r.refused = madeRefused;
        } else {
            releaseLine(made);  // the line has one, or nobody wants it now
        }
    }
    if (!wanted && !recovering) {
        return false;
    }
    if (r.sub == nullptr) {
        r.sub = subscribeLine(r.name, r.shards, r.refused);
    }
    return true;
}

void NetworkSource::readImage(Read& r) {
    try {
        r.dropped = r.sub != nullptr ? m_link->dropped(r.sub) : 0;
        r.data = m_link->read(wire::Names::imageKey(r.name), &r.status);
        r.parsed = r.data && r.image.ParseFromString(*r.data);
        // The feed writes the catalogue after everything else when it writes the bucket again
        // (a server that lost it): until then a missing image says nothing about the
        // instrument.
        r.bucketWhole = r.data || r.status != NATS_NOT_FOUND ||
                        m_link->read(wire::Names::catalogueKey(), nullptr).has_value();
        // What the image lacks, from the feed: asked after the subscription was made, so with
        // what the subscription holds it leaves nothing out.
        bool ask = false;
        m_core->exclusive([&](MarketCore&) { ask = m_tickHistory; });
        if (r.parsed && ask && r.sub != nullptr && !r.refused) {
            r.history = askHistory(r.name, r.image);
        }
    } catch (...) {  // read as failed, and read again
        r.data.reset();
        r.parsed = false;
        r.status = NATS_ERR;
        r.history.reset();
    }
}

void NetworkSource::endRead(Read& r) {
    const int index = r.index;
    m_core->exclusive([&](MarketCore& core) {
        Line& l = line(index);
        l.sub = r.sub;
        l.dropped = r.dropped;
        l.suspect = false;  // the image read after what was let go
        Instrument& in = core.instrument(index);
        if (r.refused) {
            in.noPermission = true;
            l.state = State::Idle;
            l.buffer.clear();
            if (in.presence == Presence::Pending) {
                core.resolveInstrument(index);
            } else {
                core.sendStatus(index, Platforms::detail::kStatusNoPermission);
            }
            return;
        }
        if (!r.parsed) {
            if (r.status == NATS_NOT_FOUND && r.bucketWhole && in.presence == Presence::Pending &&
                !l.unreadable) {
                l.state = State::Idle;
                l.buffer.clear();
                core.rejectInstrument(index);
            } else {
                imageFailed(core, index, r.data ? "cannot be read" : "is missing");
                postRead(index, backoff(l.attempts));
            }
            return;
        }
        ++m_stats.imagesRead;
        if (!applyImage(core, index, r.image, r.history)) {
            imageFailed(core, index, "stays older than its deltas");
            postRead(index, backoff(l.attempts));  // the bucket is behind
        } else if (!r.recovering && m_imagesLag && !m_tickHistory) {
            post({TaskKind::Confirm, index}, m_settings.imageConfirmDelay);
        }
    });
}

// With a feed that writes images at intervals, a tick that raced the first image may have left
// before the subscription while the bucket still held an older image: with no tick after it, no
// gap would show. The bucket is read once more when the feed has surely written it. An image
// newer than what is here is taken only if, a while later, the deltas up to it still have not
// come: then they left before the subscription, and the image is all there is of them.
void NetworkSource::confirm(int index, std::uint64_t seen) {
    std::string name;
    bool live = false;
    m_core->exclusive([&](MarketCore&) {
        Line& l = line(index);
        name = l.name;
        live = l.state == State::Live && l.wanted;
    });
    if (!live) {
        return;
    }
    const std::optional<std::string> data = m_link->read(wire::Names::imageKey(name), nullptr);
    norvane::wire::Image image;
    if (!data || !image.ParseFromString(*data)) {
        return;
    }
    m_core->exclusive([&](MarketCore& core) {
        Line& l = line(index);
        if (l.state != State::Live || image.epoch() != l.epoch || image.seq() <= l.seq) {
            return;
        }
        if (seen == 0 || l.seq >= seen) {
            post({TaskKind::Confirm, index, image.seq()}, m_settings.imageConfirmDelay);
            return;
        }
        ++m_stats.imagesRead;
        ++m_stats.gaps;
        core.setFields(index, fieldsOf(image.fields()), Delivery::Tick);
        l.seq = image.seq();
        l.digest = 0;  // an image brought it
    });
}

}  // namespace Norvane::Nats::detail
