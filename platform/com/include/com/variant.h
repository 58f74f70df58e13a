// VARIANT, the automation value, and its conversions.
//
// Numbers convert to and from text with "." whatever the locale. Text to a number accepts
// blanks around it; a whole-number type takes a fraction rounded half to even; out of
// range is DISP_E_OVERFLOW, not a number DISP_E_TYPEMISMATCH. Booleans read as text are
// "True" and "False" (any case) or a number; written as text they are "True" and "False".
#pragma once

#include <utility>

#include "com/bstr.h"
#include "com/types.h"

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef LONG SCODE;
typedef double DATE;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_PTR = 26,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;
struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        int64_t llVal;
        uint64_t ullVal;
        LONG lVal;
        ULONG ulVal;
        BYTE bVal;
        SHORT iVal;
        USHORT uiVal;
        int8_t cVal;
        INT intVal;
        UINT uintVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        int64_t* pllVal;
        float* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } record;
    };
};
static_assert(sizeof(VARIANT) == 24);
static_assert(offsetof(VARIANT, lVal) == 8);
typedef VARIANT VARIANTARG;

extern "C" {
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* target, const VARIANT* source);
// Copies the value a by-reference variant points to.
HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source);
// Converts `source` (by reference too) to `type`; target may be source.
HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, USHORT flags, VARTYPE type);
}

namespace com {

// An owned VARIANT: cleared when it goes.
class Variant : public VARIANT {
public:
    // What VariantInit gives, without the call.
    Variant() : VARIANT{} {}
    Variant(const Variant& other) : Variant() { VariantCopy(this, &other); }
    Variant(const VARIANT& other) : Variant() { VariantCopy(this, &other); }
    Variant(Variant&& other) noexcept : Variant() { std::swap<VARIANT>(*this, other); }
    Variant& operator=(Variant other) noexcept {
        std::swap<VARIANT>(*this, other);
        return *this;
    }
    ~Variant() {
        if (vt != VT_EMPTY) VariantClear(this);
    }

    static Variant i2(SHORT v);
    static Variant i4(LONG v);
    static Variant r8(double v);
    static Variant boolean(bool v);
    static Variant ui1(BYTE v);
    static Variant error(SCODE v);
    static Variant missing() { return error(DISP_E_PARAMNOTFOUND); }
    // A BSTR that cannot be made throws std::bad_alloc, as any C++ allocation does.
    static Variant text(std::u16string_view v);
    static Variant latin1(std::string_view v);
    // Takes ownership of the interface or array.
    static Variant unknown(IUnknown* v);
    static Variant dispatch(IDispatch* v);
    static Variant array(VARTYPE element, SAFEARRAY* v);

    // Releases the value and hands the raw VARIANT out.
    VARIANT detach() {
        VARIANT v = *this;
        static_cast<VARIANT&>(*this) = VARIANT{};
        return v;
    }
    VARIANT* out() {
        VariantClear(this);
        return this;
    }
};

// A missing optional argument: VT_ERROR with DISP_E_PARAMNOTFOUND (or an empty value).
bool is_missing(const VARIANT& v);
// The value as text, numbers with ".": what VariantChangeType to VT_BSTR gives.
HRESULT to_text(const VARIANT& v, std::u16string* text);
// The shortest text that reads back as the same double.
std::string number_text(double value);

}  // namespace com
