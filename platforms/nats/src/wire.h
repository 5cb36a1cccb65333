// Where things are on the network and how they are read and written: the subjects and bucket
// keys of instruments and chains, and the conversion between the platform's typed field values
// and the protobuf messages of proto/market.proto.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market.pb.h"
#include "norvane/platforms/market_types.h"

namespace Norvane::Nats::wire {

// Subjects and keys under a root (default "nv"): instrument and chain names become one token
// each, bytes outside [A-Za-z0-9-] written as _XX (hex), so any name is a valid subject token and
// bucket key and no name reaches another's subject.
std::string token(std::string_view name);
std::optional<std::string> untoken(std::string_view token);

class Names {
  public:
    Names(std::string root = "nv", std::string bucket = "NV_MARKET")
        : m_root(std::move(root)),
          m_bucket(std::move(bucket)),
          m_tickPrefix(m_root + ".tick."),
          m_chainPrefix(m_root + ".chain."),
          m_batchPrefix(m_root + ".batch."),
          m_heartbeat(m_root + ".feed.heartbeat") {}

    const std::string& root() const { return m_root; }
    const std::string& bucket() const { return m_bucket; }
    // Every tick subject starts with this, every chain subject with chainPrefix().
    const std::string& tickPrefix() const { return m_tickPrefix; }
    const std::string& chainPrefix() const { return m_chainPrefix; }
    std::string tickSubject(std::string_view instrument) const {
        return m_tickPrefix + token(instrument);
    }
    std::string chainSubject(std::string_view chain) const { return m_chainPrefix + token(chain); }
    // A batching feed's shard subjects: the prefix and the shard's number.
    const std::string& batchPrefix() const { return m_batchPrefix; }
    std::string batchSubject(std::uint32_t shard) const {
        return m_batchPrefix + std::to_string(shard);
    }
    const std::string& heartbeatSubject() const { return m_heartbeat; }
    static std::string imageKey(std::string_view instrument) { return "i." + token(instrument); }
    static std::string chainKey(std::string_view chain) { return "c." + token(chain); }
    static std::string catalogueKey() { return "catalogue"; }
    // The feed serving the market now renews it with each heartbeat.
    static std::string leaseKey() { return "lease"; }
    // Where a host asks the feed for the latest deltas of an instrument.
    std::string historySubject() const { return m_root + ".feed.history"; }

  private:
    std::string m_root;
    std::string m_bucket;
    std::string m_tickPrefix;
    std::string m_chainPrefix;
    std::string m_batchPrefix;
    std::string m_heartbeat;
};

// A digest of a message's bytes, the same on every machine and build (MurmurHash64A, seed 0):
// a feed chains each instrument's deltas by it, and a host tells two deltas apart by it.
std::uint64_t digest(std::string_view bytes);

// The shard of an instrument among `shards` (above 0): FNV-1a of its UTF-8 name, the same on
// every machine and build, so that a feed and its hosts agree.
std::uint32_t shardOf(std::string_view instrument, std::uint32_t shards);
// The shard a batch subject names, when it is one below `shards`.
std::optional<std::uint32_t> shardOfSubject(std::string_view subject, const Names& names,
                                            std::uint32_t shards);
// A DeltaBatch written and read without a copy of each delta: appended to as the feed serializes
// its deltas, and walked over the message's own bytes by a host. readBatch hands each delta's
// bytes to `each` and returns false, having handed some or none, when the bytes are not a
// DeltaBatch (a field other than the deltas, a length beyond the end).
void appendToBatch(std::string& batch, std::string_view delta);
bool readBatch(std::string_view batch, const std::function<void(std::string_view)>& each);

// Writes every part of out, so that a field written before can be written over: a typed value of
// the same kind as before keeps its message.
void toWire(const Platforms::FieldValue& field, norvane::wire::Field& out);
Platforms::FieldValue fromWire(const norvane::wire::Field& field);
// As fromWire, into a value that keeps its strings' storage for the next one.
void fromWire(const norvane::wire::Field& field, Platforms::FieldValue& out);

// Every field of an image or a delta, for the core.
inline std::vector<Platforms::FieldValue> fieldsOf(
    const google::protobuf::RepeatedPtrField<norvane::wire::Field>& fields) {
    std::vector<Platforms::FieldValue> out;
    out.reserve(static_cast<std::size_t>(fields.size()));
    for (const norvane::wire::Field& field : fields) {
        out.push_back(fromWire(field));
    }
    return out;
}
// As fieldsOf, into a list that keeps its storage: a list reused delta after delta allocates
// nothing once it has held as many fields.
inline void fieldsInto(const google::protobuf::RepeatedPtrField<norvane::wire::Field>& fields,
                       std::vector<Platforms::FieldValue>& out) {
    out.resize(static_cast<std::size_t>(fields.size()));
    for (int i = 0; i < fields.size(); ++i) {
        fromWire(fields.Get(i), out[static_cast<std::size_t>(i)]);
    }
}

}  // namespace Norvane::Nats::wire
