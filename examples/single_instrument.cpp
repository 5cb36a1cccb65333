// One instrument: its status, then every update of four fields with display text and typed value.
#include <variant>

#include "example.h"

using namespace example;

int main(int argc, char** argv) {
    const double seconds = secondsToRun(argc, argv);
    DataStreamChannel channel;
    channel.set_Sym(u"ALAX.NV");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"BID"),
                                  FieldDescription(u"VOLUME"), FieldDescription(u"TRDTIME")});
    channel.set_UpdateRate(UpdateTickRate::MEDIUM);

    channel.add_OnStatus([](DataStreamChannel&, const StatusEventArgs& e) {
        say(e);  // "status ALAX.NV OK"
    });
    channel.add_OnUpdate([](DataStreamChannel&, const UpdateEventArgs& e) {
        say(ToUtf8(e.Instrument), "  ", fields(*e.FieldsAndValues));
        for (const auto& [field, value] : *e.FieldsAndValues) {
            // The typed value sits beside the text: no parsing needed to compute with it.
            if (const double* last = std::get_if<double>(&value.RawValue);
                last != nullptr && field.FieldName == u"LAST") {
                say("    LAST as a number: ", *last);
            }
        }
    });
    channel.add_OnGenericMessageError(
        [](DataStreamChannel&, const GenericMessageErrorEventArgs& e) {
            say("error ", e.ErrorCode, ": ", ToUtf8(e.Description));
        });

    if (!channel.Subscribe()) {
        say("nothing to subscribe");
        return 1;
    }
    runFor(seconds);
    channel.Unsubscribe();  // once this returns no handler runs any more
}
