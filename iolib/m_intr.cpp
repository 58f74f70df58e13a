// SRQ and interrupt handlers.
#include "m_intr.h"

#include <algorithm>
#include <array>

#include "vorn_driver.h"
#include "m_isess.h"
#include "m_vorn.h"
#include "m_driver.h"

namespace vorn {
namespace {

// Held across "change the counter, tell the drivers" (and iwaithdlr's temporary notices),
// so notices reach the drivers in the order of the counter changes.
rwlock& intr_lock() {
    static constinit process_lock lock;
    return lock.get();
}

// Where both locks are needed, intr_lock is taken first and this one inside it; the reverse order
// could deadlock.
rwlock& callback_list_lock() {
    static constinit process_lock lock;
    return lock.get();
}

// One callback per loaded driver at most, in the order they came; guarded by
// callback_list_lock. In static storage, so an unloaded library leaves nothing on the heap.
struct CallbackList {
    // Only the first count entries are live; anything beyond is null or left over from a removal.
    std::array<intr_enable_callback, kMaxDrivers> entries{};
    std::size_t count = 0;

    intr_enable_callback* begin() { return entries.data(); }
    intr_enable_callback* end() { return entries.data() + count; }
};

CallbackList& callback_list() {
    static CallbackList list;
    return list;
}

std::atomic<std::int32_t>& suspend_counter() {
    return session_table().handler_suspend;
}

// Reads the atomic counter without intr_lock, so the answer is a snapshot that may change right
// after.
int handlers_may_run() {
    return suspend_counter().load() == 0 ? 1 : 0;
}

// Every caller holds intr_lock, which keeps two opposite notices from overtaking each other.
void notify_intr_enable(int value) {
    held_lock hold(callback_list_lock(), lock_mode::exclusive);
    CallbackList& list = callback_list();
    for (std::size_t i = list.count; i-- > 0;) list.entries[i](value);  // newest first
}

// While handlers are suspended, tell the drivers value (for the length of a wait).
void notify_if_suspended(int value) {
    // The counter is tested under intr_lock, so a concurrent iintron cannot slip in between the
    // test and the notice.
    held_lock change(intr_lock(), lock_mode::exclusive);
    if (suspend_counter().load() != 0) notify_intr_enable(value);
}

// Sixteen bits are ample for a slot, since slots stay below MAX_SESSIONS (256); the generation
// sits above them.
constexpr unsigned token_slot_bits = 16;

struct token_parts {
    INST slot;
    std::uint32_t generation;
};

// Undoes session_token: 0x20003 splits into slot 3 and generation 2.
token_parts split_token(void* context) {
    const auto word = reinterpret_cast<std::uintptr_t>(context);
    return {static_cast<INST>(word & ((1u << token_slot_bits) - 1)),
            static_cast<std::uint32_t>(word >> token_slot_bits)};
}

// Copies what the token's session holds under the shared table lock; a closed or reused
// slot gives the empty value.
template <class Handler, class Read>
Handler handler_of(void* context, Read&& read) {
    // The token is only compared, never dereferenced, so one that outlives its session does no
    // harm here.
    const token_parts token = split_token(context);
    Handler handler = nullptr;
    // An error thrown while taking the lock ends here and leaves handler null, so nothing is
    // thrown back into the driver from the lookup.
    catch_errors([&] {
        held_lock table(table_lock(), lock_mode::shared);
        const isess* session = session_at(token.slot);
        // The slot alone is not enough: after a close, slot 3 may hold a newer session whose
        // generation differs, and the old token must not reach its handler.
        if (session != nullptr && session->generation == token.generation) handler = read(*session);
        return 0;
    });
    return handler;
}

// Under the session lock: hands the driver the trampoline (or null) when the installed
// state changes; the new state is kept only when the driver accepts.
template <class Entry, class Trampoline>
int install_callback(isess& s, std::int16_t& installed, bool install, Entry entry,
                     Trampoline trampoline) {
    return s.locked([&] {
        const std::int16_t wanted = install ? 1 : 0;
        // Swapping one handler for another needs no driver call, because the trampoline looks up
        // the current handler for each event. Removing a handler that was never installed also
        // succeeds here, even with a driver that has no entry.
        if (installed == wanted) return 0;
        if (entry == nullptr) return I_ERR_NOT_SUPPORTED;
        // From here on the driver may hold a pointer to code in this library, so the library has
        // to stay loaded before the driver learns the address.
        if (install) keep_library_loaded();
        const int err = entry(s.driver.handle, install ? trampoline : nullptr, session_token(s));
        if (err == 0) installed = wanted;
        return err;
    });
}

// The session type, then the type check of SRQ handlers.
int check_srq_session(isess& s) {
    // Uses s.ioctl, which takes the session lock itself, so callers run this check outside
    // locked().
    std::int32_t type = 0;
    const int err = s.ioctl(VORN_IOCTL_SESSION_TYPE, 4, 4, &type);
    if (err != 0) return err;
    return type == VORN_SESS_INTERFACE || type == VORN_SESS_DEVICE ? 0 : I_ERR_NOT_SUPPORTED;
}

}  // namespace

// Slot in the low 16 bits, generation above: generation 2 in slot 3 gives 0x20003. The result is a
// number dressed as a pointer and must not be dereferenced.
void* session_token(const isess& session) {
    const std::uintptr_t word = (std::uintptr_t{session.generation} << token_slot_bits) |
                                static_cast<std::uintptr_t>(session.id);
    return reinterpret_cast<void*>(word);
}

void srq_trampoline(void* context) {
    const auto handler =
        handler_of<srq_handler>(context, [](const isess& s) { return s.srq_hdlr.load(); });
    // Null means that the session is gone, its slot was reused or the handler was removed; the
    // event is dropped and iwaithdlr is not woken.
    if (handler == nullptr) return;
    handler(split_token(context).slot);
    // Set after the handler returns, so a thread released from iwaithdlr finds the handler's work
    // done.
    hdlr_event().set();
}

void intr_trampoline(void* context, int32_t reason, int32_t secondary) {
    // The shared table lock is released once the handler is copied, so the handler itself may call
    // the library.
    const auto handler =
        handler_of<intr_handler>(context, [](const isess& s) { return s.intr_hdlr.load(); });
    if (handler == nullptr) return;
    handler(split_token(context).slot, reason, secondary);
    hdlr_event().set();
}

void register_intr_callback(intr_enable_callback callback, int add) {
    catch_errors([&] {
        held_lock list_hold(callback_list_lock(), lock_mode::exclusive);
        CallbackList& list = callback_list();
        intr_enable_callback* found = std::find(list.begin(), list.end(), callback);
        if (add != 0) {
            // A duplicate or a full list is only logged; the list stays as it was and the callback
            // is not called.
            if (found != list.end() || list.count == list.entries.size()) {
                vorn_put_log("Internal TAVIK driver error, 69");
                return 0;
            }
            list.entries[list.count++] = callback;
            // Tells the newcomer the current state at once. The list lock is still held, so a
            // counter change that this read misses has to wait for it before notifying and then
            // finds the new entry.
            callback(handlers_may_run());
        } else if (found == list.end()) {
            vorn_put_log("Internal TAVIK driver error, 42");
        } else {
            // Closes the gap and keeps the order: removing B from A, B, C leaves A, C with count
            // 2.
            std::copy(found + 1, list.end(), found);
            --list.count;
        }
        return 0;
    });
}

void intr_enabled(int* enabled) {
    if (enabled != nullptr) *enabled = handlers_may_run();
}

void intr_suspend() {
    held_lock change(intr_lock(), lock_mode::exclusive);
    // Suspensions nest and only the step from 0 to 1 is announced; a second iintroff just raises
    // the counter to 2.
    if (suspend_counter().fetch_add(1) == 0) notify_intr_enable(0);
}

int intr_resume() {
    held_lock change(intr_lock(), lock_mode::exclusive);
    // The load and the later store are not one atomic step; intr_lock keeps other changes out
    // between them. From 2 the counter drops to 1 silently, from 1 to 0 the drivers hear 1, and at
    // 0 nothing changes.
    const std::int32_t count = suspend_counter().load();
    if (count == 0) return I_ERR_PARAMETER;
    suspend_counter().store(count - 1);
    if (count == 1) notify_intr_enable(1);
    return 0;
}

}  // namespace vorn

using namespace vorn;

extern "C" {

int ionsrq(INST id, srq_handler handler) {
    return session_call(id, [&](isess& s) {
        if (const int err = check_srq_session(s); err != 0) return err;
        // The handler is stored before the driver is told, so an event arriving straight after
        // installation finds it. On removal the null is in place first, and late events are
        // dropped.
        s.locked([&] {
            s.srq_hdlr.store(handler);
            return 0;
        });
        return install_callback(s, s.srq_installed, handler != nullptr, s.driver.ops.onsrq,
                                &srq_trampoline);
    });
}

int igetonsrq(INST id, srq_handler* handler) {
    return session_call(id, [&](isess& s) {
        if (const int err = check_srq_session(s); err != 0) return err;
        if (handler == nullptr) return I_ERR_PARAMETER;
        return s.locked([&] {
            *handler = s.srq_hdlr.load();
            return 0;
        });
    });
}

int ionintr(INST id, intr_handler handler) {
    return session_call(id, [&](isess& s) {
        // Same order as in ionsrq: handler first, driver second. Interrupt handlers have no
        // session type check.
        s.locked([&] {
            s.intr_hdlr.store(handler);
            return 0;
        });
        return install_callback(s, s.intr_installed, handler != nullptr, s.driver.ops.onintr,
                                &intr_trampoline);
    });
}

int igetonintr(INST id, intr_handler* handler) {
    return session_call(id, [&](isess& s) {
        if (handler == nullptr) return I_ERR_PARAMETER;
        return s.locked([&] {
            *handler = s.intr_hdlr.load();
            return 0;
        });
    });
}

int isetintr(INST id, int condition, int value) {
    return session_call(id, [&](isess& s) {
        // Conditions run from 0 to 31; anything else is refused before the driver is asked.
        if (condition < 0 || condition > 31) return I_ERR_PARAMETER;
        return s.locked([&] {
            if (s.driver.ops.setintr == nullptr) return I_ERR_NOT_SUPPORTED;
            return s.driver.ops.setintr(s.driver.handle, condition, value);
        });
    });
}

int iintroff(void) {
    return report_error(0, catch_errors([] {
                            intr_suspend();
                            return 0;
                        }));
}

int iintron(void) {
    return report_error(0, catch_errors([] { return intr_resume(); }));
}

int iwaithdlr(long milliseconds) {
    return report_error(0, catch_errors([&] {
                            if (milliseconds < 0) return I_ERR_PARAMETER;
                            // Must come before the drivers are let loose: a handler that runs
                            // between the notice and the wait leaves the event set, and a later
                            // reset would lose it.
                            hdlr_event().reset();
                            // Let the drivers deliver what they hold back while this thread waits.
                            notify_if_suspended(1);
                            bool ran = true;
                            // Zero means wait without limit, not poll.
                            if (milliseconds == 0) hdlr_event().wait();
                            else ran = hdlr_event().wait_for(milliseconds);
                            // Withdraws the temporary permission, after a timeout too. If iintron
                            // brought the counter to 0 meanwhile, no notice is sent and the
                            // handlers stay enabled.
                            notify_if_suspended(0);
                            return ran ? 0 : I_ERR_TIMEOUT;
                        }));
}

}  // extern "C"
