#pragma once

#include "device.h"

namespace gpib {
// Forwards each message to a TCP endpoint (option endpoint=host:port) and passes on what comes
// back as it comes: a reply ends at a line feed or with a definite-length block.
std::unique_ptr<Device> make_bridge_device(const DeviceSettings& settings, DeviceHost& host);
}  // namespace gpib
