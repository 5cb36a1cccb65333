// The objects the simulated services hand to their clients during a call: field lists, maps of
// instruments to field lists, and string lists. They read data the market built beforehand.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zentmgr.h"

namespace Norvane::Platforms::detail {

struct FieldEntry {
    const std::u16string* name;  // the market's field name registry; stable for its whole life
    std::u16string formatted;
    ORRA_Value raw;
};
using FieldEntries = std::vector<FieldEntry>;

struct BatchEntry {
    // The core's own name of the instrument; instruments are never removed, and their names
    // never move.
    const std::u16string* instrument = nullptr;
    FieldEntries fields;
};
using Batch = std::vector<BatchEntry>;

// A field list that belongs to whoever made it; release() does nothing.
class FieldListView : public ListPairFieldValueAccessor {
  public:
    explicit FieldListView(const FieldEntries* fields) : m_fields(fields) {}

    void reserved0() override {}
    bool moveFirst() override {
        m_position = 0;
        return !m_fields->empty();
    }
    bool moveNext() override {
        if (m_position < m_fields->size()) {
            ++m_position;
        }
        return m_position < m_fields->size();
    }
    void reserved1() override {}
    const char16_t* getFieldName() override {
        return m_position < m_fields->size() ? (*m_fields)[m_position].name->c_str() : u"";
    }
    const char16_t* getFormattedValue() override {
        return m_position < m_fields->size() ? (*m_fields)[m_position].formatted.c_str() : u"";
    }
    const ORRA_Value& getRawValue() override {
        static const ORRA_Value kNone;
        return m_position < m_fields->size() ? (*m_fields)[m_position].raw : kNone;
    }
    void release() override {}

    ~FieldListView() override = default;
    FieldListView(const FieldListView&) = default;
    FieldListView& operator=(const FieldListView&) = default;

  protected:
    void rebind(const FieldEntries* fields) { m_fields = fields; }

  private:
    const FieldEntries* m_fields;
    std::size_t m_position = 0;
};

// The result of getCurrentFields: owns its fields and deletes itself on release().
class OwnedFieldList final : public FieldListView {
  public:
    OwnedFieldList(FieldEntries fields, std::shared_ptr<std::atomic<std::int64_t>> live)
        : FieldListView(nullptr), m_own(std::move(fields)), m_live(std::move(live)) {
        rebind(&m_own);
        m_live->fetch_add(1);
    }
    void release() override { delete this; }

  private:
    ~OwnedFieldList() override { m_live->fetch_sub(1); }
    FieldEntries m_own;
    std::shared_ptr<std::atomic<std::int64_t>> m_live;
};

class BatchMap final : public MapInstrumentToFieldValueAccessor {
  public:
    explicit BatchMap(const Batch& batch) : m_batch(batch) {
        m_views.reserve(batch.size());
        for (const BatchEntry& entry : batch) {
            m_views.emplace_back(&entry.fields);
        }
    }
    ~BatchMap() override = default;
    BatchMap(const BatchMap&) = delete;
    BatchMap& operator=(const BatchMap&) = delete;

    void reserved0() override {}
    ListPairFieldValueAccessor* getFirstFieldList() override {
        m_position = 0;
        return current();
    }
    ListPairFieldValueAccessor* getNextFieldList() override {
        if (m_position < m_batch.size()) {
            ++m_position;
        }
        return current();
    }
    bool isEmptyMap() override { return m_batch.empty(); }
    ListPairFieldValueAccessor* findFieldList(const char16_t* lpwInstrument) override {
        if (lpwInstrument == nullptr) {
            return nullptr;
        }
        if (m_index.empty() && !m_batch.empty()) {
            for (std::size_t i = m_batch.size(); i-- > 0;) {
                m_index[*m_batch[i].instrument] = i;  // the first entry of a name wins
            }
        }
        auto it = m_index.find(lpwInstrument);
        if (it == m_index.end()) {
            return nullptr;
        }
        m_position = it->second;
        return current();
    }
    const char16_t* getCurrentInstrument() override {
        return m_position < m_batch.size() ? m_batch[m_position].instrument->c_str() : nullptr;
    }

  private:
    ListPairFieldValueAccessor* current() {
        return m_position < m_batch.size() ? &m_views[m_position] : nullptr;
    }

    const Batch& m_batch;
    std::vector<FieldListView> m_views;
    std::unordered_map<std::u16string, std::size_t> m_index;
    std::size_t m_position = 0;
};

// A list of strings the service reads out to a client.
class StringList final : public IDSStringListAccessor {
  public:
    explicit StringList(const std::vector<std::u16string>* list) : m_list(list) {}
    const char16_t* getElement() override { return at(m_position); }
    const char16_t* getHead() override {
        m_position = 0;
        return at(m_position);
    }
    const char16_t* getNext() override {
        if (m_position < m_list->size()) {
            ++m_position;
        }
        return at(m_position);
    }
    bool isEmpty() override { return m_list->empty(); }
    void copy(const std::vector<std::u16string>& /*list*/) override {}

  private:
    const char16_t* at(std::size_t position) const {
        return position < m_list->size() ? (*m_list)[position].c_str() : nullptr;
    }
    const std::vector<std::u16string>* m_list;
    std::size_t m_position = 0;
};

// Reads a client's string list during the call that hands it over.
inline std::vector<std::u16string> readAll(IDSStringListAccessor* list) {
    std::vector<std::u16string> out;
    if (list == nullptr) {
        return out;
    }
    for (const char16_t* text = list->getHead(); text != nullptr; text = list->getNext()) {
        out.emplace_back(text);
    }
    return out;
}

}  // namespace Norvane::Platforms::detail
