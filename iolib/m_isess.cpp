/*
 * Carries a session's raw reads, writes and ioctls to its driver and keeps the process-wide table
 * that maps an INST to its session. Each driver call gets the session's current flags and timeout.
 * The raw operations expect the caller to hold the session lock, while ioctl takes it itself.
 * Table lookups rely on the caller holding the table lock, and the table owns a session until
 * closing moves it out. Closing releases driver locks under the shared table lock, empties the
 * slots under the exclusive one, and calls the driver's close with neither held.
 */
#include "m_isess.h"

#include <cassert>
#include <cstring>

namespace vorn {

// ---- isess ----

isess::isess(INST session_id) : id(session_id) {}

isess::isess() : isess(0) {}

isess::~isess() = default;

void isess::set_address(const char* text) {
    static constexpr char low_memory[] = "unknown, low memory";
    const std::size_t size = std::strlen(text) + 1;
    // The nothrow form turns lack of memory into a fixed placeholder text, so address is usable
    // either way and opening does not fail over it.
    address_copy_.reset(new (std::nothrow) char[size]);
    if (address_copy_ == nullptr) {
        address = low_memory;
        return;
    }
    std::memcpy(address_copy_.get(), text, size);
    address = address_copy_.get();
}

int isess::raw_write(const char* bytes, unsigned long length, int end, unsigned long* count) {
    assert(lock.held_exclusive_by_caller());
    unsigned long local_count = 0;
    unsigned long* written = count != nullptr ? count : &local_count;
    *written = 0;
    // These bits stay in flags after the call; each write sets VORN_FLAG_END afresh, so an earlier
    // end does not leak into this one.
    set_flag_bits(VORN_FLAG_IO, true);
    set_flag_bits(VORN_FLAG_END, end != 0);
    if (driver.ops.write == nullptr) return I_ERR_NOT_SUPPORTED;
    return driver.ops.write(driver.handle, flags.load(), timeout.load(), bytes, length, written);
}

int isess::raw_read(char* buffer, unsigned long size, int* reason, unsigned long* count) {
    return read_with(0, buffer, size, reason, count);
}

int isess::raw_read_counted(char* buffer, unsigned long size, int* reason, unsigned long* count) {
    return read_with(VORN_FLAG_COUNTED, buffer, size, reason, count);
}

int isess::raw_read_arrived(char* buffer, unsigned long size, int* reason, unsigned long* count) {
    return read_with(VORN_FLAG_ARRIVED, buffer, size, reason, count);
}

int isess::read_with(std::uint32_t extra_flags, char* buffer, unsigned long size, int* reason,
                     unsigned long* count) {
    assert(lock.held_exclusive_by_caller());
    std::int32_t local_reason = 0;
    unsigned long local_count = 0;
    // Recorded from the caller's own pointer, because the driver is handed a valid reason address
    // in either case.
    set_flag_bits(VORN_FLAG_WANT_REASON, reason != nullptr);
    unsigned long* got = count != nullptr ? count : &local_count;
    *got = 0;
    set_flag_bits(VORN_FLAG_IO, true);
    if (driver.ops.read == nullptr) return I_ERR_NOT_SUPPORTED;
    std::int32_t* why = reason != nullptr ? reason : &local_reason;
    // The extra flags are added for this call only and are not stored, so a counted read does not
    // affect the next plain one.
    return driver.ops.read(driver.handle, flags.load() | extra_flags, timeout.load(),
                           termchr.load(), buffer, size, got, why);
}

int isess::ioctl(std::int32_t opcode, std::int32_t byte_count, std::int32_t element_size,
                 void* block) {
    return locked([&] {
        if (driver.ops.ioctl == nullptr) return I_ERR_NOT_SUPPORTED;
        return driver.ops.ioctl(driver.handle, flags.load(), timeout.load(), opcode, byte_count,
                                element_size, block);
    });
}

// ---- the session table ----

session_table_t& session_table() {
    // Built on first use and never destroyed, so late calls during process exit still find a
    // table.
    static never_destroyed<session_table_t> table;
    static std::atomic<int> created{0};
    once_init(created, [] { table.construct(); });
    return table.get();
}

rwlock& table_lock() {
    static constinit process_lock lock;
    return lock.get();
}

isess* session_at(INST id) {
    // Slot 0 is refused along with values out of range, so a linked_intf of 0 simply yields null.
    if (id <= 0 || id >= MAX_SESSIONS) return nullptr;
    return session_table().sessions[static_cast<std::size_t>(id)].get();
}

isess& checked_session(INST id) {
    isess* session = session_at(id);
    if (session == nullptr) raise_error(I_ERR_INVALID_INST);
    return *session;
}

bool session_exists(INST id) {
    held_lock table(table_lock(), lock_mode::shared);
    return session_at(id) != nullptr;
}

// The exclusive lock must be held from here until table_put, or two opens could choose the same
// slot.
INST table_free_slot() {
    auto& sessions = session_table().sessions;
    for (INST id = 1; id < MAX_SESSIONS; ++id) {
        if (sessions[static_cast<std::size_t>(id)] == nullptr) return id;
    }
    raise_error(I_ERR_NO_RESOURCES);
}

void table_put(std::unique_ptr<isess> session) {
    // The slot number is read before the move, which leaves session null.
    const auto slot = static_cast<std::size_t>(session->id);
    session_table().sessions[slot] = std::move(session);
}

std::unique_ptr<isess> table_take(INST id) {
    return std::move(session_table().sessions[static_cast<std::size_t>(id)]);
}

namespace {

// Releases every driver lock the session holds: unlock returns non-zero once none is left.
// A driver that never says so must not keep iclose spinning.
void unlock_all(isess& session) {
    constexpr int max_unlocks = 1000;
    if (session.driver.ops.unlock == nullptr) return;
    for (int calls = 0; calls < max_unlocks; ++calls) {
        // The session lock is taken anew for each unlock, not across the loop.
        if (session.locked([&] { return session.driver.ops.unlock(session.driver.handle); }) != 0)
            return;
    }
    vorn_put_log("ERROR: Driver unlock did not end at close\n");
}

// The driver's close (its result does not matter), then the session goes. Called with no
// table lock held: a driver may wait in close for a handler under way, and that handler may
// be calling the library.
void destroy_session(std::unique_ptr<isess> session) {
    if (session != nullptr && session->driver.ops.close != nullptr)
        session->driver.ops.close(session->driver.handle);
}

}  // namespace

int close_session(INST id) {
    return catch_errors([&] {
        {
            // Shared is enough here, as the table does not change and other sessions can go on
            // working during the driver's unlocks.
            held_lock table(table_lock(), lock_mode::shared);
            isess& session = checked_session(id);
            // An implicit interface session cannot be closed by its own INST; it goes with the
            // session that links to it.
            if (session.locked([&] { return session.implicit_intf != 0; }))
                return I_ERR_INVALID_INST;
            const INST linked = session.locked([&] { return session.linked_intf; });
            if (isess* intf = session_at(linked)) unlock_all(*intf);
            unlock_all(session);
        }
        std::unique_ptr<isess> closing;
        std::unique_ptr<isess> closing_intf;
        {
            // Waits until the calls running under the shared lock have ended, so no body still
            // uses the session when it leaves the table.
            held_lock table(table_lock(), lock_mode::exclusive);
            // Looked up again because no lock was held in between: if another thread closed the
            // same INST, this one gets I_ERR_INVALID_INST instead of a second close.
            isess& session = checked_session(id);
            const INST linked = session.locked([&] { return session.linked_intf; });
            if (linked != 0) closing_intf = table_take(linked);
            closing = table_take(id);
        }
        // The interface session goes first; with no linked session the pointer is null and the
        // call does nothing.
        destroy_session(std::move(closing_intf));
        destroy_session(std::move(closing));
        return 0;
    });
}

}  // namespace vorn
