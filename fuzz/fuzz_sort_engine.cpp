// The sort engine under arbitrary sequences of adds, instrument changes, removals and updates
// with arbitrary typed values: the host's copy kept from the change records equals the engine's
// window, updates name only instruments inside it, the array and the index map agree, and the
// order is, after every operation, the one the full stable sort keeps on the same operations.
#include <algorithm>
#include <memory>
#include <string>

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

struct World : Norvane::Fuzz::Platform {
    RealtimeClient owner{HandlerList<MultiUpdateEventArgs>(), nullptr, nullptr, 3, sender};
};

World& world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Input in(data, size);
    const std::uint8_t settings = in.byte();
    const std::int32_t window = settings % 16 == 15 ? -1 : settings % 16 - 1;  // -1 .. 13
    const ResortMethod method =
        (settings & 0x40U) != 0 ? ResortMethod::FullStableSort : ResortMethod::Incremental;
    SortAndFilter engine(u"LAST", (settings & 0x80U) != 0, window, &w.owner, method);

    Norvane::Testing::WindowMirror mirror;
    bool consistent = true;
    bool inside = true;
    auto changes = std::make_shared<const std::vector<MultiChangeEventHandler>>(
        std::vector<MultiChangeEventHandler>{
            [&](DataStreamChannel&, const MultiChangeEventArgs& e) {
                consistent = mirror.apply(*e.MultiChangeList) && consistent;
            }});
    auto updates = std::make_shared<const std::vector<MultiUpdateEventHandler>>(
        std::vector<MultiUpdateEventHandler>{
            [&](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                    inside = inside && mirror.contains(name.value_or(u""));
                }
            }});
    auto windowNames = [&] {
        std::vector<std::u16string> out;
        const auto all = engine.elements();
        for (std::size_t j = 0; j < engine.windowSize(); ++j) {
            out.push_back(all[j]->sInstrument);
        }
        return out;
    };

    // The reference: the full stable sort, told the same, its events dropped.
    SortAndFilter reference(u"LAST", (settings & 0x80U) != 0, window, &w.owner,
                            ResortMethod::FullStableSort);
    const HandlerList<MultiUpdateEventArgs> noUpdates;
    const HandlerList<MultiChangeEventArgs> noChanges;
    auto sameOrder = [&] {
        const auto mine = engine.elements();
        const auto theirs = reference.elements();
        return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                          [](const auto* a, const auto* b) {
                              return a->nIndexOriginal == b->nIndexOriginal &&
                                     a->sInstrument == b->sInstrument;
                          });
    };

    // Both engines take the update; what the engine raises of it is of the window only.
    auto update = [&](Norvane::Testing::FakeMap& map) {
        MultiFieldValueList list;
        engine.updateSortAndFilter(&map, list, changes, w.sender);
        MultiFieldValueList referenceList;
        reference.updateSortAndFilter(&map, referenceList, noChanges, w.sender);
        for (const auto& [name, fields] : list) {
            inside = inside && mirror.contains(name.value_or(u""));
        }
    };

    if (in.flag()) {
        // A list subscription's instruments: the host starts from the first of them.
        WStringList initial;
        for (std::size_t n = in.byte() % 8; n > 0; --n) {
            initial.push_back(in.name());
        }
        DSStringListAccessor list(initial);
        engine.addInternalListSyms(&list, updates, changes, w.sender);
        DSStringListAccessor again(initial);
        reference.addInternalListSyms(&again, noUpdates, noChanges, w.sender);
        mirror = Norvane::Testing::WindowMirror(windowNames());
    }
    while (!in.done()) {
        const std::uint8_t op = in.byte() % 8;
        const std::int32_t index = in.position();
        if (op < 2) {
            const std::u16string name = in.name();
            engine.addItemForSF(name, index, updates, changes, w.sender);
            reference.addItemForSF(name, index, noUpdates, noChanges, w.sender);
        } else if (op < 3) {
            const std::u16string old = in.name();
            const std::u16string name = in.name();
            engine.changeItemForSF(old, name, index, updates, changes, w.sender);
            reference.changeItemForSF(old, name, index, noUpdates, noChanges, w.sender);
        } else if (op < 4) {
            const SortAndFilter::SortingElement* member = engine.memberAt(index);
            const std::u16string name =
                member != nullptr && in.flag() ? member->sInstrument : in.name();
            engine.removeItemForSF(name, index, updates, changes, w.sender);
            reference.removeItemForSF(name, index, noUpdates, noChanges, w.sender);
        } else if (op == 7 && engine.memberCount() < 256 && in.byte() % 4 == 0) {
            // A run of members of their own instruments, many with values: enough to fill the
            // engine's blocks past what one holds (128), so that they split, merge and move, and
            // few enough that each input stays quick to check.
            const std::size_t count = 64 + in.byte() % 128;
            const std::int32_t base = 100 + 400 * (in.byte() % 4);
            const std::uint8_t spread = in.byte() | 1U;
            Norvane::Testing::FakeMap map;
            for (std::size_t i = 0; i < count; ++i) {
                const auto at = base + static_cast<std::int32_t>(i);
                const std::string digits = std::to_string(at);
                const std::u16string name = u"M" + std::u16string(digits.begin(), digits.end());
                engine.addItemForSF(name, at, updates, changes, w.sender);
                reference.addItemForSF(name, at, noUpdates, noChanges, w.sender);
                if (i % 3 != 0) {
                    const auto value = static_cast<double>((i * spread) % 97);
                    const std::string shown = std::to_string(static_cast<int>(value));
                    map.add(name, {{u"LAST", std::u16string(shown.begin(), shown.end()),
                                    Norvane::Testing::price(value)}});
                }
            }
            update(map);
        } else {
            Norvane::Testing::FakeMap map;
            for (std::size_t n = 1 + in.byte() % 4; n > 0; --n) {
                std::vector<Norvane::Testing::FakeField> fields;
                if (in.flag()) {
                    fields.push_back({u"BID", u"1", Norvane::Testing::price(1)});
                }
                if (!in.flag() || fields.empty()) {
                    fields.push_back({u"LAST", in.text(), in.value()});
                }
                map.add(in.name(), std::move(fields));
            }
            update(map);
        }
        require(sameOrder());
        require(consistent);
        require(inside);
        require(mirror.rows() == windowNames());
        require(engine.elements().size() == engine.memberCount());
        for (const SortAndFilter::SortingElement* e : engine.elements()) {
            require(engine.memberAt(e->nIndexOriginal) == e);
            require(engine.valueOf(e->sInstrument) == e->pFieldValue);
        }
    }
    return 0;
}
