// A C++ host's transcript on a stepped market, one event per line as the library prints it, for
// the Python host to equal: a sorted chain, a sorted list, and a sorting change while running.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"

namespace DS = Norvane::Data::DataStreaming;
using namespace std::chrono_literals;

// Runs one subscription against a simulated market with a fixed seed and writes each event it
// receives to standard output. The first argument picks the scenario: "list" subscribes to a
// chain's members as separate instruments, other values subscribe to a chain, and "sorting-change"
// also re-sorts that chain partway. main moves the market clock itself and drains the queue after
// each step, so the output follows the steps and not real time.
int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "sorted-chain";
    Norvane::Sim::MarketConfig config;
    config.mode = Norvane::Sim::Mode::Stepped;
    config.seed = 7;
    Norvane::Sim::SimulatedMarket market(config);
    // Declared before the queue and the channel, so it is destroyed after both of them.
    Norvane::Sim::ScopedPlatform active(market);

    auto queue = std::make_shared<DS::EventQueue>();
    DS::DataStreamChannel channel;
    channel.set_EventQueue(queue);
    channel.add_OnMultiChange(
        [](DS::DataStreamChannel&, const DS::MultiChangeEventArgs& e) { std::cout << e << "\n"; });
    channel.add_OnMultiUpdate(
        [](DS::DataStreamChannel&, const DS::MultiUpdateEventArgs& e) { std::cout << e << "\n"; });
    channel.add_OnStatus(
        [](DS::DataStreamChannel&, const DS::StatusEventArgs& e) { std::cout << e << "\n"; });
    channel.add_OnChainStatus(
        [](DS::DataStreamChannel&, const DS::ChainStatusEventArgs& e) { std::cout << e << "\n"; });
    channel.add_OnGenericMessageError(
        [](DS::DataStreamChannel&, const DS::GenericMessageErrorEventArgs& e) {
            std::cout << e << "\n";
        });
    channel.get_Fields()->assign({DS::FieldDescription(u"LAST"), DS::FieldDescription(u"BID"),
                                  DS::FieldDescription(u"TRDTIME")});
    channel.set_UpdateRate(DS::UpdateTickRate::FULL_TICK);
    channel.set_SortedField(std::make_shared<DS::FieldDescription>(u"LAST"));
    channel.set_SortDirection(DS::SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(5);
    if (scenario == "list") {
        for (const std::u16string& member : market.chainMembers("CHAIN.TECH")) {
            channel.get_Syms()->emplace_back(member);
        }
    } else {
        channel.set_Sym(u"CHAIN.MAJORS");
    }
    if (!channel.Subscribe()) {
        return 1;
    }
    for (int step = 0; step < 12; ++step) {
        // Steps count from 0, so four advances (1000 ms of market time) have run with LAST
        // descending and 5 rows before BID ascending with 8 takes over.
        if (scenario == "sorting-change" && step == 4) {
            channel.SetSortingAndFilter(DS::FieldDescription(u"BID"),
                                        DS::SortingDirection::ASCENDING, 8);
        }
        // Dispatching after each advance prints that step's events before the next begins; 12
        // steps cover 3 seconds of market time.
        market.advance(250ms);
        queue->dispatch();
    }
    channel.Unsubscribe();
    return 0;
}
