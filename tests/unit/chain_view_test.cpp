// The notifications that bring a chain view from what its client knows to the chain now: applied
// in order to the client's list, they give exactly the view's members.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/chain_view.h"

namespace Norvane::Platforms::detail {
namespace {

// Replays the notifications of a chain view on a client's list and checks that they lead to the
// view. For each case, viewMembers cuts the shown part out of the chain into desired, then
// viewChanges compares it with what the client has seen and fills the list of changes. The test
// applies those to a copy of seen, asserting at each step that the position and the old member fit
// the list as it stands then. Order therefore matters as much as content.
struct ViewCase {
    const char* name;
    std::vector<int> seen;
    std::vector<int> members;
    int begin;
    int count;
    std::vector<int> shown;  // what the view shows of members
};

class ViewChanges : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewChanges, AppliedInOrderTheyGiveTheViewsMembers) {
    const ViewCase& c = GetParam();
    std::vector<int> desired = {7, 7, 7};  // what a buffer held before
    viewMembers(c.members, c.begin, c.count, desired);
    std::vector<int> list = c.seen;
    // Two stale entries stand in the output, so a viewChanges that appended would fail: with begin
    // 0, the first would be an Add at index 99 of a short list.
    std::vector<ViewChange> changes(2, ViewChange{ViewChangeKind::Add, 99, -1, 99});
    viewChanges(c.seen, desired, c.begin, changes);
    for (const ViewChange& change : changes) {
        // Positions count from the start of the chain, list indexes from the start of the view.
        // With begin 2, seen {3, 4} and view {3, 9, 5}, the change of 4 to 9 is at position 3,
        // index 1, and the addition of 5 at position 4, index 2.
        const auto at = static_cast<std::size_t>(change.position - c.begin);
        switch (change.kind) {
            case ViewChangeKind::Add:
                ASSERT_EQ(at, list.size()) << "additions come at the end";
                list.push_back(change.newMember);
                break;
            case ViewChangeKind::Change:
                ASSERT_LT(at, list.size());
                ASSERT_EQ(list[at], change.oldMember);
                list[at] = change.newMember;
                break;
            case ViewChangeKind::Remove:
                // Going from five members to two, the removals have to come at positions 4, 3 and
                // 2; ascending order would fail here at once.
                ASSERT_EQ(at + 1, list.size()) << "removals come from the end";
                ASSERT_EQ(list[at], change.oldMember);
                list.pop_back();
                break;
        }
    }
    EXPECT_EQ(desired, c.shown);
    EXPECT_EQ(list, desired);
}

// The largest int makes begin + count overflow when added as ints; the case that uses it begins at
// 1.
constexpr int kToTheEnd = std::numeric_limits<int>::max();

// A count of -1 shows everything from begin on. Inserting or erasing at the front has no special
// notification: the members shift, so positions change and the length is adjusted at the end.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewChanges,
    ::testing::Values(ViewCase{"Opening", {}, {1, 2, 3}, 0, -1, {1, 2, 3}},
                      ViewCase{"NothingChanged", {1, 2, 3}, {1, 2, 3}, 0, -1, {1, 2, 3}},
                      ViewCase{"OneReplaced", {1, 2, 3}, {1, 9, 3}, 0, -1, {1, 9, 3}},
                      ViewCase{"GrownAtTheEnd", {1, 2}, {1, 2, 3, 4}, 0, -1, {1, 2, 3, 4}},
                      ViewCase{"ShrunkBySeveral", {1, 2, 3, 4, 5}, {1, 2}, 0, -1, {1, 2}},
                      ViewCase{"InsertedAtTheFront", {1, 2, 3}, {0, 1, 2, 3}, 0, -1, {0, 1, 2, 3}},
                      ViewCase{"ErasedAtTheFront", {1, 2, 3, 4}, {2, 3, 4}, 0, -1, {2, 3, 4}},
                      ViewCase{"EmptiedOut", {1, 2, 3}, {}, 0, -1, {}},
                      ViewCase{"FromABeginIndex", {3, 4}, {1, 2, 3, 9, 5}, 2, -1, {3, 9, 5}},
                      ViewCase{"WithACount", {1, 2}, {0, 1, 2, 3, 4}, 1, 3, {1, 2, 3}},
                      ViewCase{"ACountPastTheEnd", {}, {1, 2, 3}, 1, kToTheEnd, {2, 3}},
                      ViewCase{"ABeginPastTheEnd", {5}, {1, 2}, 4, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Norvane::Platforms::detail
