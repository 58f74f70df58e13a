// The process's bus: boards, the devices on them and the descriptors handed out.
#pragma once

#include "bus.h"

#include <array>
#include <map>
#include <memory>
#include <string>

namespace gpib {

constexpr int kBoardCount = 10;
constexpr int kFirstDeviceDescriptor = 32;

struct DeviceUnit {
    int board = 0;
    UnitSettings settings;
    UnitSettings initial;  // what ibonl(ud, 1) goes back to
};

struct BusState {
    std::array<std::unique_ptr<Board>, kBoardCount> boards;
    std::map<int, std::shared_ptr<DeviceUnit>> units;
    int nextDescriptor = kFirstDeviceDescriptor;

    // A new device descriptor; descriptors are not reused while others are free.
    int AddUnit(const DeviceUnit& unit);
    Board* FindBoard(int index) const;
};

// The bus in use, loaded from VORN_GPIB_CONFIG on first use. Call with BusLock() held.
// Throws Failure (EDVR, the count holding errno) when a system resource ran out on the way.
std::shared_ptr<BusState> CurrentBus();

// Builds the bus the file describes (null: VORN_GPIB_CONFIG or the default bus) and puts it
// in place of the current one; the old bus goes when its last call returns. Call without
// BusLock() held. Returns "" or the reason nothing changed.
std::string ReplaceBus(const char* path);

}  // namespace gpib
