// The recording file: a header that says what was recorded, then blocks of length-delimited
// Recorded messages compressed with zstd, then an index of the blocks' times and the names heard.
//
//   file    "NVRECORD" u32 version, u32 header bytes, RecordingHeader
//   block   u32 "NVBK", u32 keyframe records, u32 records, u32 raw bytes, u32 compressed bytes,
//           u32 0, i64 first ms, i64 last ms, a zstd frame (with its checksum)
//   index   u32 "NVIX", u32 blocks, per block u64 offset, i64 first ms, i64 last ms, u32 records,
//           u32 keyframe records; u32 names, per name u32 bytes and the name
//   trailer u64 index offset, "NVRECEND"
//
// Integers are little-endian. A block that begins a keyframe opens with the whole state the
// recorder holds (every image and chain membership), so that a reader may start at it; its
// other records are what was heard. The index is written on a clean close: without it (a
// recorder killed, a file cut short) a reader finds the blocks by walking them from the start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "market.pb.h"

namespace Norvane::Replay::detail {

struct BlockInfo {
    std::uint64_t offset = 0;
    std::int64_t firstMs = 0;
    std::int64_t lastMs = 0;
    std::uint32_t records = 0;
    std::uint32_t keyframeRecords = 0;  // the block's first records, the state it starts from
};

struct WriterOptions {
    std::size_t blockBytes = std::size_t{256} * 1024;  // raw bytes of records a block holds at most
    std::chrono::milliseconds blockSpan{1000};
    std::chrono::milliseconds keyframeEvery{60000};
    int level = 3;
};

// Writes a recording. One caller at a time; a thread of its own compresses and writes each
// block, so that the caller (a platform's delivery thread) only appends records, and waits only
// when that thread is several blocks behind. Throws std::runtime_error when the file cannot be
// written: on opening, or on the add or close after the failure.
class RecordingWriter {
  public:
    RecordingWriter(const std::string& path, const norvane::wire::RecordingHeader& header,
                    WriterOptions options = {});
    // Closes; a failure to write is reported by close(), not here.
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void add(const norvane::wire::Recorded& record);
    // Writes what is held as a whole block, without closing.
    void flush();
    // The last block, the index and the trailer; later calls do nothing.
    void close();
    // Written whole so far; any thread.
    std::uint64_t blocks() const;
    std::uint64_t bytesWritten() const;
    std::uint64_t records() const { return m_records; }

  private:
    void keep(const norvane::wire::Recorded& record);
    void append(const norvane::wire::Recorded& record);
    void endBlock();
    void writerLoop();
    // The writer thread's while it runs, close()'s after.
    void write(const void* data, std::size_t size);

    struct Pending {
        std::string raw;
        BlockInfo info;
    };
    static constexpr std::size_t kQueuedBlocks = 4;

    std::string m_path;
    WriterOptions m_options;
    std::ofstream m_out;
    std::uint64_t m_written = 0;  // the writer thread's while it runs
    std::uint64_t m_records = 0;
    bool m_closed = false;
    // The block being filled.
    std::string m_raw;
    std::string m_record;
    BlockInfo m_block;
    bool m_open = false;
    std::int64_t m_lastKeyframe = 0;
    bool m_keyframed = false;
    // The state as heard, for keyframes; the names in the order first heard, for the index.
    std::unordered_map<std::string, norvane::wire::Image> m_images;
    std::map<std::string, norvane::wire::Chain> m_chains;
    std::vector<std::string> m_names;
    bool m_settled = false;
    // Blocks on their way to the file.
    mutable std::mutex m_queueMutex;
    std::condition_variable m_queueWake;
    std::condition_variable m_queueRoom;
    std::deque<Pending> m_queue;
    std::vector<BlockInfo> m_blocks;  // written whole, in order
    std::uint64_t m_writtenSoFar = 0;
    std::string m_error;
    bool m_stopping = false;
    std::thread m_thread;
};

// Reads a recording. Damage is found as late as it can be, and said once: the records before it
// are read, nothing after it.
class RecordingReader {
  public:
    // Throws std::runtime_error naming the file when it cannot be read or is not a recording.
    explicit RecordingReader(const std::string& path);

    const norvane::wire::RecordingHeader& header() const { return m_header; }
    const std::vector<BlockInfo>& blocks() const { return m_blocks; }
    // Every instrument the recording holds, from its index (empty without one).
    const std::vector<std::string>& names() const { return m_names; }
    bool indexed() const { return m_indexed; }
    // Where the file is damaged, in words, or empty.
    const std::string& damage() const { return m_damage; }
    // Block i's records; false when the block is damaged (then nothing of it is given, and no
    // later block is read). The records of the last read are parsed into again.
    bool read(std::size_t i, google::protobuf::RepeatedPtrField<norvane::wire::Recorded>& out);
    // The last block that starts a keyframe at or before a time (0 when none does).
    std::size_t keyframeBefore(std::int64_t ms) const;

  private:
    bool readIndex(std::uint64_t size);
    void scan(std::uint64_t size);
    void damaged(std::string what);

    std::string m_path;
    std::ifstream m_in;
    std::uint64_t m_dataStart = 0;
    std::uint64_t m_dataEnd = 0;
    norvane::wire::RecordingHeader m_header;
    std::vector<BlockInfo> m_blocks;
    std::vector<std::string> m_names;
    bool m_indexed = false;
    std::string m_damage;
    std::size_t m_damagedBlock = SIZE_MAX;
    std::string m_compressed;
    std::string m_raw;
};

}  // namespace Norvane::Replay::detail
