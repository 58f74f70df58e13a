// QVGPIBMess, the GPIB object of qvio, and its initialize object QVGPIBInit.
#pragma once

#include <memory>
#include <mutex>

#include "qvio_ids.h"
#include "vorn_data.h"

namespace qvio {

inline constexpr char16_t kGpibProgID[] = u"QVIO.GPIB.1";

IClassFactory* gpib_factory();

// The initialize object of an I/O object: made by the owner's set-up with one reference.
HRESULT make_init_object(REFCLSID clsid, IInitialize** init);

}  // namespace qvio
