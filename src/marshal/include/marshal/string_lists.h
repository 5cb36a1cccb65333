// Conversions from host texts and lists to the 16-bit strings and string lists the services read,
// and DSStringListAccessor, the accessor that presents such a list to a service.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dsstringlist.h"
#include "norvane/records.h"
#include "norvane/text.h"

namespace Norvane::Data::DataStreaming {

using WString = std::u16string;
using WStringList = std::vector<WString>;
using WStringListList = std::vector<WStringList>;

// Each conversion replaces its output. Code units are copied unchanged up to the first NUL.
// An absent text, list element or field name becomes an empty string in its place, so positions
// are kept.
void StringToStlWString(const Text& s, WString& os);
void StringToStlWString(const std::u16string& s, WString& os);
void ListStringToStlListWString(const TextList& listStr, WStringList& wListStr);
void ListFieldDescToStlListWString(const FieldList& listFields, WStringList& wListFields);
void LLStringToStlLLWString(const FieldListPerSym& listListFields, WStringListList& wLLFields);

class DSStringListAccessor final : public IDSStringListAccessor {
  public:
    DSStringListAccessor() = default;
    explicit DSStringListAccessor(WStringList list) : m_list(std::move(list)) {}

    // Before the first getHead (and after copy) the cursor is unpositioned: getElement and
    // getNext then answer none.
    const char16_t* getElement() override;
    const char16_t* getHead() override;
    const char16_t* getNext() override;
    bool isEmpty() override { return m_list.empty(); }
    ~DSStringListAccessor() override = default;
    // Replaces the elements with copies of list's; unpositions the cursor.
    void copy(const WStringList& list) override;

    // Filled in place by the channel before the accessor is handed to a service.
    WStringList m_list;

  private:
    static constexpr std::size_t kUnpositioned = static_cast<std::size_t>(-1);
    const char16_t* textAt(std::size_t position) const;

    std::size_t m_current =
        kUnpositioned;  // an element, m_list.size() for the end, or unpositioned
};

// Presents a list that stays the caller's to a service for the length of one call, without
// copying it; nullptr presents the empty list. copy() takes the given list in its place.
class StringListView final : public IDSStringListAccessor {
  public:
    explicit StringListView(const WStringList* list) : m_list(list) {}

    const char16_t* getElement() override;
    const char16_t* getHead() override;
    const char16_t* getNext() override;
    bool isEmpty() override { return size() == 0; }
    ~StringListView() override = default;
    void copy(const WStringList& list) override;

  private:
    static constexpr std::size_t kUnpositioned = static_cast<std::size_t>(-1);
    std::size_t size() const { return m_list != nullptr ? m_list->size() : 0; }
    const char16_t* textAt(std::size_t position) const;

    const WStringList* m_list;
    WStringList m_own;
    std::size_t m_current = kUnpositioned;
};

}  // namespace Norvane::Data::DataStreaming
