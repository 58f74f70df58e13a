#include "fake_driver.h"

#include <cstring>

namespace vorn::testing {
namespace {

fake_driver& fake(std::uintptr_t handle) {
    return *reinterpret_cast<fake_driver*>(handle);
}

std::int32_t fake_close(std::uintptr_t handle) {
    ++fake(handle).closes;
    return 0;
}

std::int32_t fake_write(std::uintptr_t handle, std::uint32_t flags, std::int32_t, const char*,
                        unsigned long length, unsigned long* count) {
    fake_driver& d = fake(handle);
    d.last_flags = flags;
    if (d.on_io) d.on_io();
    *count = length;
    return d.result;
}

std::int32_t fake_read(std::uintptr_t handle, std::uint32_t flags, std::int32_t, std::int32_t,
                       char*, unsigned long, unsigned long* count, std::int32_t* reason) {
    fake_driver& d = fake(handle);
    d.last_flags = flags;
    if (d.on_io) d.on_io();
    *count = 0;
    *reason = VORN_REASON_END;
    return d.result;
}

std::int32_t fake_ioctl(std::uintptr_t handle, std::uint32_t flags, std::int32_t,
                        std::int32_t opcode, std::int32_t byte_count, std::int32_t element_size,
                        void* block) {
    fake_driver& d = fake(handle);
    ++d.ioctl_calls;
    d.last_flags = flags;
    d.last_opcode = opcode;
    d.last_byte_count = byte_count;
    d.last_element_size = element_size;
    if (d.result == 0 && block != nullptr)
        std::memcpy(block, d.answer, static_cast<std::size_t>(byte_count));
    return d.result;
}

std::int32_t fake_unlock(std::uintptr_t) {
    return 1;
}

}  // namespace

INST install_table_session(std::uintptr_t handle, const driver_ops& ops, const char* address) {
    held_lock table(table_lock(), lock_mode::exclusive);
    auto session = std::make_unique<isess>(table_free_slot());
    session->driver.handle = handle;
    session->driver.ops = ops;
    session->set_address(address);
    const INST id = session->id;
    table_put(std::move(session));
    return id;
}

INST install_session(fake_driver& driver, const char* address) {
    driver_ops ops{};
    ops.close = &fake_close;
    ops.write = &fake_write;
    ops.read = &fake_read;
    ops.ioctl = &fake_ioctl;
    ops.unlock = &fake_unlock;
    return install_table_session(reinterpret_cast<std::uintptr_t>(&driver), ops, address);
}

isess& session_of(INST id) {
    held_lock table(table_lock(), lock_mode::shared);
    return checked_session(id);
}

}  // namespace vorn::testing
