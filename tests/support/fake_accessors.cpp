#include "fake_accessors.h"

namespace Norvane::Testing {

ORRA_Value price(double value, bool empty) {
    ORRA_Value v;
    ORRA_ValueMgr<ORRA_Price>::setValue(v, ORRA_Price{value, empty});
    return v;
}

ORRA_Value integer(std::int64_t value, bool empty) {
    ORRA_Value v;
    ORRA_ValueMgr<ORRA_Int>::setValue(v, ORRA_Int{value, empty});
    return v;
}

ORRA_Value date(int year, int month, int day, bool empty) {
    ORRA_Value v;
    ORRA_ValueMgr<ORRA_Date>::setValue(v, ORRA_Date{year, month, day, empty});
    return v;
}

ORRA_Value timeOfDay(int hour, int minute, int second, bool empty, int millisecond) {
    ORRA_Value v;
    ORRA_ValueMgr<ORRA_Time>::setValue(v, ORRA_Time{hour, minute, second, millisecond, empty});
    return v;
}

ORRA_Value charLen(const char* text) {
    ORRA_Value v;
    ORRA_ValueMgr<ORRA_charlen_t>::setValue(
        v, ORRA_charlen_t{text, text != nullptr ? static_cast<std::uint32_t>(
                                                      std::char_traits<char>::length(text))
                                                : 0U});
    return v;
}

ORRA_Value enumerated(const char* text, int number) {
    ORRA_Value v;
    ORRA_ValueMgr<ORRA_Enum>::setValue(v, ORRA_Enum{text, number});
    return v;
}

ORRA_Value text8(const char* text) {
    ORRA_Value v;
    ORRA_ValueMgr<const char*>::setValue(v, text);
    return v;
}

}  // namespace Norvane::Testing
