// Record and replay: a stepped market recorded and played back gives a host exactly what the
// market gave it, step by step; a replay from the middle gives the market as it stood then and
// exactly what followed; a damaged file plays what comes before the damage and says where.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "heard.h"
#include "norvane/replay/replay.h"
#include "norvane/sim/market.h"
#include "service_client.h"
#include "wire.h"

namespace Norvane::Replay {
namespace {

using namespace std::chrono_literals;
using Platforms::Platform;

constexpr auto kStep = 10ms;
constexpr int kSteps = 200;
const std::vector<std::u16string> kFields{u"LAST", u"BID", u"ASK", u"VOLUME", u"NETCHNG"};
const char* const kChain = "CHAIN.SMALL";

std::string narrow(const char16_t* text) {
    return text != nullptr ? Platforms::detail::toUtf8(text) : std::string();
}

// What one host hears, a line per event, each with the step it came in: updates with every
// field's display text and typed value to the byte, statuses, errors and a chain view's changes.
struct Transcript {
    std::vector<std::string> lines;
    int step = 0;
    void add(std::string line) { lines.push_back(std::to_string(step) + " " + std::move(line)); }
};

class Quotes final : public Testing::ServiceClient {
  public:
    explicit Quotes(Transcript& out) : m_out(out) {}
    void update(const char16_t* instrument, ListPairFieldValueAccessor* fields) override {
        std::string line = "U " + narrow(instrument);
        for (bool more = fields->moveFirst(); more; more = fields->moveNext()) {
            Platforms::FieldValue value{narrow(fields->getFieldName()), fields->getRawValue(),
                                        narrow(fields->getFormattedValue())};
            norvane::wire::Field wire;
            Nats::wire::toWire(value, wire);
            line += " " + value.name + "=" + value.formatted + "#" +
                    std::to_string(std::hash<std::string>{}(wire.SerializeAsString()));
        }
        m_out.add(std::move(line));
    }
    void status(const char16_t* instrument, std::int32_t status) override {
        m_out.add("S " + narrow(instrument) + " " + std::to_string(status));
    }
    void genericMessageError(std::int32_t code, const char16_t* text) override {
        m_out.add("E " + std::to_string(code) + " " + narrow(text));
    }

  private:
    Transcript& m_out;
};

class ChainView final : public IVelaChainManagerClient {
  public:
    explicit ChainView(Transcript& out) : m_out(out) {}
    ~ChainView() = default;
    ChainView(const ChainView&) = delete;
    ChainView& operator=(const ChainView&) = delete;
    void add(const char16_t* sym, std::int32_t at) override {
        m_out.add("A " + narrow(sym) + " " + std::to_string(at));
    }
    void change(const char16_t* was, const char16_t* now, std::int32_t at) override {
        m_out.add("C " + narrow(was) + " " + narrow(now) + " " + std::to_string(at));
    }
    void remove(const char16_t* sym, std::int32_t at) override {
        m_out.add("R " + narrow(sym) + " " + std::to_string(at));
    }
    void isChain(bool is, std::int32_t at, std::int32_t status) override {
        m_out.add("I " + std::to_string(static_cast<int>(is)) + " " + std::to_string(at) + " " +
                  std::to_string(status));
    }
    IChainElementsObserver* getChainElementsObserver() override { return m_observer; }
    void setChainElementsObserver(IChainElementsObserver* observer) override {
        m_observer = observer;
    }

  private:
    Transcript& m_out;
    IChainElementsObserver* m_observer = nullptr;
};

// A host of quotes and one chain view on a platform, for as long as it lives.
class Host {
  public:
    // rate 3 is full tick, 0 low; begin: the chain view's first position.
    Host(Platform& platform, const std::vector<std::u16string>& instruments, std::int32_t rate = 3,
         int begin = 0)
        : m_platform(platform), m_rate(rate), m_quotes(transcript), m_view(transcript) {
        m_quotes.subscribe(platform.realtime(rate), instruments, kFields, true);
        IVelaChainManager* chains = platform.chainManager();
        if (IChainElementsObserver* observer = chains->addChainClient(&m_view)) {
            m_view.setChainElementsObserver(observer);
        }
        const std::u16string chain = Testing::w(kChain);
        chains->openChain(&m_view, &m_quotes, u"", chain.c_str(), begin, -1);
    }
    ~Host() {
        m_platform.chainManager()->removeChainClient(&m_view);
        if (IChainElementsObserver* observer = m_view.getChainElementsObserver()) {
            observer->release();
        }
        m_quotes.withdraw(m_platform.realtime(m_rate));
    }
    void pause(bool on) {
        IVelaRealtime* service = m_platform.realtime(m_rate);
        on ? service->pauseClient(&m_quotes) : service->resumeClient(&m_quotes);
        transcript.add(on ? "paused" : "resumed");
    }
    // What the service holds of each instrument now, as getCurrentFields gives it.
    std::vector<std::string> current(const std::vector<std::u16string>& instruments) {
        std::vector<std::string> out;
        for (const std::u16string& instrument : instruments) {
            ListPairFieldValueAccessor* fields =
                m_platform.realtime(m_rate)->getCurrentFields(&m_quotes, instrument.c_str(), true);
            std::string line = narrow(instrument.c_str());
            for (bool more = fields != nullptr && fields->moveFirst(); more;
                 more = fields->moveNext()) {
                line += " " + narrow(fields->getFieldName()) + "=" +
                        narrow(fields->getFormattedValue());
            }
            if (fields != nullptr) {
                fields->release();
            }
            out.push_back(std::move(line));
        }
        return out;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    Transcript transcript;

  private:
    Platform& m_platform;
    std::int32_t m_rate;
    Quotes m_quotes;
    ChainView m_view;
};

class Replays : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '_');
        path = (std::filesystem::temp_directory_path() /
                ("norvane-replay-" + std::to_string(::getpid()) + "-" + test + ".nvrec"))
                   .string();
        Sim::SimulatedMarket market(Testing::stepped(100ms));
        const std::vector<std::string> names = market.instrumentNames();
        std::vector<std::string> recorded(names.begin(), names.begin() + 30);
        for (const std::string& name : recorded) {
            instruments.push_back(Testing::w(name));
        }
        RecorderSettings settings;
        settings.path = path;
        settings.instruments = recorded;
        settings.chains = {kChain};
        settings.fields = market.fieldNames();
        settings.services = market.serviceNames();
        settings.clock = [&market] { return market.now().count(); };
        settings.keyframeEvery = 300ms;
        settings.blockSpan = 100ms;
        Recorder recorder(market, settings);
        Host host(market, instruments);
        Host slow(market, instruments, 0, 2);
        market.deliverPending();
        for (int step = 1; step <= kSteps; ++step) {
            run(step, host, slow);
            market.advance(kStep);
        }
        recorder.close();
        stats = recorder.stats();
        live = host.transcript.lines;
        liveSlow = slow.transcript.lines;
        liveCurrent = host.current(instruments);
    }
    // Each step's own doings: the low-rate host pauses for a while, and resumes.
    static void run(int step, Host& host, Host& slow) {
        host.transcript.step = step;
        slow.transcript.step = step;
        if (step == kSteps / 3 || step == kSteps / 2) {
            slow.pause(step == kSteps / 3);
        }
    }
    void TearDown() override { std::filesystem::remove(path); }

    // A host on a replay of the file from a time, for the steps that remain after it.
    struct Played {
        std::vector<std::string> lines;
        std::vector<std::string> slow;  // the low-rate host's, from the start only
        std::vector<std::string> current;
    };
    Played play(std::chrono::milliseconds from = 0ms, ReplayStats* out = nullptr) {
        ReplaySettings settings;
        settings.path = path;
        settings.from = from;
        settings.mode = Platforms::Mode::Stepped;
        settings.tickStep = kStep;
        ReplayPlatform platform(settings);
        Host host(platform, instruments);
        Host slow(platform, instruments, 0, 2);
        const int skipped = static_cast<int>(from / kStep);
        host.transcript.step = skipped;
        slow.transcript.step = skipped;
        platform.deliverPending();
        for (int step = skipped + 1; step <= kSteps; ++step) {
            run(step, host, slow);
            platform.advance(kStep);
        }
        if (out != nullptr) {
            *out = platform.stats();
        }
        return {host.transcript.lines, slow.transcript.lines, host.current(instruments)};
    }
    std::vector<std::string> replay(std::chrono::milliseconds from = 0ms,
                                    ReplayStats* out = nullptr) {
        return play(from, out).lines;
    }

    std::string path;
    std::vector<std::u16string> instruments;
    RecorderStats stats;
    std::vector<std::string> live;
    std::vector<std::string> liveSlow;
    std::vector<std::string> liveCurrent;
};

TEST_F(Replays, AHostHearsExactlyWhatTheRecordedMarketToldItStepByStep) {
    ASSERT_GT(stats.deltas, 100U);
    ASSERT_GT(stats.chainChanges, 5U);  // the chain's first members and its churn
    ASSERT_GT(stats.blocks, 5U);
    const Played first = play();
    EXPECT_EQ(first.lines, live);
    // Conflated at the low rate, a chain view from its third position, paused and resumed with
    // a fresh image, and the current fields at the end: the core's, on a replay as live.
    EXPECT_EQ(first.slow, liveSlow);
    const auto atResume = std::count_if(liveSlow.begin(), liveSlow.end(), [](const auto& line) {
        return line.rfind(std::to_string(kSteps / 2) + " U ", 0) == 0;
    });
    EXPECT_GE(atResume, static_cast<std::ptrdiff_t>(instruments.size()));  // the fresh images
    EXPECT_EQ(first.current, liveCurrent);
    EXPECT_EQ(play().lines, first.lines);  // and again, the same
}

TEST_F(Replays, FromTheMiddleTheImageIsTheMarketThenAndTheRestIsTheTail) {
    constexpr auto kFrom = 1000ms;
    const int half = static_cast<int>(kFrom / kStep);
    ReplayStats played;
    const std::vector<std::string> tail = replay(kFrom, &played);
    EXPECT_TRUE(played.finished);
    EXPECT_TRUE(played.damage.empty());
    // What the live host heard after the start, and what it held then: the last text of each
    // field of each instrument, and the chain's membership.
    std::vector<std::string> after;
    std::map<std::string, std::map<std::string, std::string>> held;
    std::vector<std::string> members;
    for (const std::string& line : live) {
        std::istringstream in(line);
        int step = 0;
        std::string kind;
        in >> step >> kind;
        if (step > half) {
            after.push_back(line);
            continue;
        }
        if (kind == "U") {
            std::string name;
            std::string field;
            in >> name;
            while (in >> field) {
                held[name][field.substr(0, field.find('='))] = field;
            }
        } else if (kind == "A" || kind == "C" || kind == "R") {
            std::string a;
            std::string b;
            int at = 0;
            in >> a;
            if (kind == "C") {
                in >> b;
            }
            in >> at;
            const auto pos = members.begin() + at;
            if (kind == "A") {
                members.insert(pos, a);
            } else if (kind == "C") {
                *pos = b;
            } else {
                members.erase(pos);
            }
        }
    }
    // The replay's host: its first lines are the start's state, then the tail, exactly.
    std::vector<std::string> later;
    std::map<std::string, std::map<std::string, std::string>> image;
    std::vector<std::string> opened;
    for (const std::string& line : tail) {
        std::istringstream in(line);
        int step = 0;
        std::string kind;
        in >> step >> kind;
        if (step > half) {
            later.push_back(line);
        } else if (kind == "U") {
            std::string name;
            std::string field;
            in >> name;
            while (in >> field) {
                image[name][field.substr(0, field.find('='))] = field;
            }
        } else if (kind == "A") {
            std::string name;
            in >> name;
            opened.push_back(name);
        }
    }
    EXPECT_EQ(image, held);
    EXPECT_EQ(opened, members);
    EXPECT_EQ(later, after);
}

// Damage to a recording, and where a reader finds it.
struct Damage {
    const char* name;
    double at;  // where, as a share of the file's size
    bool cut;   // the file ends there; otherwise bytes there are overwritten
    bool lost;  // records are lost (not when only the index is)
};

class DamagedReplays : public Replays, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedReplays, PlayWhatComesBeforeTheDamageAndSayWhere) {
    const std::vector<std::string> whole = replay();
    const auto size = std::filesystem::file_size(path);
    const auto at = static_cast<std::uintmax_t>(static_cast<double>(size) * GetParam().at);
    if (GetParam().cut) {
        std::filesystem::resize_file(path, at);
    } else {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        const std::string noise(16, '\x5A');
        file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    ReplayStats played;
    const std::vector<std::string> heard = replay(0ms, &played);
    EXPECT_TRUE(played.finished);
    EXPECT_NE(played.damage.find(path), std::string::npos) << played.damage;
    EXPECT_NE(played.damage.find("byte"), std::string::npos) << played.damage;
    // The host is told, and what it heard before is the whole file's, to the line.
    ASSERT_FALSE(heard.empty());
    EXPECT_NE(heard.back().find("E 3 " + played.damage), std::string::npos) << heard.back();
    const std::vector<std::string> before(heard.begin(), heard.end() - 1);
    ASSERT_LE(before.size(), whole.size());
    EXPECT_GT(before.size(), whole.size() / 4);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), whole.begin()));
    EXPECT_EQ(before.size() < whole.size(), GetParam().lost);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedReplays,
                         ::testing::Values(Damage{"CutShortInABlock", 0.6, true, true},
                                           Damage{"CutShortInTheIndex", 0.998, true, false},
                                           Damage{"OverwrittenInTheMiddle", 0.5, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Recordings, AFileThatIsNotARecordingIsRefusedByName) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("norvane-not-a-recording-" + std::to_string(::getpid())))
                                 .string();
    std::ofstream(path) << "LAST,BID\n1.0,2.0\n";
    ReplaySettings settings;
    settings.path = path;
    try {
        ReplayPlatform platform(settings);
        ADD_FAILURE() << "a text file was taken for a recording";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    settings.path = path + ".missing";
    EXPECT_THROW(ReplayPlatform{settings}, std::runtime_error);
    std::filesystem::remove(path);
}

TEST(Recordings, AWriteThatFailsIsToldByCloseAndTheStatsNotSwallowed) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    Sim::SimulatedMarket market(Testing::stepped());
    RecorderSettings settings;
    settings.path = "/dev/full";  // every write fails: the disk is full
    settings.instruments = {market.instrumentNames().front()};
    settings.fields = market.fieldNames();
    settings.clock = [&market] { return market.now().count(); };
    settings.blockSpan = 10ms;
    Recorder recorder(market, settings);
    market.deliverPending();
    for (int i = 0; i < 50 && recorder.stats().error.empty(); ++i) {
        market.advance(100ms);
    }
    EXPECT_NE(recorder.stats().error.find("cannot write /dev/full"), std::string::npos)
        << recorder.stats().error;
    EXPECT_THROW(recorder.close(), std::runtime_error);
}

}  // namespace
}  // namespace Norvane::Replay
