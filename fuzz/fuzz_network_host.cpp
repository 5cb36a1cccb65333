// A host's network source on an in-memory wire, against a small model of the feed. The feed ticks
// two instruments, each tick's image in the bucket before its delta leaves, or (the input's last
// byte says which) its images written only with its heartbeats and its last few deltas given to
// a host that asks for those after its image; the wire loses deltas
// as NATS does (a slow consumer, counted and reported), and delays, repeats and reorders them, and
// a rogue adds deltas of any epoch, sequence and name, values that are no number, bytes that are no
// message, and heartbeats of another epoch; the bucket's reader stalls at times, so that a read
// begun before some arrivals reads the bucket after others, or (another bit of the last byte)
// reads it at once and brings its answer only after them; with a third bit the feed batches its
// deltas on one shard, whose subject both instruments share. Whatever the script, once the feed's
// heartbeat and one more tick of each instrument have passed, the host's image of every instrument
// is the feed's, field for field; and while only the feed's deltas have passed, in order, the host
// shows each instrument as the feed had it at some moment, also before NATS reports a delta it
// lost.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "fuzz_input.h"
#include "market.pb.h"
#include "memory_wire.h"
#include "network_source.h"
#include "service_client.h"
#include "transport.h"
#include "wait.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using Norvane::Fuzz::Input;
using Norvane::Testing::MemoryWire;
namespace nats = Norvane::Nats;
namespace detail = Norvane::Nats::detail;
namespace wire = Norvane::Nats::wire;

constexpr std::uint64_t kEpoch = 5;
constexpr int kFields = 4;
const std::string kInstruments[2] = {"A.NV", "B.NV"};

std::string text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

void setField(norvane::wire::Field& field, int index, double value) {
    field.set_name("F" + std::to_string(index));
    field.set_formatted(text(value));
    field.mutable_price()->set_value(value);
}

// The feed: each instrument's fields, and the sequence of its last tick.
struct Feed {
    struct Book {
        std::uint64_t seq = 1;
        double values[kFields] = {10, 20, 30, 40};
        std::uint64_t lastDigest = 0;  // of its last delta, which the next one names
    };
    // Images written with the heartbeats only, the last kRecent deltas given when asked.
    static constexpr std::size_t kRecent = 3;
    bool intervals = false;
    std::mutex mutex;  // what a host's question reads, from the host's worker
    std::deque<std::pair<std::uint64_t, std::string>> recent[2];
    Book books[2];
    // Every state each instrument has been in, oldest first.
    std::vector<std::vector<double>> history[2] = {{{10, 20, 30, 40}}, {{10, 20, 30, 40}}};
    wire::Names names;

    std::string image(int i) const {
        norvane::wire::Image image;
        image.set_instrument(kInstruments[i]);
        image.set_epoch(kEpoch);
        image.set_seq(books[i].seq);
        for (int f = 0; f < kFields; ++f) {
            setField(*image.add_fields(), f, books[i].values[f]);
        }
        return image.SerializeAsString();
    }
    // A tick of one field: its image goes to the bucket, its delta is returned.
    std::string tick(MemoryWire& w, int i, int field, double value) {
        const std::lock_guard lock(mutex);
        Book& book = books[i];
        ++book.seq;
        book.values[field] = value;
        history[i].emplace_back(std::begin(book.values), std::end(book.values));
        norvane::wire::Delta delta;
        delta.set_instrument(kInstruments[i]);
        delta.set_epoch(kEpoch);
        delta.set_seq(book.seq);
        delta.set_prev_digest(book.lastDigest);
        setField(*delta.add_fields(), field, value);
        std::string bytes = delta.SerializeAsString();
        book.lastDigest = wire::digest(bytes);
        if (intervals) {
            recent[i].emplace_back(book.seq, bytes);
            if (recent[i].size() > kRecent) {
                recent[i].pop_front();
            }
        } else {
            w.put(wire::Names::imageKey(kInstruments[i]), image(i));
        }
        return bytes;
    }
    void writeImages(MemoryWire& w) {
        const std::lock_guard lock(mutex);
        for (int i = 0; i < 2; ++i) {
            w.put(wire::Names::imageKey(kInstruments[i]), image(i));
        }
    }
    std::optional<std::string> answer(const std::string& bytes) {
        norvane::wire::HistoryRequest request;
        if (!request.ParseFromString(bytes)) {
            return std::nullopt;
        }
        const std::lock_guard lock(mutex);
        norvane::wire::History out;
        for (int i = 0; i < 2; ++i) {
            if (kInstruments[i] == request.instrument() && request.epoch() == kEpoch) {
                for (const auto& [seq, delta] : recent[i]) {
                    if (seq > request.after()) {
                        out.add_deltas(delta);
                    }
                }
            }
        }
        return out.SerializeAsString();
    }
    static std::string beat(std::uint64_t epoch) {
        norvane::wire::Heartbeat heartbeat;
        heartbeat.set_feed("feed");
        heartbeat.set_epoch(epoch);
        return heartbeat.SerializeAsString();
    }
};

double anyValue(Input& in) {
    switch (in.byte() % 8) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return std::numeric_limits<double>::infinity();
        default:
            return static_cast<double>(in.byte()) + 0.25;
    }
}

// The host's text of each field of an instrument, or nullopt with no image.
std::optional<std::vector<std::u16string>> hostFields(detail::NetworkSource& source,
                                                      Norvane::Testing::ServiceClient& client,
                                                      const std::string& name) {
    const std::u16string wide(name.begin(), name.end());
    ListPairFieldValueAccessor* fields =
        source.core().service(3)->getCurrentFields(&client, wide.c_str(), true);
    if (fields == nullptr) {
        return std::nullopt;
    }
    std::vector<std::u16string> out(kFields);
    for (bool more = fields->moveFirst(); more; more = fields->moveNext()) {
        const std::u16string field = fields->getFieldName();
        if (field.size() == 2 && field[0] == u'F' && field[1] >= u'0' &&
            field[1] < u'0' + kFields) {
            out[static_cast<std::size_t>(field[1] - u'0')] = fields->getFormattedValue();
        }
    }
    fields->release();
    return out;
}

// The host shows each instrument as the feed had it at some moment: never a state of its own
// making (a delta applied over a gap, say).
bool feedsOwn(detail::NetworkSource& source, Norvane::Testing::ServiceClient& client,
              const Feed& feed) {
    for (int i = 0; i < 2; ++i) {
        const auto fields = hostFields(source, client, kInstruments[i]);
        if (!fields) {
            return false;
        }
        bool found = false;
        for (const std::vector<double>& state : feed.history[i]) {
            bool same = true;
            for (int f = 0; f < kFields && same; ++f) {
                const std::string want = text(state[static_cast<std::size_t>(f)]);
                same = (*fields)[static_cast<std::size_t>(f)] ==
                       std::u16string(want.begin(), want.end());
            }
            found = found || same;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

bool converged(detail::NetworkSource& source, Norvane::Testing::ServiceClient& client,
               const Feed& feed) {
    if (!source.idle()) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        const auto fields = hostFields(source, client, kInstruments[i]);
        if (!fields) {
            return false;
        }
        for (int f = 0; f < kFields; ++f) {
            const std::string want = text(feed.books[i].values[f]);
            if ((*fields)[static_cast<std::size_t>(f)] !=
                std::u16string(want.begin(), want.end())) {
                return false;
            }
        }
    }
    return true;
}

using Norvane::Testing::waitUntil;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    nats::NatsSettings settings;
    settings.heartbeatTimeout = 60s;  // no outage here: every STALE would be a finding's noise
    settings.imageReadGap = 0ms;
    MemoryWire* w = nullptr;
    Feed feed;
    // The last byte, so that the rest of an input means what it meant before the feed had two
    // ways to keep its images (and before a stalled read could be one whose answer is late).
    feed.intervals = size > 0 && (data[size - 1] & 0x80U) != 0;
    const bool batched = size > 0 && (data[size - 1] & 0x40U) != 0;
    auto connect = [&](const nats::NatsSettings&, detail::TransportEvents events) {
        auto made = std::make_unique<MemoryWire>(std::move(events));
        w = made.get();
        norvane::wire::Catalogue catalogue;
        for (int f = 0; f < kFields; ++f) {
            catalogue.add_fields("F" + std::to_string(f));
        }
        catalogue.set_epoch(kEpoch);
        catalogue.set_shards(batched ? 1 : 0);
        if (feed.intervals) {
            catalogue.set_image_interval_ms(50);
            catalogue.set_tick_history(Feed::kRecent);
            made->answer(feed.names.historySubject(),
                         [&feed](const std::string& bytes) { return feed.answer(bytes); });
        }
        made->lateAnswers(size > 0 && (data[size - 1] & 0x08U) != 0);
        made->put(wire::Names::catalogueKey(), catalogue.SerializeAsString());
        for (int i = 0; i < 2; ++i) {
            made->put(wire::Names::imageKey(kInstruments[i]), feed.image(i));
        }
        return made;
    };
    detail::NetworkSource source(settings, connect);
    w->afterDelivery([&source] {
        // The applier's thread takes a delta within microseconds: yield, not sleep, per delivery.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!source.applied()) {
            if (std::chrono::steady_clock::now() >= until) {
                std::fprintf(stderr, "a delivered delta was never applied\n");
                std::abort();
            }
            std::this_thread::yield();
        }
    });
    w->deliver(feed.names.heartbeatSubject(), Feed::beat(kEpoch));
    if (!source.waitUntilReady(60s)) {
        std::fprintf(stderr, "the source did not become ready\n");
        std::abort();
    }
    Norvane::Testing::ServiceClient client(true);
    std::vector<std::u16string> fields;
    for (int f = 0; f < kFields; ++f) {
        fields.push_back(u"F" + std::u16string(1, static_cast<char16_t>(u'0' + f)));
    }
    client.subscribe(source.core().service(3), {u"A.NV", u"B.NV"}, fields);
    if (!waitUntil([&] { return converged(source, client, feed); }, 60s)) {
        std::fprintf(stderr, "the first images did not arrive\n");
        std::abort();
    }

    std::deque<std::pair<std::string, std::string>> delayed;
    bool forgedSoFar = false;
    // The script as it ran, printed with a finding: what the wire and the rogue did, in order.
    std::string script;
    auto note = [&script](const std::string& line) { script += "  " + line + "\n"; };
    auto shown = [](const std::string& bytes) {
        norvane::wire::Delta delta;
        return delta.ParseFromString(bytes) ? delta.ShortDebugString() : std::string("(no delta)");
    };
    auto fail = [&script](const char* why) {
        std::fprintf(stderr, "the script:\n%s%s\n", script.c_str(), why);
        std::abort();
    };
    // What the feed or the rogue sends, as a batch of one when the feed batches.
    auto sent = [batched](const std::string& delta) {
        std::string out;
        if (!batched) {
            return delta;
        }
        wire::appendToBatch(out, delta);
        return out;
    };
    while (!in.done()) {
        const int i = in.byte() % 2;
        const std::string subject =
            batched ? feed.names.batchSubject(0) : feed.names.tickSubject(kInstruments[i]);
        switch (in.byte() % 13) {
            case 12:
                note("a read stalls");
                w->awaitStalledRead();
                break;
            case 10:
                note("reads stall");
                w->holdReads(true);
                break;
            case 11:
                note("reads go on");
                w->holdReads(false);
                break;
            case 0:
            case 1:
            case 2:
            case 3: {  // the feed ticks; the wire does what it likes with the delta
                const std::string delta =
                    feed.tick(*w, i, in.byte() % kFields, static_cast<double>(in.byte()) + 0.5);
                static const char* const fates[] = {"lost", "lost quietly", "delayed", "twice"};
                const std::uint8_t fate = in.byte() % 10;
                note("feed " + shown(delta) + ": " + (fate < 4 ? fates[fate] : "sent"));
                switch (fate) {
                    case 0:
                        w->lose(subject);
                        break;
                    case 1:
                        w->loseQuietly(subject);
                        break;
                    case 2:
                        delayed.emplace_back(subject, delta);
                        break;
                    case 3:
                        w->deliver(subject, sent(delta));
                        w->deliver(subject, sent(delta));
                        break;
                    default:
                        w->deliver(subject, sent(delta));
                }
                break;
            }
            case 4:
                if (!delayed.empty()) {
                    const std::size_t at = in.byte() % delayed.size();
                    note("delayed " + shown(delayed[at].second) + ": sent");
                    w->deliver(delayed[at].first, sent(delayed[at].second));
                    delayed.erase(delayed.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            case 5:
            case 6: {  // a rogue's delta
                forgedSoFar = true;
                norvane::wire::Delta delta;
                const int named = in.flag() ? i : 1 - i;
                delta.set_instrument(kInstruments[named]);
                const std::uint64_t epochs[] = {kEpoch, kEpoch, kEpoch + 1, kEpoch - 1, 0};
                delta.set_epoch(epochs[in.byte() % 5]);
                const std::uint64_t seq = feed.books[i].seq;
                const std::uint64_t seqs[] = {seq + 1, seq, seq + 2, seq + 1000000, seq - 1, 0};
                delta.set_seq(seqs[in.byte() % 6]);
                for (std::size_t n = 1 + in.byte() % 2; n > 0; --n) {
                    setField(*delta.add_fields(), in.byte() % kFields, anyValue(in));
                }
                std::string bytes = delta.SerializeAsString();
                if (in.byte() % 4 == 0) {
                    bytes.resize(in.byte() % (bytes.size() + 1));  // truncated
                }
                note("rogue on " + subject + ": " + shown(bytes));
                w->deliver(subject, sent(bytes));
                break;
            }
            case 7: {  // bytes that are no message
                forgedSoFar = true;
                std::string bytes;
                for (std::size_t n = in.byte() % 16; n > 0; --n) {
                    bytes.push_back(static_cast<char>(in.byte()));
                }
                note("junk on " + subject);
                w->deliver(subject, bytes);
                break;
            }
            case 8:  // a heartbeat, the feed's or not
                if (in.flag()) {
                    note("heartbeat");
                    if (feed.intervals) {
                        feed.writeImages(*w);  // written with each heartbeat
                    }
                    w->deliver(feed.names.heartbeatSubject(), Feed::beat(kEpoch));
                } else {
                    note("heartbeat of another epoch");
                    forgedSoFar = true;
                    w->deliver(feed.names.heartbeatSubject(),
                               Feed::beat(kEpoch + 1 + in.byte() % 3));
                }
                break;
            default:
                // Before NATS reports what it lost: with only the feed's deltas, in order, the
                // host shows what the feed had.
                if (!forgedSoFar && delayed.empty()) {
                    note("reads go on");
                    w->holdReads(false);
                    if (feed.intervals) {
                        // A host that waits for a newer image has one within the interval.
                        feed.writeImages(*w);
                    }
                    // Generous: a loaded machine under the sanitizers is slow, and a check made
                    // while an image is still being read would judge a moment in between.
                    if (!waitUntil([&] { return source.idle(); }, 60s)) {
                        fail("the source did not settle");
                    }
                    if (!feedsOwn(source, client, feed)) {
                        fail("the host shows a state the feed never had");
                    }
                }
                note("losses reported");
                w->report();
        }
    }

    // What was held up arrives (NATS loses only what it reports), then the feed's heartbeat and
    // one more tick of each instrument: any delta missed shows.
    for (const auto& [subject, delta] : delayed) {
        w->deliver(subject, sent(delta));
    }
    w->report();
    if (feed.intervals) {
        feed.writeImages(*w);
    }
    w->deliver(feed.names.heartbeatSubject(), Feed::beat(kEpoch));
    for (int i = 0; i < 2; ++i) {
        w->deliver(batched ? feed.names.batchSubject(0) : feed.names.tickSubject(kInstruments[i]),
                   sent(feed.tick(*w, i, 0, 7777.5)));
    }
    if (feed.intervals) {
        feed.writeImages(*w);  // and the writer's next round after them
    }
    w->holdReads(false);
    if (!waitUntil([&] { return converged(source, client, feed); }, 60s)) {
        for (int i = 0; i < 2; ++i) {
            const auto host = hostFields(source, client, kInstruments[i]);
            std::fprintf(stderr, "%s seq %llu:", kInstruments[i].c_str(),
                         static_cast<unsigned long long>(feed.books[i].seq));
            for (int f = 0; f < kFields; ++f) {
                const std::u16string got = host ? (*host)[static_cast<std::size_t>(f)] : u"-";
                std::fprintf(stderr, " %s/%s", text(feed.books[i].values[f]).c_str(),
                             std::string(got.begin(), got.end()).c_str());
            }
            std::fprintf(stderr, "\n");
        }
        const nats::NatsStats stats = source.stats();
        std::fprintf(stderr,
                     "applied %llu ignored %llu gaps %llu images %llu reading %llu waiting %llu "
                     "rejected: epochs %llu sequences %llu names %llu malformed %llu idle %d\n",
                     static_cast<unsigned long long>(stats.deltasApplied),
                     static_cast<unsigned long long>(stats.deltasIgnored),
                     static_cast<unsigned long long>(stats.gaps),
                     static_cast<unsigned long long>(stats.imagesRead),
                     static_cast<unsigned long long>(stats.instrumentsReading),
                     static_cast<unsigned long long>(stats.readsWaiting),
                     static_cast<unsigned long long>(stats.rejectedEpochs),
                     static_cast<unsigned long long>(stats.rejectedSequences),
                     static_cast<unsigned long long>(stats.rejectedNames),
                     static_cast<unsigned long long>(stats.rejectedMalformed),
                     source.idle() ? 1 : 0);
        fail("the host did not converge on the feed");
    }
    // To read a finding's script when it no longer fails (a timing it needed).
    if (std::getenv("NORVANE_FUZZ_SCRIPT") != nullptr) {
        std::fprintf(stderr, "the script:\n%s", script.c_str());
    }
    client.withdraw(source.core().service(3));
    return 0;
}
