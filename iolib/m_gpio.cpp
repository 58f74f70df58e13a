// GPIO calls.
#include "m_buscall.h"

using namespace vorn;

extern "C" {

int igpioctrl(INST id, int request, int value) {
    std::int32_t block[2] = {request, value};
    return bus_ioctl(id, VORN_IOCTL_GPIO_CONTROL, 8, 4, block);
}

// The driver's answer comes back in the second word of the same block, so the lambda captures the
// block by reference.
int igpiostat(INST id, int request, int* result) {
    std::int32_t block[2] = {request, 0};
    return bus_query(id, result, VORN_IOCTL_GPIO_STATUS, 8, 4, block,
                     [&] { return int{block[1]}; });
}

int igpiosetwidth(INST id, int width) {
    // Only the low 16 bits of width fit the two-byte block, so 65537 would go out as 1.
    auto block = static_cast<std::int16_t>(width);
    return bus_ioctl(id, VORN_IOCTL_GPIO_SET_WIDTH, 2, 2, &block);
}

int igpiogetwidth(INST id, int* width) {
    std::int16_t block = 0;
    return bus_query(id, width, VORN_IOCTL_GPIO_GET_WIDTH, 2, 2, &block,
                     [&] { return int{block}; });
}

}  // extern "C"
