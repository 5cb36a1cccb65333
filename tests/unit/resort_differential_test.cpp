// The incremental re-sort against the full stable sort it replaces: over seeded random traces of
// adds, instrument changes, removals and updates, both engines raise the same records and keep
// the same member order, wherever the comparator is a consistent order.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "bridge/realtime_client.h"
#include "fake_accessors.h"
#include "mock_platform.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Testing::FakeField;
using Testing::FakeFieldList;
using Testing::FakeMap;

// What one engine raised, as text: a difference shows as a readable diff.
struct Journal {
    std::ostringstream text;
    HandlerList<MultiChangeEventArgs> changes;
    HandlerList<MultiUpdateEventArgs> updates;

    // Both handlers capture this, so a journal has to stay where it was built; the test makes each
    // one as a local and passes only its handler lists on.
    Journal() {
        changes = std::make_shared<const std::vector<MultiChangeEventHandler>>(
            std::vector<MultiChangeEventHandler>{[this](DataStreamChannel&,
                                                        const MultiChangeEventArgs& e) {
                text << "change";
                for (const ChangeItem& item : *e.MultiChangeList) {
                    // Each item reads action:index:instrument:previous, so a difference in any one
                    // of the four parts makes the journals differ.
                    text << ' ' << static_cast<int>(item.Action) << ':' << item.Index << ':'
                         << ToUtf8(item.strInstrument) << ':' << ToUtf8(item.strPreviousInstrument);
                }
                text << '\n';
            }});
        updates = std::make_shared<const std::vector<MultiUpdateEventHandler>>(
            std::vector<MultiUpdateEventHandler>{
                [this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                    record("update", *e.SYMsAndFieldsAndValues);
                }});
    }
    // Shared by the update handler, which marks its lines "update", and by the test, which adds
    // the lists filled by updateSortAndFilter as "list".
    void record(const char* what, const MultiFieldValueList& list) {
        text << what;
        for (const auto& [name, fields] : list) {
            text << ' ' << ToUtf8(name) << '[';
            for (const auto& [field, value] : fields) {
                text << ToUtf8(field.FieldName) << '=' << ToUtf8(value.FormattedValue) << ';';
            }
            text << ']';
        }
        text << '\n';
    }
};

// One table row. Few values or few instruments bring ties and instruments shared between
// positions; many positions bring long orders.
struct Trace {
    const char* name;
    int kind;     // see Testing::randomSortValue, or one of the shapes below
    int spread;   // distinct sort values
    int names;    // distinct instruments
    int indices;  // distinct chain positions
    int steps;
};

// Shapes whose display text follows the value, as a market's does, so that after every update
// the order itself can be checked wherever the comparator is an order.
// Prices, some empty with the text "", beside instruments whose value never arrives.
constexpr int kEmptyTextsAndMissing = 10;
// Prices, some of them NaN.
constexpr int kNotANumber = 11;
// Prices, integers and untyped values for the first half of the trace, then prices only.
constexpr int kMixedThenPrices = 12;

// Relies on the shapes above being numbered from 10 up and on the kinds of randomSortValue staying
// below that.
bool textFollowsValue(int kind) {
    return kind >= kEmptyTextsAndMissing;
}

// A value of the shape and its display text; nullopt: this instrument gets no sort field.
std::optional<std::pair<ORRA_Value, std::u16string>> shapedValue(std::mt19937& rng, int kind,
                                                                 int spread, int instrument,
                                                                 bool firstHalf) {
    // A value from 0 to spread - 1, so a small spread gives many ties. It is drawn before the
    // shape is looked at, so each call uses up this draw even when the value is not needed.
    const auto pick = static_cast<int>(rng() % static_cast<unsigned>(spread));
    // The text is made from the value itself, so equal prices have equal texts and a changed price
    // always changes the text.
    auto priced = [&](double value) {
        const std::string text = std::to_string(value);
        return std::make_pair(Testing::price(value), std::u16string(text.begin(), text.end()));
    };
    switch (kind) {
        case kEmptyTextsAndMissing:
            // Decided by the number and not by a draw: with 40 instruments these are 0, 7, 14, 21,
            // 28 and 35 throughout the trace.
            if (instrument % 7 == 0) {
                return std::nullopt;  // never arrives
            }
            if (rng() % 4 == 0) {
                return std::make_pair(Testing::price(0, true), std::u16string());
            }
            return priced(pick);
        case kNotANumber:
            // One value in five is NaN, which compares false against every number and against
            // itself, so the comparator has to deal with it for the order to hold.
            if (rng() % 5 == 0) {
                return std::make_pair(Testing::price(std::numeric_limits<double>::quiet_NaN()),
                                      std::u16string(u"nan"));
            }
            return priced(pick);
        default:
            // In the first half a third each are integers, untyped values with the text "-", and
            // prices, which leave the inner switch by the default. Later every value is a price,
            // so the kinds become uniform again as old values are replaced.
            if (firstHalf) {
                switch (rng() % 3) {
                    case 0: {
                        const std::string text = std::to_string(pick);
                        return std::make_pair(Testing::integer(pick),
                                              std::u16string(text.begin(), text.end()));
                    }
                    case 1:
                        return std::make_pair(ORRA_Value(), std::u16string(u"-"));
                    default:
                        break;
                }
            }
            return priced(pick);
    }
}

// True when the comparator is an order on the members: their values are of one kind, beside
// values not arrived yet when no typed value shows an empty text.
bool oneKind(const SortAndFilter& engine) {
    std::set<ORRA_Value::Kind> kinds;
    bool missing = false;
    bool blank = false;
    for (const SortAndFilter::SortingElement* e : engine.elements()) {
        const FormatAndRawFieldValueDS& value = *e->pFieldValue;
        // No type and no text means not arrived. An untyped value with the text "-" does not count
        // as that; it enters the set as a kind of its own.
        if (value.m_rawValue.kind() == ORRA_Value::Kind::None && value.m_sFormattedValue.empty()) {
            missing = true;
            continue;
        }
        kinds.insert(value.m_rawValue.kind());
        blank = blank || value.m_sFormattedValue.empty();
    }
    // Prices beside missing values are accepted, and so are prices with some empty texts; all
    // three together are not, nor are prices beside integers.
    return kinds.size() <= 1 && !(missing && blank);
}

// Compares neighbours only, which is enough where the comparator is an order, so callers ask
// oneKind first. For a descending engine the two arguments trade places along with the flag. Ties
// count as being in order.
bool inOrder(const SortAndFilter& engine) {
    const auto& all = engine.elements();
    for (std::size_t j = 1; j < all.size(); ++j) {
        const bool after = engine.ascending()
                               ? SortAndFilter::SortFunction(all[j], all[j - 1], true)
                               : SortAndFilter::SortFunction(all[j - 1], all[j], false);
        if (after) {
            return false;
        }
    }
    return true;
}

class Differential : public ::testing::TestWithParam<Trace> {
  protected:
    Testing::MockPlatform platform;
    DataStreamChannel sender;
    std::unique_ptr<RealtimeClient> owner;
    std::map<std::u16string, FakeFieldList> current;

    // Both engines are given this one owner, at rate 2, and the mock service for that rate answers
    // requests for current fields from the map. It has no handlers, because records go to the
    // handler lists passed with each call.
    Differential() {
        owner = std::make_unique<RealtimeClient>(HandlerList<MultiUpdateEventArgs>(), nullptr,
                                                 nullptr, 2, sender);
        ON_CALL(platform.realtimeAt(2), getCurrentFields(::testing::_, ::testing::_, true))
            .WillByDefault([this](IVelaRealtimeClient*, const char16_t* name,
                                  bool) -> ListPairFieldValueAccessor* {
                auto it = current.find(name);
                return it == current.end() ? nullptr : &it->second;
            });
    }

    // Each engine has elements of its own, so the position and instrument are compared and not the
    // pointers. Passing both end iterators makes a different length count as a difference.
    static bool sameOrder(const SortAndFilter& a, const SortAndFilter& b) {
        const auto first = a.elements();
        const auto second = b.elements();
        return std::equal(first.begin(), first.end(), second.begin(), second.end(),
                          [](const auto* x, const auto* y) {
                              return x->nIndexOriginal == y->nIndexOriginal &&
                                     x->sInstrument == y->sInstrument;
                          });
    }
    static std::string order(const SortAndFilter& engine) {
        std::string out;
        for (const SortAndFilter::SortingElement* e : engine.elements()) {
            out += ToUtf8(e->sInstrument) + "#" + std::to_string(e->nIndexOriginal) + " ";
        }
        return out;
    }
};

std::u16string instrumentName(int n) {
    const std::string text = "I" + std::to_string(n);
    return {text.begin(), text.end()};
}

// Every random choice is drawn once and given to both engines, and the two are compared after each
// step, so a failure names the first step at which they part.
TEST_P(Differential, BothEnginesRaiseTheSameRecordsAndKeepTheSameOrder) {
    const Trace& trace = GetParam();
    std::size_t checkedInOrder = 0;
    // With 24 seeds, each of the six windows is used four times. Seed 4, for example, takes
    // windows[4], which is 10, and sorts ascending.
    const std::vector<std::int32_t> windows{-1, 0, 1, 3, 10, 40};
    for (unsigned seed = 1; seed <= 24; ++seed) {
        // The generator depends only on the seed and the kind, so the seed and step in a failure
        // message are enough to repeat it.
        std::mt19937 rng(seed * 7919U + static_cast<unsigned>(trace.kind));
        const std::int32_t window = windows[seed % windows.size()];
        const bool ascending = seed % 2 == 0;
        // The two engines differ in the last argument alone.
        SortAndFilter fast(u"LAST", ascending, window, owner.get(), ResortMethod::Incremental);
        SortAndFilter full(u"LAST", ascending, window, owner.get(), ResortMethod::FullStableSort);
        Journal fastJournal;
        Journal fullJournal;
        // Each call advances the generator, so the result is kept in a variable before use;
        // calling it once for each engine would give them different instruments.
        auto name = [&] {
            return instrumentName(static_cast<int>(rng() % static_cast<unsigned>(trace.names)));
        };
        // Set anew for each seed: until an update brings another value, a request for any
        // instrument is answered with the same price and text.
        for (int n = 0; n < trace.names; ++n) {
            current[instrumentName(n)] =
                FakeFieldList({FakeField{u"LAST", u"c", Testing::price(1)}});
        }
        // Every third seed starts from a list instead of an empty chain. Its names are drawn with
        // repetition, so one instrument may stand at several positions from the start.
        if (seed % 3 == 0) {
            WStringList initial;
            for (int n = 0; n < trace.indices / 2; ++n) {
                initial.push_back(name());
            }
            // One accessor for each engine, so that neither depends on how the other has read its
            // list.
            DSStringListAccessor forFast(initial);
            DSStringListAccessor forFull(initial);
            fast.addInternalListSyms(&forFast, fastJournal.updates, fastJournal.changes, sender);
            full.addInternalListSyms(&forFull, fullJournal.updates, fullJournal.changes, sender);
        }
        for (int step = 0; step < trace.steps; ++step) {
            // Of ten draws, two add, one changes, one removes and six update.
            const int op = static_cast<int>(rng() % 10);
            bool resorted = false;
            // Drawn from the whole range of positions, so it may be one that is already taken or
            // one that holds nothing.
            const auto index =
                static_cast<std::int32_t>(rng() % static_cast<unsigned>(trace.indices));
            if (op < 2) {
                const std::u16string added = name();
                fast.addItemForSF(added, index, fastJournal.updates, fastJournal.changes, sender);
                full.addItemForSF(added, index, fullJournal.updates, fullJournal.changes, sender);
            } else if (op < 3) {
                // The previous instrument is given as "?", which no instrument here is called, so
                // the position is all that truly identifies the member.
                const std::u16string changed = name();
                fast.changeItemForSF(u"?", changed, index, fastJournal.updates, fastJournal.changes,
                                     sender);
                full.changeItemForSF(u"?", changed, index, fullJournal.updates, fullJournal.changes,
                                     sender);
            } else if (op < 4) {
                // Usually removes what really stands at the position; when nothing does, a random
                // name tests a removal that finds no member. Asking one engine is enough, as the
                // last step left both alike.
                const SortAndFilter::SortingElement* member = full.memberAt(index);
                // A copy of the name and not a reference, because the element it comes from may go
                // away during the removal.
                const std::u16string removed = member != nullptr ? member->sInstrument : name();
                fast.removeItemForSF(removed, index, fastJournal.updates, fastJournal.changes,
                                     sender);
                full.removeItemForSF(removed, index, fullJournal.updates, fullJournal.changes,
                                     sender);
            } else {
                // One update of a few instruments; some carry no sort field, some an unchanged
                // text.
                FakeMap fastMap;
                // Each engine gets a map of its own with equal contents.
                FakeMap fullMap;
                const int count = 1 + static_cast<int>(rng() % 4);
                for (int i = 0; i < count; ++i) {
                    // The same instrument may be drawn more than once for one update.
                    const int number = static_cast<int>(rng() % static_cast<unsigned>(trace.names));
                    const std::u16string instrument = instrumentName(number);
                    std::vector<FakeField> fields{FakeField{u"BID", u"1", Testing::price(1)}};
                    if (textFollowsValue(trace.kind)) {
                        if (auto shaped = shapedValue(rng, trace.kind, trace.spread, number,
                                                      step < trace.steps / 2)) {
                            // The engines re-sort when a display text changes.
                            const FormatAndRawFieldValueDS* known = full.valueOf(instrument);
                            // Has to be asked before the update is applied, since it compares the
                            // text held so far with the new one. An instrument without a known
                            // value also counts as changed.
                            resorted = resorted || known == nullptr ||
                                       known->m_sFormattedValue != shaped->second;
                            fields.push_back(FakeField{u"LAST", shaped->second, shaped->first});
                        }
                    } else if (rng() % 5 != 0) {
                        // One instrument in five gets no sort field. Otherwise the text is a digit
                        // from 0 to 5 drawn apart from the value, so the value may change under an
                        // unchanged text and the text under an unchanged value.
                        const ORRA_Value raw =
                            Testing::randomSortValue(rng, trace.kind, trace.spread);
                        const std::u16string text(1, static_cast<char16_t>(u'0' + rng() % 6));
                        fields.push_back(FakeField{u"LAST", text, raw});
                    }
                    fastMap.add(instrument, fields);
                    fullMap.add(instrument, fields);
                }
                MultiFieldValueList fastList;
                MultiFieldValueList fullList;
                fast.updateSortAndFilter(&fastMap, fastList, fastJournal.changes, sender);
                full.updateSortAndFilter(&fullMap, fullList, fullJournal.changes, sender);
                // These lists are returned to the caller and not raised through a handler, so they
                // are added to the journals by hand.
                fastJournal.record("list", fastList);
                fullJournal.record("list", fullList);
            }
            // Both engines sort everything alike while the kinds are mixed, so they agree in
            // every state, consistent or not.
            ASSERT_TRUE(sameOrder(fast, full))
                << order(fast) << "\n"
                << order(full) << "\nseed " << seed << " step " << step;
            // The journals hold everything since the seed began, so the records must agree in
            // number and sequence as well as in content.
            ASSERT_EQ(fastJournal.text.str(), fullJournal.text.str())
                << "seed " << seed << " step " << step;
            // The ordered elements and the lookup by position describe the same members: equal
            // counts, and each element is found under its own original index as the same object.
            ASSERT_EQ(fast.elements().size(), fast.memberCount());
            for (const SortAndFilter::SortingElement* e : fast.elements()) {
                ASSERT_EQ(fast.memberAt(e->nIndexOriginal), e);
            }
            // Wherever the comparator is an order, that order itself, not only agreement.
            if (textFollowsValue(trace.kind) && resorted && oneKind(fast)) {
                ASSERT_TRUE(inOrder(fast)) << order(fast) << "\nseed " << seed << " step " << step;
                ++checkedInOrder;
            }
        }
    }
    if (textFollowsValue(trace.kind)) {
        // Without this the order check could be skipped at every step and the test would still
        // pass.
        EXPECT_GT(checkedInOrder, 100U);
    }
}

// The columns are kind, spread, names, indices and steps. "SharedInstrumentsInALongChain" has 40
// instruments for 300 positions, so one update can move many members at once, while
// "TwentyIntegers" spreads 20 values over 150 instruments and so brings long runs of ties.
INSTANTIATE_TEST_SUITE_P(
    Table, Differential,
    ::testing::Values(
        Trace{"FewPricesManyTies", 0, 4, 12, 16, 400}, Trace{"ManyPrices", 0, 400, 150, 200, 600},
        Trace{"TwentyIntegers", 1, 20, 150, 200, 600}, Trace{"Dates", 2, 30, 60, 80, 400},
        Trace{"Times", 3, 24, 60, 80, 400}, Trace{"TextsWithLength", 4, 9, 60, 80, 400},
        Trace{"PlainTextsAndNulls", 5, 7, 60, 80, 400},
        Trace{"SharedInstrumentsInALongChain", 1, 10, 40, 300, 600},
        Trace{"InconsistentComparator", Testing::kInconsistentKind, 7, 60, 80, 400},
        Trace{"EmptyTextsBesideValuesNotArrived", kEmptyTextsAndMissing, 12, 40, 60, 500},
        Trace{"NotANumberPrices", kNotANumber, 12, 40, 60, 500},
        Trace{"MixedKindsThenPrices", kMixedThenPrices, 100, 40, 60, 600}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Norvane::Data::DataStreaming
