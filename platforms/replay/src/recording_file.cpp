/*
 * Writes and reads a recording: a header, then compressed blocks of length-prefixed records, then
 * an index at the end. The writer fills a raw block on the caller's thread and hands it through a
 * bounded queue to its own thread, which compresses it and appends it to the file. It also keeps
 * the current state of every instrument and chain, and from time to time opens a block with that
 * state, so that a reader can start there instead of at the beginning. The reader takes its block
 * list from the index, or walks the block headers when the index is missing or does not add up.
 * The writer's add(), flush() and close() share the open block without a lock, so callers must not
 * overlap them.
 */
#include "recording_file.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "core/market_core.h"

namespace Norvane::Replay::detail {

namespace {

// Together with the version and the header's length, four bytes each, this makes the 16 bytes the
// reader takes first.
constexpr std::array<char, 8> kFileMark{'N', 'V', 'R', 'E', 'C', 'O', 'R', 'D'};
constexpr std::array<char, 8> kEndMark{'N', 'V', 'R', 'E', 'C', 'E', 'N', 'D'};
constexpr std::uint32_t kBlockMark = 0x4B42564E;  // "NVBK"
constexpr std::uint32_t kIndexMark = 0x5849564E;  // "NVIX"
// The reader accepts this number and no other, so a change of layout needs a new one here.
constexpr std::uint32_t kVersion = 1;
// Six 32-bit values and two 64-bit ones, 24 + 16 bytes. The fields lie at 0 mark, 4 keyframe
// records, 8 records, 12 raw size, 16 compressed size, 20 zero, 24 first time and 32 last time;
// writerLoop(), scan() and read() must agree on these.
constexpr std::size_t kBlockHeader = 40;
// A record or header larger than this is damage, not data: a whole image is a few kilobytes.
constexpr std::uint64_t kMaxRecordBytes = 64U << 20U;

// Lowest byte first whatever the machine, so a file can be read on another one. The marks rely on
// it to appear as letters in their written order.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
    }
}

void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
    }
}

// The inner cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
// otherwise spread its sign over the higher bits. The caller makes sure the bytes are there.
std::uint64_t get(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return v;
}

// Seven bits to a byte, lowest first, the top bit saying that more follow. 300 becomes 0xAC 0x02:
// 44 with the top bit set, then 2.
void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7FU) | 0x80U));
        v >>= 7U;
    }
    out.push_back(static_cast<char>(v));
}

// Gives up when the input ends in the middle of a number or after ten bytes without a last one.
// The position has moved on even when it returns false.
bool getVarint(const std::string& in, std::size_t& at, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        v |= static_cast<std::uint64_t>(byte & 0x7FU) << static_cast<unsigned>(shift);
        if ((byte & 0x80U) == 0) {
            return true;
        }
    }
    return false;
}

// A field already known is replaced in place and a new one goes to the end, so an image keeps its
// fields in the order first heard.
void mergeFields(norvane::wire::Image& image,
                 const google::protobuf::RepeatedPtrField<norvane::wire::Field>& fields) {
    for (const norvane::wire::Field& field : fields) {
        auto* mine = image.mutable_fields();
        auto existing = std::find_if(mine->begin(), mine->end(),
                                     [&](const auto& f) { return f.name() == field.name(); });
        if (existing != mine->end()) {
            *existing = field;
        } else {
            *image.add_fields() = field;
        }
    }
}

}  // namespace

// --- Writing ---

RecordingWriter::RecordingWriter(const std::string& path,
                                 const norvane::wire::RecordingHeader& header,
                                 WriterOptions options)
    : m_path(path), m_options(options), m_out(path, std::ios::binary | std::ios::trunc) {
    if (!m_out) {
        throw std::runtime_error("cannot write " + path);
    }
    std::string start(kFileMark.begin(), kFileMark.end());
    const std::string bytes = header.SerializeAsString();
    put32(start, kVersion);
    put32(start, static_cast<std::uint32_t>(bytes.size()));
    start += bytes;
    // Written before the thread starts: m_out and m_written then belong to that thread until
    // close() joins it. A failure here also leaves no thread behind to join.
    write(start.data(), start.size());
    // A block ends only after a record has taken it to the limit, so it usually runs a little
    // over; the extra eighth saves a reallocation.
    m_raw.reserve(m_options.blockBytes + m_options.blockBytes / 8);
    m_thread = std::thread([this] { writerLoop(); });
}

RecordingWriter::~RecordingWriter() {
    try {
        close();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): said by close() to callers
    }
}

void RecordingWriter::add(const norvane::wire::Recorded& record) {
    const std::int64_t at = record.at_ms();
    // The span is checked before the record goes in, the size after. With a span of 1000 ms and a
    // block begun at 5000, a record at 5999 still joins it and one at 6000 starts the next.
    if (m_open && at - m_block.firstMs >= m_options.blockSpan.count()) {
        endBlock();
    }
    if (!m_open) {
        m_open = true;
        m_block = BlockInfo{0, at, at, 0, 0};  // its offset is the writer thread's to know
        // A keyframe can only open a block, so the interval is a minimum: one that falls due in
        // mid-block waits for the next. The first block counts as a keyframe although there is no
        // state to write yet, which leaves it with zero keyframe records.
        if (!m_keyframed || at - m_lastKeyframe >= m_options.keyframeEvery.count()) {
            m_keyframed = true;
            m_lastKeyframe = at;
            norvane::wire::Recorded state;
            state.set_at_ms(at);
            for (const std::string& name : m_names) {
                *state.mutable_image() = m_images[name];
                append(state);
            }
            for (const auto& [name, chain] : m_chains) {
                *state.mutable_chain() = chain;
                append(state);
            }
            // Last in the keyframe, so that the images and chains it speaks for come before it.
            if (m_settled) {
                state.set_settled(true);
                append(state);
            }
            // Taken before the live record is appended, so this counts the state records at the
            // head of the block. The block's total includes them.
            m_block.keyframeRecords = m_block.records;
        }
    }
    append(record);
    // Must follow the keyframe. Kept earlier, the record would be part of the state and then be
    // applied a second time by the reader, which for a chain insert means a member twice.
    keep(record);
    ++m_records;
    // The clock may step back, so the last time is the largest seen, not that of the last record.
    m_block.lastMs = std::max(m_block.lastMs, at);
    if (m_raw.size() >= m_options.blockBytes) {
        endBlock();
    }
}

// The length goes before the bytes because serialized messages do not mark their own end; read()
// splits the block by it.
void RecordingWriter::append(const norvane::wire::Recorded& record) {
    record.SerializeToString(&m_record);
    putVarint(m_raw, m_record.size());
    m_raw += m_record;
    ++m_block.records;
}

// Applies a record to the state that keyframes are made of. It has to give the result a listener
// would reach from the same records, or a replay begun at a keyframe would differ from one begun
// at the start.
void RecordingWriter::keep(const norvane::wire::Recorded& record) {
    auto image = [&](const std::string& name) -> norvane::wire::Image& {
        // Whatever first mentions an instrument, even a status, gives it an image and a place in
        // m_names. That list sets the order of the keyframe and is written out in the index.
        auto [it, added] = m_images.try_emplace(name);
        if (added) {
            it->second.set_instrument(name);
            m_names.push_back(name);
        }
        return it->second;
    };
    switch (record.what_case()) {
        case norvane::wire::Recorded::kImage:
            // A whole image replaces the old one together with its stale and no-permission flags.
            image(record.image().instrument()) = record.image();
            break;
        case norvane::wire::Recorded::kDelta:
            mergeFields(image(record.delta().instrument()), record.delta().fields());
            break;
        case norvane::wire::Recorded::kStatus: {
            // An OK ends staleness but not a refusal, which stays until a new image replaces the
            // whole entry. Other statuses change no flag.
            norvane::wire::Image& held = image(record.status().instrument());
            const std::int32_t status = record.status().status();
            if (status == Platforms::detail::kStatusNoPermission) {
                held.set_no_permission(true);
            } else if (status == Platforms::detail::kStatusStale) {
                held.set_stale(true);
            } else if (status == Platforms::detail::kStatusOk) {
                held.set_stale(false);
            }
            break;
        }
        case norvane::wire::Recorded::kChain:
            m_chains[record.chain().name()] = record.chain();
            break;
        case norvane::wire::Recorded::kChange: {
            const norvane::wire::ChainChange& change = record.change();
            norvane::wire::Chain& chain = m_chains[change.chain()];
            chain.set_name(change.chain());
            auto* members = chain.mutable_members();
            const int at = change.position();
            // A repeated field has no insert in the middle, so the member is appended and swapped
            // down. X put at 1 into A, B, C goes A B C X, A B X C, A X B C. A position equal to
            // the size appends; one out of range leaves the state as it was, though the record is
            // in the file.
            if (change.op() == norvane::wire::ChainChange::INSERT && at >= 0 &&
                at <= members->size()) {
                members->Add(std::string(change.instrument()));
                for (int i = members->size() - 1; i > at; --i) {
                    members->SwapElements(i, i - 1);
                }
            } else if (change.op() == norvane::wire::ChainChange::REPLACE && at >= 0 &&
                       at < members->size()) {
                *members->Mutable(at) = change.instrument();
            } else if (change.op() == norvane::wire::ChainChange::ERASE && at >= 0 &&
                       at < members->size()) {
                // The member is swapped to the end and dropped there, which keeps the others in
                // order.
                for (int i = at; i + 1 < members->size(); ++i) {
                    members->SwapElements(i, i + 1);
                }
                members->RemoveLast();
            }
            break;
        }
        case norvane::wire::Recorded::kSettled:
            m_settled = true;
            break;
        case norvane::wire::Recorded::WHAT_NOT_SET:
            break;
    }
}

// Hands the open block to the writer's thread and does nothing when none is open. With the queue
// full it waits, which slows the caller to the pace of the disk instead of letting memory grow. An
// error of the writer's thread surfaces here as an exception.
void RecordingWriter::endBlock() {
    if (!m_open) {
        return;
    }
    m_open = false;
    std::unique_lock lock(m_queueMutex);
    m_queueRoom.wait(lock, [&] { return m_queue.size() < kQueuedBlocks || !m_error.empty(); });
    if (!m_error.empty()) {
        throw std::runtime_error(m_error);
    }
    m_queue.push_back(Pending{std::move(m_raw), m_block});
    // A moved-from string has no promised content, so the next block begins with a fresh one.
    m_raw = std::string();
    m_raw.reserve(m_options.blockBytes + m_options.blockBytes / 8);
    m_queueWake.notify_one();
}

// The only consumer of the queue. It leaves when the queue is empty and m_stopping is set, so
// blocks queued before close() are still written.
void RecordingWriter::writerLoop() {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, m_options.level);
    // The checksum travels inside the compressed data and is verified when read() decompresses the
    // block.
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::string compressed;
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueWake.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty()) {
            break;
        }
        // The block is moved out but its place in the queue is given up only after the write, so
        // the block in hand still counts against the queue's limit.
        Pending block = std::move(m_queue.front());
        // Must be released: write() takes this same mutex, and the caller has to be able to queue
        // blocks during slow disk work.
        lock.unlock();
        std::string failure;
        try {
            // The bound is the worst case for this input, so the output cannot run out of room.
            compressed.resize(ZSTD_compressBound(block.raw.size()));
            const std::size_t size = ZSTD_compress2(context, compressed.data(), compressed.size(),
                                                    block.raw.data(), block.raw.size());
            if (ZSTD_isError(size) != 0U) {
                throw std::runtime_error("cannot compress a block of " + m_path + ": " +
                                         ZSTD_getErrorName(size));
            }
            std::string head;
            put32(head, kBlockMark);
            put32(head, block.info.keyframeRecords);
            put32(head, block.info.records);
            put32(head, static_cast<std::uint32_t>(block.raw.size()));
            put32(head, static_cast<std::uint32_t>(size));
            // Fills the header up to byte 24, where the times begin.
            put32(head, 0);
            put64(head, static_cast<std::uint64_t>(block.info.firstMs));
            put64(head, static_cast<std::uint64_t>(block.info.lastMs));
            // Only here is the position known, since earlier blocks may still have been queued
            // when this one was closed.
            block.info.offset = m_written;
            write(head.data(), head.size());
            write(compressed.data(), size);
            m_out.flush();  // a block is whole on disk before the next begins
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lock.lock();
        m_queue.pop_front();
        if (failure.empty()) {
            // Only a block written whole enters the list that becomes the index. Of several
            // failures the first is the one kept.
            m_blocks.push_back(block.info);
        } else if (m_error.empty()) {
            m_error = failure;
        }
        m_queueRoom.notify_all();
    }
    ZSTD_freeCCtx(context);
}

std::uint64_t RecordingWriter::blocks() const {
    const std::lock_guard lock(m_queueMutex);
    return m_blocks.size();
}

// Reads the copy made under the lock; m_written itself is used without one by whichever thread is
// writing.
std::uint64_t RecordingWriter::bytesWritten() const {
    const std::lock_guard lock(m_queueMutex);
    return m_writtenSoFar;
}

// Returns once the block is queued, not once it is on disk.
void RecordingWriter::flush() {
    endBlock();
}

// Order matters: queue the last block, tell the thread to stop, join it, and only then write the
// index. After any failure no index is written, and a reader falls back on scan().
void RecordingWriter::close() {
    if (m_closed) {
        return;
    }
    // Raised first, so that the destructor does not join a second time after a close() that threw.
    m_closed = true;
    std::exception_ptr failed;
    try {
        endBlock();
    } catch (const std::exception&) {
        // Held back until the thread is joined, since destroying a thread that is still joinable
        // ends the program.
        failed = std::current_exception();
    }
    {
        const std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueWake.notify_one();
    m_thread.join();
    if (failed) {
        std::rethrow_exception(failed);
    }
    // From the join on, this thread is the only user of the error, the block list and the file, so
    // they are read without the lock.
    if (!m_error.empty()) {
        throw std::runtime_error(m_error);
    }
    const std::uint64_t indexAt = m_written;
    std::string index;
    put32(index, kIndexMark);
    put32(index, static_cast<std::uint32_t>(m_blocks.size()));
    // 32 bytes for each block, three 64-bit and two 32-bit values; readIndex() steps by the same
    // number.
    for (const BlockInfo& b : m_blocks) {
        put64(index, b.offset);
        put64(index, static_cast<std::uint64_t>(b.firstMs));
        put64(index, static_cast<std::uint64_t>(b.lastMs));
        put32(index, b.records);
        put32(index, b.keyframeRecords);
    }
    put32(index, static_cast<std::uint32_t>(m_names.size()));
    for (const std::string& name : m_names) {
        put32(index, static_cast<std::uint32_t>(name.size()));
        index += name;
    }
    // The last 16 bytes of the file are the index's position and the end mark, so a reader can
    // find the index from the end.
    put64(index, indexAt);
    index.append(kEndMark.begin(), kEndMark.end());
    write(index.data(), index.size());
    m_out.close();
    // Closing flushes what the stream still holds, so a full disk may show only now.
    if (!m_out) {
        throw std::runtime_error("cannot write " + m_path);
    }
}

void RecordingWriter::write(const void* data, std::size_t size) {
    m_out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!m_out) {
        throw std::runtime_error("cannot write " + m_path);
    }
    m_written += size;
    const std::lock_guard lock(m_queueMutex);
    m_writtenSoFar = m_written;
}

// --- Reading ---

RecordingReader::RecordingReader(const std::string& path)
    : m_path(path), m_in(path, std::ios::binary) {
    if (!m_in) {
        throw std::runtime_error("cannot read " + path);
    }
    m_in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(m_in.tellg());
    m_in.seekg(0);
    std::array<char, 16> start{};
    m_in.read(start.data(), start.size());
    if (!m_in || !std::equal(kFileMark.begin(), kFileMark.end(), start.begin()) ||
        get(&start[8], 4) != kVersion) {
        throw std::runtime_error(path + " is not a recording");
    }
    const std::uint64_t headerBytes = get(&start[12], 4);
    // Checked before the allocation, so a damaged length cannot ask for a huge buffer.
    if (headerBytes > kMaxRecordBytes || 16 + headerBytes > size) {
        throw std::runtime_error(path + " is not a recording (its header is cut short)");
    }
    std::string header(headerBytes, '\0');
    m_in.read(header.data(), static_cast<std::streamsize>(header.size()));
    if (!m_in || !m_header.ParseFromString(header)) {
        throw std::runtime_error(path + " is not a recording (its header cannot be read)");
    }
    m_dataStart = 16 + headerBytes;
    m_dataEnd = size;
    // readIndex() may have stored some entries before it gave up, so both lists are emptied first.
    // A scan finds blocks but no names, so that list then stays empty.
    if (!readIndex(size)) {
        m_blocks.clear();
        m_names.clear();
        scan(size);
    }
}

// Returns false at the first thing that does not add up, without reporting damage; that is left to
// scan(), which looks at the blocks themselves.
bool RecordingReader::readIndex(std::uint64_t size) {
    if (size < m_dataStart + 16) {
        return false;
    }
    std::array<char, 16> trailer{};
    m_in.seekg(static_cast<std::streamoff>(size - 16));
    m_in.read(trailer.data(), trailer.size());
    if (!m_in || !std::equal(kEndMark.begin(), kEndMark.end(), trailer.begin() + 8)) {
        // A failed read leaves the stream in error, and later reads would fail too without this.
        m_in.clear();
        return false;
    }
    const std::uint64_t at = get(trailer.data(), 8);
    // The two position checks come first, so the subtraction in the third cannot wrap below zero.
    if (at < m_dataStart || at > size - 16 || size - 16 - at > kMaxRecordBytes) {
        return false;
    }
    std::string index(size - 16 - at, '\0');
    m_in.seekg(static_cast<std::streamoff>(at));
    m_in.read(index.data(), static_cast<std::streamsize>(index.size()));
    if (!m_in || index.size() < 8 || get(index.data(), 4) != kIndexMark) {
        m_in.clear();
        return false;
    }
    std::size_t p = 8;
    const std::uint64_t count = get(&index[4], 4);
    // Divides instead of multiplying, so a wild count cannot overflow. An index of 76 bytes has 68
    // after its first 8, which is room for 2 entries and the count of names.
    if (count > (index.size() - p) / 32) {
        return false;
    }
    std::uint64_t next = m_dataStart;
    for (std::uint64_t i = 0; i < count; ++i, p += 32) {
        BlockInfo b;
        b.offset = get(&index[p], 8);
        b.firstMs = static_cast<std::int64_t>(get(&index[p + 8], 8));
        b.lastMs = static_cast<std::int64_t>(get(&index[p + 16], 8));
        b.records = static_cast<std::uint32_t>(get(&index[p + 24], 4));
        b.keyframeRecords = static_cast<std::uint32_t>(get(&index[p + 28], 4));
        // Blocks must run forward, at least a header apart, and lie before the index. Their marks
        // and sizes are left for read() to check.
        if (b.offset < next || b.offset + kBlockHeader > at) {
            return false;
        }
        next = b.offset + kBlockHeader;
        m_blocks.push_back(b);
    }
    if (p + 4 > index.size()) {
        return false;
    }
    const std::uint64_t names = get(&index[p], 4);
    p += 4;
    for (std::uint64_t i = 0; i < names; ++i) {
        if (p + 4 > index.size()) {
            return false;
        }
        const std::uint64_t bytes = get(&index[p], 4);
        p += 4;
        // The position never passes the end here, so the subtraction holds, and an oversized
        // length is caught before it is used.
        if (bytes > index.size() - p) {
            return false;
        }
        m_names.emplace_back(index, p, bytes);
        p += bytes;
    }
    // The blocks end where the index begins, and read() holds each block to this limit.
    m_dataEnd = at;
    m_indexed = true;
    return true;
}

// Steps from header to header without decompressing, and keeps every block before the first that
// does not fit. A file that stops exactly at the end of a block is taken as it is, with no damage
// noted.
void RecordingReader::scan(std::uint64_t size) {
    std::uint64_t offset = m_dataStart;
    std::array<char, kBlockHeader> head{};
    while (offset < size) {
        const std::size_t k = m_blocks.size();
        if (size - offset < kBlockHeader) {
            damaged("cut short at byte " + std::to_string(size) + ": block " + std::to_string(k) +
                    " at byte " + std::to_string(offset) + " has no whole header");
            break;
        }
        m_in.seekg(static_cast<std::streamoff>(offset));
        m_in.read(head.data(), head.size());
        const std::uint64_t mark = get(head.data(), 4);
        if (mark == kIndexMark) {
            damaged("cut short at byte " + std::to_string(size) + " in its index at byte " +
                    std::to_string(offset) + " (every block before it is whole)");
            break;
        }
        if (!m_in || mark != kBlockMark) {
            damaged("damaged at byte " + std::to_string(offset) + ": block " + std::to_string(k) +
                    " does not begin with a block's mark");
            break;
        }
        const std::uint64_t compressed = get(&head[16], 4);
        // At least a whole header is known to remain at this point, so the subtraction cannot
        // wrap.
        if (compressed > size - offset - kBlockHeader) {
            damaged("cut short at byte " + std::to_string(size) + ": block " + std::to_string(k) +
                    " at byte " + std::to_string(offset) + " ends past the end of the file");
            break;
        }
        m_blocks.push_back(BlockInfo{offset, static_cast<std::int64_t>(get(&head[24], 8)),
                                     static_cast<std::int64_t>(get(&head[32], 8)),
                                     static_cast<std::uint32_t>(get(&head[8], 4)),
                                     static_cast<std::uint32_t>(get(&head[4], 4))});
        offset += kBlockHeader + compressed;
    }
    m_in.clear();
    // The first byte not covered by an accepted block.
    m_dataEnd = offset;
}

// Only the first message is kept, so later trouble does not hide where it began.
void RecordingReader::damaged(std::string what) {
    if (m_damage.empty()) {
        m_damage = m_path + ": " + std::move(what);
    }
}

// Fills the output with the records of one block, keyframe records first. On any failure the
// output is empty and the result false, and that block and all after it are refused from then on,
// because records built on a lost one would give a wrong state.
bool RecordingReader::read(std::size_t i,
                           google::protobuf::RepeatedPtrField<norvane::wire::Recorded>& out) {
    out.Clear();
    if (i >= m_blocks.size() || i >= m_damagedBlock) {
        return false;
    }
    const BlockInfo& b = m_blocks[i];
    const std::string where = "block " + std::to_string(i) + " at byte " + std::to_string(b.offset);
    auto fail = [&](const std::string& why) {
        damaged("damaged in " + where + ": " + why);
        m_damagedBlock = i;
        out.Clear();
        return false;
    };
    std::array<char, kBlockHeader> head{};
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(b.offset));
    m_in.read(head.data(), head.size());
    if (!m_in || get(head.data(), 4) != kBlockMark) {
        return fail("it does not begin with a block's mark");
    }
    const std::uint64_t rawBytes = get(&head[12], 4);
    const std::uint64_t compressed = get(&head[16], 4);
    const std::uint64_t records = get(&head[8], 4);
    // The header is held against the block list and the sizes against their limits before any
    // buffer is made from them.
    if (records != b.records || rawBytes > kMaxRecordBytes ||
        b.offset + kBlockHeader + compressed > m_dataEnd) {
        return fail("its header disagrees with the file");
    }
    m_compressed.resize(compressed);
    m_in.read(m_compressed.data(), static_cast<std::streamsize>(compressed));
    if (!m_in) {
        return fail("it is cut short");
    }
    m_raw.resize(rawBytes);
    const std::size_t got =
        ZSTD_decompress(m_raw.data(), m_raw.size(), m_compressed.data(), m_compressed.size());
    if (ZSTD_isError(got) != 0U || got != rawBytes) {
        return fail(ZSTD_isError(got) != 0U ? std::string(ZSTD_getErrorName(got))
                                            : std::string("its records are cut short"));
    }
    std::size_t at = 0;
    while (at < m_raw.size()) {
        std::uint64_t length = 0;
        // The length is at most what is left of a block capped at 64 MiB, so it fits the int that
        // the parser takes.
        if (!getVarint(m_raw, at, length) || length > m_raw.size() - at ||
            !out.Add()->ParseFromArray(m_raw.data() + at, static_cast<int>(length))) {
            return fail("record " + std::to_string(out.size()) + " cannot be read");
        }
        at += length;
    }
    // Catches a block that parses to its end yet does not hold as many records as its header
    // claims.
    if (static_cast<std::uint64_t>(out.size()) != records) {
        return fail("it holds " + std::to_string(out.size()) + " records, not " +
                    std::to_string(records));
    }
    return true;
}

// Finds the last block that begins at or before the time and opens with state. With blocks
// beginning at 0, 10, 20 and 30 and keyframes in the first and third, 25 gives 2 and 15 gives 0. A
// time before the first block, or no blocks at all, gives 0.
std::size_t RecordingReader::keyframeBefore(std::int64_t ms) const {
    std::size_t best = 0;
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        if (m_blocks[i].firstMs > ms) {
            break;
        }
        // The first block qualifies without keyframe records, since nothing comes before it that a
        // reader could miss.
        if (m_blocks[i].keyframeRecords > 0 || i == 0) {
            best = i;
        }
    }
    return best;
}

}  // namespace Norvane::Replay::detail
