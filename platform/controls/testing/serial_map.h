// The serial-port map of a test: a machine hive in a folder of its own (VORN_REGISTRY)
// whose HARDWARE\DEVICEMAP\SERIALCOMM names the devices a test stands in for COM ports.
#pragma once

#include <QString>

namespace vb::testing {

// Names `device` "COM<n>" (replacing an earlier device of that number) for this process.
void MapComPort(int n, const QString& device);
void UnmapComPort(int n);

}  // namespace vb::testing
