// The library's one in-process test driver: a session whose driver records what every entry
// was given and answers from a script. Writes are recorded (bytes and END), reads take
// scripted deliveries, ioctls are recorded with the block's bytes as they arrived and
// answered by a fixed answer, the session type or a responder, and a register device serves
// the mapping paths. Sessions go straight into the table, as iopen would put them there.
// (Tests of the real loader use the loadable testdrv.so instead.)
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vorn.h>
#include <vorn_driver.h>

#include "m_isess.h"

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

struct recording_driver {
    struct write_record {
        std::string bytes;
        bool end;
        bool operator==(const write_record&) const = default;
    };
    struct delivery {
        std::string bytes;
        std::int32_t reason;  // of the read that takes the last of the bytes
    };

    // ---- every entry

    // Returned by write, read and ioctl when not 0: nothing is written, read or answered.
    std::atomic<int> result{0};
    // Run inside write and read when set (under the session lock, not the driver's).
    std::function<void()> on_io;
    // Runs inside the driver's close.
    std::function<void()> on_close;
    std::atomic<int> closes{0};
    std::uint32_t last_flags = 0;  // of the last write, read or ioctl

    // ---- writes and reads (guarded by mutex)

    // Queues what the next reads deliver; a read larger than what is left takes it all with
    // the delivery's reason, a smaller one takes its size with reason 1. Nothing queued is a
    // time-out, as a silent device gives.
    void deliver(std::string bytes, std::int32_t reason = VORN_REASON_END) {
        std::lock_guard hold(mutex);
        deliveries.push_back({std::move(bytes), reason});
    }
    std::vector<write_record> written() {
        std::lock_guard hold(mutex);
        return writes;
    }
    int read_calls() {
        std::lock_guard hold(mutex);
        return reads;
    }
    // Called (with the mutex held) after each successful write; may queue a reply.
    std::function<void(recording_driver&, const write_record&)> on_write;

    // ---- ioctls (the records guarded by mutex)

    std::vector<ioctl_record> take_ioctls();
    std::atomic<int> ioctl_calls{0};
    std::int32_t last_opcode = -1;
    std::int32_t last_byte_count = -1;
    std::int32_t last_element_size = -1;
    // When set, what every ioctl writes into its block (as far as the block reaches).
    std::vector<std::int32_t> answer;
    // Answered to the session-type ioctl when no answer is set.
    std::int32_t session_type = VORN_SESS_DEVICE;
    // Answers the other ioctls; without it they answer 0 and leave the block.
    std::function<int(ioctl_record&, void* block)> responder;

    // ---- handlers (guarded by mutex)

    int onsrq_calls = 0;
    int onintr_calls = 0;
    int onsrq_result = 0;
    std::atomic<srq_trampoline_fn> srq_trampoline{nullptr};
    std::atomic<intr_trampoline_fn> intr_trampoline{nullptr};
    std::atomic<void*> srq_context{nullptr};
    std::atomic<void*> intr_context{nullptr};
    std::vector<std::pair<int, int>> setintr_calls;

    // ---- mapping: when a device is set, map gives its base and ioctls 17, 21 and 22 reach it

    register_device* device = nullptr;
    int declines_with = 0;  // 5, 8 or 18 makes the driver decline peeks, pokes and moves
    bool has_map = true;
    std::vector<std::vector<std::intptr_t>> map_calls;
    std::vector<std::vector<std::intptr_t>> unmap_calls;

    std::mutex mutex;
    std::vector<write_record> writes;
    std::deque<delivery> deliveries;
    int reads = 0;
    std::vector<ioctl_record> ioctls;
};

// The test seam: puts a session served by ops (with handle as its driver handle) into the
// table, as iopen would; returns its INST.
INST install_table_session(std::uintptr_t handle, const driver_ops& ops, const char* address);

// A table session served by the driver; returns its INST.
INST install_session(recording_driver& driver, const char* address = "rec0,1");
// Closes it as iclose's closing half would.
void remove_session(INST id);
// The session's block mode, as iopen would have stored it.
void set_block_mode(INST id, std::uint16_t mode);
// The session object of an open INST (test inspection only).
isess& session_of(INST id);

}  // namespace vorn::testing
