// GPIB calls.
#include <algorithm>

#include "m_buscall.h"

using namespace vorn;

namespace {

// Turns the GPIB calls into driver ioctls on the caller's session. Settings travel as one 2-byte
// or 4-byte integer through short_ioctl or int_ioctl, and queries use bus_query with a lambda that
// takes the answer out of the block. Sending command bytes differs in that it can need several
// ioctls, which igpibsendcmd issues under one session lock.
constexpr int sendcmd_piece = 40;
constexpr std::int16_t t1delay_min = 350;
constexpr std::int16_t t1delay_max = 2400;

int int_ioctl(INST id, std::int32_t opcode, int value) {
    std::int32_t block = value;
    return bus_ioctl(id, opcode, 4, 4, &block);
}

int short_ioctl(INST id, std::int32_t opcode, int value) {
    auto block = static_cast<std::int16_t>(value);
    return bus_ioctl(id, opcode, 2, 2, &block);
}

}  // namespace

extern "C" {

int igpibsendcmd(INST id, const char* bytes, int length) {
    return session_call(id, [&](isess& s) {
        if (bytes == nullptr || length < 0) return I_ERR_PARAMETER;
        // One session lock for every piece, so no other call's bytes get between them.
        return s.locked([&] {
            char piece[sendcmd_piece];
            // A length of 100 goes out as 40, 40 and 20 bytes; a length of 0 sends nothing and
            // returns 0. When a piece fails the loop stops, but the pieces before it have already
            // gone to the driver.
            for (int sent = 0; sent < length; sent += sendcmd_piece) {
                const int size = std::min(sendcmd_piece, length - sent);
                std::copy_n(bytes + sent, size, piece);
                if (const int err = s.ioctl(VORN_IOCTL_GPIB_SEND_CMD, size, 1, piece); err != 0)
                    return err;
            }
            return 0;
        });
    });
}

int igpibbusstatus(INST id, int request, int* result) {
    // One variable carries the request in and the status out; the lambda captures it by reference
    // and so reads what the driver left there.
    auto block = static_cast<std::int16_t>(request);
    return bus_query(id, result, VORN_IOCTL_GPIB_BUS_STATUS, 2, 2, &block,
                     [&] { return int{block}; });
}

int igpibatnctl(INST id, int state) {
    return short_ioctl(id, VORN_IOCTL_GPIB_ATN, state);
}

int igpibrenctl(INST id, int state) {
    return short_ioctl(id, VORN_IOCTL_GPIB_REN, state);
}

int igpibpassctl(INST id, int bus_address) {
    return int_ioctl(id, VORN_IOCTL_GPIB_PASS_CONTROL, bus_address);
}

int igpibppoll(INST id, int* result) {
    std::int32_t block = 0;
    return bus_query(id, result, VORN_IOCTL_GPIB_PPOLL, 4, 4, &block, [&] { return int{block}; });
}

int igpibppollconfig(INST id, int configuration) {
    return int_ioctl(id, VORN_IOCTL_GPIB_PPOLL_CONFIG, configuration);
}

int igpibllo(INST id) {
    return bus_ioctl(id, VORN_IOCTL_GPIB_LLO, 0, 0, nullptr);
}

int igpibbusaddr(INST id, int bus_address) {
    return int_ioctl(id, VORN_IOCTL_GPIB_BUS_ADDRESS, bus_address);
}

int igpibppollresp(INST id, int response) {
    return int_ioctl(id, VORN_IOCTL_GPIB_PPOLL_RESPONSE, response);
}

int igpibgett1delay(INST id, int* delay) {
    std::int16_t block = 0;
    return bus_query(id, delay, VORN_IOCTL_GPIB_GET_T1DELAY, 2, 2, &block,
                     [&] { return int{block}; });
}

// Delays such as 100 or 3000 are not refused but sent as 350 and 2400, so the caller gets no error
// for them.
int igpibsett1delay(INST id, int delay) {
    const auto requested = static_cast<std::int16_t>(delay);
    return short_ioctl(id, VORN_IOCTL_GPIB_SET_T1DELAY,
                       std::clamp(requested, t1delay_min, t1delay_max));
}

int igpibpulseifc(INST id) {
    return bus_ioctl(id, VORN_IOCTL_GPIB_PULSE_IFC, 0, 0, nullptr);
}

}  // extern "C"
