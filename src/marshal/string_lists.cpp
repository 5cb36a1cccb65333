/*
 * Turns incoming string and field lists into plain string lists, and walks such lists with a
 * cursor that hands out NUL-terminated text. Both accessors follow the same cursor rules: getHead
 * must come before getNext, and copy takes the cursor off the list again.
 */
#include "marshal/string_lists.h"

#include <algorithm>

namespace Norvane::Data::DataStreaming {

namespace {

// Without a NUL, find returns the end and the whole text is kept; u"AB\0C" becomes "AB".
WString untilNul(const std::u16string& s) {
    return WString(s.begin(), std::find(s.begin(), s.end(), u'\0'));
}

}  // namespace

void StringToStlWString(const Text& s, WString& os) {
    if (s) {
        os = untilNul(*s);
    } else {
        os.clear();
    }
}

void StringToStlWString(const std::u16string& s, WString& os) {
    os = untilNul(s);
}

void ListStringToStlListWString(const TextList& listStr, WStringList& wListStr) {
    wListStr.clear();
    wListStr.reserve(listStr.size());
    for (const Text& text : listStr) {
        // An absent text still takes a slot, as an empty string, so positions match the source
        // list.
        StringToStlWString(text, wListStr.emplace_back());
    }
}

void ListFieldDescToStlListWString(const FieldList& listFields, WStringList& wListFields) {
    wListFields.clear();
    wListFields.reserve(listFields.size());
    for (const FieldDescription& field : listFields) {
        StringToStlWString(field.FieldName, wListFields.emplace_back());
    }
}

void LLStringToStlLLWString(const FieldListPerSym& listListFields, WStringListList& wLLFields) {
    wLLFields.clear();
    wLLFields.reserve(listListFields.size());
    for (const FieldList& fields : listListFields) {
        ListFieldDescToStlListWString(fields, wLLFields.emplace_back());
    }
}

const char16_t* DSStringListAccessor::textAt(std::size_t position) const {
    // Null means out of range; an empty string gives a non-null pointer. The pointer lasts only
    // while that string is unchanged.
    return position < m_list.size() ? m_list[position].c_str() : nullptr;
}

const char16_t* DSStringListAccessor::getElement() {
    return m_current == kUnpositioned ? nullptr : textAt(m_current);
}

const char16_t* DSStringListAccessor::getHead() {
    m_current = 0;
    return textAt(m_current);
}

const char16_t* DSStringListAccessor::getNext() {
    // The cursor stops at size(): with two texts it goes 0, 1, 2, and further calls leave it at 2.
    if (m_current == kUnpositioned || m_current >= m_list.size()) {
        return nullptr;
    }
    ++m_current;
    return textAt(m_current);
}

void DSStringListAccessor::copy(const WStringList& list) {
    if (&list != &m_list) {
        m_list = list;
    }
    m_current = kUnpositioned;
}

const char16_t* StringListView::textAt(std::size_t position) const {
    return position < size() ? (*m_list)[position].c_str() : nullptr;
}

const char16_t* StringListView::getElement() {
    return m_current == kUnpositioned ? nullptr : textAt(m_current);
}

const char16_t* StringListView::getHead() {
    m_current = 0;
    return textAt(m_current);
}

const char16_t* StringListView::getNext() {
    if (m_current == kUnpositioned || m_current >= size()) {
        return nullptr;
    }
    ++m_current;
    return textAt(m_current);
}

void StringListView::copy(const WStringList& list) {
    // Compared with m_own, not with the viewed list, so copying an outside list already in view
    // still takes its contents.
    if (&list != &m_own) {
        m_own = list;
    }
    // From here on the view reads its own copy and no longer follows an outside list.
    m_list = &m_own;
    m_current = kUnpositioned;
}

}  // namespace Norvane::Data::DataStreaming
