// Subscribes one instrument on a stepped simulated market and prints its first update.
#include <norvane/datastreaming.h>
#include <norvane/sim/market.h>

#include <iostream>

using namespace Norvane::Data::DataStreaming;

// Puts a stepped market in place as the platform, subscribes one channel, moves the market on by
// one second and unsubscribes; the exit code is 1 when Subscribe fails, 2 when no update was
// counted and 0 otherwise.
int main() {
    Norvane::Sim::MarketConfig config;
    config.mode = Norvane::Sim::Mode::Stepped;
    Norvane::Sim::SimulatedMarket market(config);
    const Norvane::Sim::ScopedPlatform platform(market);

    int updates = 0;
    DataStreamChannel channel;
    channel.set_Sym(u"ALAX.NV");
    channel.get_Fields()->assign({FieldDescription(u"LAST")});
    channel.add_OnUpdate([&](DataStreamChannel&, const UpdateEventArgs& e) {
        // The post-increment lets the first update print; later ones are only counted.
        if (updates++ == 0) {
            std::cout << ToUtf8(e.Instrument)
                      << " LAST=" << ToUtf8(e.FieldsAndValues->front().second.FormattedValue)
                      << "\n";
        }
    });
    if (!channel.Subscribe()) {
        return 1;
    }
    market.advance(std::chrono::seconds(1));
    channel.Unsubscribe();
    return updates > 0 ? 0 : 2;
}
