// Property bags: named VARIANTs an object saves itself into and loads itself from.
#pragma once

#include <string>

#include "com/dispatch.h"
#include "com/types.h"
#include "com/variant.h"

struct IErrorLog : IUnknown {
    virtual HRESULT AddError(LPCOLESTR name, EXCEPINFO* excep) = 0;
};

struct IPropertyBag : IUnknown {
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
    virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistPropertyBag : IPersist {
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* bag, IErrorLog* log) = 0;
    virtual HRESULT Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) = 0;
};

inline constexpr IID IID_IPropertyBag = {
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IErrorLog = {
    0x3127CA40, 0x446E, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IPersistPropertyBag = {
    0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

namespace com {

// An in-memory bag. Names match in any case and keep the order of their first write.
// Read gives the stored value converted to the type the caller set in `value` (as stored
// for VT_EMPTY); a name the bag lacks is E_INVALIDARG; a failed conversion is reported to
// the error log too.
HRESULT create_property_bag(IPropertyBag** bag);

// A bag as a text file: one "Name=literal" line per entry (com/literal.h), UTF-8; blank
// lines and lines starting with '#' are skipped. Saving replaces the file atomically
// (a crash leaves the old file or the new one); a value without a literal (an object)
// fails the save with DISP_E_BADVARTYPE and leaves the file as it was. Loading refuses
// the whole file at its first malformed line, giving "line N: why" in `error`.
HRESULT save_property_bag(IPropertyBag* bag, const std::string& path);
HRESULT load_property_bag(const std::string& path, IPropertyBag** bag, std::string* error);

}  // namespace com
