// Pieces of the format language that output and input parse alike.
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorn.h"

namespace fmt_syntax {

enum numeric_format : unsigned {
    nf_none = 0,
    nf_1 = 1,
    nf_2 = 2,
    nf_3 = 4,
    nf_h = 8,
    nf_q = 16,
    nf_b = 32
};
enum size_letter : int {
    sz_none = 0,
    sz_h = 1,
    sz_l = 2,
    sz_L = 4,
    sz_z = 8,
    sz_Z = 16,
    sz_w = 512
};

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The integer conversions, alike in both engines: d and i signed; u, o, x and X unsigned.
inline bool is_integer_conversion(char letter) {
    return letter != '\0' && std::strchr("diuoxX", letter) != nullptr;
}
inline bool is_signed_conversion(char letter) {
    return letter == 'd' || letter == 'i';
}
// The base an integer conversion writes or reads in.
inline int conversion_base(char letter) {
    return letter == 'o' ? 8 : letter == 'x' || letter == 'X' ? 16 : 10;
}

// Reads decimal digits, saturating at INT_MAX so a long run cannot overflow.
inline int parse_count(const char*& p) {
    long long value = 0;
    while (is_digit(*p)) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) value = INT_MAX;
        ++p;
    }
    return static_cast<int>(value);
}

// Whether the number just parsed is a block count: the conversion letter follows at once,
// after a size letter, or after a byte-order suffix. Never looks past the format's end.
inline bool names_block(const char* p, const char* letters) {
    auto is_block_letter = [letters](char c) {
        for (const char* l = letters; *l; ++l)
            if (c == *l) return true;
        return false;
    };
    auto at = [p](int i) {
        for (int k = 0; k < i; ++k)
            if (p[k] == '\0') return '\0';
        return p[i];
    };
    if (is_block_letter(at(0)) || is_block_letter(at(1))) return true;
    return at(0) == '!' && (is_block_letter(at(3)) || is_block_letter(at(4)));
}

// Parses "!ob" / "!ol" at p; a '!' not followed by 'o' is left for the conversion letter.
inline const char* parse_byte_order(const char* p, int& byte_order) {
    if (p[0] != '!' || p[1] != 'o') return p;
    if (p[2] == 'b') byte_order = 0;
    else if (p[2] == 'l') byte_order = 1;
    else throw int(I_ERR_FORMAT);
    return p + 3;
}

inline const char* parse_size_letter(const char* p, int& size) {
    switch (*p) {
    case 'h': size = sz_h; break;
    case 'l': size = sz_l; break;
    case 'L': size = sz_L; break;
    case 'z': size = sz_z; break;
    case 'Z': size = sz_Z; break;
    case 'w': size = sz_w; break;
    default: return p;
    }
    return p + 1;
}

// A count (%n) is stored as the type its size letter names, short, int or long, and only
// that many bytes are written; any other size letter is refused before the target is touched.
inline void store_sized_count(void* target, int size, long long value) {
    switch (size) {
    case sz_none:
    case sz_h:
    case sz_l: break;
    default: throw int(I_ERR_FORMAT);
    }
    if (target == nullptr) throw int(I_ERR_PARAMETER);
    if (size == sz_h) *static_cast<short*>(target) = static_cast<short>(value);
    else if (size == sz_l) *static_cast<long*>(target) = static_cast<long>(value);
    else *static_cast<int*>(target) = static_cast<int>(value);
}

// Element size of block data; l takes this platform's long.
inline std::size_t block_element_size(int size) {
    switch (size) {
    case sz_none: return 1;
    case sz_h:
    case sz_w: return 2;
    case sz_l: return sizeof(long);
    case sz_z: return 4;
    case sz_Z: return 8;
    default: throw int(I_ERR_FORMAT);
    }
}

// Block data travels most significant byte first unless "!ol" was given.
inline bool block_needs_swap(int byte_order, std::size_t element) {
    bool little = byte_order == 1;
    bool host_little = std::endian::native == std::endian::little;
    return element > 1 && little != host_little;
}

template <typename Word>
void swap_words(char* data, std::size_t length) {
    for (std::size_t at = 0; at + sizeof(Word) <= length; at += sizeof(Word)) {
        Word word;
        std::memcpy(&word, data + at, sizeof word);
        if constexpr (sizeof(Word) == 2) word = __builtin_bswap16(word);
        else if constexpr (sizeof(Word) == 4) word = __builtin_bswap32(word);
        else word = __builtin_bswap64(word);
        std::memcpy(data + at, &word, sizeof word);
    }
}

// One pass over the data, a word at a time.
inline void reverse_elements(char* data, std::size_t length, std::size_t element) {
    switch (element) {
    case 2: swap_words<std::uint16_t>(data, length); return;
    case 4: swap_words<std::uint32_t>(data, length); return;
    case 8: swap_words<std::uint64_t>(data, length); return;
    default: break;
    }
    for (std::size_t at = 0; at + element <= length; at += element)
        for (std::size_t i = 0, j = element - 1; i < j; ++i, --j) {
            char t = data[at + i];
            data[at + i] = data[at + j];
            data[at + j] = t;
        }
}

}  // namespace fmt_syntax
