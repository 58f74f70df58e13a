/*
 * Moves an object's settings between the object and a property bag, or into an array, using
 * nothing but IDispatch and a map of names and DISPIDs. Each function walks the map in order,
 * reads the current value through GetProperty, and then either puts a value from the bag back,
 * writes it to the bag, or stores it in a row. A failure ends the walk with earlier entries
 * already done; nothing is rolled back.
 */
#include "ioservers/persistence.h"

namespace ioservers {
namespace {

HRESULT GetProperty(IDispatch* object, DISPID id, VARIANT* value) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value,
                          nullptr, nullptr);
}

HRESULT PutProperty(IDispatch* object, DISPID id, VARIANT* value) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{value, &named, 1, 1};
    // The by-reference flag is dropped before the type is judged. VT_BYREF | VT_I4 counts as VT_I4
    // and is put by value; VT_ARRAY | VT_UI1 keeps its array bit and goes as PROPERTYPUTREF.
    const VARTYPE base = value->vt & ~VT_BYREF;
    const bool by_reference = (base & VT_ARRAY) || base == VT_UNKNOWN || base == VT_DISPATCH;
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT,
                          by_reference ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT, &params,
                          nullptr, nullptr, nullptr);
}

}  // namespace

HRESULT LoadProperties(IDispatch* object, PropertyMap map, IPropertyBag* bag, IErrorLog* log) {
    if (!object || !bag) return E_POINTER;
    HRESULT result = S_OK;
    for (const ioservers::PropertyEntry& entry : map) {
        com::Variant value;
        if (FAILED(GetProperty(object, entry.id, value.out()))) return E_FAIL;
        // The type of the current value is the type asked of the bag.
        const VARTYPE type = value.vt;
        VariantClear(&value);
        value.vt = type;
        // A property the bag lacks is skipped; one it holds in a form that does not convert
        // is skipped too, but the load says it was not whole.
        if (const HRESULT hr = bag->Read(entry.name, &value, log); FAILED(hr)) {
            // E_INVALIDARG is taken as "not in the bag" and leaves the result alone. Any other
            // failure is remembered while the remaining properties are still loaded.
            if (hr != E_INVALIDARG) result = E_FAIL;
            continue;
        }
        if (FAILED(PutProperty(object, entry.id, &value))) return E_FAIL;
    }
    return result;
}

HRESULT SaveProperties(IDispatch* object, PropertyMap map, IPropertyBag* bag) {
    if (!object || !bag) return E_POINTER;
    for (const ioservers::PropertyEntry& entry : map) {
        com::Variant value;
        if (FAILED(GetProperty(object, entry.id, value.out()))) return E_FAIL;
        // An object property that holds nothing has nothing to persist, so no entry is written for
        // it.
        if ((value.vt == VT_UNKNOWN || value.vt == VT_DISPATCH) && !value.punkVal) continue;
        // The bag's own error is passed on, unlike a failed read of the property, which becomes
        // E_FAIL.
        if (const HRESULT hr = bag->Write(entry.name, &value); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ListProperties(IDispatch* object, PropertyMap map, VARIANT* list) {
    if (!object || !list) return E_POINTER;
    // One row for each entry and two columns, both counted from 0: a map of 11 entries gives 11 by
    // 2, with the name in column 0 and the value in column 1.
    const SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(map.size()), 0}, {2, 0}};
    com::SafeArray array(SafeArrayCreate(VT_VARIANT, 2, bounds));
    if (!array.get()) return E_OUTOFMEMORY;
    LONG row = 0;
    for (const ioservers::PropertyEntry& entry : map) {
        com::Variant name = com::Variant::text(entry.name);
        com::Variant value;
        if (FAILED(GetProperty(object, entry.id, value.out()))) return E_FAIL;
        const LONG name_at[2] = {row, 0};
        const LONG value_at[2] = {row, 1};
        // SafeArrayPutElement stores a copy, so both locals can be cleared at the end of the pass.
        if (FAILED(SafeArrayPutElement(array.get(), name_at, &name)) ||
            FAILED(SafeArrayPutElement(array.get(), value_at, &value)))
            return E_FAIL;
        ++row;
    }
    list->vt = VT_ARRAY | VT_VARIANT;  // [out]: written, never read
    list->parray = array.release();
    return S_OK;
}

}  // namespace ioservers
