/*
 * Implements the SAFEARRAY functions with two heap blocks per array, one for the descriptor and
 * one for the data. The descriptor sits inside a Block that also records the element type, so the
 * functions that need the type work only on arrays made by SafeArrayCreate. An array owns its
 * texts, interfaces and VARIANTs: copy_element gives each new holder its own string or reference,
 * and release_element gives it up again.
 */
#include "com/safearray.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "com/dispatch.h"
#include "vartype.h"

namespace {

using Block = com::detail::ArrayBlock;

// Steps back from the embedded descriptor to the Block around it, so a must not be null.
Block* block_of(SAFEARRAY* a) {
    return reinterpret_cast<Block*>(reinterpret_cast<char*>(a) - offsetof(Block, array));
}

// Arrays hold plain scalars (no dates or currency), texts, interfaces and VARIANTs.
ULONG element_size(VARTYPE type) {
    switch (type) {
    case VT_DATE:
    // A size of zero makes SafeArrayCreate refuse the type.
    case VT_CY: return 0;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return ULONG(com::detail::scalar_size(type));
    }
}

// Clears one element of an owning type.
void release_element(VARTYPE type, void* element) {
    // Plain scalars match none of the branches, as they own nothing.
    if (type == VT_BSTR) {
        SysFreeString(*static_cast<BSTR*>(element));
        *static_cast<BSTR*>(element) = nullptr;
    } else if (type == VT_VARIANT) {
        VariantClear(static_cast<VARIANT*>(element));
    } else if (type == VT_UNKNOWN || type == VT_DISPATCH) {
        auto* p = static_cast<IUnknown**>(element);
        if (*p) (*p)->Release();
        *p = nullptr;
    }
}

// Copies one element into a cleared slot.
HRESULT copy_element(VARTYPE type, void* target, const void* source, ULONG size) {
    if (type == VT_BSTR) {
        BSTR s = *static_cast<const BSTR*>(source);
        // Copies by stored length, so a text with embedded nulls stays whole.
        BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(target) = copy;
        return S_OK;
    }
    if (type == VT_VARIANT) {
        // VariantCopy clears its target first, and the target may be raw memory, such as the
        // buffer in SafeArrayPutElement.
        VariantInit(static_cast<VARIANT*>(target));
        return VariantCopy(static_cast<VARIANT*>(target), static_cast<const VARIANT*>(source));
    }
    // For an interface this copies the pointer; the AddRef below makes the copy a holder of its
    // own.
    std::memcpy(target, source, size);
    if ((type == VT_UNKNOWN || type == VT_DISPATCH) && *static_cast<IUnknown* const*>(target))
        (*static_cast<IUnknown* const*>(target))->AddRef();
    return S_OK;
}

// The element's offset; false outside the bounds.
bool offset_of(SAFEARRAY* a, const LONG* indices, size_t* offset) {
    // The first index varies fastest. With bounds of 2 and 3 elements starting at 0, indices 1 and
    // 2 give 1 + 2 * 2 = 5.
    size_t index = 0, stride = 1;
    for (UINT d = 0; d < a->cDims; ++d) {
        const SAFEARRAYBOUND& b = a->rgsabound[d];
        // Needs 64 bits: index 2147483647 with lower bound -1 gives 2147483648.
        const int64_t i = int64_t(indices[d]) - b.lLbound;
        if (i < 0 || i >= int64_t(b.cElements)) return false;
        index += size_t(i) * stride;
        stride *= b.cElements;
    }
    *offset = index * a->cbElements;
    return true;
}

}  // namespace

extern "C" {

SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dims, const SAFEARRAYBOUND* bounds) {
    const ULONG size = element_size(type);
    if (size == 0 || dims == 0 || dims > 64 || !bounds) return nullptr;
    uint64_t count = 1;
    for (UINT d = 0; d < dims; ++d) {
        count *= bounds[d].cElements;
        // Testing inside the loop keeps the arithmetic within 64 bits: count * size is below 2^32
        // before each step, and one more 32-bit factor still fits.
        if (count * size > std::numeric_limits<uint32_t>::max()) return nullptr;
    }
    // The bounds are a trailing array whose length depends on dims, so the header is measured up
    // to rgsabound plus one bound per dimension.
    const size_t header =
        offsetof(Block, array) + offsetof(SAFEARRAY, rgsabound) + dims * sizeof(SAFEARRAYBOUND);
    auto* block = static_cast<Block*>(std::calloc(1, header));
    if (!block) return nullptr;
    // An empty array still gets room for one element, so null always means that memory ran out.
    // The zero fill makes texts and interfaces start as null, which release_element accepts.
    void* data = std::calloc(count ? size_t(count) : 1, size);
    if (!data) {
        std::free(block);
        return nullptr;
    }
    block->type = type;
    SAFEARRAY* a = &block->array;
    a->cDims = USHORT(dims);
    a->cbElements = size;
    a->pvData = data;
    for (UINT d = 0; d < dims; ++d) a->rgsabound[d] = bounds[d];
    if (type == VT_VARIANT)
        for (uint64_t i = 0; i < count; ++i) VariantInit(static_cast<VARIANT*>(data) + i);
    return a;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lower, ULONG count) {
    const SAFEARRAYBOUND bound{count, lower};
    return SafeArrayCreate(type, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
    if (!a) return S_OK;
    // Someone may still hold the pointer from SafeArrayAccessData, so a locked array is left
    // intact.
    if (a->cLocks) return DISP_E_ARRAYISLOCKED;
    const VARTYPE type = block_of(a)->type;
    const ULONG count = com::element_count(a);
    for (ULONG i = 0; i < count; ++i)
        release_element(type, static_cast<char*>(a->pvData) + size_t(i) * a->cbElements);
    // The data goes first, because its pointer is stored in the block freed next.
    std::free(a->pvData);
    std::free(block_of(a));
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) {
    return a ? a->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* a) {
    return a ? a->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* type) {
    if (!a || !type) return E_INVALIDARG;
    *type = block_of(a)->type;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    // Dimensions are numbered from 1 here, but from 0 in rgsabound.
    if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
    *bound = a->rgsabound[dim - 1].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
    // An empty dimension has an upper bound one below its lower: lower 0 and no elements give -1.
    const SAFEARRAYBOUND& b = a->rgsabound[dim - 1];
    *bound = LONG(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    ++a->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    // Refusing an unmatched unlock keeps the count from wrapping around.
    if (a->cLocks == 0) return E_UNEXPECTED;
    --a->cLocks;
    return S_OK;
}

// The lock makes SafeArrayDestroy fail until the matching SafeArrayUnaccessData, so the pointer
// stays valid in between.
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
    if (!a || !data) return E_INVALIDARG;
    SafeArrayLock(a);
    *data = a->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
    return SafeArrayUnlock(a);
}

// The caller receives its own copy and must free the string, release the interface or clear the
// VARIANT. Whatever element held before is overwritten without being freed.
HRESULT SafeArrayGetElement(SAFEARRAY* a, const LONG* indices, void* element) {
    if (!a || !indices || !element) return E_INVALIDARG;
    size_t offset;
    if (!offset_of(a, indices, &offset)) return DISP_E_BADINDEX;
    return copy_element(block_of(a)->type, element, static_cast<char*>(a->pvData) + offset,
                        a->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, const LONG* indices, const void* element) {
    if (!a || !indices || !element) return E_INVALIDARG;
    size_t offset;
    if (!offset_of(a, indices, &offset)) return DISP_E_BADINDEX;
    const VARTYPE type = block_of(a)->type;
    void* slot = static_cast<char*>(a->pvData) + offset;
    // A BSTR or interface element is given as itself, not as a pointer to it.
    const bool pointer = type == VT_BSTR || type == VT_UNKNOWN || type == VT_DISPATCH;
    // Taking the parameter's address gives copy_element a pointer to the pointer, the same shape
    // as an array slot.
    const void* source = pointer ? &element : element;
    alignas(VARIANT) std::byte copy[sizeof(VARIANT)];
    // The copy is made before the old element is released, so a failure leaves the slot unchanged,
    // and an element can be stored over itself.
    if (HRESULT hr = copy_element(type, copy, source, a->cbElements); FAILED(hr)) return hr;
    release_element(type, slot);
    // Moves ownership from the buffer into the slot, which is why the buffer is not released.
    std::memcpy(slot, copy, a->cbElements);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** copy) {
    if (!a || !copy) return E_INVALIDARG;
    *copy = nullptr;
    const VARTYPE type = block_of(a)->type;
    SAFEARRAY* c = SafeArrayCreate(type, a->cDims, a->rgsabound);
    if (!c) return E_OUTOFMEMORY;
    const ULONG count = com::element_count(a);
    for (ULONG i = 0; i < count; ++i) {
        const size_t at = size_t(i) * a->cbElements;
        const HRESULT hr = copy_element(type, static_cast<char*>(c->pvData) + at,
                                        static_cast<char*>(a->pvData) + at, a->cbElements);
        if (FAILED(hr)) {
            // Works on a half-filled array, because the slots not yet reached are still null or
            // empty.
            SafeArrayDestroy(c);
            return hr;
        }
    }
    *copy = c;
    return S_OK;
}
}

namespace com {
ULONG element_count(SAFEARRAY* a) {
    if (!a) return 0;
    uint64_t count = 1;
    for (UINT d = 0; d < a->cDims; ++d) count *= a->rgsabound[d].cElements;
    // Fits, since SafeArrayCreate limits the total size in bytes to 32 bits.
    return ULONG(count);
}
}  // namespace com
