// Sessions and the call frame.
//
// Every exported call that takes an INST runs inside session_call:
//
//     extern "C" int igetlu(INST id, int* lu)
//     {
//         return session_call(id, [&](isess& s) {
//             if (lu == nullptr)
//                 return I_ERR_PARAMETER;             // own checks run after the INST check
//             int value = 0;
//             int err = s.ioctl(VORN_IOCTL_LOGICAL_UNIT, 4, 4, &value);  // session lock held
//             if (err == 0)
//                 *lu = value;
//             return err;
//         });
//     }
//
// session_call takes table_lock shared, checks the INST (4 when it is outside 1..255 or
// names an empty slot), runs the body, releases the locks through the clean-up stack and
// then reports: 0 returns 0; otherwise the low 8 bits become the thread's error number and
// the whole number goes to the error handler (read only now, with no lock held) and back
// to the caller. A body may return an error number or throw one with raise_error.
// isess::locked() takes the session lock exclusive around one driver call; take it around
// each driver call, never around a whole body.
//
// table_call is the same frame without the INST check (report_id goes to the handler).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <vorn.h>
#include <vorn_driver.h>

#include "fmt/fmt_stream.h"
#include "m_error.h"
#include "m_lock.h"

namespace vorn {

inline constexpr int MAX_SESSIONS = 256;

inline std::uint32_t next_session_generation() {
    static constinit std::atomic<std::uint32_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

class isess : public fmt_stream {
public:
    // A session of the table; the slot number is its INST.
    explicit isess(INST id);
    // A string-mode session: INST 0, no driver, never in the table.
    isess();
    ~isess() override;
    isess(const isess&) = delete;
    isess& operator=(const isess&) = delete;

    // The stream's raw operations: called with the session lock held (the formatted and buffer
    // calls hold it across the engine's run; iwrite and iread take it around one).
    int raw_write(const char* bytes, unsigned long length, int end, unsigned long* count) override;
    int raw_read(char* buffer, unsigned long size, int* reason, unsigned long* count) override;
    int raw_read_counted(char* buffer, unsigned long size, int* reason,
                         unsigned long* count) override;
    int raw_read_arrived(char* buffer, unsigned long size, int* reason,
                         unsigned long* count) override;

    // Runs call() with the session lock held exclusive.
    template <class Call>
    int locked(Call&& call) {
        held_lock hold(lock, lock_mode::exclusive);
        return call();
    }
    // One driver ioctl under the session lock, with the session's flags and timeout.
    int ioctl(std::int32_t opcode, std::int32_t byte_count, std::int32_t element_size, void* block);

    // Keeps the library's own copy of the caller's address text.
    void set_address(const char* text);

    // Set from any thread without the session lock (so that iabort stays reachable while
    // a driver call holds it); bits change with atomic or/and so no update is lost.
    std::atomic<std::uint32_t> flags{15};
    std::atomic<std::int32_t> timeout{0};
    std::atomic<std::uint8_t> termchr{0};
    std::int16_t srq_installed = 0;
    std::int16_t intr_installed = 0;
    driver_block driver{};
    rwlock lock;
    // Guarded by the session lock from here on.
    INST id = 0;
    const char* address = nullptr;
    INST linked_intf = 0;
    std::int16_t implicit_intf = 0;
    std::int16_t driver_peek = 1;
    std::int16_t block_mode = 0;
    std::uintptr_t user_data = 0;
    std::uintptr_t user_data2 = 0;
    // Written under the session lock, read by handler dispatch without it.
    std::atomic<srq_handler> srq_hdlr{nullptr};
    std::atomic<intr_handler> intr_hdlr{nullptr};
    // Tells this session from earlier ones of the same slot in handler tokens.
    const std::uint32_t generation = next_session_generation();

private:
    // Sets or clears bits of flags that only calls under the session lock change, so a plain
    // look first spares the locked update when they are as wanted already.
    void set_flag_bits(std::uint32_t bits, bool on) {
        const std::uint32_t now = flags.load(std::memory_order_relaxed);
        if ((now & bits) == (on ? bits : 0)) return;
        if (on) flags.fetch_or(bits);
        else flags.fetch_and(~bits);
    }
    int read_with(std::uint32_t extra_flags, char* buffer, unsigned long size, int* reason,
                  unsigned long* count);
    std::unique_ptr<char[]> address_copy_;
};

struct session_table_t {
    // Slot n holds INST n; slot 0 is never used. Guarded by table_lock.
    std::array<std::unique_ptr<isess>, MAX_SESSIONS> sessions;
    bool initialised = false;
    // Changed under intr_lock; read without it by drivers asking whether handlers may run.
    std::atomic<std::int32_t> handler_suspend{0};
    std::atomic<error_handler> handler{nullptr};
    std::atomic<std::int16_t> client_error_base{32500};
};

session_table_t& session_table();
rwlock& table_lock();

// With table_lock held: the session of id, or null when id names none.
isess* session_at(INST id);
// With table_lock held: the session of id, or throws 4.
isess& checked_session(INST id);
// Whether id names an open session (takes table_lock shared).
bool session_exists(INST id);

// With table_lock held exclusive: the lowest free INST; throws 9 when all are in use.
INST table_free_slot();
// With table_lock held exclusive: puts the session into the slot of its INST.
void table_put(std::unique_ptr<isess> session);
// With table_lock held exclusive: empties the slot and hands back its session.
std::unique_ptr<isess> table_take(INST id);

// The body of iclose: closes the session (and its linked interface session) and empties
// its slot. Returns 0 or 4; reports nothing.
int close_session(INST id);

template <class Body>
int table_call(INST report_id, Body&& body) {
    return report_error(report_id, catch_errors([&] {
                            held_lock table(table_lock(), lock_mode::shared);
                            return body();
                        }));
}

template <class Body>
int session_call(INST id, Body&& body) {
    return report_error(id, catch_errors([&] {
                            held_lock table(table_lock(), lock_mode::shared);
                            return body(checked_session(id));
                        }));
}

}  // namespace vorn
