// A host's network source from the inside, on an in-memory wire: the NATS threads that hand its
// applier deltas only queue them, and wait once too many are queued; a batch's deltas reach the
// applier in the batch's order; an image missing from a bucket being written again is waited
// for, not taken for an instrument that does not exist.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "market.pb.h"
#include "memory_wire.h"
#include "network_source.h"
#include "service_client.h"
#include "wait.h"
#include "wire.h"

namespace Norvane {
namespace {

using namespace std::chrono_literals;
namespace detail = Nats::detail;
namespace wire = Nats::wire;

constexpr std::uint64_t kEpoch = 3;
const std::string kName = "A.NV";

// Generous: a loaded machine under the sanitizers is slow.
template <class Condition>
bool waitFor(Condition&& condition) {
    return Testing::waitUntil(condition, 60s);
}

// A delta or an image of the instrument at `seq`, whose LAST is the seq.
template <class Message>
std::string atSeq(std::uint64_t seq, const std::string& name) {
    Message out;
    out.set_instrument(name);
    out.set_epoch(kEpoch);
    out.set_seq(seq);
    norvane::wire::Field& field = *out.add_fields();
    field.set_name("LAST");
    field.set_formatted(std::to_string(seq));
    field.mutable_price()->set_value(static_cast<double>(seq));
    return out.SerializeAsString();
}

std::string delta(std::uint64_t seq, const std::string& name = kName) {
    return atSeq<norvane::wire::Delta>(seq, name);
}

// The feed's image of an instrument as of its delta `seq`.
std::string imageAt(std::uint64_t seq, const std::string& name) {
    return atSeq<norvane::wire::Image>(seq, name);
}

// The last status each instrument heard, and every LAST it heard in order.
class StatusClient final : public Testing::ServiceClient {
  public:
    void status(const char16_t* instrument, std::int32_t status) override {
        const std::lock_guard lock(m_mutex);
        m_last[instrument] = status;
    }
    void update(const char16_t* /*instrument*/, ListPairFieldValueAccessor* fields) override {
        for (bool more = fields->moveFirst(); more; more = fields->moveNext()) {
            if (std::u16string(fields->getFieldName()) == u"LAST") {
                const std::lock_guard lock(m_mutex);
                m_lasts.emplace_back(fields->getFormattedValue());
            }
        }
    }
    std::int32_t last(const std::u16string& instrument) {
        const std::lock_guard lock(m_mutex);
        const auto found = m_last.find(instrument);
        return found == m_last.end() ? -1 : found->second;
    }
    std::vector<std::u16string> lasts() {
        const std::lock_guard lock(m_mutex);
        return m_lasts;
    }

  private:
    std::mutex m_mutex;
    std::map<std::u16string, std::int32_t> m_last;
    std::vector<std::u16string> m_lasts;
};

// A source whose one instrument is live at seq 1, on a wire the test delivers on.
struct Applier : ::testing::Test {
    void SetUp() override {
        source = std::make_unique<detail::NetworkSource>(
            Nats::NatsSettings{}, [this](const Nats::NatsSettings&, detail::TransportEvents e) {
                auto made = std::make_unique<Testing::MemoryWire>(std::move(e));
                w = made.get();
                norvane::wire::Catalogue catalogue;
                catalogue.add_fields("LAST");
                catalogue.set_epoch(kEpoch);
                catalogue.set_shards(shards());
                catalogue.set_tick_history(tickHistory());
                made->put(wire::Names::catalogueKey(), catalogue.SerializeAsString());
                norvane::wire::Image image;
                image.set_instrument(kName);
                image.set_epoch(kEpoch);
                image.set_seq(1);
                made->put(wire::Names::imageKey(kName), image.SerializeAsString());
                return made;
            });
        beat();
        ASSERT_TRUE(source->waitUntilReady(60s));
        client.subscribe(source->core().service(3), {u"A.NV"}, {u"LAST"});
        ASSERT_TRUE(waitFor([&] { return source->idle(); }));
    }
    void TearDown() override { client.withdraw(source->core().service(3)); }
    // The feed's shards, as its catalogue tells (0: a subject per instrument).
    virtual std::uint32_t shards() const { return 0; }
    // The latest deltas the feed keeps and answers with (0: none).
    virtual std::uint32_t tickHistory() const { return 0; }
    // The feed's heartbeat: a wait that may outlast its timeout on a loaded machine beats while
    // it waits, or the host would take the feed for gone.
    void beat() {
        norvane::wire::Heartbeat out;
        out.set_feed("feed");
        out.set_epoch(kEpoch);
        w->deliver(names.heartbeatSubject(), out.SerializeAsString());
    }
    template <class Condition>
    bool waitBeating(Condition&& condition) {
        return waitFor([&] {
            beat();
            return condition();
        });
    }

    // The feed answers a question after an image with the deltas it still keeps: those after
    // the image, from `oldest` on, up to `newest`.
    void answerHistory(std::uint64_t oldest, std::uint64_t newest) {
        w->answer(names.historySubject(),
                  [oldest, newest](const std::string& bytes) -> std::optional<std::string> {
                      norvane::wire::HistoryRequest request;
                      if (!request.ParseFromString(bytes)) {
                          return std::nullopt;
                      }
                      norvane::wire::History history;
                      for (std::uint64_t seq = std::max(request.after() + 1, oldest); seq <= newest;
                           ++seq) {
                          history.add_deltas(delta(seq, request.instrument()));
                      }
                      return history.SerializeAsString();
                  });
    }

    wire::Names names;
    Testing::MemoryWire* w = nullptr;
    std::unique_ptr<detail::NetworkSource> source;
    StatusClient client;
};

TEST_F(Applier, AHostThatFallsBehindHoldsUpItsNatsThreadsAndThenAppliesEveryDelta) {
    constexpr std::uint64_t kDeltas = 20000;  // several times what may wait for the applier
    // The core's mutex held elsewhere: the applier cannot apply what it takes.
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        source->core().exclusive([&](auto&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    std::atomic<std::uint64_t> handed{0};
    std::thread nats([&] {
        for (std::uint64_t seq = 2; seq < kDeltas + 2; ++seq) {
            w->deliver(names.tickSubject(kName), delta(seq));
            handed.fetch_add(1);
        }
    });
    ASSERT_TRUE(waitFor([&] { return handed.load() >= 1000; }));
    std::this_thread::sleep_for(500ms);  // room for a NATS thread that would not wait
    const std::uint64_t whileBehind = handed.load();
    release.set_value();
    holder.join();
    nats.join();

    EXPECT_LT(whileBehind, kDeltas / 2) << "the NATS thread queued without end";
    ASSERT_TRUE(waitFor([&] { return source->idle(); }));
    const Nats::NatsStats stats = source->stats();
    EXPECT_EQ(stats.deltasApplied, kDeltas);
    EXPECT_EQ(stats.gaps, 0U);
}

// A delta not the feed's that takes a sequence number whose own delta NATS let go is caught at
// the feed's next delta, which names its own predecessor: the image decides.
TEST_F(Applier, ADeltaNotTheFeedsOnASeqWhoseOwnWasLostIsCaughtAtTheFeedsNext) {
    const auto chained = [](std::uint64_t seq, std::uint64_t prev, const char* last) {
        norvane::wire::Delta out;
        out.ParseFromString(delta(seq));
        out.set_prev_digest(prev);
        out.mutable_fields(0)->set_formatted(last);
        return out.SerializeAsString();
    };
    const std::string second = chained(2, 0, "2");
    const std::string third = chained(3, wire::digest(second), "3");  // the feed's, lost
    const std::string rogue = chained(3, wire::digest(second), "999");
    w->deliver(names.tickSubject(kName), second);
    w->deliver(names.tickSubject(kName), rogue);
    ASSERT_TRUE(waitBeating([&] { return source->idle(); }));
    const int readsBefore = w->reads(wire::Names::imageKey(kName));
    w->put(wire::Names::imageKey(kName), imageAt(4, kName));
    w->deliver(names.tickSubject(kName), chained(4, wire::digest(third), "4"));

    ASSERT_TRUE(waitBeating([&] { return source->idle(); }));
    EXPECT_EQ(w->reads(wire::Names::imageKey(kName)) - readsBefore, 1);
    EXPECT_EQ(source->stats().rejectedSequences, 1U);
    EXPECT_EQ(client.lasts().back(), u"4");
}

// A feed that keeps only its latest deltas, and answers with them after an image.
struct ShortHistory : Applier {
    std::uint32_t tickHistory() const override { return 8; }
};

// An image older than all the feed still keeps, with nothing held after it: the deltas between
// are gone, so the image is not shown; a newer one is read, and then every tick after it.
TEST_F(ShortHistory, AnImageTheFeedsAnswerDoesNotReachIsReadAgainNotShown) {
    const std::string name = "B.NV";
    answerHistory(5, 8);
    w->put(wire::Names::imageKey(name), imageAt(1, name));
    const std::size_t heardBefore = client.lasts().size();
    client.subscribe(source->core().service(3), {u"B.NV"}, {u"LAST"}, true);
    ASSERT_TRUE(waitBeating([&] {
        return w->reads(wire::Names::imageKey(name)) >= 2 ||
               client.last(u"B.NV") == Platforms::detail::kStatusOk;
    }));
    EXPECT_NE(client.last(u"B.NV"), Platforms::detail::kStatusOk)
        << "shown from an image the feed's answer does not reach";
    w->put(wire::Names::imageKey(name), imageAt(8, name));
    ASSERT_TRUE(waitBeating([&] { return client.last(u"B.NV") == Platforms::detail::kStatusOk; }));
    ASSERT_TRUE(waitFor([&] { return w->subscribed(names.tickSubject(name)); }));
    w->deliver(names.tickSubject(name), delta(9, name));
    ASSERT_TRUE(
        waitBeating([&] { return !client.lasts().empty() && client.lasts().back() == u"9"; }));
    const std::vector<std::u16string> lasts = client.lasts();
    ASSERT_GE(lasts.size(), heardBefore + 2);
    EXPECT_EQ(lasts[lasts.size() - 2], u"8");
    EXPECT_EQ(source->stats().gaps, 0U);
}

struct BatchCase {
    const char* name;
    std::uint64_t deltas;  // of the one instrument, in one message, from seq 2
    int malformedAt;       // a delta that is no delta goes before this one; -1: none
};

// The same on a feed that batches every delta into one shard.
struct Batched : Applier {
    std::uint32_t shards() const override { return 1; }
    // Instruments I0, I1, ... as a host names them.
    static std::vector<std::u16string> instruments(int count) {
        std::vector<std::u16string> out;
        for (int i = 0; i < count; ++i) {
            const std::string name = "I" + std::to_string(i);
            out.emplace_back(name.begin(), name.end());
        }
        return out;
    }
    // The same, with their images as of seq 1 in the bucket.
    std::vector<std::u16string> imagedInstruments(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "I" + std::to_string(i);
            w->put(wire::Names::imageKey(name), imageAt(1, name));
        }
        return instruments(count);
    }
    // `deltas` batches on the one shard, each with the next delta of every instrument, from
    // seq 2.
    void deliverBatches(int count, std::uint64_t deltas) {
        for (std::uint64_t seq = 2; seq < deltas + 2; ++seq) {
            std::string batch;
            for (int i = 0; i < count; ++i) {
                wire::appendToBatch(batch, delta(seq, "I" + std::to_string(i)));
            }
            w->deliver(names.batchSubject(0), batch);
        }
    }
};

class Batches : public Batched, public ::testing::WithParamInterface<BatchCase> {};

// A NATS thread stages a batch's deltas a few dozen at a time: whatever the batch's size against
// that, its deltas are applied once each, in the batch's order, with no gap.
TEST_P(Batches, AreAppliedInTheirOrderWithNoGap) {
    const BatchCase& param = GetParam();
    ASSERT_TRUE(waitFor([&] { return w->subscribed(names.batchSubject(0)); }));
    std::string batch;
    std::vector<std::u16string> expected;
    for (std::uint64_t seq = 2; seq < param.deltas + 2; ++seq) {
        if (static_cast<int>(seq - 2) == param.malformedAt) {
            wire::appendToBatch(batch, "\x0a\xff");  // a length that runs past its bytes
        }
        wire::appendToBatch(batch, delta(seq));
        const std::string text = std::to_string(seq);
        expected.emplace_back(text.begin(), text.end());
    }
    w->deliver(names.batchSubject(0), batch);

    ASSERT_TRUE(
        waitBeating([&] { return source->idle() && client.lasts().size() >= param.deltas; }));
    const Nats::NatsStats stats = source->stats();
    EXPECT_EQ(stats.deltasApplied, param.deltas);
    EXPECT_EQ(stats.gaps, 0U);
    EXPECT_EQ(stats.rejectedMalformed, param.malformedAt >= 0 ? 1U : 0U);
    EXPECT_EQ(client.lasts(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Batches,
                         ::testing::Values(BatchCase{"OneDelta", 1, -1},
                                           BatchCase{"OneLessThanStagedAtOnce", 31, -1},
                                           BatchCase{"AsManyAsStagedAtOnce", 32, -1},
                                           BatchCase{"OneMoreThanStagedAtOnce", 33, -1},
                                           BatchCase{"SeveralStagingsOver", 100, -1},
                                           BatchCase{"AMalformedOneAmongThem", 40, 31}),
                         [](const auto& info) { return std::string(info.param.name); });

// A batching feed's shard brings the deltas of every instrument a host wants from the moment it
// subscribes, while their images are read one after another: what the host holds for them meanwhile
// is shared out, not so many per instrument whatever their number, and each image still makes its
// instrument live.
TEST_F(Batched, ManyInstrumentsReadingTheirImagesHoldTheirShareOfDeltasAndThenGoLive) {
    constexpr int kInstruments = 1000;
    constexpr std::uint64_t kDeltas = 150;  // each: more than its share
    w->erase(wire::Names::catalogueKey());  // no image is taken for missing until it is back
    const std::vector<std::u16string> wanted = instruments(kInstruments);
    client.subscribe(source->core().service(3), wanted, {u"LAST"}, true);
    ASSERT_TRUE(waitFor([&] { return w->subscribed(names.batchSubject(0)); }));
    deliverBatches(kInstruments, kDeltas);
    ASSERT_TRUE(waitBeating([&] { return source->applied(); }));
    const std::uint64_t held = source->stats().deltasHeld;
    EXPECT_GT(held, 0U);
    EXPECT_LE(held, 65536U + 64U * (kInstruments + 1)) << "held as if each were alone";

    // The feed's writer gets to them, the catalogue last.
    for (int i = 0; i < kInstruments; ++i) {
        norvane::wire::Image image;
        image.set_instrument("I" + std::to_string(i));
        image.set_epoch(kEpoch);
        image.set_seq(kDeltas + 1);
        w->put(wire::Names::imageKey(image.instrument()), image.SerializeAsString());
    }
    norvane::wire::Catalogue catalogue;
    catalogue.add_fields("LAST");
    catalogue.set_epoch(kEpoch);
    catalogue.set_shards(1);
    w->put(wire::Names::catalogueKey(), catalogue.SerializeAsString());
    ASSERT_TRUE(waitBeating([&] {
        return client.last(wanted.back()) == Platforms::detail::kStatusOk &&
               source->stats().instrumentsReading == 0;
    }));
    EXPECT_EQ(source->stats().deltasHeld, 0U);
    EXPECT_EQ(source->stats().gaps, 0U);
}

// A host joining many instruments reads their images several at once, each after its
// subscription, and each makes its instrument live.
TEST_F(Batched, ManyImagesAreReadSeveralAtOnce) {
    constexpr int kInstruments = 40;
    const std::vector<std::u16string> wanted = imagedInstruments(kInstruments);
    // The worker stalled on the first read while the others are asked for, so that they are
    // all due when it is let go.
    w->holdReads(true);
    client.subscribe(source->core().service(3), {wanted.front()}, {u"LAST"}, true);
    w->awaitStalledRead();
    client.subscribe(source->core().service(3), {wanted.begin() + 1, wanted.end()}, {u"LAST"},
                     true);
    ASSERT_TRUE(waitBeating([&] { return source->stats().readsWaiting >= kInstruments - 1; }));
    w->letGo(wire::Names::imageKey("I0"));
    EXPECT_TRUE(waitBeating([&] { return w->readsWaiting() >= 2; }))
        << "read one after another: " << w->readsWaiting() << " at once";
    w->holdReads(false);
    ASSERT_TRUE(waitBeating([&] {
        return source->idle() && client.last(wanted.back()) == Platforms::detail::kStatusOk;
    }));
    for (const std::u16string& name : wanted) {
        EXPECT_EQ(client.last(name), Platforms::detail::kStatusOk);
    }
    EXPECT_EQ(source->stats().imagesRead, static_cast<std::uint64_t>(kInstruments) + 1);
}

// A message lost on a shard's subscription held some of its instruments' deltas, not knowably
// which: each is in doubt, and reads its image unless a delta after the drop follows on from the
// feed's own last, by its seq and by the digest it names.
TEST_F(Batched, ADropOnTheShardReadsOnlyTheInstrumentsItMayHaveCostADelta) {
    enum class Where { Rogue, Waiting, Lost, After };
    struct Case {
        const char* name;
        // Its deltas from seq 3 in the order the feed (or, Rogue, another client) sent them:
        // Rogue in a message before the drop, Waiting in one that waited before it, Lost in the
        // message lost, After in the message after it.
        std::vector<std::pair<Where, std::uint64_t>> sent;
        std::uint64_t image;  // the feed's, when it is read again (0: it is not)
    };
    const std::vector<Case> cases = {
        {"I0", {{Where::After, 3}}, 0},                      // follows on: sound
        {"I1", {{Where::Lost, 3}, {Where::After, 4}}, 4},    // jumps
        {"I2", {{Where::Lost, 3}}, 3},                       // nothing more
        {"I3", {{Where::Waiting, 3}, {Where::Lost, 4}}, 4},  // followed on before the drop only
        {"I4",
         {{Where::Rogue, 3}, {Where::Lost, 3}, {Where::After, 4}},
         4},  // on a seq not the feed's
    };
    std::vector<std::u16string> wanted;
    for (const Case& c : cases) {
        w->put(wire::Names::imageKey(c.name), imageAt(1, c.name));
        wanted.emplace_back(c.name, c.name + 2);
    }
    client.subscribe(source->core().service(3), wanted, {u"LAST"}, true);
    ASSERT_TRUE(waitBeating([&] {
        return source->idle() && client.last(wanted.back()) == Platforms::detail::kStatusOk;
    }));
    // Each delta names the digest of the feed's one before it.
    std::map<std::string, std::uint64_t> lastSent;
    const auto sent = [&](const std::string& name, std::uint64_t seq, bool rogue = false) {
        norvane::wire::Delta out;
        out.ParseFromString(delta(seq, name));
        out.set_prev_digest(lastSent[name]);
        if (rogue) {
            out.mutable_fields(0)->set_formatted("999");
        }
        std::string bytes = out.SerializeAsString();
        if (!rogue) {
            lastSent[name] = wire::digest(bytes);
        }
        return bytes;
    };
    std::string second;
    for (const Case& c : cases) {
        wire::appendToBatch(second, sent(c.name, 2));
    }
    w->deliver(names.batchSubject(0), second);
    ASSERT_TRUE(waitBeating([&] { return source->idle(); }));
    std::map<Where, std::string> batches;
    std::map<std::string, int> readsBefore{{kName, w->reads(wire::Names::imageKey(kName))}};
    for (const Case& c : cases) {
        for (const auto& [where, seq] : c.sent) {
            const std::string bytes = sent(c.name, seq, where == Where::Rogue);
            if (where != Where::Lost) {
                wire::appendToBatch(batches[where], bytes);
            }
        }
        readsBefore[c.name] = w->reads(wire::Names::imageKey(c.name));
        if (c.image != 0) {
            w->put(wire::Names::imageKey(c.name), imageAt(c.image, c.name));
        }
    }

    w->deliver(names.batchSubject(0), batches[Where::Rogue]);
    w->waiting(names.batchSubject(0), 1);
    w->lose(names.batchSubject(0));
    w->deliver(names.batchSubject(0), batches[Where::Waiting]);
    w->deliver(names.batchSubject(0), batches[Where::After]);
    ASSERT_TRUE(waitBeating([&] { return source->idle(); }));

    // And the fixture's instrument, silent since its image: read again, nothing lost.
    EXPECT_EQ(source->stats().suspected, cases.size() + 1);
    EXPECT_EQ(w->reads(wire::Names::imageKey(kName)) - readsBefore[kName], 1);
    for (const Case& c : cases) {
        EXPECT_EQ(w->reads(wire::Names::imageKey(c.name)) - readsBefore[c.name],
                  c.image != 0 ? 1 : 0)
            << c.name;
        std::u16string last;
        source->core().exclusive([&](auto& core) {
            const int index = core.instrumentIndexUtf8(c.name);
            last = core.instrument(index)
                       .fields[static_cast<std::size_t>(core.ensureField("LAST"))]
                       .formatted;
        });
        const std::string expected = std::to_string(c.sent.back().second);
        EXPECT_EQ(last, std::u16string(expected.begin(), expected.end())) << c.name;
    }
}

struct LetGoCase {
    const char* name;
    std::uint64_t answeredUpTo;  // the feed's answer after the image holds the deltas up to this
    bool readAgain;              // the images are refused and read again
};

// A feed that batches and answers with the deltas it keeps after an image.
struct AnsweringFeed : Batched, ::testing::WithParamInterface<LetGoCase> {
    std::uint32_t tickHistory() const override { return 128; }
};

// Instruments whose images are read one after another hold only their share of deltas and let
// the oldest go: an image older than those is taken when the feed's answer after it holds them
// all, without reading it again; one whose answer stops short is refused, and a newer image
// makes its instrument live with nothing lost.
TEST_P(AnsweringFeed, HeldDeltasLetGoAreTakenFromItsAnswer) {
    constexpr int kInstruments = 1000;
    constexpr std::uint64_t kDeltas = 150;  // each: more than its share
    const std::uint64_t answeredUpTo = GetParam().answeredUpTo;
    answerHistory(0, answeredUpTo);
    // As the feed wrote them before the first delta below.
    const std::vector<std::u16string> wanted = imagedInstruments(kInstruments);
    w->holdReads(true);
    client.subscribe(source->core().service(3), wanted, {u"LAST"}, true);
    w->awaitStalledRead();
    ASSERT_TRUE(waitFor([&] { return w->subscribed(names.batchSubject(0)); }));
    deliverBatches(kInstruments, kDeltas);
    ASSERT_TRUE(waitBeating([&] { return source->applied(); }));
    const std::uint64_t readsBefore = source->stats().imagesRead;
    w->holdReads(false);

    if (GetParam().readAgain) {
        ASSERT_TRUE(waitBeating([&] { return w->reads(wire::Names::imageKey("I0")) >= 2; }));
        // Not served (a slow machine may have told it STALE by now): not taken.
        EXPECT_NE(client.last(u"I0"), Platforms::detail::kStatusOk)
            << "taken though deltas it lacks were let go";
        for (int i = 0; i < kInstruments; ++i) {
            const std::string name = "I" + std::to_string(i);
            w->put(wire::Names::imageKey(name), imageAt(kDeltas + 1, name));
        }
    }
    ASSERT_TRUE(waitBeating([&] {
        return client.last(wanted.back()) == Platforms::detail::kStatusOk &&
               source->stats().instrumentsReading == 0;
    }));
    const Nats::NatsStats stats = source->stats();
    EXPECT_EQ(stats.gaps, 0U);
    EXPECT_EQ(stats.deltasHeld, 0U);
    if (!GetParam().readAgain) {
        EXPECT_EQ(stats.imagesRead - readsBefore, static_cast<std::uint64_t>(kInstruments));
        EXPECT_EQ(stats.deltasAsked, static_cast<std::uint64_t>(kInstruments) * kDeltas);
    }
    for (const std::u16string& name : {wanted.front(), wanted.back()}) {
        std::u16string last;
        source->core().exclusive([&](auto& core) {
            const int index = core.instrumentIndexUtf8(std::string(name.begin(), name.end()));
            const int field = core.ensureField("LAST");
            last = core.instrument(index).fields[static_cast<std::size_t>(field)].formatted;
        });
        EXPECT_EQ(last, u"151") << "what the host holds of the last tick";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AnsweringFeed,
                         ::testing::Values(LetGoCase{"TheAnswerHoldsThemAll", 151, false},
                                           LetGoCase{"TheAnswerStopsShort", 60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MissingImage {
    const char* name;
    bool catalogueThere;  // false: the bucket is being written again
    std::int32_t heard;   // what the instrument hears before its image is written
};

class MissingImages : public Applier, public ::testing::WithParamInterface<MissingImage> {};

TEST_P(MissingImages, AreTakenForNoInstrumentOnlyWhenTheBucketIsWhole) {
    if (!GetParam().catalogueThere) {
        w->erase(wire::Names::catalogueKey());
    }
    client.subscribe(source->core().service(3), {u"B.NV"}, {u"LAST"});
    if (GetParam().heard == Platforms::detail::kStatusClosed) {
        ASSERT_TRUE(waitFor([&] { return client.last(u"B.NV") != -1; }));
        EXPECT_EQ(client.last(u"B.NV"), Platforms::detail::kStatusClosed);
        return;
    }
    // Read, found missing, and read again: nothing told meanwhile.
    ASSERT_TRUE(waitFor([&] { return w->reads(wire::Names::imageKey("B.NV")) >= 2; }));
    EXPECT_EQ(client.last(u"B.NV"), -1);
    // The feed's writer gets to it, and to the catalogue last.
    norvane::wire::Image image;
    image.set_instrument("B.NV");
    image.set_epoch(kEpoch);
    image.set_seq(1);
    w->put(wire::Names::imageKey("B.NV"), image.SerializeAsString());
    norvane::wire::Catalogue catalogue;
    catalogue.add_fields("LAST");
    catalogue.set_epoch(kEpoch);
    w->put(wire::Names::catalogueKey(), catalogue.SerializeAsString());
    ASSERT_TRUE(waitFor([&] { return client.last(u"B.NV") == Platforms::detail::kStatusOk; }));
}

INSTANTIATE_TEST_SUITE_P(Table, MissingImages,
                         ::testing::Values(MissingImage{"WholeBucket", true,
                                                        Platforms::detail::kStatusClosed},
                                           MissingImage{"BucketWrittenAgain", false, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Norvane
