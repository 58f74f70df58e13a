// SAFEARRAY: a block of elements of one type with bounds per dimension.
//
// Dimension 1 is rgsabound[0] and varies fastest; index vectors list dimension 1 first.
// Elements of type VT_BSTR, VT_VARIANT, VT_UNKNOWN and VT_DISPATCH are owned by the array
// (copied in, copied out, freed when it goes).
#pragma once

#include "com/variant.h"

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
static_assert(sizeof(SAFEARRAYBOUND) == 8);
static_assert(sizeof(SAFEARRAY) == 32);
static_assert(offsetof(SAFEARRAY, pvData) == 16);

extern "C" {
// Null for an element type the layer does not hold, no dimensions or too many elements.
SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lower, ULONG count);
// DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);
// Dimensions count from 1; DISP_E_BADINDEX outside.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Copies one element out (a BSTR, VARIANT or interface as a copy of its own); DISP_E_BADINDEX
// for an index outside the bounds.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* element);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* element);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
}

namespace com {

namespace detail {
// How an array is laid out in memory: its element type in a header just before it.
struct ArrayBlock {
    VARTYPE type;
    uint16_t pad[3];
    SAFEARRAY array;
};
static_assert(offsetof(ArrayBlock, array) == 8);
}  // namespace detail

// A vector of bytes over memory the caller keeps, for handing bytes to a call that only
// reads them without copying them into an array of their own. It stays locked, so
// SafeArrayDestroy refuses it.
class ByteArrayView {
public:
    ByteArrayView(char* bytes, ULONG size) : block_{VT_UI1, {}, {1, 0, 1, 1, bytes, {{size, 0}}}} {}
    ByteArrayView(const ByteArrayView&) = delete;
    ByteArrayView& operator=(const ByteArrayView&) = delete;
    SAFEARRAY* get() { return &block_.array; }

private:
    detail::ArrayBlock block_;
};

// The number of elements over all dimensions.
ULONG element_count(SAFEARRAY* array);
// An owned array.
class SafeArray {
public:
    SafeArray() = default;
    explicit SafeArray(SAFEARRAY* array) : array_(array) {}
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    SafeArray(SafeArray&& other) noexcept : array_(other.release()) {}
    ~SafeArray() {
        if (array_) SafeArrayDestroy(array_);
    }
    SAFEARRAY* get() const { return array_; }
    SAFEARRAY* release() {
        SAFEARRAY* a = array_;
        array_ = nullptr;
        return a;
    }

private:
    SAFEARRAY* array_ = nullptr;
};
}  // namespace com
