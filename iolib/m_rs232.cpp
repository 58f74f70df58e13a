// Serial-line calls.
#include "m_buscall.h"

using namespace vorn;

namespace {

// Two ints: the request (or line) and the value.
int pair_ioctl(INST id, std::int32_t opcode, int first, int second) {
    std::int32_t block[2] = {first, second};
    return bus_ioctl(id, opcode, 8, 4, block);
}

// Two ints: the request in the first, the answer out in the second.
int pair_query(INST id, std::int32_t opcode, int request, int* result) {
    std::int32_t block[2] = {request, 0};
    return bus_query(id, result, opcode, 8, 4, block, [&] { return int{block[1]}; });
}

}  // namespace

extern "C" {

int iserialctrl(INST id, int request, int value) {
    return pair_ioctl(id, VORN_IOCTL_SERIAL_CONTROL, request, value);
}

int iserialstat(INST id, int request, int* result) {
    return pair_query(id, VORN_IOCTL_SERIAL_STATUS, request, result);
}

int iserialmclctrl(INST id, int line, int state) {
    return pair_ioctl(id, VORN_IOCTL_SERIAL_LINE_CONTROL, line, state);
}

int iserialmclstat(INST id, int line, int* state) {
    return pair_query(id, VORN_IOCTL_SERIAL_LINE_STATUS, line, state);
}

int iserialbreak(INST id) {
    return bus_ioctl(id, VORN_IOCTL_SERIAL_BREAK, 0, 0, nullptr);
}

}  // extern "C"
