// Hand-made field lists and multi-instrument maps, built from a table in a test.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zentmgr.h"

namespace Norvane::Testing {

// The three parts are independent: nothing derives the formatted text from the raw value, so a
// test that needs them to agree sets both.
struct FakeField {
    std::u16string name;
    std::u16string formatted;
    ORRA_Value raw;
};

// The empty flag travels beside the value and does not clear it: price(5, true) stores 5 and is
// marked empty.
ORRA_Value price(double value, bool empty = false);
ORRA_Value integer(std::int64_t value, bool empty = false);
ORRA_Value date(int year, int month, int day, bool empty = false);
ORRA_Value timeOfDay(int hour, int minute, int second, bool empty = false, int millisecond = 0);
ORRA_Value charLen(const char* text);
ORRA_Value enumerated(const char* text, int number = 0);
ORRA_Value text8(const char* text);

// Kinds of sort values for random traces: 0 prices, 1 integers, 2 dates, 3 times, 4 texts with
// length, 5 plain texts, each with some empty values and about `spread` distinct ones; 6 mixes
// kinds and unordered prices, so that no consistent order exists.
constexpr int kInconsistentKind = 6;
ORRA_Value randomSortValue(std::mt19937& rng, int kind, int spread);

// A cursor over a fixed vector of fields, standing on the first field from the start. With two
// fields, moveFirst and the first moveNext answer true and the second moveNext answers false.
// Reading a field of an empty list or past the end throws std::out_of_range, unless nullTexts
// answers first for the texts.
class FakeFieldList : public ListPairFieldValueAccessor {
  public:
    FakeFieldList() = default;
    explicit FakeFieldList(std::vector<FakeField> fields) : m_fields(std::move(fields)) {}
    void reserved0() override {}
    bool moveFirst() override {
        m_position = 0;
        return !m_fields.empty();
    }
    bool moveNext() override {
        // The position stops at the size, so further calls past the end keep answering false.
        if (m_position < m_fields.size()) {
            ++m_position;
        }
        return m_position < m_fields.size();
    }
    void reserved1() override {}
    const char16_t* getFieldName() override {
        // The pointer leads into the stored string, so it lasts as long as this list and its
        // fields do.
        return nullTexts ? nullptr : m_fields.at(m_position).name.c_str();
    }
    const char16_t* getFormattedValue() override {
        return nullTexts ? nullptr : m_fields.at(m_position).formatted.c_str();
    }
    // Not affected by nullTexts: the raw value stays readable when the texts are null.
    const ORRA_Value& getRawValue() override { return m_fields.at(m_position).raw; }
    // Counted, so a test sees each list released once.
    void release() override { ++releases; }
    ~FakeFieldList() override = default;
    // A copy takes the cursor, the release count and nullTexts along with the fields.
    FakeFieldList(const FakeFieldList&) = default;
    FakeFieldList& operator=(const FakeFieldList&) = default;

    int releases = 0;
    // A service that answers null texts.
    bool nullTexts = false;

  private:
    std::vector<FakeField> m_fields;
    std::size_t m_position = 0;
};

// Instruments in the order they were added, with one cursor shared by the first, next, find and
// current calls.
class FakeMap : public MapInstrumentToFieldValueAccessor {
  public:
    FakeMap() = default;
    // Fill the map before handing out field lists: growing the vector moves its entries and
    // invalidates pointers returned earlier. An instrument added twice is kept twice, and
    // findFieldList answers the first.
    void add(std::u16string instrument, std::vector<FakeField> fields) {
        m_entries.emplace_back(std::move(instrument), FakeFieldList(std::move(fields)));
    }
    void reserved0() override {}
    ListPairFieldValueAccessor* getFirstFieldList() override {
        m_position = 0;
        return current();
    }
    ListPairFieldValueAccessor* getNextFieldList() override {
        if (m_position < m_entries.size()) {
            ++m_position;
        }
        return current();
    }
    bool isEmptyMap() override { return m_entries.empty(); }
    ListPairFieldValueAccessor* findFieldList(const char16_t* instrument) override {
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            // Compares the text, not the pointer, so instrument must not be null. A miss leaves
            // the cursor where it was, and getCurrentInstrument still names the earlier entry.
            if (m_entries[i].first == instrument) {
                m_position = i;
                return current();
            }
        }
        return nullptr;
    }
    const char16_t* getCurrentInstrument() override {
        return m_position < m_entries.size() ? m_entries[m_position].first.c_str() : nullptr;
    }
    ~FakeMap() override = default;

  private:
    // Null once the cursor is past the end or the map is empty. The list keeps its own position
    // from an earlier walk, so a reader starts with moveFirst.
    ListPairFieldValueAccessor* current() {
        return m_position < m_entries.size() ? &m_entries[m_position].second : nullptr;
    }
    std::vector<std::pair<std::u16string, FakeFieldList>> m_entries;
    std::size_t m_position = 0;
};

}  // namespace Norvane::Testing
