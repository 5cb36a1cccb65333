// A chain sorted by one field, of which only the first five positions are shown: the host keeps
// its copy of the window in the library's SortedWindow and prints it once a second.
#include "example.h"

using namespace example;

int main(int argc, char** argv) {
    const double seconds = secondsToRun(argc, argv);
    std::mutex mutex;  // the window is written on the market's thread, read on main
    SortedWindow window;

    DataStreamChannel channel;
    channel.set_Sym(u"CHAIN.MAJORS");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"PCTCHNG")});
    channel.set_SortedField(std::make_shared<FieldDescription>(u"PCTCHNG"));
    channel.set_SortDirection(SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(5);
    channel.set_UpdateRate(UpdateTickRate::HIGH);

    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        const std::lock_guard lock(mutex);
        window.apply(e);
    });
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        const std::lock_guard lock(mutex);
        window.apply(e);
    });

    if (!channel.Subscribe()) {
        say("nothing to subscribe");
        return 1;
    }
    for (int tick = 0; tick < std::max(1, static_cast<int>(seconds)); ++tick) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::lock_guard lock(mutex);
        say("top ", window.size(), " by PCTCHNG:");
        for (std::size_t i = 0; i < window.size(); ++i) {
            const SortedWindow::Row& row = window.rows()[i];
            const SortedWindow::Cell* change = row.field(u"PCTCHNG");
            say("  ", i + 1, "  ", ToUtf8(row.instrument), "  ",
                change != nullptr ? ToString(change->value) : "-",
                change != nullptr && change->tick == TickValue::TICK_UP ? " up" : "");
        }
    }
    channel.Unsubscribe();
}
