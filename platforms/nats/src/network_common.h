// What the network source's files share: the core's names they use, limits, and small helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "network_source.h"

namespace Norvane::Nats::detail {

using Platforms::detail::Chain;
using Platforms::detail::Delivery;
using Platforms::detail::Instrument;
using Platforms::detail::kChainBeginNotFound;
using Platforms::detail::kChainError;
using Platforms::detail::kChainNotAChain;
using Platforms::detail::Presence;
using Platforms::detail::toUtf8;
using Platforms::detail::widenUtf8;
using Clock = std::chrono::steady_clock;

// Deltas held for one instrument while its image is read; past this the oldest go, and the
// image with the feed's answer after it must then reach the last of them. A host holds about
// kHeldBudget in all, shared by its instruments, each at least kMinBuffered (a delta held is about
// a kilobyte): a batching feed's shard brings the deltas of every instrument wanted from the start,
// so thousands of them hold deltas while their images are read one after another.
inline constexpr std::size_t kMaxBuffered = 4096;
inline constexpr std::size_t kMinBuffered = 64;
inline constexpr std::size_t kHeldBudget = 65536;
// Deltas taken from the feed's answer after one image, at most: past that the subscription's own
// are read as held, and a gap between brings a newer image.
inline constexpr std::size_t kMaxHistory = 1024;
inline constexpr std::chrono::milliseconds kHistoryWait{2000};
// Reads due at once whose subscriptions are made with one round trip.
inline constexpr std::size_t kSubscribeAhead = 256;
// Reads of images made at once, each waiting on its own round trips: a host joining thousands
// of instruments read one after another took seconds.
inline constexpr std::size_t kReadsAtOnce = 8;
inline constexpr std::chrono::milliseconds kRetry{50};
inline constexpr std::chrono::milliseconds kWatchEvery{100};
inline constexpr std::chrono::milliseconds kMaxRetry{1000};
// An instrument in doubt after a drop on its shard is read again when no delta of it followed
// within this of the shard's messages passing the drop, or of the shard falling silent; or, as
// the drops go on, within the most.
inline constexpr std::chrono::milliseconds kDoubtGrace{500};
inline constexpr std::chrono::milliseconds kDoubtMost{5000};

// The delta of this sequence and digest is one the tick stream gave with the image.
inline bool streamedBefore(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& streamed,
                           std::uint64_t seq, std::uint64_t digest) {
    return std::any_of(streamed.begin(), streamed.end(),
                       [&](const auto& s) { return s.first == seq && s.second == digest; });
}

// The delta names as its predecessor the one that brought the line where it is (digest 0: an
// image did, or the delta names none), so it follows on from it. A delta that follows by its seq
// but names another shows that one of the two was not the feed's: a rogue's that took the seq of
// one NATS let go is caught at the feed's next.
inline bool namesAsBefore(std::uint64_t lineDigest, std::uint64_t prevDigest) {
    return lineDigest == 0 || prevDigest == 0 || prevDigest == lineDigest;
}

// Outside text made fit for a log line: no control bytes, no length without end.
inline std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 80)) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x20 && byte < 0x7f ? c : '?');
    }
    return text.size() > 80 ? out + "..." : out;
}

// Reading again after a failure waits longer each time, up to a second; it never gives up, so
// an instrument is served again as soon as the bucket answers.
inline std::chrono::milliseconds backoff(int& attempts) {
    const int shift = std::min(attempts++, 5);
    return std::min<std::chrono::milliseconds>(kRetry * (1 << shift), kMaxRetry);
}

// What the serialization library would write to stderr, told through the log instead.
RateLimitedLog& protobufLog();

using wire::fieldsOf;

}  // namespace Norvane::Nats::detail
