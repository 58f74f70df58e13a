// The test control of the simulated bus (gpib_sim.h).
#include "gpib_sim.h"

#include "call_frame.h"

#include <algorithm>
#include <cstring>

using namespace gpib;

namespace {

std::string& config_error_text() {
    static std::string text;
    return text;
}

// Copies text as the C calls hand text back: NUL-terminated, cut to size - 1; the full length.
long copy_out(const std::string& text, char* buffer, long size) {
    if (buffer && size > 0) {
        // size is at least 1 here, so size - 1 cannot wrap in the cast. With "abcdef" and size 4
        // the buffer gets "abc" and a NUL, and the call returns 6, which tells the caller that the
        // text was cut.
        const std::size_t copied = std::min(text.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<long>(text.size());
}

// The bus, or none when it cannot be made now.
std::shared_ptr<BusState> bus_for_control() {
    try {
        return current_bus();
    } catch (const Failure&) {
        // This empty bus is not installed: its lookups find no board, so the control call reports
        // -1, and the next call tries to build the real bus again.
        return std::make_shared<BusState>();
    }
}

// Runs action(device) on a device of the current bus under the lock; -1 when there is none.
template <class Result = int, class Action>
Result with_device(int board, int pad, int sad, Action&& action) {
    // Declared before the lock so that it is released after it. If this is the last reference to a
    // replaced bus, ~BusState may take bus_lock() itself and join threads that need it.
    std::shared_ptr<BusState> bus;
    std::lock_guard lock(bus_lock());
    bus = bus_for_control();
    Board* found = bus->find_board(board);
    DeviceSlot* device = found ? found->find_device(pad, sad < 0 ? kNoSecondary : sad) : nullptr;
    if (!device) return -1;
    return action(*device);
}

}  // namespace

extern "C" {

int GpibSimLoadConfig(const char* path) {
    // replace_bus takes bus_lock() itself, so it has to run before the lock below. On failure the
    // previous bus stays in use; on success the empty string clears an older error.
    std::string error = replace_bus(path);
    std::lock_guard lock(bus_lock());
    config_error_text() = std::move(error);
    return config_error_text().empty() ? 0 : -1;
}

const char* GpibSimConfigError(void) {
    std::lock_guard lock(bus_lock());
    // The pointer leads into the stored text, so it holds only until the next GpibSimLoadConfig;
    // copy the text to keep it longer.
    return config_error_text().c_str();
}

int GpibSimSetStatusByte(int board, int pad, int sad, int status_byte) {
    return with_device(board, pad, sad, [&](DeviceSlot& device) {
        // The cast keeps the low eight bits, so 0x141 is set as 0x41. A model that does not take a
        // status byte makes the call return -1.
        if (!device.model->set_status_byte(static_cast<std::uint8_t>(status_byte))) return -1;
        bus_changed().notify_all();
        return 0;
    });
}

int GpibSimRequestService(int board, int pad, int sad, int status_byte) {
    // Bit 0x40 is the request itself: a status_byte of 0x01 is set as 0x41.
    return GpibSimSetStatusByte(board, pad, sad, status_byte | 0x40);
}

long GpibSimControl(int board, int pad, int sad, const char* command, char* reply, long size) {
    if (!command) return -1;
    try {
        // Result is long so that the reply's full length is not narrowed to int. The surrounding
        // catch keeps a model's exception from crossing the C interface.
        return with_device<long>(board, pad, sad, [&](DeviceSlot& device) -> long {
            const auto answer = device.model->control(command);
            if (!answer) return -1;
            bus_changed().notify_all();  // a request for service may have come or gone
            return copy_out(*answer, reply, size);
        });
    } catch (...) {
        return -1;
    }
}

int GpibSimGetDeviceState(int board, int pad, int sad, GpibSimDeviceState* state) {
    if (!state) return -1;
    // On -1 the caller's struct is left as it was.
    return with_device(board, pad, sad, [&](DeviceSlot& device) {
        *state = {.remote = device.remote ? 1 : 0,
                  .lockout = device.lockout ? 1 : 0,
                  .triggers = device.triggers,
                  .clears = device.clears,
                  .messages = device.messages};
        return 0;
    });
}

long GpibSimReadLog(int board, char* buffer, long size) {
    std::shared_ptr<BusState> bus;
    std::lock_guard lock(bus_lock());
    bus = bus_for_control();
    const Board* found = bus->find_board(board);
    if (!found) return -1;
    return copy_out(found->log_text(), buffer, size);
}

void GpibSimClearLog(int board) {
    std::shared_ptr<BusState> bus;
    std::lock_guard lock(bus_lock());
    bus = bus_for_control();
    if (Board* found = bus->find_board(board)) found->clear_log();
}

void GpibSimFailNextCall(int error) {
    // Every negative value is stored as -1, so -5 and -1 act alike.
    injected_failure().store(error < 0 ? -1 : error);
}
}
