// NIGPIBInit: the initialize object of a GPIB object. It works on its owner's NI488Data
// record and forwards its reference counting to the owner, so a client holding only the
// IInitialize keeps the GPIB object alive.
#pragma once

#include "ioservers/object_model.h"
#include "ni488_ids.h"

namespace qvni488 {

// A new initialize object holding one reference, not yet linked to an owner.
HRESULT make_init_object(IInitialize** init);

}  // namespace qvni488
