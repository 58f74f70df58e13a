// qvni488's own identifiers and its private set-up interface; the shared interfaces, their
// identifiers and the category are ioservers/common's.
#pragma once

#include "ioservers/guarded.h"
#include "ioservers/object_model.h"

#define QVNI488_GUID(d1, last)                             \
    {                                                      \
        d1, 0x5E21, 0x4C8B, {                              \
            0x9A, 0x47, 0x3D, 0x0E, 0x62, 0xB1, 0xC8, last \
        }                                                  \
    }
inline constexpr GUID LIBID_NI488IOLib = QVNI488_GUID(0x4D7B9C01, 0x01);
inline constexpr CLSID CLSID_NIGPIBMess = QVNI488_GUID(0x4D7B9C02, 0x02);
inline constexpr CLSID CLSID_NIGPIBInit = QVNI488_GUID(0x4D7B9C03, 0x03);
inline constexpr IID IID_INI488IOInit = QVNI488_GUID(0x4D7B9C04, 0x04);
// Names none of the server's interfaces: the error info of a malformed Find expression.
inline constexpr IID IID_NI488FindExpression = QVNI488_GUID(0x4D7B9C05, 0x05);
#undef QVNI488_GUID

// Between the GPIB object and its initialize object only: the pointer parameter carries the
// address of the object's NI488Data record.
struct INI488IOInit : IUnknown {
    virtual HRESULT SetNI488(LONG* NI488Data) = 0;
};
#define QVNI488_INI488IOINIT_MEMBERS(M) M(SetNI488, (LONG * a0), (a0), ())
namespace ioservers {
IOSERVERS_GUARDED(INI488IOInit, QVNI488_INI488IOINIT_MEMBERS)
}  // namespace ioservers

namespace qvni488 {
inline constexpr char16_t kProgID[] = u"NI488.GPIB.1";
inline constexpr char kNI488IOLibHelp[] = "IIO for NI488 Library";
inline constexpr char kNIGPIBMessHelp[] = "NIGPIBMess IIO object.";
inline constexpr char kNIGPIBInitHelp[] = "NIGPIBInit object, an implementation of IInitialize.";
}  // namespace qvni488
