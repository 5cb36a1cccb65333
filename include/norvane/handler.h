// EventHandler, the comparable delegate behind the six event handler types, and the immutable
// handler lists the channel keeps per event.
//
// Threads: a handler runs on the thread of the service that reported the event (the simulated
// market's delivery thread, or the caller of SimulatedMarket::advance in stepped mode), or, when
// the channel has an EventQueue (event_queue.h), on the host's thread inside its dispatch.
// Handlers of one subscription never run at the same time. From inside a handler the host may
// read the record, keep it, and call any operation of the channel that raised it (Subscribe,
// Unsubscribe, Pause, Resume, the sorting operations, Dispose); inside dispatch, any operation of
// any channel. A handler that throws is caught where the library calls it; the remaining
// handlers of that event still run. On a service's thread a handler should return quickly: it
// holds up the delivery of everything behind it. To update a UI, give the channel a queue.
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvane/records.h"

namespace Norvane::Data::DataStreaming {

class DataStreamChannel;

template <class Args>
class EventHandler {
  public:
    using Function = void (*)(DataStreamChannel& sender, const Args& e);

    // "No handler".
    EventHandler() noexcept = default;

    // A free function.
    EventHandler(Function function)  // NOLINT(google-explicit-constructor)
        : m_kind(function != nullptr ? Kind::Function : Kind::None) {
        if (function != nullptr) {
            m_call = function;
            std::memcpy(m_identity.data(), &function, sizeof function);
        }
    }

    // A member function on a target object; equal to any handler of the same function and target.
    template <class T>
    EventHandler(T* target, void (T::*method)(DataStreamChannel&, const Args&))
        : m_kind(Kind::Member), m_target(target) {
        static_assert(sizeof method <= kIdentitySize);
        m_call = [target, method](DataStreamChannel& sender, const Args& e) {
            (target->*method)(sender, e);
        };
        std::memcpy(m_identity.data(), &method, sizeof method);
    }

    template <class T>
    EventHandler(const T* target, void (T::*method)(DataStreamChannel&, const Args&) const)
        : m_kind(Kind::Member), m_target(target) {
        static_assert(sizeof method <= kIdentitySize);
        m_call = [target, method](DataStreamChannel& sender, const Args& e) {
            (target->*method)(sender, e);
        };
        std::memcpy(m_identity.data(), &method, sizeof method);
    }

    // Any other callable. It equals its own copies only. An empty one (a std::function without
    // a target, a null pointer to member) is no handler.
    template <class F,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EventHandler> &&
                                       !std::is_pointer_v<std::decay_t<F>> &&
                                       !std::is_function_v<std::remove_reference_t<F>> &&
                                       std::is_invocable_v<F&, DataStreamChannel&, const Args&>>>
    EventHandler(
        F&& callable)  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
        : m_call(std::forward<F>(callable)) {
        if (m_call) {
            m_kind = Kind::Callable;
            m_token = std::make_shared<char>();
            m_target = m_token.get();
        }
    }

    void operator()(DataStreamChannel& sender, const Args& e) const {
        if (m_call) {
            m_call(sender, e);
        }
    }

    explicit operator bool() const noexcept { return m_kind != Kind::None; }

    friend bool operator==(const EventHandler& a, const EventHandler& b) noexcept {
        return a.m_kind == b.m_kind && a.m_target == b.m_target && a.m_identity == b.m_identity;
    }

  private:
    enum class Kind { None, Function, Member, Callable };
    static constexpr std::size_t kIdentitySize = 2 * sizeof(void*) + sizeof(std::ptrdiff_t);

    Kind m_kind = Kind::None;
    const void* m_target = nullptr;
    std::array<unsigned char, kIdentitySize> m_identity{};
    std::shared_ptr<char> m_token;
    std::function<void(DataStreamChannel&, const Args&)> m_call;
};

using UpdateEventHandler = EventHandler<UpdateEventArgs>;
using MultiUpdateEventHandler = EventHandler<MultiUpdateEventArgs>;
using MultiChangeEventHandler = EventHandler<MultiChangeEventArgs>;
using StatusEventHandler = EventHandler<StatusEventArgs>;
using ChainStatusEventHandler = EventHandler<ChainStatusEventArgs>;
using GenericMessageErrorEventHandler = EventHandler<GenericMessageErrorEventArgs>;

// A value: adding or removing a handler builds a new list, so a list handed out never changes.
template <class Args>
using HandlerList = std::shared_ptr<const std::vector<EventHandler<Args>>>;

}  // namespace Norvane::Data::DataStreaming
