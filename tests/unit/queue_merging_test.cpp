// What a conflating queue may merge while the host has not dispatched: updates of one instrument
// meet in the entry that waits for it, but never across a change record that names it, so that a
// window copy applies each update to the rows it was meant for.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/event_queue_impl.h"
#include "norvane/datastreaming.h"

namespace Norvane::Data::DataStreaming {
namespace {

using Strings = std::vector<std::string>;

// One event to queue. The value is read only for kind 'u'; an addition or removal leaves it at its
// default, which is why the table gives no number for those.
struct Post {
    char kind;  // 'u': an update of instrument to value; 'a', 'r': its addition, removal at #0
    const char16_t* instrument;
    double value = 0;
};

// The posts are queued in the order given, and dispatched is the exact list of texts the two
// handlers must append, so a merge shows as a missing line and a wrong order as a swapped one.
struct MergeCase {
    const char* name;
    std::vector<Post> posts;
    Strings dispatched;
};

class QueueMerging : public ::testing::TestWithParam<MergeCase> {
  protected:
    EventQueue queue{EventQueueOptions{true}};
    DataStreamChannel sender;
    // Every post shares this one flag, and it stays false for the whole test, so no entry is
    // queued as belonging to a stopped subscription.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    Strings heard;
    // This handler and the one for changes append to the same list, so heard shows the order of
    // updates relative to change records and not only the order within each kind.
    HandlerList<MultiUpdateEventArgs> updates =
        std::make_shared<const std::vector<EventHandler<MultiUpdateEventArgs>>>(
            std::vector<EventHandler<MultiUpdateEventArgs>>{
                [this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
                    for (const auto& [name, fields] : *e.SYMsAndFieldsAndValues) {
                        // Reading the front field is enough because post gives each instrument
                        // exactly one field.
                        heard.push_back(ToUtf8(name) + "=" +
                                        ToUtf8(fields.front().second.FormattedValue));
                    }
                }});
    HandlerList<MultiChangeEventArgs> changes =
        std::make_shared<const std::vector<EventHandler<MultiChangeEventArgs>>>(
            std::vector<EventHandler<MultiChangeEventArgs>>{
                [this](DataStreamChannel&, const MultiChangeEventArgs& e) {
                    for (const ChangeItem& item : *e.MultiChangeList) {
                        heard.push_back((item.Action == ActionType::ADD_ITEM ? "add " : "remove ") +
                                        ToUtf8(item.strInstrument));
                    }
                }});

    void post(const Post& p) {
        if (p.kind == 'u') {
            auto list = std::make_shared<MultiFieldValueList>();
            FieldValue value;
            // The cast to int makes 2.0 read "2"; std::to_string on the double would give
            // "2.000000" and the table would not match.
            const std::string text = std::to_string(static_cast<int>(p.value));
            value.FormattedValue = std::u16string(text.begin(), text.end());
            value.RawValue = p.value;
            list->push_back(
                {std::u16string(p.instrument), FieldValueList{{FieldDescription(u"LAST"), value}}});
            queue.impl().post(stopped, updates, sender, MultiUpdateEventArgs(list));
            return;
        }
        // The list starts with one default item, which is then filled in place; its Index stays 0.
        auto list = std::make_shared<ChangeItemList>(1);
        list->front().Action = p.kind == 'a' ? ActionType::ADD_ITEM : ActionType::REMOVE_ITEM;
        list->front().strInstrument = std::u16string(p.instrument);
        queue.impl().post(stopped, changes, sender, MultiChangeEventArgs(list));
    }
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.name;
}

TEST_P(QueueMerging, UpdatesMeetOnlyWhereNoChangeRecordNamingThemStandsBetween) {
    for (const Post& p : GetParam().posts) {
        post(p);
    }
    // Nothing is dispatched until every post is in the queue, so later updates find earlier
    // entries still waiting.
    queue.dispatch();
    EXPECT_EQ(heard, GetParam().dispatched);
}

// In the third case X=1 waits first and "add Y" second. The next update of X passes the record
// about Y and lands in the first entry, so X=2 comes out ahead of "add Y". In the second case the
// records name X, so the last update needs an entry of its own behind them.
INSTANTIATE_TEST_SUITE_P(
    Table, QueueMerging,
    ::testing::Values(
        MergeCase{"TwoUpdatesOfOneInstrumentMeet", {{'u', u"X", 1}, {'u', u"X", 2}}, {"X=2"}},
        MergeCase{"ARecordNamingTheInstrumentEndsItsMerging",
                  {{'u', u"X", 1}, {'r', u"X"}, {'a', u"X"}, {'u', u"X", 2}},
                  {"X=1", "remove X", "add X", "X=2"}},
        MergeCase{"ARecordNamingAnotherInstrumentLeavesTheMergeOpen",
                  {{'u', u"X", 1}, {'a', u"Y"}, {'u', u"X", 2}},
                  {"X=2", "add Y"}},
        MergeCase{"AnUpdateAfterTheRecordStartsAfreshBehindIt",
                  {{'a', u"X"}, {'u', u"X", 1}, {'u', u"X", 2}, {'r', u"X"}, {'u', u"X", 3}},
                  {"add X", "X=2", "remove X", "X=3"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Norvane::Data::DataStreaming
