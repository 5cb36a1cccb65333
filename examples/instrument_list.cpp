// A list of instruments in one subscription: batched updates, and a status for each instrument,
// among them one the feed refuses.
#include "example.h"

using namespace example;

int main(int argc, char** argv) {
    const double seconds = secondsToRun(argc, argv);
    DataStreamChannel channel;
    channel.get_Syms()->assign({u"ALAX.NV", u"BORAX.NV", u"CENAX.NV", u"LOCKED.NV"});
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"NETCHNG")});
    channel.set_UpdateRate(UpdateTickRate::MEDIUM);

    channel.add_OnStatus([](DataStreamChannel&, const StatusEventArgs& e) {
        const bool refused = e.Status == SymStatus::NOPERMISSION;
        say(ToUtf8(e.Instrument), refused ? " is not permitted" : " status " + ToString(e.Status));
    });
    // One event carries every instrument that changed since the last one.
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        for (const auto& [instrument, values] : *e.SYMsAndFieldsAndValues) {
            say(ToUtf8(instrument), "  ", fields(values));
        }
    });

    if (!channel.Subscribe()) {
        say("nothing to subscribe");
        return 1;
    }
    runFor(seconds);
    channel.Unsubscribe();
}
