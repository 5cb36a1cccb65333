// What the end-to-end tests share: a stepped market's settings, and a host that records
// everything it hears, with its copy of the window kept from the change records.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "window_mirror.h"

namespace Norvane::Testing {

using namespace Data::DataStreaming;

// Widens char by char without decoding UTF-8, so it is meant for ASCII texts.
inline std::u16string w(const std::string& s) {
    return {s.begin(), s.end()};
}

// The seed is fixed, so tests share one configuration and differ only in the churn interval they
// ask for.
inline Sim::MarketConfig stepped(std::chrono::milliseconds churn = std::chrono::milliseconds(0)) {
    Sim::MarketConfig config;
    config.mode = Sim::Mode::Stepped;
    config.seed = 7;
    config.churnInterval = churn;
    config.ticksPerSecond = 10;
    config.wideChainSize = 100;
    return config;
}

// What a host heard, event by event.
struct Heard {
    std::vector<std::pair<std::u16string, SymStatus>> statuses;
    std::vector<ChainStatusEventArgs> chainStatuses;
    std::vector<std::pair<std::int32_t, std::u16string>> errors;
    std::vector<UpdateEventArgs> updates;
    std::vector<MultiUpdateEventArgs> multiUpdates;
    WindowMirror mirror;
    bool mirrorConsistent = true;

    // Chooses either single or multi updates for the channel, not both. The handlers capture this
    // object, so it must stay at its address and outlive the events the channel delivers.
    void attach(DataStreamChannel& channel, bool single, bool changes) {
        if (single) {
            channel.add_OnUpdate(
                [this](DataStreamChannel&, const UpdateEventArgs& e) { updates.push_back(e); });
        } else {
            channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                multiUpdates.push_back(e);
            });
        }
        if (changes) {
            channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
                // apply stands first so that it runs even after a failure; the other way round,
                // the short circuit would skip it and the mirror would miss later changes. Once
                // false, the flag stays false.
                mirrorConsistent = mirror.apply(*e.MultiChangeList) && mirrorConsistent;
            });
        }
        channel.add_OnStatus([this](DataStreamChannel&, const StatusEventArgs& e) {
            // Copies the instrument text out of the event instead of keeping the pointer to it.
            statuses.emplace_back(*e.Instrument, e.Status);
        });
        channel.add_OnChainStatus([this](DataStreamChannel&, const ChainStatusEventArgs& e) {
            chainStatuses.push_back(e);
        });
        channel.add_OnGenericMessageError(
            [this](DataStreamChannel&, const GenericMessageErrorEventArgs& e) {
                errors.emplace_back(e.ErrorCode, *e.Description);
            });
    }
    // Change records are not counted here, since they go to the mirror without being stored.
    std::size_t events() const {
        return statuses.size() + chainStatuses.size() + errors.size() + updates.size() +
               multiUpdates.size();
    }
};

}  // namespace Norvane::Testing
