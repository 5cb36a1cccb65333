// A chain whose members get different fields by position: the lists repeat every two members,
// so even positions carry prices and odd ones carry volume.
#include "example.h"

using namespace example;

int main(int argc, char** argv) {
    const double seconds = secondsToRun(argc, argv);
    DataStreamChannel channel;
    channel.set_Sym(u"CHAIN.SMALL");
    channel.get_FieldsPerSym()->assign(
        {{FieldDescription(u"BID"), FieldDescription(u"ASK")}, {FieldDescription(u"VOLUME")}});
    channel.set_BeginRepetitionIndex(0);
    channel.set_RepetitionElements(2);
    channel.set_UpdateRate(UpdateTickRate::MEDIUM);

    // The members must be heard: without a change handler this form does not subscribe.
    channel.add_OnMultiChange([](DataStreamChannel&, const MultiChangeEventArgs& e) {
        for (const ChangeItem& item : *e.MultiChangeList) {
            say(item);
        }
    });
    channel.add_OnMultiUpdate([](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        for (const auto& [instrument, values] : *e.SYMsAndFieldsAndValues) {
            say("  ", ToUtf8(instrument), "  ", fields(values));
        }
    });

    if (!channel.Subscribe()) {
        say("nothing to subscribe");
        return 1;
    }
    runFor(seconds);
    channel.Unsubscribe();
}
