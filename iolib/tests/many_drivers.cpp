// One module that passes for 41 different drivers: copied as drvNN.so it offers
// drvNN_getentry for NN from 00 to 40, with an open and a close that always succeed.
#include <vorn_driver.h>

namespace {

int32_t open_session(const char*, int32_t, int32_t, int32_t, const char*, const char*,
                     luinfo_record*, driver_block* block) {
    block->handle = 1;
    return 0;
}

int32_t close_session(uintptr_t) {
    return 0;
}

int32_t getentry(driver_block* block, luinfo_record*) {
    block->ops.open = open_session;
    block->ops.close = close_session;
    return 0;
}

}  // namespace

#define ENTRY(n)                                                        \
    extern "C" __attribute__((visibility("default")))                   \
    int32_t drv##n##_getentry(driver_block* block, luinfo_record* lu) { \
        return getentry(block, lu);                                     \
    }
// clang-format off
#define TEN(d) \
    ENTRY(d##0) ENTRY(d##1) ENTRY(d##2) ENTRY(d##3) ENTRY(d##4) \
    ENTRY(d##5) ENTRY(d##6) ENTRY(d##7) ENTRY(d##8) ENTRY(d##9)
// clang-format on
TEN(0)
TEN(1)
TEN(2)
TEN(3)
ENTRY(40)
