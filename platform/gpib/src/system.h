// The process's bus: boards, the devices on them and the descriptors handed out.
#pragma once

#include "bus.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace gpib {

constexpr int kBoardCount = 10;
constexpr int kFirstDeviceDescriptor = 32;

struct DeviceUnit {
    int board = 0;
    UnitSettings settings;
    UnitSettings initial;  // what ibonl(ud, 1) goes back to
};

// What a call gives its caller: the status word, the error number (with ERR), the count.
struct Outcome {
    int status = 0;
    std::optional<int> error;
    std::optional<long> count;
};

// An asynchronous transfer (ibrda, ibwrta, ibcmda) of one descriptor, on a thread of its own.
// Its fields other than worker are guarded by bus_lock().
struct AsyncTransfer {
    bool done = false;
    bool cancelled = false;  // ibstop or ibonl: it ends with EABO
    Outcome outcome;
    std::thread worker;
};

struct BusState {
    BusState() = default;
    BusState(const BusState&) = delete;
    BusState& operator=(const BusState&) = delete;
    // Ends every transfer still running and waits for its thread. Call without bus_lock().
    ~BusState();

    std::array<std::unique_ptr<Board>, kBoardCount> boards;
    std::map<int, std::shared_ptr<DeviceUnit>> units;
    std::map<int, std::shared_ptr<AsyncTransfer>> transfers;  // by descriptor, until collected
    int next_descriptor = kFirstDeviceDescriptor;

    // A new device descriptor; descriptors are not reused while others are free.
    int add_unit(const DeviceUnit& unit);
    Board* find_board(int index) const;
    // The descriptor's transfer not yet collected, or null.
    std::shared_ptr<AsyncTransfer> transfer_of(int descriptor) const;
    // Waits for a finished transfer's thread and forgets it; its outcome. The descriptor
    // must have one (transfer_of).
    Outcome collect(int descriptor);
};

// The bus in use, loaded from VORN_GPIB_CONFIG on first use. Call with bus_lock() held.
// Throws Failure (EDVR, the count holding errno) when a system resource ran out on the way.
std::shared_ptr<BusState> current_bus();

// Builds the bus the file describes (null: VORN_GPIB_CONFIG or the default bus) and puts it
// in place of the current one; the old bus goes when its last call returns. Call without
// bus_lock() held. Returns "" or the reason nothing changed.
std::string replace_bus(const char* path);

}  // namespace gpib
