// The IFields object of a read: its bytes split into items and converted; what the
// component's objects share.
#pragma once

#include <memory>
#include <string>

#include "ioservers/guarded.h"
#include "ioservers/object_model.h"

namespace ioutils {

// The source of the component's error info.
inline constexpr char16_t kSource[] = u"QVIOUtil.IOUtils.1";

// What every member of the component's objects runs under.
inline ioservers::CallGuard guard_of(com::ObjectRoot& object) {
    return ioservers::CallGuard(object.GetControllingUnknown(), kSource, IID_NULL);
}

HRESULT make_fields(std::shared_ptr<const std::string> bytes, IFields** fields);

}  // namespace ioutils
