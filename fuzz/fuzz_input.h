// Reads a fuzzer's bytes as a script: small numbers, flags, names from a pool or made up, and
// typed values of every kind, valid or not. Past the end every read gives zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "fake_accessors.h"
#include "heard.h"
#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"
#include "orratools.h"

namespace Norvane::Fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool done() const { return m_position >= m_size; }
    std::uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    bool flag() { return (byte() & 1U) != 0; }
    std::int32_t int32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8U) | byte();
        }
        std::int32_t out = 0;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    // Mostly small, sometimes negative or far out.
    std::int32_t position() {
        const std::uint8_t b = byte();
        if (b < 200) {
            return b % 24;
        }
        return b < 240 ? -1 - (b % 4) : int32();
    }
    // Raw bytes, any of them, malformed UTF-8 included; kept alive by the input.
    const char* bytes() {
        const std::size_t length = byte() % 12;
        std::string& text = m_texts.emplace_back();
        for (std::size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<char>(byte()));
        }
        return text.c_str();
    }
    std::u16string name() {
        static const char16_t* pool[] = {u"A.NV", u"B.NV", u"C.NV", u"D.NV",
                                         u"E.NV", u"F.NV", u"G.NV", u""};
        const std::uint8_t b = byte();
        if (b < 240) {
            return pool[b % 8];
        }
        // Any code units but the terminator: names cross the platform as terminated strings.
        std::u16string made;
        for (std::size_t i = byte() % 6; i > 0; --i) {
            const auto unit = static_cast<char16_t>(byte() | (byte() << 8U));
            made.push_back(unit == 0 ? u'?' : unit);
        }
        return made;
    }
    ORRA_Value value() {
        const std::uint8_t kind = byte();
        const std::uint8_t b = byte();
        switch (kind % 9) {
            case 0:
                return ORRA_Value();
            case 1: {
                static const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                                 std::numeric_limits<double>::infinity(), -0.0,
                                                 -std::numeric_limits<double>::infinity()};
                return Testing::price(b >= 250 ? special[b % 4] : b % 16, b % 13 == 0);
            }
            case 2:
                return Testing::integer(b >= 250 ? int32() : b % 16, b % 11 == 0);
            case 3:
                return Testing::date(1990 + b % 60, byte() % 15, byte() % 33, b % 7 == 0);
            case 4:
                return Testing::timeOfDay(b % 26, byte() % 62, byte() % 62, b % 9 == 0, byte() * 4);
            case 5:
                return Testing::charLen(b % 5 == 0 ? nullptr : bytes());
            case 6:
                return Testing::enumerated(b % 5 == 0 ? nullptr : bytes(), b);
            case 7:
                return Testing::text8(b % 5 == 0 ? nullptr : bytes());
            default:
                return Testing::text8(b % 2 == 0 ? "x" : "y");
        }
    }
    std::u16string text() {
        const std::uint8_t b = byte();
        return std::u16string(1, static_cast<char16_t>(u'0' + b % 6));
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
    std::deque<std::string> m_texts;  // stable: values may point into them
};

// A stepped market behind the platform's entry points for the whole run, and a channel to name
// as the sender of events: the targets call the library directly, the market only answers.
struct Platform {
    Sim::SimulatedMarket market{Testing::stepped()};
    Sim::ScopedPlatform scope{market};
    Data::DataStreaming::DataStreamChannel sender;
};

// A check that holds for every input; a failure is a finding.
inline void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace Norvane::Fuzz
