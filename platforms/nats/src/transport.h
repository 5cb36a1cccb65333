// What a host's network source needs of its connection: subscriptions that hand it every
// message, a round trip, the server's refusals, and reads of the bucket. Link is the connection
// to a NATS server; a fuzzer stands an in-memory one in its place.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/nats/platform.h"

namespace Norvane::Nats::detail {

// A message as the subscriber sees it, valid during the call.
struct Message {
    std::string_view subject;
    std::string_view data;
    std::string_view reply;  // empty when no answer is asked for
    // Its place among its subscription's messages, from 1, in the order they are delivered.
    std::uint64_t number = 0;
};

struct TransportEvents {
    // On the connection's threads.
    std::function<void()> disconnected;
    std::function<void()> reconnected;
    // A subscription the server refused (NATS_NOT_PERMITTED, with the server's text) or a slow
    // consumer (NATS_SLOW_CONSUMER); sub may be null.
    std::function<void(natsSubscription* sub, natsStatus status, const std::string& text)> error;
    // Every message of every subscription made here.
    std::function<void(natsSubscription* sub, const Message& message)> message;
    // A key written with putAsync that the bucket did not take (refused, or no acknowledgement
    // in time): the writer writes it again.
    std::function<void(const std::string& key)> putFailed;
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Null when the subscription could not be made.
    virtual natsSubscription* subscribe(const std::string& subject, int pendingMessages) = 0;
    virtual void unsubscribe(natsSubscription* sub) = 0;
    // A round trip to the server: what it refused before is known after.
    virtual natsStatus flush(std::chrono::milliseconds timeout) = 0;
    // The server's last error text is about this subject.
    virtual bool refused(const std::string& subject) = 0;
    // A key of the bucket; nullopt when it is absent (status NATS_NOT_FOUND) or cannot be read.
    virtual std::optional<std::string> read(const std::string& key, natsStatus* status) = 0;
    // Messages the subscription let go of so far (a slow consumer).
    virtual std::int64_t dropped(natsSubscription* sub) = 0;
    // A number past every message of the subscription delivered or waiting to be when this was
    // called: one numbered above it came later (nullopt: the subscription is gone).
    virtual std::optional<std::uint64_t> received(natsSubscription* sub) = 0;
    // A request and its answer; nullopt when none came in time (or nobody listens).
    virtual std::optional<std::string> request(const std::string& subject, const std::string& data,
                                               std::chrono::milliseconds timeout) = 0;
};

// Connects with the settings; the transport calls the events until it is destroyed.
using TransportFactory =
    std::function<std::unique_ptr<Transport>(const NatsSettings&, TransportEvents)>;

}  // namespace Norvane::Nats::detail
