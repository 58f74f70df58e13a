/*
 * Backs the COM task allocator with the C heap and converts GUIDs to and from their 38-character
 * braced text. The exported functions work on OLECHAR strings and only check, widen or narrow
 * them; the layout itself is handled by guid_text and parse_guid on plain char strings. Output
 * uses upper-case digits, while parsing takes either case.
 */
#include <cstdlib>
#include <cstring>

#include "com/bstr.h"
#include "com/types.h"

extern "C" {

void* CoTaskMemAlloc(size_t size) {
    // malloc(0) may return null, which a caller would take for a failed allocation.
    return std::malloc(size ? size : 1);
}
void* CoTaskMemRealloc(void* block, size_t size) {
    return std::realloc(block, size ? size : 1);
}
void CoTaskMemFree(void* block) {
    std::free(block);
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
    // The 39 counts characters, not bytes: 38 of text plus the terminator. A smaller buffer is
    // left untouched.
    if (!text || size < 39) return 0;
    const std::string narrow = com::guid_text(guid);
    for (size_t i = 0; i < narrow.size(); ++i) text[i] = static_cast<OLECHAR>(narrow[i]);
    text[38] = 0;
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!text || !clsid) return E_INVALIDARG;
    std::string narrow;
    for (const OLECHAR* p = text; *p; ++p) {
        // The range test comes before the narrowing cast, or U+0141 would turn into 0x41 and pass
        // as the digit A. The length test stops an overlong text early; parse_guid demands exactly
        // 38.
        if (*p > 0x7F || narrow.size() > 40) return CO_E_CLASSSTRING;
        narrow.push_back(static_cast<char>(*p));
    }
    return com::parse_guid(narrow, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    const HRESULT hr = CLSIDFromString(text, iid);
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
}

namespace com {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

void put_hex(std::string& out, uint64_t value, int digits) {
    // Highest digit first, padded with zeros: 0x1F with 4 digits gives 001F.
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[at].
bool read_hex(const std::string& text, size_t at, int digits, uint64_t* value) {
    *value = 0;
    // There is no bounds check here, so parse_guid has to verify the text's length first.
    for (int i = 0; i < digits; ++i) {
        const int d = hex_digit(text[at + i]);
        if (d < 0) return false;
        *value = (*value << 4) | uint64_t(d);
    }
    return true;
}
}  // namespace

std::string guid_text(REFGUID g) {
    std::string out = "{";
    put_hex(out, g.Data1, 8);
    out += '-';
    put_hex(out, g.Data2, 4);
    out += '-';
    put_hex(out, g.Data3, 4);
    out += '-';
    for (int i = 0; i < 8; ++i) {
        // The first two bytes of Data4 form the fourth group, the other six the last.
        if (i == 2) out += '-';
        put_hex(out, g.Data4[i], 2);
    }
    out += '}';
    return out;
}

bool parse_guid(const std::string& text, GUID* guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (size_t dash : {9u, 14u, 19u, 24u})
        if (text[dash] != '-') return false;
    // Filled locally, so a failure leaves *guid as it was.
    GUID g{};
    uint64_t v;
    if (!read_hex(text, 1, 8, &v)) return false;
    g.Data1 = uint32_t(v);
    if (!read_hex(text, 10, 4, &v)) return false;
    g.Data2 = uint16_t(v);
    if (!read_hex(text, 15, 4, &v)) return false;
    g.Data3 = uint16_t(v);
    // The step from 22 to 25 skips the dash at 24.
    const size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!read_hex(text, at[i], 2, &v)) return false;
        g.Data4[i] = uint8_t(v);
    }
    *guid = g;
    return true;
}

}  // namespace com
