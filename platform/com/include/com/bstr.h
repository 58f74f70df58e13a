// BSTR: a length-prefixed string of char16_t units (wchar_t is 32-bit here). The 4 bytes
// before the first unit hold the length in bytes; a NUL unit follows the text. A null BSTR
// is the empty string.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "com/types.h"

typedef OLECHAR* BSTR;

extern "C" {
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Raw bytes; `length` bytes are copied when `bytes` is not null, and two NUL bytes follow.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
int SysReAllocString(BSTR* target, const OLECHAR* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);
}

namespace com {

// Bytes and text convert as Latin-1, one byte per unit, so binary data round-trips; a unit
// above 0xFF becomes "?".
BSTR bstr_from_latin1(std::string_view bytes);
std::string latin1_from_bstr(const OLECHAR* text, size_t length);
inline std::string latin1_from_bstr(BSTR text) {
    return latin1_from_bstr(text, SysStringLen(text));
}
// UTF-8 for files and terminals (bag files, comscript); invalid UTF-8 reads as Latin-1.
BSTR bstr_from_utf8(std::string_view text);
std::string utf8_from_bstr(const OLECHAR* text, size_t length);
inline std::string utf8_from_bstr(BSTR text) {
    return utf8_from_bstr(text, SysStringLen(text));
}
std::u16string u16_from_utf8(std::string_view text);

// An owned BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const OLECHAR* text) : text_(text ? SysAllocString(text) : nullptr) {}
    explicit Bstr(std::u16string_view text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Bstr(const Bstr& other) : Bstr(std::u16string_view(other.view())) {}
    Bstr(Bstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    Bstr& operator=(Bstr other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    ~Bstr() { SysFreeString(text_); }

    static Bstr adopt(BSTR text) {
        Bstr b;
        b.text_ = text;
        return b;
    }
    static Bstr latin1(std::string_view bytes) { return adopt(bstr_from_latin1(bytes)); }
    static Bstr utf8(std::string_view text) { return adopt(bstr_from_utf8(text)); }

    BSTR get() const { return text_; }
    BSTR* out() {
        SysFreeString(std::exchange(text_, nullptr));
        return &text_;
    }
    BSTR release() { return std::exchange(text_, nullptr); }
    BSTR copy() const { return SysAllocStringLen(text_, SysStringLen(text_)); }
    std::u16string_view view() const { return {text_ ? text_ : u"", SysStringLen(text_)}; }
    std::string latin1() const { return latin1_from_bstr(text_); }
    std::string utf8() const { return utf8_from_bstr(text_); }

private:
    BSTR text_ = nullptr;
};

}  // namespace com
