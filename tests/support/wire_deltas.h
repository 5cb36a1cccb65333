// The deltas a message off the feed's wire carries, for taps that read the wire beside a host: a
// tick subject's one delta, or each delta of a shard's batch.
#pragma once

#include <nats/nats.h>

#include <string_view>

#include "market.pb.h"

namespace Norvane::Testing {

// Calls each(delta) for every delta the message holds that parses; nothing for other messages.
template <typename Each>
void forEachDelta(natsMsg* msg, Each&& each) {
    const std::string_view subject = natsMsg_GetSubject(msg);
    const char* data = natsMsg_GetData(msg);
    const int size = natsMsg_GetDataLength(msg);
    norvane::wire::Delta delta;
    if (subject.find(".batch.") != std::string_view::npos) {
        norvane::wire::DeltaBatch batch;
        if (batch.ParseFromArray(data, size)) {
            for (const std::string& bytes : batch.deltas()) {
                if (delta.ParseFromString(bytes)) {
                    each(delta);
                }
            }
        }
    } else if (delta.ParseFromArray(data, size)) {
        each(delta);
    }
}

}  // namespace Norvane::Testing
