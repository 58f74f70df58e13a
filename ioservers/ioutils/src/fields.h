// The IFields object of a read: its bytes split into items and converted.
#pragma once

#include <memory>
#include <string>

#include "ioservers/object_model.h"

namespace ioutils {
HRESULT make_fields(std::shared_ptr<const std::string> bytes, IFields** fields);
}
