/*
 * Builds the instruments the market starts with and moves one of them at each tick. A Walk holds
 * an instrument's numbers and the Instrument image holds the field slots shown to clients;
 * derive() carries the first into the second. buildUniverse() lists named, wide, restricted and
 * stale instruments in that order, and the market counts on it to work out indices. Random numbers
 * come from the Rng passed in, and no changing state is shared here, so threads may tick different
 * instruments at once if each has its own Rng.
 */
#include "universe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace Norvane::Sim::detail {

namespace {

// The first letters all differ, so no two pairs of syllables spell the same stem: 26 by 12 gives
// 312 names, the most the named part can hold.
constexpr std::array kFirst{"AL",  "BOR", "CEN", "DOV", "EB",  "FRA", "GOL", "HAR", "IST",
                            "JOR", "KAL", "LIR", "MER", "NOR", "OST", "PAL", "QUI", "RAV",
                            "SOL", "TEV", "UL",  "VAN", "WES", "XEV", "YOR", "ZEL"};
constexpr std::array kSecond{"AX", "ON", "EX", "IS", "AR", "UM",
                             "EN", "OR", "IK", "ET", "AN", "OS"};
constexpr std::array kSector{"Holdings",  "Industries", "Systems",  "Energy", "Capital",
                             "Logistics", "Foods",      "Pharma",   "Motors", "Telecom",
                             "Metals",    "Textiles",   "Robotics", "Water",  "Shipping"};
constexpr std::array kCurrencies{"EUR", "USD", "GBP", "CHF", "JPY", "SEK"};

// The market opens at 09:00 on a fixed trade date.
constexpr std::int64_t kOpenMs = 9LL * 3600 * 1000;
constexpr int kTradeYear = 2026;
constexpr int kTradeMonth = 12;
constexpr int kTradeDay = 22;

// Powers of ten for the decimals prices carry; pow() for each tick was a good part of a tick.
constexpr std::array<double, 10> kScale{1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
// Kept beside kScale so that one price step is a lookup too, not a division.
constexpr std::array<double, 10> kStep{1, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};

// Decimals outside 0 to 9 would read past the table, so they take the slower pow().
double scaleOf(int decimals) {
    return decimals >= 0 && decimals < 10 ? kScale[static_cast<std::size_t>(decimals)]
                                          : std::pow(10.0, decimals);
}

double stepOf(int decimals) {
    return decimals >= 0 && decimals < 10 ? kStep[static_cast<std::size_t>(decimals)]
                                          : std::pow(10.0, -decimals);
}

// Halves go away from zero. 12.3456 at 2 decimals becomes 1234.56, then 1235, then 12.35.
double roundTo(double value, int decimals) {
    const double scale = scaleOf(decimals);
    return std::round(value * scale) / scale;
}

// The display text into a buffer: what "%.*f" prints, without the locale and format parsing.
std::string_view formatFixed(double value, int decimals, std::array<char, 64>& buffer) {
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed, decimals);
    // Text that does not fit the buffer comes back as an empty view, not cut short.
    if (error != std::errc{}) {
        return {};
    }
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// Replaces text with the ASCII characters given; no allocation once it has room.
bool sameText(const std::u16string& text, std::string_view ascii) {
    // The cast keeps a char above 127 from turning negative where char is signed.
    return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(),
                      [](char16_t a, char b) { return a == static_cast<unsigned char>(b); });
}

void assignText(std::u16string& text, std::string_view ascii) {
    text.resize(ascii.size());
    std::copy(ascii.begin(), ascii.end(), text.begin());
}

// Expects capital ASCII letters, since it shifts each one after the first by a fixed distance:
// "BORAX" becomes "Borax".
std::string capitalised(const std::string& upper) {
    std::string out = upper;
    for (std::size_t i = 1; i < out.size(); ++i) {
        out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

// Sets a price field; true when its display text changed.
bool setPrice(Instrument& in, int field, double value, int decimals) {
    FieldSlot& slot = in.fields[static_cast<std::size_t>(field)];
    std::array<char, 64> buffer{};
    const std::string_view formatted = formatFixed(value, decimals, buffer);
    // Compares the text, not the number, so a move too small to show is not reported and leaves
    // the raw value alone too. A slot without a value is written whatever its text.
    if (slot.present && sameText(slot.formatted, formatted)) {
        return false;
    }
    ORRA_ValueMgr<ORRA_Price>::setValue(slot.raw, ORRA_Price{value, false});
    assignText(slot.formatted, formatted);
    slot.present = true;
    return true;
}

// Makes no comparison, because a tick raises the volume each time.
void setVolume(const Walk& walk, Instrument& in) {
    FieldSlot& slot = in.fields[kVolume];
    ORRA_ValueMgr<ORRA_Int>::setValue(slot.raw, ORRA_Int{walk.volume, false});
    std::array<char, 24> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), walk.volume).ptr;
    assignText(slot.formatted, {buffer.data(), static_cast<std::size_t>(end - buffer.data())});
    slot.present = true;
}

void setTradeTime(Instrument& in, std::int64_t nowMs) {
    // Wraps at midnight: time 0 is 09:00:00, 3723004 ms later is 10:02:03 with 4 ms, and 15 hours
    // later is 00:00:00.
    const std::int64_t ms = (kOpenMs + nowMs) % (24LL * 3600 * 1000);
    ORRA_Time time;
    time.m_hour = static_cast<std::int32_t>(ms / 3600000);
    time.m_minute = static_cast<std::int32_t>(ms / 60000 % 60);
    time.m_second = static_cast<std::int32_t>(ms / 1000 % 60);
    time.m_millisecond = static_cast<std::int32_t>(ms % 1000);
    time.m_empty = false;
    FieldSlot& slot = in.fields[kTradeTime];
    ORRA_ValueMgr<ORRA_Time>::setValue(slot.raw, time);
    // Two digits for each part are enough after the wrap. The milliseconds are left to the raw
    // value.
    const std::array<char, 8> text{static_cast<char>('0' + time.m_hour / 10),
                                   static_cast<char>('0' + time.m_hour % 10),
                                   ':',
                                   static_cast<char>('0' + time.m_minute / 10),
                                   static_cast<char>('0' + time.m_minute % 10),
                                   ':',
                                   static_cast<char>('0' + time.m_second / 10),
                                   static_cast<char>('0' + time.m_second % 10)};
    assignText(slot.formatted, {text.data(), text.size()});
    slot.present = true;
}

// Recomputes the change fields from last and the previous close; returns the changed mask.
std::uint64_t derive(const Walk& w, Instrument& in) {
    std::uint64_t mask = 0;
    const double net = roundTo(w.last - w.prevClose, w.decimals);
    // Divides by the previous close, which makeInstrument() starts at about 5 or more and tick()
    // does not change.
    const double pct = roundTo((w.last - w.prevClose) / w.prevClose * 100.0, 2);
    // At least one price step, or cheap instruments would show bid equal to ask: at 5.00 the
    // 0.0025 rounds to 0, and 0.01 is used. At 101.00 the 0.0505 rounds to 0.05, giving a bid of
    // 100.95 and an ask of 101.05.
    const double spread = std::max(stepOf(w.decimals), roundTo(w.last * 0.0005, w.decimals));
    if (setPrice(in, kLast, w.last, w.decimals)) {
        mask |= 1ULL << kLast;
    }
    if (setPrice(in, kBid, roundTo(w.last - spread, w.decimals), w.decimals)) {
        mask |= 1ULL << kBid;
    }
    if (setPrice(in, kAsk, roundTo(w.last + spread, w.decimals), w.decimals)) {
        mask |= 1ULL << kAsk;
    }
    if (setPrice(in, kNetChange, net, w.decimals)) {
        mask |= 1ULL << kNetChange;
    }
    if (setPrice(in, kPctChange, pct, 2)) {
        mask |= 1ULL << kPctChange;
    }
    if (setPrice(in, kHigh, w.high, w.decimals)) {
        mask |= 1ULL << kHigh;
    }
    if (setPrice(in, kLow, w.low, w.decimals)) {
        mask |= 1ULL << kLow;
    }
    return mask;
}

// The order of the random draws is part of the result: adding, dropping or moving one changes
// every later instrument for the same seed.
Listing makeInstrument(const std::string& name, const std::string& displayName, Rng& rng) {
    Listing listing;
    Instrument& in = listing.image;
    Walk& w = listing.walk;
    in.name = name;
    in.wname = widen(name);
    in.fields.resize(kStandardFieldCount);
    w.prevClose = roundTo(5.0 + rng.uniform() * 495.0, 2);
    // Starts within 2 percent of the previous close, on either side.
    w.last = roundTo(w.prevClose * (1.0 + (rng.uniform() - 0.5) * 0.04), 2);
    // The day's range takes in the previous close as well, so high and low need not equal the last
    // price.
    w.high = std::max(w.last, w.prevClose);
    w.low = std::min(w.last, w.prevClose);
    w.volatility = 0.0005 + rng.uniform() * 0.002;
    w.volume = static_cast<std::int64_t>(rng.below(500000));
    // The mask is not needed, as nobody holds the new image yet.
    derive(w, in);
    setVolume(w, in);
    setTradeTime(in, 0);
    FieldSlot& date = in.fields[kTradeDate];
    ORRA_ValueMgr<ORRA_Date>::setValue(date.raw,
                                       ORRA_Date{kTradeYear, kTradeMonth, kTradeDay, false});
    // Written out by hand, so it must change together with the trade date constants.
    date.formatted = widen("2026-12-22");
    date.present = true;
    FieldSlot& text = in.fields[kName];
    ORRA_ValueMgr<ORRA_charlen_t>::setValue(
        text.raw,
        ORRA_charlen_t{displayName.c_str(), static_cast<std::uint32_t>(displayName.size())});
    text.formatted = widen(displayName);
    text.present = true;
    const auto currency = static_cast<std::int32_t>(rng.below(kCurrencies.size()));
    FieldSlot& cur = in.fields[kCurrency];
    ORRA_ValueMgr<ORRA_Enum>::setValue(
        cur.raw, ORRA_Enum{kCurrencies[static_cast<std::size_t>(currency)], currency});
    cur.formatted = widen(kCurrencies[static_cast<std::size_t>(currency)]);
    cur.present = true;
    return listing;
}

}  // namespace

// The market registers these in this order ahead of any extra field, so a new name must keep in
// step with the slot constants.
const std::vector<std::string>& standardFieldNames() {
    static const std::vector<std::string> names{"BID",     "ASK",     "LAST", "NETCHNG",
                                                "PCTCHNG", "HIGH",    "LOW",  "VOLUME",
                                                "TRDDATE", "TRDTIME", "NAME", "CURRENCY"};
    return names;
}

std::vector<Listing> buildUniverse(const MarketConfig& config, Rng& rng,
                                   std::vector<std::string>& wideNames) {
    std::vector<Listing> universe;
    // A negative size counts as 0, and a size above the number of stems is cut to it, which keeps
    // kSecond[i / kFirst.size()] in range.
    const std::size_t named = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(0, config.universeSize)), kFirst.size() * kSecond.size());
    universe.reserve(named + static_cast<std::size_t>(std::max(0, config.wideChainSize)) + 2);
    for (std::size_t i = 0; i < named; ++i) {
        // Walk the second syllables first so that neighbouring names differ at the front.
        const std::string stem =
            std::string(kFirst[i % kFirst.size()]) + kSecond[i / kFirst.size()];
        // 7 shares no factor with the 15 sectors, so 15 neighbouring instruments get 15 different
        // ones.
        const std::string display = capitalised(stem) + " " + kSector[(i * 7) % kSector.size()];
        universe.push_back(makeInstrument(stem + ".NV", display, rng));
    }
    for (int i = 0; i < config.wideChainSize; ++i) {
        std::array<char, 16> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "W%05d.NV", i);
        // Recorded along with the listing, because the market takes the number of wide instruments
        // from the size of this list.
        wideNames.emplace_back(buffer.data());
        universe.push_back(makeInstrument(buffer.data(), "Wide Basket " + std::to_string(i), rng));
    }
    for (const std::string& name : config.noPermission) {
        universe.push_back(makeInstrument(name, "Restricted Line", rng));
        // Otherwise built like the rest, with a walk and filled fields; only the flag sets it
        // apart.
        universe.back().image.noPermission = true;
    }
    for (const std::string& name : config.stale) {
        universe.push_back(makeInstrument(name, "Dormant Line", rng));
        universe.back().image.stale = true;
    }
    return universe;
}

// Advances the walk by one trade, writes it into the image and returns the mask of fields to
// report, one bit for each slot.
std::uint64_t tick(Walk& w, Instrument& in, Rng& rng, std::int64_t nowMs) {
    // The move is in proportion to the price: at 100 with volatility 0.001, a draw of 1.5 gives
    // 100.15.
    const double moved = w.last * (1.0 + w.volatility * rng.normal());
    // The floor of one step matters because a price rounded to 0 would stay there, every later
    // move being a multiple of it.
    w.last = std::max(stepOf(w.decimals), roundTo(moved, w.decimals));
    w.high = std::max(w.high, w.last);
    w.low = std::min(w.low, w.last);
    // Grows by whole hundreds, and by at least one hundred.
    w.volume += 100 * static_cast<std::int64_t>(1 + rng.below(20));
    std::uint64_t mask = derive(w, in);
    setVolume(w, in);
    setTradeTime(in, nowMs);
    // Reported on each tick, even if the trade time still shows the same second.
    mask |= (1ULL << kVolume) | (1ULL << kTradeTime);
    return mask;
}

}  // namespace Norvane::Sim::detail
