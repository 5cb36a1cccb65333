// A chain sorted by one field, of which only the first five positions are shown: the host keeps
// its copy of the window from the change records and prints it once a second.
#include <algorithm>
#include <map>
#include <vector>

#include "example.h"

using namespace example;

int main(int argc, char** argv) {
    std::mutex mutex;  // the window is written on the market's thread, read on main
    std::vector<std::u16string> window;
    std::map<std::u16string, std::string> change;

    DataStreamChannel channel;
    channel.set_Sym(u"CHAIN.MAJORS");
    channel.get_Fields()->assign({FieldDescription(u"LAST"), FieldDescription(u"PCTCHNG")});
    channel.set_SortedField(std::make_shared<FieldDescription>(u"PCTCHNG"));
    channel.set_SortDirection(SortingDirection::DESCENDING);
    channel.set_DisplayedInstruments(5);
    channel.set_UpdateRate(UpdateTickRate::HIGH);

    channel.add_OnMultiChange([&](DataStreamChannel&, const MultiChangeEventArgs& e) {
        const std::lock_guard lock(mutex);
        for (const ChangeItem& item : *e.MultiChangeList) {
            const auto at =
                window.begin() + std::clamp<std::ptrdiff_t>(item.Index, 0, std::ssize(window));
            if (item.Action == ActionType::ADD_ITEM) {
                window.insert(at, item.strInstrument.value_or(u""));
            } else if (item.Action == ActionType::REMOVE_ITEM && at != window.end()) {
                window.erase(at);
            } else if (item.Action == ActionType::CHANGE_ITEM && at != window.end()) {
                *at = item.strInstrument.value_or(u"");
            }
        }
    });
    channel.add_OnMultiUpdate([&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
        const std::lock_guard lock(mutex);
        for (const auto& [instrument, values] : *e.SYMsAndFieldsAndValues) {
            for (const auto& [field, value] : values) {
                if (field.FieldName == u"PCTCHNG") {
                    change[instrument.value_or(u"")] = ToUtf8(value.FormattedValue);
                }
            }
        }
    });

    if (!channel.Subscribe()) {
        say("nothing to subscribe");
        return 1;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    for (int tick = 0; tick < std::max(1, static_cast<int>(seconds)); ++tick) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::lock_guard lock(mutex);
        say("top ", window.size(), " by PCTCHNG:");
        for (std::size_t i = 0; i < window.size(); ++i) {
            say("  ", i + 1, "  ", ToUtf8(window[i]), "  ", change[window[i]]);
        }
    }
    channel.Unsubscribe();
}
