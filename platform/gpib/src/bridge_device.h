#pragma once

#include "device.h"

namespace gpib {
// Forwards each message to a TCP endpoint (option endpoint=host:port) and queues what comes
// back: a reply ends at a line feed, or after a quiet period of 50 ms without bytes.
std::unique_ptr<Device> MakeBridgeDevice(const DeviceSettings& settings, DeviceHost& host);
}  // namespace gpib
