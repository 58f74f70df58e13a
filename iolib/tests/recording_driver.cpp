/*
 * Plays a driver in memory for the tests: it records what the library asks of it and gives answers
 * the test has prepared. install_session puts the functions below into a session's driver table,
 * with the address of the recording_driver as the handle, and each function that needs the object
 * gets it back from that handle. Reads are fed from a queue of deliveries, and peeks, pokes and
 * block moves can act on a simulated device whose registers have side effects. The recorded lists
 * are changed under the driver's mutex, as calls may come from several threads. The
 * recording_driver must outlive its session.
 */
#include "recording_driver.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorn::testing {
namespace {

// Valid only for handles made by install_session; a session installed through
// install_table_session with another handle must not use these functions.
recording_driver& driver_of(std::uintptr_t handle) {
    return *reinterpret_cast<recording_driver*>(handle);
}

// Widths are in bits, and any width other than 8, 16 or 32 is read as 64. Narrow values come back
// zero-extended.
std::uint64_t load(std::uintptr_t address, int width) {
    switch (width) {
    case 8: return *reinterpret_cast<std::uint8_t*>(address);
    case 16: return *reinterpret_cast<std::uint16_t*>(address);
    case 32: return *reinterpret_cast<std::uint32_t*>(address);
    default: return *reinterpret_cast<std::uint64_t*>(address);
    }
}

// Keeps only the low bits that fit the width, so a 32-bit value stored with width 16 loses its
// upper half.
void store(std::uintptr_t address, int width, std::uint64_t value) {
    switch (width) {
    case 8: *reinterpret_cast<std::uint8_t*>(address) = static_cast<std::uint8_t>(value); break;
    case 16: *reinterpret_cast<std::uint16_t*>(address) = static_cast<std::uint16_t>(value); break;
    case 32: *reinterpret_cast<std::uint32_t*>(address) = static_cast<std::uint32_t>(value); break;
    default: *reinterpret_cast<std::uint64_t*>(address) = value; break;
    }
}

std::uint64_t reverse_bytes(std::uint64_t value, int width) {
    switch (width) {
    case 16: return __builtin_bswap16(static_cast<std::uint16_t>(value));
    case 32: return __builtin_bswap32(static_cast<std::uint32_t>(value));
    case 64: return __builtin_bswap64(value);
    // A single byte has no order to reverse, so width 8 passes through unchanged.
    default: return value;
    }
}

// Register reads and writes with the device's side effects.
std::uint64_t device_read(register_device& d, std::uintptr_t address, int width) {
    // Only an access at exactly a register's offset has a side effect. An address outside the
    // device, such as the test's own array in a block move, matches neither offset and is read as
    // plain memory.
    const std::uintptr_t offset = address - d.base();
    // Reading moves an index and leaves the elements in place, so a test can still compare
    // everything ever pushed. An empty FIFO reads as 0.
    if (offset == register_device::fifo_offset)
        return d.fifo_read < d.fifo.size() ? d.fifo[d.fifo_read++] : 0;
    // The count goes up before it is returned, so the first read gives 1.
    if (offset == register_device::read_counter_offset)
        return static_cast<std::uint64_t>(++d.counted_reads);
    return load(address, width);
}

void device_write(register_device& d, std::uintptr_t address, int width, std::uint64_t value) {
    // The FIFO keeps the value as it is, without cutting it to the width.
    if (address - d.base() == register_device::fifo_offset) d.fifo.push_back(value);
    else store(address, width, value);
}

int device_ioctl(register_device& d, std::int32_t opcode, void* block) {
    if (opcode == VORN_IOCTL_PEEK) {
        // Four words: base, offset, width, and the address of the caller's variable, into which
        // the value is stored directly.
        const auto* r = static_cast<const std::uint64_t*>(block);
        const int width = static_cast<int>(r[2]);
        store(static_cast<std::uintptr_t>(r[3]), width, device_read(d, r[0] + r[1], width));
        return 0;
    }
    if (opcode == VORN_IOCTL_POKE) {
        const auto* r = static_cast<const std::uint64_t*>(block);
        const int width = static_cast<int>(r[2]);
        // The fifth word exists only in a 64-bit poke and is read only then; narrower requests end
        // after the fourth.
        const std::uint64_t value = width == 64 ? (r[4] << 32) | r[3] : r[3];
        device_write(d, r[0] + r[1], width, value);
        return 0;
    }
    // A block move, element by element through the registers.
    const auto* r = static_cast<const std::int64_t*>(block);
    // Undoes the packing of source and destination into one word: 16 * 65536 + 32 gives a source
    // width of 16 and a destination width of 32.
    const int from_width = static_cast<int>(r[6] >> 16);
    const int to_width = static_cast<int>(r[6] & 0xffff);
    const bool from_advances = (r[7] >> 16) != 0;
    const bool to_advances = (r[7] & 0xffff) != 0;
    // Code 2000 carries offsets beside their handles.
    const bool by_offset = r[3] == 2000 || r[3] == -2000;
    auto from = static_cast<std::uintptr_t>(r[0] + (by_offset ? r[4] : 0));
    auto to = static_cast<std::uintptr_t>(r[1] + (by_offset ? r[5] : 0));
    for (std::int64_t i = 0; i < r[2]; ++i) {
        std::uint64_t value = device_read(d, from, from_width);
        // Positive codes reverse the bytes. The 8-bit FIFO codes 10 and 20 are positive too, but
        // reverse_bytes leaves a single byte alone.
        if (r[3] > 0) value = reverse_bytes(value, from_width);
        device_write(d, to, to_width, value);
        // A side that does not advance keeps its address, so every element goes through the same
        // register, as a FIFO needs.
        from += from_advances ? static_cast<std::uintptr_t>(from_width / 8) : 0;
        to += to_advances ? static_cast<std::uintptr_t>(to_width / 8) : 0;
    }
    return 0;
}

std::int32_t drv_close(std::uintptr_t handle) {
    recording_driver& d = driver_of(handle);
    ++d.closes;
    if (d.on_close) d.on_close();
    return 0;
}

std::int32_t drv_write(std::uintptr_t handle, std::uint32_t flags, std::int32_t, const char* bytes,
                       unsigned long length, unsigned long* count) {
    recording_driver& d = driver_of(handle);
    d.last_flags = flags;
    // The hook runs before the mutex is taken, so it may block or look at the records without
    // holding up other calls on this driver.
    if (d.on_io) d.on_io();
    std::lock_guard hold(d.mutex);
    // A forced error returns before anything is recorded, so the list holds only writes that
    // succeeded.
    if (d.result != 0) return d.result;
    d.writes.push_back({std::string(bytes, length), (flags & VORN_FLAG_END) != 0});
    *count = length;
    // Unlike on_io, this hook runs with the mutex held and sees the write just added.
    if (d.on_write) d.on_write(d, d.writes.back());
    return 0;
}

std::int32_t drv_read(std::uintptr_t handle, std::uint32_t flags, std::int32_t, std::int32_t,
                      char* buffer, unsigned long size, unsigned long* count,
                      std::int32_t* reason) {
    recording_driver& d = driver_of(handle);
    d.last_flags = flags;
    if (d.on_io) d.on_io();
    std::lock_guard hold(d.mutex);
    ++d.reads;
    *count = 0;
    if (d.result != 0) return d.result;
    // With nothing queued the read reports a timeout at once instead of waiting, with a count of 0
    // and the reason left untouched.
    if (d.deliveries.empty()) return I_ERR_TIMEOUT;
    recording_driver::delivery& next = d.deliveries.front();
    const std::size_t n = std::min<std::size_t>(size, next.bytes.size());
    std::memcpy(buffer, next.bytes.data(), n);
    *count = n;
    // A delivery larger than the buffer is handed out in parts: 5 bytes read with a size of 2 give
    // 2, 2 and 1. The first two parts end because the requested count was reached; only the last
    // one carries the delivery's own reason. An exact fit counts as the last part.
    if (n < next.bytes.size()) {
        next.bytes.erase(0, n);
        *reason = VORN_REASON_REQCNT;
    } else {
        *reason = next.reason;
        // The reference next dies with this element, so its reason had to be copied first.
        d.deliveries.pop_front();
    }
    return 0;
}

std::int32_t drv_ioctl(std::uintptr_t handle, std::uint32_t flags, std::int32_t,
                       std::int32_t opcode, std::int32_t byte_count, std::int32_t element_size,
                       void* block) {
    recording_driver& d = driver_of(handle);
    ++d.ioctl_calls;
    d.last_flags = flags;
    d.last_opcode = opcode;
    d.last_byte_count = byte_count;
    d.last_element_size = element_size;
    std::lock_guard hold(d.mutex);
    // The block is copied before any answer is written over it, and the request is recorded even
    // if it then fails or is declined, so tests can count how often the driver was asked.
    ioctl_record record{opcode, byte_count, element_size, {}};
    if (block != nullptr && byte_count > 0) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        record.block.assign(bytes, bytes + byte_count);
    }
    d.ioctls.push_back(record);
    if (d.result != 0) return d.result;
    // The first match decides: a forced error, a fixed answer, the session type, the device, and
    // last the responder. A fixed answer therefore hides the device, and without a responder other
    // requests succeed with the block unchanged.
    if (!d.answer.empty() && block != nullptr) {
        // A negative byte count leaves no room, and an answer longer than the caller's block is
        // cut to fit.
        const std::size_t room = static_cast<std::size_t>(std::max(byte_count, 0));
        std::memcpy(block, d.answer.data(), std::min(room, d.answer.size() * sizeof d.answer[0]));
        return 0;
    }
    if (opcode == VORN_IOCTL_SESSION_TYPE) {
        std::memcpy(block, &d.session_type, sizeof d.session_type);
        return 0;
    }
    if (d.device != nullptr &&
        (opcode == VORN_IOCTL_BLOCK_MOVE || opcode == VORN_IOCTL_PEEK || opcode == VORN_IOCTL_POKE))
        return d.declines_with != 0 ? d.declines_with : device_ioctl(*d.device, opcode, block);
    return d.responder ? d.responder(d.ioctls.back(), block) : 0;
}

std::int32_t drv_map(std::uintptr_t handle, std::uint32_t, std::int32_t, std::uintptr_t* address,
                     std::intptr_t a1, std::intptr_t a2, std::intptr_t a3) {
    recording_driver& d = driver_of(handle);
    std::lock_guard hold(d.mutex);
    // On entry the address holds the caller's suggestion. It is recorded before the device's base
    // replaces it; without a device the suggestion itself is returned.
    d.map_calls.push_back({static_cast<std::intptr_t>(*address), a1, a2, a3});
    if (d.device != nullptr) *address = d.device->base();
    return 0;
}

std::int32_t drv_unmap(std::uintptr_t handle, std::intptr_t a1, std::intptr_t a2, std::intptr_t a3,
                       std::intptr_t a4) {
    recording_driver& d = driver_of(handle);
    std::lock_guard hold(d.mutex);
    d.unmap_calls.push_back({a1, a2, a3, a4});
    return 0;
}

std::int32_t drv_unlock(std::uintptr_t) {
    return 1;
}

std::int32_t drv_onsrq(std::uintptr_t handle, srq_trampoline_fn trampoline, void* context) {
    recording_driver& d = driver_of(handle);
    std::lock_guard hold(d.mutex);
    // Refused calls count as well, but they leave the trampoline and context of an earlier call in
    // place.
    ++d.onsrq_calls;
    if (d.onsrq_result != 0) return d.onsrq_result;
    d.srq_trampoline = trampoline;
    d.srq_context = context;
    return 0;
}

std::int32_t drv_onintr(std::uintptr_t handle, intr_trampoline_fn trampoline, void* context) {
    recording_driver& d = driver_of(handle);
    std::lock_guard hold(d.mutex);
    ++d.onintr_calls;
    d.intr_trampoline = trampoline;
    d.intr_context = context;
    return 0;
}

std::int32_t drv_setintr(std::uintptr_t handle, std::int32_t condition, std::int32_t value) {
    recording_driver& d = driver_of(handle);
    std::lock_guard hold(d.mutex);
    d.setintr_calls.emplace_back(condition, value);
    return 0;
}

}  // namespace

std::vector<ioctl_record> recording_driver::take_ioctls() {
    std::lock_guard hold(mutex);
    // Returns the records and empties the list in one step under the mutex, so a request from
    // another thread lands in this batch or the next and is never lost.
    return std::exchange(ioctls, {});
}

INST install_table_session(std::uintptr_t handle, const driver_ops& ops, const char* address) {
    // The exclusive hold spans finding the free slot and filling it; otherwise two threads could
    // be given the same one.
    held_lock table(table_lock(), lock_mode::exclusive);
    auto session = std::make_unique<isess>(table_free_slot());
    session->driver.handle = handle;
    session->driver.ops = ops;
    session->set_address(address);
    // Read before the move below, after which the pointer is empty.
    const INST id = session->id;
    table_put(std::move(session));
    return id;
}

INST install_session(recording_driver& driver, const char* address) {
    // Entries not set here stay null, which is how a driver without map and unmap presents itself
    // to the library.
    driver_ops ops{};
    ops.close = &drv_close;
    ops.write = &drv_write;
    ops.read = &drv_read;
    ops.ioctl = &drv_ioctl;
    ops.unlock = &drv_unlock;
    ops.onsrq = &drv_onsrq;
    ops.onintr = &drv_onintr;
    ops.setintr = &drv_setintr;
    if (driver.has_map) {
        ops.map = &drv_map;
        ops.unmap = &drv_unmap;
    }
    return install_table_session(reinterpret_cast<std::uintptr_t>(&driver), ops, address);
}

void remove_session(INST id) {
    close_session(id);
}

void set_block_mode(INST id, std::uint16_t mode) {
    // The shared hold on the table keeps the session from being removed while its mode is changed.
    held_lock table(table_lock(), lock_mode::shared);
    isess& s = checked_session(id);
    s.locked([&] {
        // The cast keeps the bits: 0x8000 is stored as -32768.
        s.block_mode = static_cast<std::int16_t>(mode);
        return 0;
    });
}

// The table lock is given up on return, so the reference is good only as long as the test keeps
// the session installed.
isess& session_of(INST id) {
    held_lock table(table_lock(), lock_mode::shared);
    return checked_session(id);
}

}  // namespace vorn::testing
