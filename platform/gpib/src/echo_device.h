#pragma once

#include "device.h"

namespace gpib {
// Replies with each message it receives; its status byte is set from outside.
std::unique_ptr<Device> make_echo_device(const DeviceSettings& settings, DeviceHost& host);
}  // namespace gpib
