// The bus configuration file: which boards exist and which devices sit on them.
#pragma once

#include "device.h"
#include "gpib32.h"

#include <string>
#include <vector>

namespace gpib {

struct BoardConfig {
    int index = 0;
    int pad = 0;  // the board's own primary address (controller address)
    bool system_controller = true;
    int timeout_code = T10s;
};

struct DeviceEntry {
    DeviceSettings settings;
    std::string where;  // "file:line", for errors found when the device is made
};

struct BusConfig {
    std::vector<BoardConfig> boards;
    std::vector<DeviceEntry> devices;
};

// Throws ConfigError with "where:line: reason".
BusConfig parse_config(const std::string& text, const std::string& source);
BusConfig load_config_file(const std::string& path);
// Board 0, system controller at address 0, no devices.
BusConfig default_config();

}  // namespace gpib
