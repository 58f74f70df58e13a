// An object's persisted properties through its own IDispatch: loading and saving a property
// bag and listing the properties with their values, so every load runs the same put, with
// the same checks, as a client's assignment.
#pragma once

#include <span>

#include "ioservers/object_model.h"

namespace ioservers {

using PropertyMap = std::span<const ioservers::PropertyEntry>;

// Each property the bag holds is put in map order, read first to fix the type asked of the
// bag; a refused put ends the load with E_FAIL, the properties before it staying set.
HRESULT LoadProperties(IDispatch* object, PropertyMap map, IPropertyBag* bag, IErrorLog* log);
// Each property written under its name in map order; an empty object value is left out.
HRESULT SaveProperties(IDispatch* object, PropertyMap map, IPropertyBag* bag);
// A VARIANT holding a map-size by 2 array of VARIANTs: (i, 0) the name, (i, 1) the value,
// written into `list` without reading it (an [out] VARIANT may hold anything on entry).
// E_OUTOFMEMORY when the array cannot be made, E_FAIL when a value cannot be read.
HRESULT ListProperties(IDispatch* object, PropertyMap map, VARIANT* list);

}  // namespace ioservers
