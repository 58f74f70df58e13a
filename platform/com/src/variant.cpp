/*
 * Implements the VARIANT calls for clearing, copying and converting, and the factories of
 * com::Variant. VariantChangeType resolves references and arrays to a copy, then change_type picks
 * a route: text_of for strings, QueryInterface for interfaces, or number_of into a Number and
 * to_number out of it. Results are built apart, so a failed conversion leaves the target alone.
 * Ownership follows vt: strings, interfaces and arrays belong to the variant unless VT_BYREF is
 * set, when it only points at someone else's storage.
 */
#include "com/variant.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "com/dispatch.h"
#include "com/safearray.h"
#include "vartype.h"

namespace {

using com::detail::scalar_size;

// Compares the exact type, so references to interfaces and arrays of them do not count.
bool owns_interface(VARTYPE t) {
    return t == VT_UNKNOWN || t == VT_DISPATCH;
}

// A number on its way between types: whole numbers stay exact.
struct Number {
    // Says which one of s, u and d holds the value; the others stay 0. Going through double alone
    // would lose whole numbers above 2^53, such as 9007199254740993.
    enum Kind { kSigned, kUnsigned, kReal } kind;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
};

bool is_blank(char16_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Folds only A to Z, independent of locale; b must be plain ASCII.
bool equals_ignoring_case(std::u16string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t c = a[i];
        if (c >= 'A' && c <= 'Z') c = char16_t(c - 'A' + 'a');
        char d = b[i];
        if (d >= 'A' && d <= 'Z') d = char(d - 'A' + 'a');
        if (c != char16_t(d)) return false;
    }
    return true;
}

// A number written with "." whatever the locale, blanks around it allowed.
bool parse_number(std::u16string_view text, Number* n) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // The length is checked after trimming. Empty or blank text is not a number, whereas VT_EMPTY
    // counts as 0 in number_of.
    if (text.empty() || text.size() > 400) return false;
    std::string narrow;
    for (char16_t c : text) {
        const bool digit = c >= '0' && c <= '9';
        // Also keeps out "inf" and "nan", which from_chars would take, and guarantees that the
        // cast to char below loses nothing.
        if (!digit && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return false;
        narrow.push_back(char(c));
    }
    const char* first = narrow.data();
    const char* last = first + narrow.size();
    // from_chars does not accept a leading plus, so it is skipped here. The next check then
    // refuses a lone "+", "++1" and "+-1", while "-1" passes because nothing was skipped.
    if (*first == '+') ++first;
    if (first == last || *first == '+' || (*first == '-' && first != narrow.data())) return false;
    int64_t whole;
    auto r = std::from_chars(first, last, whole);
    // Whole only if every character was used: "12" stays exact, "12.5" stops at the point and
    // "1e3" at the e, so both go on to the real parse. So does 9223372036854775808, one too large
    // for int64_t.
    if (r.ec == std::errc() && r.ptr == last) {
        *n = {Number::kSigned, whole, 0, 0};
        return true;
    }
    double real;
    r = std::from_chars(first, last, real);
    if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
        return false;
    // Text such as "1e999" is refused instead of turning into infinity.
    if (r.ec == std::errc::result_out_of_range) return false;
    *n = {Number::kReal, 0, 0, real};
    return true;
}

// Types of up to 32 bits fit int64_t whatever their sign, so only VT_UI8 needs the unsigned kind.
HRESULT number_of(const VARIANT& v, Number* n) {
    switch (v.vt) {
    case VT_EMPTY: *n = {Number::kSigned}; return S_OK;
    case VT_I1: *n = {Number::kSigned, v.cVal}; return S_OK;
    case VT_UI1: *n = {Number::kSigned, v.bVal}; return S_OK;
    case VT_I2: *n = {Number::kSigned, v.iVal}; return S_OK;
    case VT_UI2: *n = {Number::kSigned, v.uiVal}; return S_OK;
    // True is -1, the value of VARIANT_TRUE, whatever nonzero value is stored; converting True to
    // VT_I4 gives -1.
    case VT_BOOL: *n = {Number::kSigned, v.boolVal ? -1 : 0}; return S_OK;
    case VT_I4:
    case VT_INT: *n = {Number::kSigned, v.lVal}; return S_OK;
    case VT_UI4:
    case VT_UINT: *n = {Number::kSigned, v.ulVal}; return S_OK;
    case VT_I8: *n = {Number::kSigned, v.llVal}; return S_OK;
    case VT_UI8: *n = {Number::kUnsigned, 0, v.ullVal}; return S_OK;
    case VT_R4: *n = {Number::kReal, 0, 0, v.fltVal}; return S_OK;
    case VT_R8: *n = {Number::kReal, 0, 0, v.dblVal}; return S_OK;
    case VT_BSTR:
        // A null BSTR stands for empty text and so ends in a type mismatch.
        if (!parse_number({v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal)}, n))
            return DISP_E_TYPEMISMATCH;
        return S_OK;
    case VT_CY:
    case VT_DATE: return DISP_E_BADVARTYPE;
    default: return DISP_E_TYPEMISMATCH;
    }
}

// Whole-number targets: a fraction rounds half to even.
HRESULT to_whole(const Number& n, int64_t min, uint64_t max, int64_t* s, uint64_t* u) {
    // An unsigned value cannot fall below min, so max alone decides: 200 fails for VT_I1 with its
    // 127 but passes for VT_UI1.
    if (n.kind == Number::kUnsigned) {
        if (n.u > max) return DISP_E_OVERFLOW;
        *u = n.u;
        *s = int64_t(n.u);
        return S_OK;
    }
    int64_t value = n.s;
    if (n.kind == Number::kReal) {
        if (std::isnan(n.d)) return DISP_E_OVERFLOW;
        // 2.5 gives 2 and 3.5 gives 4.
        const double r = std::nearbyint(n.d);  // the default rounding mode: half to even
        // Casting a double outside the range of int64_t is undefined, so the bounds lie just
        // inside it; infinities stop here too.
        if (r < -9.2e18 || r > 9.2e18) return DISP_E_OVERFLOW;
        value = int64_t(r);
    }
    // A negative value would turn huge as uint64_t, so max is compared only for positive ones. For
    // VT_I2, -5 passes both tests; for VT_UI1, -1 fails on min.
    if (value < min || (value > 0 && uint64_t(value) > max)) return DISP_E_OVERFLOW;
    *s = value;
    *u = uint64_t(value);
    return S_OK;
}

double real_of(const Number& n) {
    return n.kind == Number::kReal ? n.d : n.kind == Number::kUnsigned ? double(n.u) : double(n.s);
}

// Sets out->vt only at the end. On failure the payload may have been written, but the type still
// says what it said before, so nobody reads it.
HRESULT to_number(const Number& n, VARTYPE type, VARIANT* out) {
    int64_t s = 0;
    uint64_t u = 0;
    HRESULT hr = S_OK;
    auto whole = [&](int64_t min, uint64_t max) { hr = to_whole(n, min, max, &s, &u); };
    switch (type) {
    case VT_I1:
        whole(-128, 127);
        out->cVal = int8_t(s);
        break;
    case VT_UI1:
        whole(0, 255);
        out->bVal = BYTE(u);
        break;
    case VT_I2:
        whole(-32768, 32767);
        out->iVal = SHORT(s);
        break;
    case VT_UI2:
        whole(0, 65535);
        out->uiVal = USHORT(u);
        break;
    case VT_I4:
    case VT_INT:
        whole(INT32_MIN, INT32_MAX);
        out->lVal = LONG(s);
        break;
    case VT_UI4:
    case VT_UINT:
        whole(0, UINT32_MAX);
        out->ulVal = ULONG(u);
        break;
    case VT_I8:
        whole(INT64_MIN, INT64_MAX);
        out->llVal = s;
        break;
    case VT_UI8:
        whole(0, UINT64_MAX);
        out->ullVal = u;
        break;
    case VT_R4: {
        const double d = real_of(n);
        // Only finite values can overflow: 1e39 is refused, while infinity and NaN carry over to
        // float.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return DISP_E_OVERFLOW;
        out->fltVal = float(d);
        break;
    }
    case VT_R8: out->dblVal = real_of(n); break;
    case VT_BOOL:
        // Tests for nonzero without rounding first, so 0.5 is true. Checking both s and u works
        // because the unused one is 0.
        out->boolVal = (n.kind == Number::kReal ? n.d != 0 : n.s != 0 || n.u != 0) ? VARIANT_TRUE
                                                                                   : VARIANT_FALSE;
        break;
    default: return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) return hr;
    out->vt = type;
    return S_OK;
}

std::string whole_text(int64_t v) {
    return std::to_string(v);
}

// The source as text; DISP_E_TYPEMISMATCH for values without one.
HRESULT text_of(const VARIANT& v, std::u16string* text) {
    std::string narrow;
    switch (v.vt) {
    case VT_EMPTY: text->clear(); return S_OK;
    case VT_BSTR: text->assign(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal)); return S_OK;
    case VT_BOOL: narrow = v.boolVal ? "True" : "False"; break;
    // Formatted as float, not through double: 0.1f gives "0.1" here, but would give
    // "0.10000000149011612" as a double.
    case VT_R4: {
        char buffer[32];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, v.fltVal);
        narrow.assign(buffer, r.ptr);
        break;
    }
    case VT_R8: narrow = com::number_text(v.dblVal); break;
    // Handled apart because number_of puts this type into u, while the default branch prints s.
    case VT_UI8: narrow = std::to_string(v.ullVal); break;
    default: {
        Number n;
        // Size 0 rules out null, interfaces and arrays. VT_ERROR has a size and must be named;
        // dates and currency pass this test and fail in number_of with DISP_E_BADVARTYPE.
        if (scalar_size(v.vt) == 0 || v.vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
        if (HRESULT hr = number_of(v, &n); FAILED(hr)) return hr;
        narrow = whole_text(n.s);
    }
    }
    text->assign(narrow.begin(), narrow.end());
    return S_OK;
}

// Expects out to be empty and src to be no reference. The order of the tests matters, as each one
// narrows what the later ones can meet.
HRESULT change_type(VARIANT* out, const VARIANT& src, VARTYPE type) {
    // Comes before the refusals, so an array or VT_NULL can still be "converted" to its own type.
    if (src.vt == type) return VariantCopy(out, &src);
    if ((type & (VT_ARRAY | VT_BYREF)) || (src.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (src.vt == VT_NULL || type == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (type == VT_EMPTY) return S_OK;
    if (type == VT_BSTR) {
        std::u16string text;
        if (HRESULT hr = text_of(src, &text); FAILED(hr)) return hr;
        // The type is set only after the allocation is checked, so a failure leaves out empty, not
        // a string variant with a null pointer.
        out->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
        if (!out->bstrVal) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        return S_OK;
    }
    if (owns_interface(type)) {
        if (!owns_interface(src.vt)) return DISP_E_TYPEMISMATCH;
        out->punkVal = nullptr;
        // A null interface converts to a null of the other type. Otherwise QueryInterface adds the
        // reference that out owns once vt is set.
        if (src.punkVal) {
            const IID& iid = type == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
            if (FAILED(src.punkVal->QueryInterface(iid, reinterpret_cast<void**>(&out->punkVal))))
                return DISP_E_TYPEMISMATCH;
        }
        out->vt = type;
        return S_OK;
    }
    // An object is not asked for a default value: an interface converts only to another interface
    // type.
    if (src.vt == VT_ERROR || owns_interface(src.vt) || type == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    // The words are tried first; other text goes on as a number, so "0" is false, "-1" is true and
    // "yes" is a type mismatch.
    if (type == VT_BOOL && src.vt == VT_BSTR) {
        const std::u16string_view text(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal));
        std::u16string_view t = text;
        while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
        while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
        if (equals_ignoring_case(t, "true") || equals_ignoring_case(t, "false")) {
            out->boolVal = equals_ignoring_case(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
            out->vt = VT_BOOL;
            return S_OK;
        }
    }
    Number n;
    if (HRESULT hr = number_of(src, &n); FAILED(hr)) return hr;
    return to_number(n, type, out);
}

}  // namespace

extern "C" {

// Releases nothing, so it suits raw memory; on a variant that owns something, use VariantClear.
void VariantInit(VARIANT* v) {
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    // A reference owns nothing: it is forgotten below without freeing what it points to.
    if (!(v->vt & VT_BYREF)) {
        // The array bit is tested first because an array of strings or interfaces is freed as a
        // whole by SafeArrayDestroy. If that fails, the variant keeps its array and type.
        if (v->vt & VT_ARRAY) {
            if (v->parray) {
                if (HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr)) return hr;
            }
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (owns_interface(v->vt) && v->punkVal) {
            v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
    if (!target || !source) return E_INVALIDARG;
    if (target == source) return S_OK;
    // The copy is complete before the target is cleared. A failed copy thus leaves the target as
    // it was, and the source may even lie inside something the target owns.
    VARIANT copy = *source;
    if (!(source->vt & VT_BYREF)) {
        if (source->vt & VT_ARRAY) {
            if (source->parray) {
                if (HRESULT hr = SafeArrayCopy(source->parray, &copy.parray); FAILED(hr)) return hr;
            }
        } else if (source->vt == VT_BSTR && source->bstrVal) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (!copy.bstrVal) return E_OUTOFMEMORY;
        } else if (owns_interface(source->vt) && source->punkVal) {
            source->punkVal->AddRef();
        }
    }
    // The target could not give up its old value, so the new copy has to be released here.
    if (HRESULT hr = VariantClear(target); FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *target = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source) {
    if (!target || !source) return E_INVALIDARG;
    if (!(source->vt & VT_BYREF)) return VariantCopy(target, source);
    const VARTYPE base = source->vt & ~VT_BYREF;
    if (!source->byref) return E_INVALIDARG;
    if (base == VT_VARIANT) {
        // Only one level is followed: a VARIANT reached by reference must not be a reference
        // itself.
        if (source->pvarVal->vt & VT_BYREF) return E_INVALIDARG;
        return VariantCopy(target, source->pvarVal);
    }
    // Borrows the referenced value without owning it, so it must not be cleared; that would free
    // the caller's string or array. VariantCopy makes the owned copy.
    VARIANT view;
    VariantInit(&view);
    view.vt = base;
    if (base & VT_ARRAY) view.parray = *source->pparray;
    else if (base == VT_BSTR) view.bstrVal = *source->pbstrVal;
    else if (owns_interface(base)) view.punkVal = *source->ppunkVal;
    else if (size_t size = scalar_size(base)) std::memcpy(&view.llVal, source->byref, size);
    else return DISP_E_BADVARTYPE;
    return VariantCopy(target, &view);
}

HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, USHORT, VARTYPE type) {
    if (!target || !source) return E_INVALIDARG;
    // A plain value converts where it is (the result is built apart, so target may be
    // source); a reference or array is copied first, as its copy may fail on its own.
    com::Variant copied;
    const VARIANT* from = source;
    if (source->vt & (VT_BYREF | VT_ARRAY)) {
        if (HRESULT hr = VariantCopyInd(&copied, source); FAILED(hr)) return hr;
        from = &copied;
    }
    com::Variant result;
    if (HRESULT hr = change_type(&result, *from, type); FAILED(hr)) return hr;
    // Reached only after a successful conversion. When target is source, the old value has been
    // read by now, and detach hands over the new one.
    VariantClear(target);
    *target = result.detach();
    return S_OK;
}
}

namespace com {

Variant Variant::i2(SHORT v) {
    Variant r;
    r.vt = VT_I2;
    r.iVal = v;
    return r;
}
Variant Variant::i4(LONG v) {
    Variant r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
}
Variant Variant::r8(double v) {
    Variant r;
    r.vt = VT_R8;
    r.dblVal = v;
    return r;
}
Variant Variant::boolean(bool v) {
    Variant r;
    r.vt = VT_BOOL;
    r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
}
Variant Variant::ui1(BYTE v) {
    Variant r;
    r.vt = VT_UI1;
    r.bVal = v;
    return r;
}
Variant Variant::error(SCODE v) {
    Variant r;
    r.vt = VT_ERROR;
    r.scode = v;
    return r;
}
namespace {
// A text value never stands for one whose allocation failed.
Variant made_text(BSTR text) {
    // Takes ownership of the string. The callers pass fresh allocations, so null means that memory
    // ran out.
    if (!text) throw std::bad_alloc();
    Variant r;
    r.vt = VT_BSTR;
    r.bstrVal = text;
    return r;
}
}  // namespace

// The length is passed along, so zero characters inside the text are kept.
Variant Variant::text(std::u16string_view v) {
    return made_text(SysAllocStringLen(v.data(), UINT(v.size())));
}
Variant Variant::latin1(std::string_view v) {
    return made_text(bstr_from_latin1(v));
}
// Stores the pointer without AddRef: the caller hands over one reference, which VariantClear
// releases later. dispatch does the same.
Variant Variant::unknown(IUnknown* v) {
    Variant r;
    r.vt = VT_UNKNOWN;
    r.punkVal = v;
    return r;
}
Variant Variant::dispatch(IDispatch* v) {
    Variant r;
    r.vt = VT_DISPATCH;
    r.pdispVal = v;
    return r;
}
// Takes over the array, which VariantClear destroys. element must match the array's own element
// type, since nothing here compares them.
Variant Variant::array(VARTYPE element, SAFEARRAY* v) {
    Variant r;
    r.vt = VARTYPE(VT_ARRAY | element);
    r.parray = v;
    return r;
}

// Automation passes an omitted optional argument as VT_ERROR with DISP_E_PARAMNOTFOUND. One level
// of VARIANT reference is looked through; VT_NULL counts as a given value.
bool is_missing(const VARIANT& v) {
    const VARIANT& value = v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal ? *v.pvarVal : v;
    return value.vt == VT_EMPTY || (value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND);
}

// Works on a copy with references resolved, as text_of knows only plain types.
HRESULT to_text(const VARIANT& v, std::u16string* text) {
    Variant src;
    if (HRESULT hr = VariantCopyInd(&src, &v); FAILED(hr)) return hr;
    if (src.vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
    return text_of(src, text);
}

std::string number_text(double value) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 gives "0.1" and 3.0 gives "3".
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

}  // namespace com
