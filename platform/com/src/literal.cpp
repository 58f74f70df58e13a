/*
 * Converts VARIANTs to and from a one-line text form: numbers, quoted texts, a few words and typed
 * arrays such as longs(1,2,3). Parsing runs a Reader over the text, which chooses by the first
 * character and calls itself for array items; formatting mirrors this, with format_array calling
 * back into format_literal for its elements. Both directions share the table of array words.
 * format_literal also produces texts the Reader refuses, such as null or object, so code that
 * needs to read a value back asks has_literal first.
 */
#include "com/literal.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "com/safearray.h"

namespace com {

namespace {

// Pairs a word of the array syntax with its element type. The type has to be one that
// SafeArrayCreateVector accepts, or parsing that word fails.
struct ArrayKind {
    const char* name;
    VARTYPE type;
};
constexpr ArrayKind kArrays[] = {
    {"bytes", VT_UI1},  {"shorts", VT_I2},        {"longs", VT_I4},      {"doubles", VT_R8},
    {"texts", VT_BSTR}, {"variants", VT_VARIANT}, {"booleans", VT_BOOL}, {"floats", VT_R4}};

// Null means the type has no word: format_array then falls back to "variants", and has_literal
// refuses the array.
const char* array_name(VARTYPE type) {
    for (const ArrayKind& k : kArrays)
        if (k.type == type) return k.name;
    return nullptr;
}

// A cursor over text it does not own, so the characters must outlive the Reader. Nothing moves
// pos_ back after a failure, so parsing cannot be resumed or retried on the same Reader.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips blanks, then lets the first character decide between a text, a number and a word. The
    // result is assigned over *out without clearing it, so *out must not own anything yet;
    // parse_literal and array both pass a new Variant.
    bool value(VARIANT* out, std::string* error) {
        skip_blanks();
        if (at_end()) return fail(error, "a value is missing");
        const char c = text_[pos_];
        if (c == '"') return text(out, error);
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return number(out, error);
        const std::string_view word = identifier();
        if (word.empty()) return fail(error, std::string("unexpected '") + c + "'");
        if (word == "True" || word == "False") {
            *out = Variant::boolean(word == "True").detach();
            return true;
        }
        if (word == "missing") {
            *out = Variant::missing().detach();
            return true;
        }
        if (word == "empty") {
            VariantInit(out);
            return true;
        }
        // identifier() has taken all adjoining letters and digits, so longs2 is an unknown word
        // and not longs followed by 2.
        for (const ArrayKind& k : kArrays)
            if (word == k.name) return array(k.type, out, error);
        return fail(error, "unknown word \"" + std::string(word) + "\"");
    }

    bool finished() {
        skip_blanks();
        return at_end();
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    void skip_blanks() {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }
    // Returns false in every case, so a caller can set the message and fail in one statement. A
    // null error only drops the message.
    static bool fail(std::string* error, const std::string& why) {
        if (error) *error = why;
        return false;
    }

    std::string_view identifier() {
        const size_t start = pos_;
        // The cast keeps bytes of 0x80 and above from reaching isalnum as negative numbers, which
        // it does not accept.
        while (!at_end() &&
               (isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Takes everything up to a blank, comma or closing parenthesis as one token, and the whole
    // token must parse: 12x is an error, not 12. Hex is tried first, then a 32-bit integer, then a
    // double, so 2147483647 becomes a VT_I4 and 2147483648 a VT_R8.
    bool number(VARIANT* out, std::string* error) {
        const size_t start = pos_;
        while (!at_end() && !strchr(" \t,)", text_[pos_])) ++pos_;
        std::string_view t = text_.substr(start, pos_ - start);
        const bool negative = !t.empty() && t[0] == '-';
        std::string_view digits = t.substr(!t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0);
        // At least one digit must follow the prefix; a bare 0x goes on to the decimal parsers,
        // which stop at the x and refuse it.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            // Read as 32 unsigned bits and then taken as a LONG, so 0xFFFFFFFF gives -1, while
            // 0x100000000 overflows and is refused.
            uint32_t v;
            auto r = std::from_chars(digits.data() + 2, digits.data() + digits.size(), v, 16);
            if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
                return fail(error, "bad number \"" + std::string(t) + "\"");
            *out = Variant::i4(negative ? -LONG(v) : LONG(v)).detach();
            return true;
        }
        // A second sign has to be caught here: for +-5 the plus is skipped below, and from_chars
        // would then accept -5.
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
            return fail(error, "bad number \"" + std::string(t) + "\"");
        int64_t whole;
        // from_chars takes a leading minus but no plus, so a plus is stepped over.
        auto r = std::from_chars(t.data() + (t[0] == '+'), t.data() + t.size(), whole);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size() && whole >= INT32_MIN &&
            whole <= INT32_MAX) {
            *out = Variant::i4(LONG(whole)).detach();
            return true;
        }
        double real;
        auto d = std::from_chars(t.data() + (t[0] == '+'), t.data() + t.size(), real);
        // The character filter keeps out inf and nan, which from_chars accepts: -inf gets this far
        // because it starts with a sign. A value too large for a double, such as 1e999, fails
        // through d.ec.
        if (d.ec != std::errc() || d.ptr != t.data() + t.size() ||
            t.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
            return fail(error, "bad number \"" + std::string(t) + "\"");
        *out = Variant::r8(real).detach();
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly the given number of digits, so \x414 is the letter A followed by a 4. pos_
    // moves only on success.
    bool hex_unit(size_t digits, char16_t* unit) {
        if (pos_ + digits > text_.size()) return false;
        uint32_t v = 0;
        for (size_t i = 0; i < digits; ++i) {
            const int h = hex(text_[pos_ + i]);
            if (h < 0) return false;
            v = v * 16 + uint32_t(h);
        }
        pos_ += digits;
        *unit = char16_t(v);
        return true;
    }

    // Builds the result in UTF-16, while unescaped bytes gather in plain and are converted a run
    // at a time, because a UTF-8 sequence can't be decoded byte by byte.
    bool text(VARIANT* out, std::string* error) {
        ++pos_;  // the opening quote
        std::u16string units;
        std::string plain;  // UTF-8 between escapes
        auto flush = [&] {
            units += u16_from_utf8(plain);
            plain.clear();
        };
        for (;;) {
            if (at_end()) return fail(error, "a text has no closing quote");
            const char c = text_[pos_++];
            if (c == '"') break;
            if (c != '\\') {
                plain.push_back(c);
                continue;
            }
            // The pending run must be converted before the escape adds its unit, or the characters
            // would end up out of order.
            flush();
            if (at_end()) return fail(error, "a text ends in a backslash");
            const char e = text_[pos_++];
            char16_t unit;
            switch (e) {
            case '"': units.push_back('"'); break;
            case '\\': units.push_back('\\'); break;
            case 'n': units.push_back('\n'); break;
            case 'r': units.push_back('\r'); break;
            case 't': units.push_back('\t'); break;
            // The two digits give a UTF-16 unit, not a UTF-8 byte: \xE9 is U+00E9.
            case 'x':
                if (!hex_unit(2, &unit)) return fail(error, "\\x needs two hex digits");
                units.push_back(unit);
                break;
            case 'u':
                if (!hex_unit(4, &unit)) return fail(error, "\\u needs four hex digits");
                units.push_back(unit);
                break;
            default: return fail(error, std::string("unknown escape \\") + e);
            }
        }
        flush();
        *out = Variant::text(units).detach();
        return true;
    }

    // Collects the items first, because the vector's length must be known when it is created, and
    // converts them afterwards. Items may thus differ in type: doubles(1,2.5) holds a VT_I4 and a
    // VT_R8 until VariantChangeType makes both doubles.
    bool array(VARTYPE type, VARIANT* out, std::string* error) {
        skip_blanks();
        if (at_end() || text_[pos_] != '(') return fail(error, "an array needs (");
        ++pos_;
        std::vector<Variant> items;
        skip_blanks();
        // Only empty parentheses may lack an item: longs() is an empty array, but longs(1,) fails
        // because value() finds no item after the comma.
        if (!at_end() && text_[pos_] == ')') {
            ++pos_;
        } else {
            for (;;) {
                Variant item;
                if (!value(&item, error)) return false;
                items.push_back(std::move(item));
                skip_blanks();
                if (at_end()) return fail(error, "an array has no closing )");
                const char c = text_[pos_++];
                if (c == ')') break;
                if (c != ',') return fail(error, "array items are separated by commas");
            }
        }
        SafeArray a(SafeArrayCreateVector(type, 0, ULONG(items.size())));
        if (!a.get()) return fail(error, "no memory for the array");
        for (LONG i = 0; i < LONG(items.size()); ++i) {
            Variant converted;
            if (type == VT_VARIANT) {
                converted = items[size_t(i)];
            } else if (FAILED(VariantChangeType(&converted, &items[size_t(i)], 0, type))) {
                return fail(error, "an array item does not fit its type");
            }
            // SafeArrayPutElement wants a BSTR itself but the address of anything else. For the
            // scalars, the address of llVal serves them all, since the members of the union start
            // at the same place.
            const void* element = type == VT_VARIANT ? static_cast<const void*>(&converted)
                                  : type == VT_BSTR  ? static_cast<const void*>(converted.bstrVal)
                                                     : static_cast<const void*>(&converted.llVal);
            // The array stores its own copy, so converted may free its value at the end of each
            // pass.
            if (FAILED(SafeArrayPutElement(a.get(), &i, element)))
                return fail(error, "an array item cannot be stored");
        }
        *out = Variant::array(type, a.release()).detach();
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// Writes the escapes that Reader::text understands. Line breaks and other control characters below
// 0x20 are escaped, which keeps the result on one line, as the property bag's file format needs.
void append_text(std::string& out, BSTR s) {
    out += '"';
    const std::string utf8 = utf8_from_bstr(s);
    // Unsigned, because with a signed char a UTF-8 byte of 0x80 or more would compare as less than
    // 0x20 and be escaped.
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
                out += buffer;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Lists the elements in storage order. With more than one dimension the sizes come first, as in
// longs[2,3](...), a form the Reader does not parse.
std::string format_array(VARTYPE type, SAFEARRAY* a) {
    const char* name = array_name(type);
    std::string out = name ? name : "variants";
    if (a->cDims > 1) {
        out += '[';
        for (UINT d = 0; d < a->cDims; ++d) {
            if (d) out += ',';
            out += std::to_string(a->rgsabound[d].cElements);
        }
        out += ']';
    }
    out += '(';
    const ULONG count = element_count(a);
    for (ULONG i = 0; i < count; ++i) {
        if (i) out += ',';
        Variant item;
        const char* element = static_cast<const char*>(a->pvData) + size_t(i) * a->cbElements;
        if (type == VT_VARIANT) {
            VariantCopy(&item, reinterpret_cast<const VARIANT*>(element));
        } else {
            // Only borrows the element's bytes, so it is a bare VARIANT that is not cleared; a
            // Variant would free the array's own string. VariantCopy gives item a value of its
            // own.
            VARIANT view;
            VariantInit(&view);
            view.vt = type;
            std::memcpy(&view.llVal, element, a->cbElements);
            VariantCopy(&item, &view);
        }
        out += format_literal(item);
    }
    return out + ')';
}

}  // namespace

// Parses into a local, so *value keeps its content on failure. It must be an initialised VARIANT,
// because the old content is cleared on success. Trailing blanks are accepted, but "1 2" is not.
bool parse_literal(std::string_view text, VARIANT* value, std::string* error) {
    Reader reader(text);
    Variant v;
    if (!reader.value(&v, error)) return false;
    if (!reader.finished()) {
        if (error) *error = "text after the value";
        return false;
    }
    VariantClear(value);
    *value = v.detach();
    return true;
}

std::string format_literal(const VARIANT& value) {
    Variant v;
    // Resolves by-reference values first, so the type tests below see the value itself.
    if (FAILED(VariantCopyInd(&v, &value))) return "?";
    if (v.vt & VT_ARRAY) return v.parray ? format_array(v.vt & VT_TYPEMASK, v.parray) : "nothing";
    switch (v.vt) {
    case VT_EMPTY: return "empty";
    case VT_NULL: return "null";
    case VT_BOOL: return v.boolVal ? "True" : "False";
    case VT_ERROR:
        // VT_ERROR with this code is how COM passes an omitted optional argument; other codes are
        // shown as hex.
        return v.scode == DISP_E_PARAMNOTFOUND ? "missing" : "error(" + hresult_text(v.scode) + ")";
    case VT_BSTR: {
        std::string out;
        append_text(out, v.bstrVal);
        return out;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: return v.punkVal ? "object" : "nothing";
    default: {
        std::u16string text;
        if (FAILED(to_text(v, &text))) return "?";
        // Cuts each UTF-16 unit down to one char, so it relies on to_text giving ASCII for the
        // types that get here.
        return std::string(text.begin(), text.end());
    }
    }
}

// A true result does not promise the same type on reading back: the Reader makes each plain number
// a VT_I4 or a VT_R8.
bool has_literal(const VARIANT& value) {
    Variant v;
    if (FAILED(VariantCopyInd(&v, &value))) return false;
    if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH || v.vt == VT_NULL) return false;
    if (v.vt == VT_ERROR) return v.scode == DISP_E_PARAMNOTFOUND;
    if (!(v.vt & VT_ARRAY)) return v.vt != VT_CY && v.vt != VT_DATE;
    const VARTYPE type = v.vt & VT_TYPEMASK;
    // The Reader has no syntax for several dimensions, and a type without a word would be written
    // as "variants". Elements of a variants array are not examined, so such an array is refused as
    // a whole.
    if (!v.parray || v.parray->cDims != 1 || !array_name(type) || type == VT_VARIANT) return false;
    return true;
}

std::string hresult_text(HRESULT hr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(hr));
    return buffer;
}

}  // namespace com
