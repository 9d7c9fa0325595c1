#include "board/printable.h"

#include <cstdint>

namespace sim {

namespace {

// The length of the well-formed UTF-8 character of two or more bytes at
// `at`, or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t utf8_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint8_t low = 0x80;  // the range of the second byte
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string printable(std::string_view text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](uint8_t b) {
        out += "\\x";
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xF];
    };
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                escape(b);
            } else {
                out += text[i];
            }
            ++i;
            continue;
        }
        const size_t length = utf8_length(text, i);
        // U+0080 to U+009F (C2 80 to C2 9F): the C1 controls, CSI among them.
        const bool c1 = length == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) <= 0x9F;
        if (length != 0 && !c1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // A stray byte on its own; a C1 control as both its bytes.
        for (const size_t end = i + (c1 ? 2 : 1); i < end; ++i) {
            escape(static_cast<uint8_t>(text[i]));
        }
    }
    return out;
}

}  // namespace sim
