/*
 * Allocates and frees length-prefixed UTF-16 strings and converts them to and from Latin-1 and
 * UTF-8. A BSTR points just past a four-byte count of its bytes, so the length calls and the free
 * step back over that prefix, and a pointer from plain malloc or a literal must not be given to
 * them. A null BSTR has length zero and may be freed. The conversions into a BSTR end in
 * SysAllocStringLen, and the caller frees their result.
 */
#include "com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// Room for the byte-length prefix, the text and a NUL unit.
BSTR allocate(size_t bytes) {
    // The bound keeps prefix, text and NUL together within 32 bits, so the byte count fits its
    // field; a larger request gives null.
    if (bytes > std::numeric_limits<uint32_t>::max() - kPrefix - sizeof(OLECHAR)) return nullptr;
    auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    const uint32_t length = static_cast<uint32_t>(bytes);
    std::memcpy(block, &length, kPrefix);
    // The NUL is not part of the stored length: three characters store 6 and take 12 bytes in all.
    std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(block + kPrefix);
}

}  // namespace

extern "C" {

// Null text gives zeroed units to fill in, which bstr_from_latin1 uses. Otherwise exactly `length`
// units are copied, embedded NULs included.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    BSTR s = allocate(size_t(length) * sizeof(OLECHAR));
    if (s && text) std::memcpy(s, text, size_t(length) * sizeof(OLECHAR));
    else if (s) std::memset(s, 0, size_t(length) * sizeof(OLECHAR));
    return s;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, UINT(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) {
    BSTR s = allocate(length);
    if (s && bytes) std::memcpy(s, bytes, length);
    return s;
}

int SysReAllocString(BSTR* target, const OLECHAR* text) {
    if (!target) return 0;
    // The copy is made before the old string is freed, so `text` may point into it, and a failed
    // allocation leaves `*target` as it was. Null text stores null and still returns 1.
    BSTR s = SysAllocString(text);
    if (text && !s) return 0;
    SysFreeString(*target);
    *target = s;
    return 1;
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t length;
    std::memcpy(&length, reinterpret_cast<char*>(text) - kPrefix, kPrefix);
    return length;
}

UINT SysStringLen(BSTR text) {
    // An odd byte length rounds down: 5 bytes count as 2 characters.
    return SysStringByteLen(text) / sizeof(OLECHAR);
}
}

namespace com {

BSTR bstr_from_latin1(std::string_view bytes) {
    BSTR s = SysAllocStringLen(nullptr, UINT(bytes.size()));
    if (!s) return nullptr;
    // Without the unsigned cast, bytes from 0x80 up would be sign-extended: 0xE9 must become
    // U+00E9, not U+FFE9.
    for (size_t i = 0; i < bytes.size(); ++i) s[i] = static_cast<unsigned char>(bytes[i]);
    return s;
}

std::string latin1_from_bstr(const OLECHAR* text, size_t length) {
    std::string out(length, '\0');
    char* bytes = out.data();
    for (size_t i = 0; i < length; ++i) bytes[i] = text[i] > 0xFF ? '?' : char(text[i]);
    return out;
}

// The code point of the UTF-8 sequence at text[i] and its length; 0 length when the bytes
// there are no well-formed sequence.
static size_t utf8_sequence(std::string_view text, size_t i, char32_t* code) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    char32_t min;
    // `min` is the smallest code point that needs this many bytes; the check after the loop uses
    // it to refuse overlong forms.
    if (c >= 0xC2 && c < 0xE0) extra = 1, min = 0x80, *code = c & 0x1F;
    else if (c >= 0xE0 && c < 0xF0) extra = 2, min = 0x800, *code = c & 0x0F;
    else if (c >= 0xF0 && c < 0xF5) extra = 3, min = 0x10000, *code = c & 0x07;
    else return 0;
    if (i + extra >= text.size()) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        *code = (*code << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused; so are surrogates and values past
    // U+10FFFF. `*code` has been overwritten by then, so callers must ignore it when the length is
    // 0.
    if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code < 0xE000)) return 0;
    return extra + 1;
}

std::u16string u16_from_utf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t code = static_cast<unsigned char>(text[i]);
        const size_t length = code < 0x80 ? 1 : utf8_sequence(text, i, &code);
        if (length == 0) {
            // Not UTF-8: the byte stands for itself, as Latin-1.
            out.push_back(static_cast<unsigned char>(text[i++]));
            continue;
        }
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            code -= 0x10000;
            out.push_back(char16_t(0xD800 + (code >> 10)));
            out.push_back(char16_t(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(char16_t(code));
        }
        i += length;
    }
    return out;
}

BSTR bstr_from_utf8(std::string_view text) {
    const std::u16string units = u16_from_utf8(text);
    return SysAllocStringLen(units.data(), UINT(units.size()));
}

std::string utf8_from_bstr(const OLECHAR* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of `i` skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace com
