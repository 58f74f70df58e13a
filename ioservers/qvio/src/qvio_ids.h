// qvio's own identifiers and its private set-up interface; the shared interfaces, their
// identifiers and the category are ioservers/common's.
#pragma once

#include "ioservers/guarded.h"
#include "ioservers/object_model.h"

#define QVIO_GUID(d1, last)                                \
    {                                                      \
        d1, 0x2B4D, 0x4F60, {                              \
            0xA4, 0x1F, 0x6C, 0x02, 0x5B, 0x93, 0xE7, last \
        }                                                  \
    }
inline constexpr IID IID_IQVIOInit = QVIO_GUID(0x7C3E1A10, 0x10);
inline constexpr GUID LIBID_QVIOLib = QVIO_GUID(0x7C3E1A11, 0x11);
inline constexpr CLSID CLSID_QVGPIBMess = QVIO_GUID(0x7C3E1A12, 0x12);
inline constexpr CLSID CLSID_QVRS232Mess = QVIO_GUID(0x7C3E1A13, 0x13);
inline constexpr CLSID CLSID_QVGPIBInit = QVIO_GUID(0x7C3E1A14, 0x14);
inline constexpr CLSID CLSID_QVRS232Init = QVIO_GUID(0x7C3E1A15, 0x15);
#undef QVIO_GUID

// Between an I/O object and its initialize object only. SetVorn carries the address of the
// object's session record in its pointer parameter.
struct IQVIOInit : IUnknown {
    virtual HRESULT SetVorn(LONG* VornData) = 0;
};
#define QVIO_IQVIOINIT_MEMBERS(M) M(SetVorn, (LONG * a0), (a0), ())
namespace ioservers {
IOSERVERS_GUARDED(IQVIOInit, QVIO_IQVIOINIT_MEMBERS)
}  // namespace ioservers

namespace qvio {
inline constexpr char kQVIOLibHelp[] = "IIO for QV I/O Libraries.";
inline constexpr char kQVGPIBMessHelp[] = "QVGPIBMess IIO object";
inline constexpr char kQVRS232MessHelp[] = "QVRS232Mess IIO object";
inline constexpr char kQVGPIBInitHelp[] = "QVGPIBInit Object, an implementation of IInitialize.";
inline constexpr char kQVRS232InitHelp[] = "QVRS232Init Object, an implementation of IInitialize.";
}  // namespace qvio
