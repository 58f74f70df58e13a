// QVRS232Mess, the serial-port object of qvio, and its initialize object QVRS232Init.
#pragma once

#include "com/com.h"
#include "qvio_ids.h"

namespace qvio {

inline constexpr char16_t kRs232ProgID[] = u"QVIO.RS232.1";

IClassFactory* rs232_factory();

}  // namespace qvio
