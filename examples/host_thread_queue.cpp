// Handlers on the host's own thread: the channel posts its events to an EventQueue, and main's
// poll loop runs them when the queue's descriptor turns readable.
#include <poll.h>

#include "example.h"

using namespace example;

int main(int argc, char** argv) {
    const double seconds = secondsToRun(argc, argv);
    // Conflated: between two dispatches, the updates of an instrument merge into one.
    auto queue = std::make_shared<EventQueue>(EventQueueOptions{true});
    const std::thread::id host = std::this_thread::get_id();

    DataStreamChannel channel;
    channel.set_EventQueue(queue);  // before Subscribe: the client takes it when it is made
    channel.set_Sym(u"CHAIN.TECH");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"NETCHNG")});
    channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
    int updates = 0;
    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        for (const ChangeItem& item : *e.MultiChangeList) {
            say(item);
        }
    });
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        // No lock needed: this runs on main's thread, inside dispatch.
        updates += static_cast<int>(e.SYMsAndFieldsAndValues->size());
        if (std::this_thread::get_id() != host) {
            say("not on the host's thread");
        }
    });
    if (!channel.Subscribe()) {
        say("nothing to subscribe");
        return 1;
    }

    // A Qt host writes instead:
    //   new QSocketNotifier(queue->fd(), QSocketNotifier::Read) ... connect(..., [=] {
    //   queue->dispatch(); });
    // and a GLib host: g_unix_fd_add(queue->fd(), G_IO_IN, [](int, GIOCondition, gpointer q) {
    //   static_cast<EventQueue*>(q)->dispatch(); return G_SOURCE_CONTINUE; }, queue.get());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{queue->fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            queue->dispatch();
        }
    }
    channel.Unsubscribe();  // nothing queued before runs after this
    const EventQueueStats stats = queue->stats();
    say("instrument updates handled on the host's thread: ", updates, " (", stats.merged,
        " merged while waiting)");
}
