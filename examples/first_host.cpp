// The README's first host, whole: a sorted chain's window of ten, three seconds of it printed.
#include <norvane/datastreaming.h>

#include <iostream>
#include <thread>

using namespace Norvane::Data::DataStreaming;

int main() {
    auto queue = std::make_shared<EventQueue>();  // handlers run on main, inside dispatch()
    SortedWindow window;                          // the host's copy of the window
    DataStreamChannel channel;
    channel.set_EventQueue(queue);
    channel.set_Sym(u"CHAIN.MAJORS");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"PCTCHNG")});
    channel.set_SortedField(std::make_shared<FieldDescription>(u"PCTCHNG"));
    channel.set_SortDirection(SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(10);  // the first ten positions only
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        window.apply(e);
        std::cout << e << "\n";  // first the members as they join, then each re-sort
    });
    channel.add_OnMultiUpdate(
        [&](DataStreamChannel&, const MultiUpdateEventArgs& e) { window.apply(e); });
    if (!channel.Subscribe()) {
        return 1;
    }
    for (int second = 0; second < 3; ++second) {
        queue->dispatch(std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    queue->dispatch();
    for (const SortedWindow::Row& row : window.rows()) {
        const SortedWindow::Cell* change = row.field(u"PCTCHNG");
        std::cout << ToUtf8(row.instrument) << " "
                  << (change ? ToUtf8(change->value.FormattedValue) : "-") << "\n";
    }
}
