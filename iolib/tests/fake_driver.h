// A driver table of plain functions for driving the library's frame without a real driver.
// Each fake_driver is one session's driver; its address is the driver handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <vorn.h>
#include <vorn_driver.h>

#include "m_isess.h"

namespace vorn::testing {

struct fake_driver {
    // What every entry returns.
    std::atomic<int> result{0};
    // What a successful ioctl writes into its block, one int32 per element.
    std::int32_t answer[4] = {0, 0, 0, 0};

    std::atomic<int> ioctl_calls{0};
    std::atomic<int> closes{0};
    std::int32_t last_opcode = -1;
    std::int32_t last_byte_count = -1;
    std::int32_t last_element_size = -1;
    std::uint32_t last_flags = 0;

    // Run inside write and read when set (under the session lock).
    std::function<void()> on_io;
};

// The test seam every driver double uses: puts a session served by ops (with handle as its
// driver handle) into the table, as iopen would; returns its INST.
INST install_table_session(std::uintptr_t handle, const driver_ops& ops, const char* address);

// Puts a session served by the fake into the table, as iopen would; returns its INST.
INST install_session(fake_driver& driver, const char* address = "fake0,1");

// The session object of an open INST (test inspection only).
isess& session_of(INST id);

}  // namespace vorn::testing
