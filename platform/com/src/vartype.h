// What the layer's sources need to know of a VARTYPE.
#pragma once

#include "com/variant.h"

namespace com::detail {

// The bytes a plain scalar of this type takes; 0 for others (texts, interfaces, arrays).
inline size_t scalar_size(VARTYPE type) {
    switch (type) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY: return 8;
    default: return 0;
    }
}

}  // namespace com::detail
