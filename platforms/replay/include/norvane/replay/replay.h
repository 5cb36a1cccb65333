// Record and replay: a Recorder writes what a platform's realtime service and chain manager say
// (images, deltas, statuses, chain changes, each with its time) to a file of compressed blocks,
// and a ReplayPlatform serves that file's market again, from any time in it, at the recorded
// pace, faster, as fast as it can, or stepped by a test.
//
// Threads: the recorder hears the platform on the platform's delivery thread and writes there;
// close() and the destructor may run on any thread but not from inside that delivery. The
// replay platform's clock thread reads the file and changes its core; every notification to a
// host's clients runs on its core's one delivery thread, as on the other platforms. Once
// removeClient / removeChainClient return, no call reaches that client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvane/platforms/market_types.h"
#include "norvane/platforms/platform.h"

namespace Norvane::Replay {

struct RecorderSettings {
    std::string path;
    // Subscribed from the start, at full tick, with every field of `fields`.
    std::vector<std::string> instruments;
    // Followed from their first position; their members are subscribed as they join.
    std::vector<std::string> chains;
    std::vector<std::string> fields;
    std::vector<std::string> services;  // told to a replay, so that it serves the same names
    // The time of each record, in milliseconds; by default the wall clock since the Unix epoch.
    // A recorder of a stepped market passes the market's clock.
    std::function<std::int64_t()> clock;
    // A block starts with the whole state at least this often, so that a replay may start near
    // any time without reading the file from its beginning.
    std::chrono::milliseconds keyframeEvery{60000};
    // A block is closed (compressed and written whole) at this many bytes or this span of time.
    std::size_t blockBytes = std::size_t{256} * 1024;
    std::chrono::milliseconds blockSpan{1000};
};

struct RecorderStats {
    std::uint64_t images = 0;
    std::uint64_t deltas = 0;
    std::uint64_t statuses = 0;
    std::uint64_t chainChanges = 0;
    std::uint64_t blocks = 0;        // written whole so far
    std::uint64_t bytesWritten = 0;  // so far
    std::string error;               // the first failure to write, if any
};

class Recorder {
  public:
    // Opens the file and subscribes; throws std::runtime_error when the file cannot be written.
    Recorder(Platforms::Platform& platform, RecorderSettings settings);
    // close(), reporting nothing.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Withdraws from the platform, then writes the last block and the index; later calls do
    // nothing. Throws std::runtime_error when the file could not be written whole.
    void close();
    RecorderStats stats() const;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

struct ReplaySettings {
    std::string path;
    // Where to start, after the recording's first record: the market as it stood then (every
    // image and chain), then everything later.
    std::chrono::milliseconds from{0};
    // Recorded milliseconds per millisecond of the platform's clock; 0 or less: as fast as it
    // can, a bounded number of records per clock step.
    double speed = 1.0;
    // Stepped: the clock moves only by advance(), for tests.
    Platforms::Mode mode = Platforms::Mode::Live;
    std::chrono::milliseconds tickStep{10};
    std::chrono::milliseconds lowInterval{1000};
    std::chrono::milliseconds mediumInterval{250};
    std::chrono::milliseconds highInterval{50};
};

struct ReplayStats {
    std::uint64_t records = 0;  // applied since the start time
    std::int64_t startMs = 0;   // the recording's first time
    std::int64_t endMs = 0;     // its last time, as far as it can be read
    std::int64_t atMs = 0;      // the recorded time played up to
    bool finished = false;      // everything readable has been played
    // Where the file is damaged or cut short, in words: what comes before it is played,
    // nothing after it. Where play stops there, every realtime client hears it as an error
    // (ErrorCode::Damaged); damage found when the file is opened also reaches the log hook
    // (category "replay").
    std::string damage;
};

// What a recording holds, read from its header and index (or by walking its blocks).
struct RecordingInfo {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::vector<std::string> fields;
    std::vector<std::string> services;
    std::vector<std::string> instruments;  // subscribed from the start
    std::vector<std::string> chains;
    std::uint64_t blocks = 0;
    std::uint64_t records = 0;
    std::string damage;  // as ReplayStats::damage, as far as the blocks' headers show
};
// Throws std::runtime_error naming the file when it cannot be read or is not a recording.
RecordingInfo inspectRecording(const std::string& path);

// Where to start, as a user types it: seconds after the recording's start ("90", "1.5"), or a
// time of day in UTC on the recording's first day ("09:30:00"); empty is the start. Nothing
// else is a time: nullopt.
std::optional<std::chrono::milliseconds> startAfter(const std::string& text, std::int64_t startMs);

class ReplayPlatform final : public Platforms::Platform {
  public:
    // Opens the file and reads it up to the start time; throws std::runtime_error naming the
    // file when it cannot be read or is not a recording.
    explicit ReplayPlatform(ReplaySettings settings);
    // Stops delivering; no client is called afterwards.
    ~ReplayPlatform() override;
    ReplayPlatform(const ReplayPlatform&) = delete;
    ReplayPlatform& operator=(const ReplayPlatform&) = delete;

    IVelaRealtime* realtime(std::int32_t updateRate) override;
    IVelaChainManager* chainManager() override;

    // Stepped mode: moves the clock, plays what falls in the time and delivers it.
    void advance(std::chrono::milliseconds duration);
    void deliverPending();
    // Nothing waits to reach a client.
    bool idle() const;
    ReplayStats stats() const;
    Platforms::MarketStats marketStats() const;
    std::vector<std::string> instrumentNames() const;
    std::vector<std::string> chainNames() const;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Norvane::Replay
