// The test control of the simulated bus (gpib_sim.h).
#include "gpib_sim.h"

#include "call_frame.h"

#include <algorithm>
#include <cstring>

using namespace gpib;

namespace {

std::string& ConfigErrorText() {
    static std::string text;
    return text;
}

// Copies text as the C calls hand text back: NUL-terminated, cut to size - 1; the full length.
long CopyOut(const std::string& text, char* buffer, long size) {
    if (buffer && size > 0) {
        const std::size_t copied = std::min(text.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<long>(text.size());
}

// The bus, or none when it cannot be made now.
std::shared_ptr<BusState> BusForControl() {
    try {
        return CurrentBus();
    } catch (const Failure&) {
        return std::make_shared<BusState>();
    }
}

// Runs action(device) on a device of the current bus under the lock; -1 when there is none.
template <class Result = int, class Action>
Result WithDevice(int board, int pad, int sad, Action&& action) {
    std::shared_ptr<BusState> bus;
    std::lock_guard lock(BusLock());
    bus = BusForControl();
    Board* found = bus->FindBoard(board);
    DeviceSlot* device = found ? found->FindDevice(pad, sad < 0 ? kNoSecondary : sad) : nullptr;
    if (!device) return -1;
    return action(*device);
}

}  // namespace

extern "C" {

int GpibSimLoadConfig(const char* path) {
    std::string error = ReplaceBus(path);
    std::lock_guard lock(BusLock());
    ConfigErrorText() = std::move(error);
    return ConfigErrorText().empty() ? 0 : -1;
}

const char* GpibSimConfigError(void) {
    std::lock_guard lock(BusLock());
    return ConfigErrorText().c_str();
}

int GpibSimSetStatusByte(int board, int pad, int sad, int status_byte) {
    return WithDevice(board, pad, sad, [&](DeviceSlot& device) {
        if (!device.model->SetStatusByte(static_cast<std::uint8_t>(status_byte))) return -1;
        BusChanged().notify_all();
        return 0;
    });
}

int GpibSimRequestService(int board, int pad, int sad, int status_byte) {
    return GpibSimSetStatusByte(board, pad, sad, status_byte | 0x40);
}

long GpibSimControl(int board, int pad, int sad, const char* command, char* reply, long size) {
    if (!command) return -1;
    try {
        return WithDevice<long>(board, pad, sad, [&](DeviceSlot& device) -> long {
            const auto answer = device.model->Control(command);
            if (!answer) return -1;
            BusChanged().notify_all();  // a request for service may have come or gone
            return CopyOut(*answer, reply, size);
        });
    } catch (...) {
        return -1;
    }
}

int GpibSimGetDeviceState(int board, int pad, int sad, GpibSimDeviceState* state) {
    if (!state) return -1;
    return WithDevice(board, pad, sad, [&](DeviceSlot& device) {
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
    std::lock_guard lock(BusLock());
    bus = BusForControl();
    const Board* found = bus->FindBoard(board);
    if (!found) return -1;
    return CopyOut(found->LogText(), buffer, size);
}

void GpibSimClearLog(int board) {
    std::shared_ptr<BusState> bus;
    std::lock_guard lock(BusLock());
    bus = BusForControl();
    if (Board* found = bus->FindBoard(board)) found->ClearLog();
}

void GpibSimFailNextCall(int error) {
    InjectedFailure().store(error < 0 ? -1 : error);
}
}
