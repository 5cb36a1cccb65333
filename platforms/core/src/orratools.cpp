// The simulated platform's typed values: one kind at a time, texts owned by the value.
#include "orratools.h"

#include <utility>

ORRA_Value::ORRA_Value() = default;

ORRA_Value::ORRA_Value(const ORRA_Value& other)
    : m_kind(other.m_kind), m_u(other.m_u), m_text(other.m_text), m_textNull(other.m_textNull) {}

ORRA_Value::ORRA_Value(ORRA_Value&& other) noexcept
    : m_kind(other.m_kind),
      m_u(other.m_u),
      m_text(std::move(other.m_text)),
      m_textNull(other.m_textNull) {
    // A moved-from string has no specified content, so the source is reset to an empty value of
    // kind None.
    other.clear();
}

ORRA_Value& ORRA_Value::operator=(const ORRA_Value& other) {
    if (this != &other) {
        m_kind = other.m_kind;
        m_u = other.m_u;
        m_text = other.m_text;
        m_textNull = other.m_textNull;
    }
    return *this;
}

ORRA_Value& ORRA_Value::operator=(ORRA_Value&& other) noexcept {
    // Without this test, moving a value onto itself would end in clear() and lose it.
    if (this != &other) {
        m_kind = other.m_kind;
        m_u = other.m_u;
        m_text = std::move(other.m_text);
        m_textNull = other.m_textNull;
        other.clear();
    }
    return *this;
}

ORRA_Value::~ORRA_Value() = default;

// Resets all members together, so no number, text or null mark of an earlier kind shows through
// the next one.
void ORRA_Value::clear() {
    m_kind = Kind::None;
    m_u = ORRA_ValueUnion();
    m_text.clear();
    m_textNull = false;
}

namespace {

// Has no body: only the types specialised below have a kind.
template <class T>
constexpr ORRA_Value::Kind kindOf();
template <>
constexpr ORRA_Value::Kind kindOf<ORRA_Price>() {
    return ORRA_Value::Kind::Price;
}
template <>
constexpr ORRA_Value::Kind kindOf<ORRA_Int>() {
    return ORRA_Value::Kind::Int;
}
template <>
constexpr ORRA_Value::Kind kindOf<ORRA_Date>() {
    return ORRA_Value::Kind::Date;
}
template <>
constexpr ORRA_Value::Kind kindOf<ORRA_Time>() {
    return ORRA_Value::Kind::Time;
}
template <>
constexpr ORRA_Value::Kind kindOf<ORRA_charlen_t>() {
    return ORRA_Value::Kind::CharLen;
}
template <>
constexpr ORRA_Value::Kind kindOf<ORRA_Enum>() {
    return ORRA_Value::Kind::Enum;
}

}  // namespace

template <class T>
bool ORRA_ValueMgr<T>::getValue(const ORRA_Value& value, T& out) {
    // The kind must match exactly, with no conversion: an Int can't be read as a Price. On a
    // mismatch out is left untouched.
    if (value.m_kind != kindOf<T>()) {
        return false;
    }
    if constexpr (std::is_same_v<T, ORRA_Price>) {
        out = value.m_u.price;
    } else if constexpr (std::is_same_v<T, ORRA_Int>) {
        out = value.m_u.integer;
    } else if constexpr (std::is_same_v<T, ORRA_Date>) {
        out = value.m_u.date;
    } else if constexpr (std::is_same_v<T, ORRA_Time>) {
        out = value.m_u.time;
    } else if constexpr (std::is_same_v<T, ORRA_charlen_t>) {
        // Points into the value's own text, so it holds only until the value changes or goes. The
        // null mark keeps a null text apart from an empty one.
        out.m_text = value.m_textNull ? nullptr : value.m_text.c_str();
        // Zero for a null text, as setValue() stores no characters for it.
        out.m_length = static_cast<std::uint32_t>(value.m_text.size());
    } else if constexpr (std::is_same_v<T, ORRA_Enum>) {
        out.m_text = value.m_textNull ? nullptr : value.m_text.c_str();
        out.m_value = value.m_u.enumValue;
    }
    return true;
}

template <class T>
void ORRA_ValueMgr<T>::setValue(ORRA_Value& value, const T& in) {
    // Clears first, so the branches below need to set only what their type uses.
    value.clear();
    value.m_kind = kindOf<T>();
    if constexpr (std::is_same_v<T, ORRA_Price>) {
        value.m_u.price = in;
    } else if constexpr (std::is_same_v<T, ORRA_Int>) {
        value.m_u.integer = in;
    } else if constexpr (std::is_same_v<T, ORRA_Date>) {
        value.m_u.date = in;
    } else if constexpr (std::is_same_v<T, ORRA_Time>) {
        value.m_u.time = in;
    } else if constexpr (std::is_same_v<T, ORRA_charlen_t>) {
        value.m_textNull = in.m_text == nullptr;
        if (in.m_text != nullptr) {
            // Copies by length, so no terminator is needed: "ABCDEF" with length 3 is stored as
            // "ABC".
            value.m_text.assign(in.m_text, in.m_length);
        }
    } else if constexpr (std::is_same_v<T, ORRA_Enum>) {
        value.m_textNull = in.m_text == nullptr;
        if (in.m_text != nullptr) {
            // There is no length here, so the text must end with a zero.
            value.m_text.assign(in.m_text);
        }
        value.m_u.enumValue = in.m_value;
    }
}

// The template bodies are in this source file, so the types other sources can link against are the
// ones instantiated here.
template struct ORRA_ValueMgr<ORRA_Price>;
template struct ORRA_ValueMgr<ORRA_Int>;
template struct ORRA_ValueMgr<ORRA_Date>;
template struct ORRA_ValueMgr<ORRA_Time>;
template struct ORRA_ValueMgr<ORRA_charlen_t>;
template struct ORRA_ValueMgr<ORRA_Enum>;

bool ORRA_ValueMgr<const char*>::getValue(const ORRA_Value& value, const char*& out) {
    // Plain text is a kind of its own: a CharLen or Enum value isn't readable this way, though it
    // holds text too.
    if (value.m_kind != ORRA_Value::Kind::Text) {
        return false;
    }
    out = value.m_textNull ? nullptr : value.m_text.c_str();
    return true;
}

void ORRA_ValueMgr<const char*>::setValue(ORRA_Value& value, const char* in) {
    // Clearing first would wipe the characters that in points to. The end is included because an
    // empty text's pointer is the end. With "ABCD" held and in pointing at the C, the value
    // becomes "CD".
    if (in != nullptr && in >= value.m_text.data() &&
        in <= value.m_text.data() + value.m_text.size()) {
        // The value's own text: keep it, just make it a plain text.
        std::string keep(in);
        value.clear();
        value.m_text = std::move(keep);
    } else {
        value.clear();
        value.m_textNull = in == nullptr;
        if (in != nullptr) {
            value.m_text.assign(in);
        }
    }
    // Set last, because clear() in both branches puts the kind back to None.
    value.m_kind = ORRA_Value::Kind::Text;
}
