/*
 * Gives the mocked realtime and chain services default actions that append a line of text to
 * calls, prefixed with the double that was reached: rt0. to rt3. for the update rates, cm. for the
 * chain manager, aggregatorN. and observerN. for the objects handed out by addClient and
 * addChainClient. The lines share one vector, so their order is the order of the calls across the
 * services. The actions capture the log itself, so it must outlive the calls made on the
 * platform's doubles. They are ON_CALL defaults: an expectation that brings its own action
 * replaces the recording for that method.
 */
#include "call_log.h"

#include <sstream>

namespace Norvane::Testing {

using ::testing::_;
using ::testing::Invoke;

// Null becomes <null>, so it stays distinct from an empty text, which adds nothing. A unit of 0x80
// or more becomes one question mark, so a character stored as a surrogate pair shows as two.
std::string narrow(const char16_t* text) {
    if (text == nullptr) {
        return "<null>";
    }
    std::string out;
    for (; *text != 0; ++text) {
        out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return out;
}

// Reads the list through its own cursor, from getHead until a null pointer, so the caller's
// position in it is lost. Items A and B give [A,B], a list without items gives [], and a null list
// gives <null>.
std::string listText(IDSStringListAccessor* list) {
    if (list == nullptr) {
        return "<null>";
    }
    std::string out = "[";
    bool first = true;
    for (const char16_t* t = list->getHead(); t != nullptr; t = list->getNext()) {
        out += (first ? "" : ",") + narrow(t);
        first = false;
    }
    return out + "]";
}

CallLog::CallLog(MockPlatform& platform) {
    // Rates 0 to 3 are the four doubles of MockPlatform::rates; a higher bound would make
    // realtimeAt throw.
    for (int rate = 0; rate < 4; ++rate) {
        auto& rt = platform.realtimeAt(rate);
        // The actions capture this prefix by value because they run long after the loop pass that
        // made it.
        const std::string r = "rt" + std::to_string(rate) + ".";
        ON_CALL(rt, subscribeSingle(_, _, _, _, _, _))
            .WillByDefault(Invoke([this, r](IVelaRealtimeClient*, const char16_t* s1,
                                            const char16_t* s2, const char16_t* mode,
                                            const char16_t* inst, IDSStringListAccessor* fields) {
                calls.push_back(r + "subscribeSingle(" + narrow(s1) + "," + narrow(s2) + "," +
                                narrow(mode) + "," + narrow(inst) + "," + listText(fields) + ")");
                // Stated because gMock would otherwise answer false for a bool method.
                return true;
            }));
        ON_CALL(rt, subscribeList(_, _, _, _, _, _))
            .WillByDefault(
                Invoke([this, r](IVelaRealtimeClient*, const char16_t* s1, const char16_t* s2,
                                 const char16_t* mode, IDSStringListAccessor* insts,
                                 IDSStringListAccessor* fields) {
                    calls.push_back(r + "subscribeList(" + narrow(s1) + "," + narrow(s2) + "," +
                                    narrow(mode) + "," + listText(insts) + "," + listText(fields) +
                                    ")");
                    return true;
                }));
        ON_CALL(rt, unsubscribeSingle(_, _, _))
            .WillByDefault(
                Invoke([this, r](IVelaRealtimeClient*, const char16_t* inst, bool replaced) {
                    calls.push_back(r + "unsubscribeSingle(" + narrow(inst) + "," +
                                    (replaced ? "true" : "false") + ")");
                    return true;
                }));
        ON_CALL(rt, removeClient(_)).WillByDefault(Invoke([this, r](IVelaRealtimeClient*) {
            calls.push_back(r + "removeClient");
            return true;
        }));
        ON_CALL(rt, pauseClient(_)).WillByDefault(Invoke([this, r](IVelaRealtimeClient*) {
            calls.push_back(r + "pauseClient");
        }));
        ON_CALL(rt, resumeClient(_)).WillByDefault(Invoke([this, r](IVelaRealtimeClient*) {
            calls.push_back(r + "resumeClient");
        }));
        ON_CALL(rt, addClient(_))
            .WillByDefault(Invoke([this, r](IVelaRealtimeClient* client) -> IRealtimeAggregator* {
                calls.push_back(r + "addClient");
                // Set before the check below, so the client is known even when the answer is null.
                // There is one pointer for the four rates, so the latest registration wins, and
                // removeClient does not reset it.
                realtimeClient = client;
                if (!handOutAggregators) {
                    return nullptr;
                }
                // Held by unique_ptr so that the raw pointer given to the caller stays valid when
                // the vector grows. The reference itself points into the vector and is good only
                // until the next emplace_back, so the actions below capture the name instead.
                auto& aggregator = aggregators.emplace_back(
                    std::make_unique<::testing::NiceMock<MockAggregator>>());
                // The size is taken after the insertion, so the first is aggregator0. Numbering
                // runs across the rates: one client added at rt0 and then one at rt2 give
                // aggregator0 and aggregator1.
                const std::string name =
                    "aggregator" + std::to_string(aggregators.size() - 1) + ".";
                ON_CALL(*aggregator, putActive(_)).WillByDefault(Invoke([this, name](bool on) {
                    calls.push_back(name + "putActive(" + (on ? "true" : "false") + ")");
                }));
                ON_CALL(*aggregator, putUpdateMultiSymMode(_))
                    .WillByDefault(Invoke([this, name](bool on) {
                        calls.push_back(name + "putUpdateMultiSymMode(" + (on ? "true" : "false") +
                                        ")");
                    }));
                // Release is recorded and counted but frees nothing: the mock stays in
                // aggregators, so a call that comes after the release still shows up in the log.
                ON_CALL(*aggregator, release()).WillByDefault(Invoke([this, name] {
                    calls.push_back(name + "release");
                    ++aggregatorReleases;
                }));
                return aggregator.get();
            }));
    }
    auto& chain = platform.chain;
    ON_CALL(chain, openChain(_, _, _, _, _, _))
        .WillByDefault(
            Invoke([this](IVelaChainManagerClient*, IVelaRealtimeClient*, const char16_t* s,
                          const char16_t* c, std::int32_t begin, std::int32_t count) {
                calls.push_back("cm.openChain(" + narrow(s) + "," + narrow(c) + "," +
                                std::to_string(begin) + "," + std::to_string(count) + ")");
                return true;
            }));
    // Same arguments as openChain but a different name in the line, so a table tells which of the
    // two was called.
    ON_CALL(chain, openChainWithRepetition(_, _, _, _, _, _))
        .WillByDefault(
            Invoke([this](IVelaChainManagerClient*, IVelaRealtimeClient*, const char16_t* s,
                          const char16_t* c, std::int32_t begin, std::int32_t count) {
                calls.push_back("cm.openChainWithRepetition(" + narrow(s) + "," + narrow(c) + "," +
                                std::to_string(begin) + "," + std::to_string(count) + ")");
                return true;
            }));
    ON_CALL(chain, removeChainClient(_)).WillByDefault(Invoke([this](IVelaChainManagerClient*) {
        calls.push_back("cm.removeChainClient");
        return true;
    }));
    ON_CALL(chain, pauseChainClient(_)).WillByDefault(Invoke([this](IVelaChainManagerClient*) {
        calls.push_back("cm.pauseChainClient");
    }));
    ON_CALL(chain, resumeChainClient(_)).WillByDefault(Invoke([this](IVelaChainManagerClient*) {
        calls.push_back("cm.resumeChainClient");
    }));
    ON_CALL(chain, addChainClient(_))
        .WillByDefault(Invoke([this](IVelaChainManagerClient* client) -> IChainElementsObserver* {
            calls.push_back("cm.addChainClient");
            chainClient = client;
            if (!handOutObservers) {
                return nullptr;
            }
            // Observers follow the same scheme as aggregators, with their own numbering from 0 and
            // ownership in observers.
            auto& observer =
                observers.emplace_back(std::make_unique<::testing::NiceMock<MockObserver>>());
            const std::string name = "observer" + std::to_string(observers.size() - 1) + ".";
            ON_CALL(*observer, putActive(_)).WillByDefault(Invoke([this, name](bool on) {
                calls.push_back(name + "putActive(" + (on ? "true" : "false") + ")");
            }));
            ON_CALL(*observer, release()).WillByDefault(Invoke([this, name] {
                calls.push_back(name + "release");
                ++observerReleases;
            }));
            return observer.get();
        }));
}

// Frees the aggregators and observers still held, so pointers handed out earlier end here, while
// the platform's doubles keep actions that refer to this log.
CallLog::~CallLog() = default;

}  // namespace Norvane::Testing
