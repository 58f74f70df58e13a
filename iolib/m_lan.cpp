// LAN gateway calls.
#include "m_buscall.h"

using namespace vorn;

extern "C" {

// Sets and reads the LAN timeout in milliseconds, each through one ioctl whose block is a single
// 32-bit integer.
int ilantimeout(INST id, int milliseconds) {
    std::int32_t block = milliseconds;
    return bus_ioctl(id, VORN_IOCTL_LAN_SET_TIMEOUT, 4, 4, &block);
}

int ilangettimeout(INST id, int* milliseconds) {
    std::int32_t block = 0;
    return bus_query(id, milliseconds, VORN_IOCTL_LAN_GET_TIMEOUT, 4, 4, &block,
                     [&] { return int{block}; });
}

}  // extern "C"
