// GPIO calls.
#include "m_buscall.h"

using namespace vorn;

extern "C" {

int igpioctrl(INST id, int request, int value) {
    std::int32_t block[2] = {request, value};
    return bus_ioctl(id, 0x30000, 8, 4, block);
}

int igpiostat(INST id, int request, int* result) {
    std::int32_t block[2] = {request, 0};
    return bus_query(id, result, 0x30001, 8, 4, block, [&] { return int{block[1]}; });
}

int igpiosetwidth(INST id, int width) {
    auto block = static_cast<std::int16_t>(width);
    return bus_ioctl(id, 0x30002, 2, 2, &block);
}

int igpiogetwidth(INST id, int* width) {
    std::int16_t block = 0;
    return bus_query(id, width, 0x30003, 2, 2, &block, [&] { return int{block}; });
}

}  // extern "C"
