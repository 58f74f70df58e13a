/*
 * Converts registry text between UTF-16LE bytes and UTF-8, one character at a time. Going to
 * UTF-16, decode_utf8 checks each sequence strictly, and a byte it rejects is carried as a lone
 * low surrogate. Going back, surrogate pairs are joined first, and then those lone surrogates
 * become their bytes again.
 */
#include <cstdint>

#include "hive_text.h"

namespace registry::detail {

namespace {

// Picks the shortest form for the code point: 0xE9 becomes the two bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_unit(std::string& out, uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not valid.
size_t decode_utf8(std::string_view text, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid as a whole.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 would decode to 0, below the minimum 0x80) and encoded
    // surrogates. ED B2 80 would decode to 0xDC80, which is reserved for carrying raw bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8);
    };
    for (size_t k = 0; k < units; ++k) {
        const uint32_t u = unit_at(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const uint32_t low = unit_at(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        // Reached only when the unit is not part of a pair, so it stands for a raw byte: 0xDCE9
        // gives E9.
        if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Other lone surrogates have no UTF-8 form and are replaced by U+FFFD.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string utf8_to_utf16le(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            // Bytes below 0x80 always decode, so the unit falls in 0xDC80..0xDCFF. Advancing by
            // one byte lets the next one start a valid sequence.
            append_unit(out, 0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // The reverse of the joining above: 0x1F600 less 0x10000 is 0xF600, which splits into
            // D83D and DE00.
            append_unit(out, 0xD800 + ((cp - 0x10000) >> 10));
            append_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            append_unit(out, cp);
        }
        i += len;
    }
    return out;
}

}  // namespace registry::detail
