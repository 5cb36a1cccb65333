// A shared object with the library linked in, as a language binding's module would have it: it
// builds only if the static libraries are position independent.
#include <norvane/datastreaming.h>

extern "C" int norvane_plugin_subscribes(void) {
    Norvane::Data::DataStreaming::DataStreamChannel channel;
    channel.set_Sym(u"ALAX.NV");
    channel.get_Fields()->assign({Norvane::Data::DataStreaming::FieldDescription(u"LAST")});
    const bool subscribed = channel.Subscribe();
    channel.Unsubscribe();
    return subscribed ? 1 : 0;
}
