// A recording driver for the handler, bus and mapping calls: every entry notes what it was
// given (ioctl opcode, byte count, element size and the block's bytes as they arrived), a
// responder scripts each ioctl's answer, and the register device below serves the mapping
// paths. Sessions go straight into the table, as iopen would put them there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <vorn.h>
#include <vorn_driver.h>

namespace vorn::testing {

struct ioctl_record {
    std::int32_t opcode;
    std::int32_t byte_count;
    std::int32_t element_size;
    std::vector<unsigned char> block;  // the bytes as the driver received them
};

// A small device on mapped memory: plain registers plus, on the driver paths only, a FIFO
// register (pokes append, peeks take the oldest) and a register that counts its reads.
struct register_device {
    static constexpr std::uintptr_t fifo_offset = 0x40;
    static constexpr std::uintptr_t read_counter_offset = 0x48;
    alignas(8) unsigned char memory[256] = {};
    std::vector<std::uint64_t> fifo;  // every element the driver saw written to the FIFO
    std::size_t fifo_read = 0;
    int counted_reads = 0;
    std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(memory); }
};

struct bus_driver {
    std::mutex mutex;  // guards the records below (drivers' threads read them too)
    std::vector<ioctl_record> ioctls;
    std::int32_t session_type = VORN_SESS_DEVICE;
    // Answers an ioctl (after the session type); the default answers 0 and leaves the block.
    std::function<int(ioctl_record&, void* block)> responder;

    int onsrq_calls = 0;
    int onintr_calls = 0;
    int onsrq_result = 0;
    std::atomic<srq_trampoline_fn> srq_trampoline{nullptr};
    std::atomic<intr_trampoline_fn> intr_trampoline{nullptr};
    std::atomic<void*> srq_context{nullptr};
    std::atomic<void*> intr_context{nullptr};
    std::vector<std::pair<int, int>> setintr_calls;

    // Mapping: when set, map gives the device's base and ioctls 17, 21 and 22 reach it.
    register_device* device = nullptr;
    int declines_with = 0;  // 5, 8 or 18 makes the driver decline peeks, pokes and moves
    bool has_map = true;
    std::vector<std::vector<std::intptr_t>> map_calls;
    std::vector<std::vector<std::intptr_t>> unmap_calls;

    // Runs inside the driver's close.
    std::function<void()> on_close;

    std::vector<ioctl_record> take_ioctls();
};

// A table session served by driver; returns its INST.
INST install_session(bus_driver& driver);
// Closes it as iclose's closing half would.
void remove_session(INST id);
// The session's block mode, as iopen would have stored it.
void set_block_mode(INST id, std::uint16_t mode);

}  // namespace vorn::testing
