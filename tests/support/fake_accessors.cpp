/*
 * Builds ORRA_Value samples for tests: small helpers wrap a typed struct through ORRA_ValueMgr,
 * and a generator picks among them by kind for random sort traces. The generator takes its
 * randomness from the caller's engine and advances it, so one engine can feed a whole trace.
 */
#include "fake_accessors.h"

#include <limits>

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

// The length counts bytes without the terminator, so a two-byte UTF-8 letter has length 2. Null
// gives length 0 with the null pointer kept.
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

// spread must be at least 1, since the distribution below needs its upper bound not to lie under
// its lower one.
ORRA_Value randomSortValue(std::mt19937& rng, int kind, int spread) {
    std::uniform_int_distribution<int> small(0, spread - 1);
    std::uniform_int_distribution<int> seven(0, 6);
    switch (kind) {
        case 0:
            // About one in seven is empty. The others are steps of a half: a spread of 4 gives 0,
            // 0.5, 1 and 1.5.
            return seven(rng) == 0 ? price(0, true) : price(small(rng) * 0.5);
        case 1:
            return integer(small(rng), seven(rng) == 0);
        case 2:
            // Months and days stay within 1 to 7, so each date exists in the calendar; years run
            // from 2020 to 2069 at most.
            return date(2020 + small(rng) % 50, 1 + seven(rng), 1 + seven(rng), seven(rng) == 0);
        case 3:
            return timeOfDay(small(rng) % 24, seven(rng), seven(rng), seven(rng) == 0,
                             seven(rng) * 100);
        case 4: {
            // Some agree on their first eight bytes and differ after them.
            static const char* texts[] = {
                "a",       "b", "ab", "", "\xC3\xA9", "b", "shared-prefix-b", "shared-prefix-a",
                "shared-p"};
            // The modulus is the number of texts. The long ones sit at indexes 6 to 8, so a spread
            // below 7 does not reach them.
            return charLen(texts[small(rng) % 9]);
        }
        case 5: {
            // Texts live as long as the values that point at them.
            static const char* texts[] = {"x", "y", "xy", "z", "yz", "zz", "w"};
            return seven(rng) == 0 ? text8(nullptr) : text8(texts[small(rng) % 7]);
        }
        // Mixes value types with NaN, which is neither less than, equal to nor greater than a
        // number, so a sort gets no consistent answers.
        default:
            switch (seven(rng) % 4) {
                case 0:
                    return price(std::numeric_limits<double>::quiet_NaN());
                case 1:
                    return integer(seven(rng));
                case 2:
                    return ORRA_Value();
                default:
                    return price(seven(rng));
            }
    }
}

}  // namespace Norvane::Testing
