// The client under a scripted service: every notification with null texts, null or empty
// accessors, any positions and statuses, per-position field lists of any shape, throwing
// handlers, and the sorting switched on and off midway. For the sorted forms the host's copy of
// the window, kept from the change records, equals the engine's window throughout; on the plain
// and per-position paths each membership notification raises exactly the one record a small
// model of the members predicts, and switching the sorting turns the copy the host holds into
// the new window, or back into every member in order.
#include <map>
#include <memory>
#include <stdexcept>

#include "bridge/realtime_client.h"
#include "fake_accessors.h"
#include "fuzz_input.h"
#include "norvane/sim/market.h"
#include "sortfilter/sort_and_filter.h"
#include "window_mirror.h"

namespace {

using namespace Norvane::Data::DataStreaming;
using Norvane::Fuzz::Input;
using Norvane::Fuzz::require;
using Norvane::Testing::FakeField;
using Norvane::Testing::FakeFieldList;

constexpr std::int32_t kRate = 3;

using World = Norvane::Fuzz::Platform;

World& world() {
    static World w;
    return w;
}

FakeFieldList fieldList(Input& in) {
    std::vector<FakeField> fields;
    for (std::size_t n = in.byte() % 4; n > 0; --n) {
        fields.push_back({in.flag() ? u"LAST" : u"BID", in.text(), in.value()});
    }
    FakeFieldList list(std::move(fields));
    list.nullTexts = in.byte() % 16 == 0;
    return list;
}

template <class Args>
HandlerList<Args> handlers(std::vector<EventHandler<Args>> list) {
    return std::make_shared<const std::vector<EventHandler<Args>>>(std::move(list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Input in(data, size);
    const std::uint8_t form = in.byte() % 6;
    const bool throwing = in.flag();
    Norvane::Testing::WindowMirror mirror;
    bool consistent = true;
    // The members as the client should know them: original index to instrument.
    std::map<std::int32_t, std::u16string> members;
    auto memberRows = [&] {
        std::vector<std::u16string> rows;
        for (const auto& [index, name] : members) {
            rows.push_back(name);
        }
        return rows;
    };
    // The records raised by the last notification, as text.
    std::vector<std::string> raised;
    auto describe = [](ActionType action, const Text& instrument, const Text& previous,
                       std::int32_t index) {
        return std::to_string(static_cast<int>(action)) + ":" + ToUtf8(instrument) + ":" +
               (previous ? ToUtf8(previous) : std::string("-")) + ":" + std::to_string(index);
    };
    auto maybeThrow = [throwing] {
        if (throwing) {
            throw std::runtime_error("a host's fault");
        }
    };
    auto update = handlers<UpdateEventArgs>(
        {[&](DataStreamChannel&, const UpdateEventArgs&) { maybeThrow(); }});
    auto multi = handlers<MultiUpdateEventArgs>(
        {[&](DataStreamChannel&, const MultiUpdateEventArgs&) { maybeThrow(); }});
    auto changes = handlers<MultiChangeEventArgs>(
        {[&](DataStreamChannel&, const MultiChangeEventArgs& e) {
             consistent = mirror.apply(*e.MultiChangeList) && consistent;
             for (const ChangeItem& item : *e.MultiChangeList) {
                 raised.push_back(describe(item.Action, item.strInstrument,
                                           item.strPreviousInstrument, item.Index));
             }
         },
         [&](DataStreamChannel&, const MultiChangeEventArgs&) { maybeThrow(); }});
    auto status = handlers<StatusEventArgs>(
        {[&](DataStreamChannel&, const StatusEventArgs&) { maybeThrow(); }});
    auto chain = handlers<ChainStatusEventArgs>(
        {[&](DataStreamChannel&, const ChainStatusEventArgs&) { maybeThrow(); }});
    auto error = handlers<GenericMessageErrorEventArgs>(
        {[&](DataStreamChannel&, const GenericMessageErrorEventArgs&) { maybeThrow(); }});
    const std::int32_t window = in.byte() % 8;
    const auto direction = static_cast<SortingDirection>(in.byte() % 3);

    std::unique_ptr<RealtimeClient> client;
    std::int32_t repetitionElements = 0;
    switch (form) {
        case 0:
            client = std::make_unique<RealtimeClient>(update, status, error, kRate, w.sender);
            break;
        case 1:
            client = std::make_unique<RealtimeClient>(multi, status, error, kRate, w.sender);
            break;
        case 2:
        case 5:
            client = std::make_unique<RealtimeClient>(multi, changes, status, chain, error, kRate,
                                                      w.sender);
            break;
        case 3:
            client = std::make_unique<RealtimeClient>(multi, changes, status, error, u"LAST",
                                                      direction, window, kRate, w.sender);
            break;
        default:
            client = std::make_unique<RealtimeClient>(multi, changes, status, chain, error, u"LAST",
                                                      direction, window, kRate, w.sender);
            break;
    }
    if (form == 5) {
        WStringListList perPosition;
        for (std::size_t n = in.byte() % 4; n > 0; --n) {
            perPosition.push_back(in.flag() ? WStringList{u"LAST"} : WStringList{u"BID", u"ASK"});
        }
        const std::int32_t begin = in.position();
        repetitionElements = in.position();
        client->setListFieldsPerSym(perPosition, begin, repetitionElements);
    } else {
        client->setListFields({u"LAST", u"BID"});
    }
    bool checked = form == 3 || form == 4;
    // Per position only with at least one repetition element; otherwise form 5 is a chain.
    const bool perPosition = form == 5 && repetitionElements > 0;
    const bool changesHeard = form >= 2;

    while (!in.done()) {
        raised.clear();
        // The plain path tells each membership change as it comes, with the position given.
        const bool plain = changesHeard && (perPosition || !client->isSorting());
        std::vector<std::string> expected;
        bool modelled = false;
        switch (in.byte() % 14) {
            case 0: {
                FakeFieldList list = fieldList(in);
                const std::u16string name = in.name();
                client->update(in.flag() ? nullptr : name.c_str(), in.flag() ? nullptr : &list);
                break;
            }
            case 1:
            case 2: {
                Norvane::Testing::FakeMap map;
                for (std::size_t n = in.byte() % 5; n > 0; --n) {
                    map.add(in.name(), {FakeField{u"LAST", in.text(), in.value()}});
                }
                client->updateMulti(in.byte() % 16 == 0 ? nullptr : &map);
                break;
            }
            case 3: {
                const std::u16string name = in.name();
                client->status(in.flag() ? nullptr : name.c_str(), in.int32());
                break;
            }
            case 4: {
                const std::u16string text = in.name();
                client->genericMessageError(in.int32(), in.flag() ? nullptr : text.c_str());
                break;
            }
            case 5:
            case 6: {
                const std::u16string name = in.name();
                const bool null = in.byte() % 16 == 0;
                const std::int32_t position = in.position();
                const std::u16string given = null ? u"" : name;
                // A negative position, or on the plain path one past a gap after the members,
                // is left out: no copy could apply it.
                const bool refused =
                    position < 0 || (plain && !members.empty() && !members.contains(position) &&
                                     position > members.rbegin()->first + 1);
                if (!refused) {
                    expected = {describe(ActionType::ADD_ITEM, given, std::nullopt, position)};
                    members[position] = given;
                }
                modelled = true;
                client->add(null ? nullptr : name.c_str(), position);
                break;
            }
            case 7: {
                const std::u16string from = in.name();
                const std::u16string to = in.name();
                const bool nullFrom = in.flag();
                const bool nullTo = in.byte() % 16 == 0;
                const std::int32_t position = in.position();
                const std::u16string newName = nullTo ? u"" : to;
                // Only a position a member holds changes; the record names what it held.
                if (auto it = members.find(position); it != members.end()) {
                    expected = {describe(ActionType::CHANGE_ITEM, newName, it->second, position)};
                    it->second = newName;
                }
                modelled = true;
                client->change(nullFrom ? nullptr : from.c_str(), nullTo ? nullptr : to.c_str(),
                               position);
                break;
            }
            case 8: {
                const std::u16string name = in.name();
                const bool null = in.byte() % 16 == 0;
                const std::int32_t position = in.position();
                const std::u16string given = null ? u"" : name;
                // Only the member a position holds is removed from it.
                if (auto it = members.find(position); it != members.end() && it->second == given) {
                    expected = {describe(ActionType::REMOVE_ITEM, given, std::nullopt, position)};
                    members.erase(it);
                }
                modelled = true;
                client->remove(null ? nullptr : name.c_str(), position);
                break;
            }
            case 9:
                client->isChain(in.flag(), in.position(), in.int32());
                break;
            case 10: {
                WStringList names;
                for (std::size_t n = in.byte() % 5; n > 0; --n) {
                    names.push_back(in.name());
                }
                DSStringListAccessor list(names);
                // A null announcement stands for no list: a list the host subscribed is in its
                // copy by the first instruments rule, announced or not.
                const bool null = in.byte() % 16 == 0;
                if (!null) {
                    // The channel notes a list before the service is asked for it.
                    client->noteListSyms(names);
                    auto next = static_cast<std::int32_t>(members.size());
                    for (const std::u16string& name : names) {
                        members[next++] = name;
                    }
                }
                // Only a sorting client takes the list; the host's copy starts from it.
                const bool taken = client->isSorting();
                client->addInternalListSymsForSorting(null ? nullptr : &list);
                if (taken && checked) {
                    // Members join without records, so what was raised on the way (a member
                    // they displace) is no window's either.
                    std::vector<std::u16string> rows;
                    const auto engine = client->sorter();
                    const auto all = engine->elements();
                    for (std::size_t j = 0; j < engine->windowSize(); ++j) {
                        rows.push_back(all[j]->sInstrument);
                    }
                    mirror = Norvane::Testing::WindowMirror(rows);
                    consistent = true;
                }
                break;
            }
            case 11:
                if (changesHeard) {
                    // The host holds the window, or, on the plain path, every member in order;
                    // the new engine starts from the members, and the records turn that copy
                    // into its window. Per position the engine is told of none.
                    if (!checked) {
                        mirror = Norvane::Testing::WindowMirror(
                            perPosition ? std::vector<std::u16string>() : memberRows());
                    }
                    consistent = true;
                    client->setSortingAndFilter(
                        u"LAST", static_cast<SortingDirection>(in.byte() % 3), in.byte() % 8);
                    if (perPosition) {
                        mirror = Norvane::Testing::WindowMirror();
                    }
                    checked = !perPosition;
                }
                break;
            case 12: {
                const bool wasChecked = checked && client->isSorting();
                client->resetSortingAndFilter();
                checked = false;
                if (wasChecked) {
                    // Back to every member in the order of its index.
                    require(consistent);
                    require(mirror.rows() == memberRows());
                }
                break;
            }
            default:
                require(client->getRealtimeAggregator() == nullptr);
                break;
        }
        if (modelled && plain) {
            require(raised == expected);
        }
        if (checked) {
            const auto engine = client->sorter();
            require(engine != nullptr);
            require(consistent);
            require(mirror.rows().size() == engine->windowSize());
            const auto all = engine->elements();
            for (std::size_t j = 0; j < engine->windowSize(); ++j) {
                require(mirror.rows()[j] == all[j]->sInstrument);
            }
            require(engine->elements().size() == engine->memberCount());
        }
    }
    // The members it subscribed on the way go with it.
    Get_VelaRealtime(kRate)->removeClient(client->asRealtimeClient());
    Get_VelaChainManager()->removeChainClient(client->asChainClient());
    return 0;
}
