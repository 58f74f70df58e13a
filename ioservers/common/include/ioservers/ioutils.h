// The I/O utilities component as the servers call it: IIOUtils (formatted output and input
// through an object's IIO, log registration) and the classes of the component and of its
// IRead and IWrite result objects. libioutils.so (ioservers/ioutils) implements them.
#pragma once

#include "ioservers/object_model.h"

#define IOUTILS_GUID(d1, last)                             \
    {                                                      \
        d1, 0x61C2, 0x4A7D, {                              \
            0x8E, 0x35, 0x1B, 0x90, 0xD4, 0x27, 0x6F, last \
        }                                                  \
    }
inline constexpr IID IID_IIOUtils = IOUTILS_GUID(0x3F8A2B01, 0x01);
inline constexpr GUID LIBID_IOUtilsLib = IOUTILS_GUID(0x3F8A2B02, 0x02);
inline constexpr CLSID CLSID_IOUtils = IOUTILS_GUID(0x3F8A2B03, 0x03);
inline constexpr CLSID CLSID_IORead = IOUTILS_GUID(0x3F8A2B04, 0x04);
inline constexpr CLSID CLSID_IOWrite = IOUTILS_GUID(0x3F8A2B05, 0x05);
#undef IOUTILS_GUID

// Dual. The servers call Output, Enter, ConnectLog and DisconnectLog; the two members
// between them are kept for the interface's layout and answer E_NOTIMPL.
struct IIOUtils : IDispatch {
    virtual HRESULT Output(IIO* io, VARIANT value) = 0;
    virtual HRESULT Enter(IIO* io, VARIANT* result, BSTR format) = 0;
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT ConnectLog(IIO* io, BSTR instance_name, LONG* cookie) = 0;
    virtual HRESULT DisconnectLog(LONG cookie) = 0;
};

namespace ioservers {
extern const com::DispatchTable kIIOUtilsTable;
}  // namespace ioservers
