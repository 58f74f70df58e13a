#pragma once

#include "device.h"

namespace gpib {
// A simulated instrument of sim/ ("generic", "chamber", "sbc", "meter") on the bus. A meter
// takes probe-on=NAME to put its probe on the board device of that name (declared before it).
std::unique_ptr<Device> make_sim_device(const DeviceSettings& settings, DeviceHost& host);
}  // namespace gpib
