/*
 * Serves a session from memory: the four functions in its driver table cast the session handle
 * back to the scripted_driver it was installed with. Writes are appended to that object and reads
 * drain its delivery queue, both under its mutex, so a test may queue or inspect from another
 * thread. The handle is the object's bare address, so the scripted_driver has to outlive the
 * session.
 */
#include "scripted_driver.h"
#include "fake_driver.h"

#include <algorithm>
#include <cstring>

namespace vorn::testing {
namespace {

scripted_driver& script(std::uintptr_t handle) {
    return *reinterpret_cast<scripted_driver*>(handle);
}

std::int32_t scripted_close(std::uintptr_t) {
    return 0;
}

std::int32_t scripted_write(std::uintptr_t handle, std::uint32_t flags, std::int32_t,
                            const char* bytes, unsigned long length, unsigned long* count) {
    scripted_driver& d = script(handle);
    std::lock_guard hold(d.mutex);
    if (d.write_result != 0) return d.write_result;
    d.writes.push_back({std::string(bytes, length), (flags & VORN_FLAG_END) != 0});
    *count = length;
    // Runs with the mutex held, so a hook has to push onto deliveries directly; calling deliver
    // would lock the same non-recursive mutex again.
    if (d.on_write) d.on_write(d, d.writes.back());
    return 0;
}

// Nothing scripted is a time-out, as a silent device gives.
std::int32_t scripted_read(std::uintptr_t handle, std::uint32_t, std::int32_t, std::int32_t,
                           char* buffer, unsigned long size, unsigned long* count,
                           std::int32_t* reason) {
    scripted_driver& d = script(handle);
    std::lock_guard hold(d.mutex);
    ++d.reads;
    if (d.deliveries.empty()) return I_ERR_TIMEOUT;
    scripted_driver::delivery& next = d.deliveries.front();
    const std::size_t n = std::min<std::size_t>(size, next.bytes.size());
    std::memcpy(buffer, next.bytes.data(), n);
    *count = n;
    if (n < next.bytes.size()) {
        next.bytes.erase(0, n);
        *reason = VORN_REASON_REQCNT;
    } else {
        *reason = next.reason;
        d.deliveries.pop_front();
    }
    return 0;
}

// Refusing at once ends the loop in which iclose unlocks until the driver reports an error.
std::int32_t scripted_unlock(std::uintptr_t) {
    return 1;
}

}  // namespace

INST install_scripted_session(scripted_driver& driver) {
    driver_ops ops{};
    ops.close = &scripted_close;
    ops.write = &scripted_write;
    ops.read = &scripted_read;
    ops.unlock = &scripted_unlock;
    return install_table_session(reinterpret_cast<std::uintptr_t>(&driver), ops, "scripted");
}

}  // namespace vorn::testing
