// A chain: the chain's status, its members arriving and changing, and their fields.
#include "example.h"

using namespace example;

int main(int argc, char** argv) {
    const double seconds = secondsToRun(argc, argv);
    DataStreamChannel channel;
    channel.set_Sym(u"CHAIN.TECH");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"PCTCHNG")});
    channel.set_UpdateRate(UpdateTickRate::LOW);

    channel.add_OnChainStatus([](DataStreamChannel&, const ChainStatusEventArgs& e) { say(e); });
    // Membership: positions in the chain, applied in list order.
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs& e) {
        for (const ChangeItem& item : *e.MultiChangeList) {
            say("  ", item);  // "ADD_ITEM #3 ALAX.NV", "CHANGE_ITEM #3 NEW.NV (was OLD.NV)"
        }
    });
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        if (e.SYMsAndFieldsAndValues->empty()) {
            return;
        }
        say("updates for ", e.SYMsAndFieldsAndValues->size(), " members, first ",
            ToUtf8(e.SYMsAndFieldsAndValues->front().first), "  ",
            fields(e.SYMsAndFieldsAndValues->front().second));
    });

    if (!channel.Subscribe()) {
        say("nothing to subscribe");
        return 1;
    }
    runFor(seconds);
    channel.Unsubscribe();
}
