// A chain view: what a client opened of a chain (a begin index and a count) and the members it
// has been told of. The notifications that bring the client from what it knows to the chain's
// membership now are derived here, the same for every platform.
#pragma once

#include <cstdint>
#include <vector>

class IVelaRealtimeClient;

namespace Norvane::Platforms::detail {

struct ChainView {
    int chain;  // -1: nothing to follow
    IVelaRealtimeClient* client;
    int begin;
    int count;              // negative: to the end
    std::vector<int> seen;  // the members as the client knows them, from begin on
    bool opened = false;    // its opening status was sent
};

enum class ViewChangeKind { Add, Change, Remove };

struct ViewChange {
    ViewChangeKind kind;
    int position;   // absolute, in the chain
    int oldMember;  // -1 for an addition
    int newMember;  // -1 for a removal
};

// Both fill a vector the caller keeps: a big chain's view is tens of thousands of members, and
// one allocation of that size per edit makes glibc's malloc consolidate every small chunk freed
// since the last one.

// The members a view from begin with count shows; any count at or past the end means "to the
// end", and the sum is never formed, so a count near INT_MAX cannot overflow.
void viewMembers(const std::vector<int>& members, int begin, int count, std::vector<int>& out);

// Changes in position order, then additions at the end, then removals from the end: the
// positions every notification names are right for a list that applies them in order.
void viewChanges(const std::vector<int>& seen, const std::vector<int>& desired, int begin,
                 std::vector<ViewChange>& out);

}  // namespace Norvane::Platforms::detail
