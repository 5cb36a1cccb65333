// The typed-value library: ORRA_Value, the raw value of one field as the realtime service
// delivers it, the kind classes it can hold, and ORRA_ValueMgr<T> to read and write them.
#pragma once

#include <cstdint>
#include <string>

struct ORRA_Price {
    double m_value = 0.0;
    bool m_empty = true;
    double getValue() const { return m_value; }
    bool getEmpty() const { return m_empty; }
};

struct ORRA_Int {
    std::int64_t m_value = 0;
    bool m_empty = true;
    std::int64_t getValue() const { return m_value; }
    bool getEmpty() const { return m_empty; }
};

struct ORRA_Date {
    std::int32_t m_year = 0;
    std::int32_t m_month = 0;
    std::int32_t m_day = 0;
    bool m_empty = true;
    std::int32_t getYear() const { return m_year; }
    std::int32_t getMonth() const { return m_month; }
    std::int32_t getDay() const { return m_day; }
    bool isEmpty() const { return m_empty; }
};

struct ORRA_Time {
    std::int32_t m_hour = 0;
    std::int32_t m_minute = 0;
    std::int32_t m_second = 0;
    std::int32_t m_millisecond = 0;  // carried by the feed; finer than what callers compare
    bool m_empty = true;
    std::int32_t getHour() const { return m_hour; }
    std::int32_t getMinute() const { return m_minute; }
    std::int32_t getSecond() const { return m_second; }
    std::int32_t getMillisecond() const { return m_millisecond; }
    bool isEmpty() const { return m_empty; }
};

// A string with its length. The text points into the ORRA_Value it was read from.
struct ORRA_charlen_t {
    const char* m_text = nullptr;
    std::uint32_t m_length = 0;
};

// An enumerated value: its display text first, then its number.
struct ORRA_Enum {
    const char* m_text = nullptr;
    std::int32_t m_value = 0;
};

class ORRA_Value {
  public:
    enum class Kind : std::uint8_t { None, Price, Int, Date, Time, CharLen, Enum, Text };

    union ORRA_ValueUnion {
        ORRA_Price price;
        ORRA_Int integer;
        ORRA_Date date;
        ORRA_Time time;
        std::int32_t enumValue;
        ORRA_ValueUnion() : price() {}
    };

    ORRA_Value();
    ORRA_Value(const ORRA_Value& other);
    ORRA_Value(ORRA_Value&& other) noexcept;
    ORRA_Value& operator=(const ORRA_Value& other);
    ORRA_Value& operator=(ORRA_Value&& other) noexcept;
    ~ORRA_Value();

    // Back to a value of no kind.
    void clear();

    Kind kind() const { return m_kind; }

  private:
    template <class T>
    friend struct ORRA_ValueMgr;

    Kind m_kind = Kind::None;
    ORRA_ValueUnion m_u;
    std::string m_text;       // owned text of CharLen, Enum and Text values
    bool m_textNull = false;  // a Text value whose pointer is null
};

// Reads (and, for the platform's own producers, writes) the content of one kind.
// getValue answers true when the value holds kind T; the out-argument then holds the content.
template <class T>
struct ORRA_ValueMgr {
    static bool getValue(const ORRA_Value& value, T& out);
    static void setValue(ORRA_Value& value, const T& in);
};

template <>
struct ORRA_ValueMgr<const char*> {
    static bool getValue(const ORRA_Value& value, const char*& out);
    // The value then holds its own copy of the text; a null pointer is kept as an absent text.
    static void setValue(ORRA_Value& value, const char* in);
};

extern template struct ORRA_ValueMgr<ORRA_Price>;
extern template struct ORRA_ValueMgr<ORRA_Int>;
extern template struct ORRA_ValueMgr<ORRA_Date>;
extern template struct ORRA_ValueMgr<ORRA_Time>;
extern template struct ORRA_ValueMgr<ORRA_charlen_t>;
extern template struct ORRA_ValueMgr<ORRA_Enum>;
