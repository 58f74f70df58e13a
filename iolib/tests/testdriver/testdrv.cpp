// The programmable test driver: records what the library calls and answers from a script.
//
// Built three times: testdrv.so (all entries), testdrv_noopt.so (TESTDRV_NO_OPTIONAL: no
// map, unmap, setcallbacks or abort) and testdrv_noentry.so (TESTDRV_NO_ENTRY: no
// _getentry at all). TESTDRV_ENTRY names the entry point.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testdrv_control.h"
#include "vorn.h"
#include "vorn_driver.h"

#define TESTDRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// One open session, stored in State::sessions under its handle. drv_open creates it and drv_close
// erases it; the trampolines and their contexts are the ones last accepted by drv_onsrq and
// drv_onintr.
struct Session {
    int32_t primary = VORN_PRIMARY_NONE;
    srq_trampoline_fn srq = nullptr;
    const void* srq_context = nullptr;
    intr_trampoline_fn intr = nullptr;
    const void* intr_context = nullptr;
    int locks = 0;
    bool aborted = false;  // consumed by the next read that would block
};

// An event holds the handle and not a pointer to the session, so one that outlives its session
// simply fails the lookup in run_worker. The reason and secondary values reach only interrupt
// trampolines.
struct Event {
    uintptr_t handle;
    bool is_srq;
    int32_t reason;
    int32_t secondary;
};

struct ScriptedResult {
    std::string op;
    int32_t opcode;
    int32_t result;
};

struct QueuedRead {
    std::string bytes;
    int32_t reason;
    int32_t result;
};

// Everything here is guarded by mutex. The one condition variable serves the delivery thread,
// blocked reads, closes and waiting tests alike, so changes are announced with notify_all and each
// waiter checks its own predicate.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<testdrv_call> calls;
    // Each entry here is used up by the first call it matches, while those in set_results stay
    // until the reset.
    std::deque<ScriptedResult> queued_results;
    std::vector<ScriptedResult> set_results;
    int32_t interface_type = 1;
    int32_t session_type = 0;
    int32_t gateway_type = 0;
    std::map<int32_t, std::string> ioctl_blocks;
    std::deque<QueuedRead> reads;
    std::deque<std::pair<int32_t, uint32_t>> writes;
    bool read_blocks = false;
    // Reads waiting right now. The reset leaves this alone because each waiting read takes its own
    // count back when it wakes.
    int blocked_reads = 0;
    uintptr_t map_address = 0x1000;
    std::string visa_name;
    bool has_visa_name = false;

    std::map<uintptr_t, Session> sessions;
    // Starts at 1 so that 0 stays free: fire takes 0 for the session opened last, and calls
    // without a session are recorded with it.
    uintptr_t next_handle = 1;
    uintptr_t last_handle = 0;

    const driver_services* services = nullptr;
    // Service tables that already hold on_intr_enable. The reset keeps the list, so a table handed
    // over again is not registered twice.
    std::vector<const driver_services*> registered_with;
    bool handlers_enabled = true;
    std::deque<Event> events;
    int delivered = 0;
    // Handle whose trampoline is running with the mutex released, or 0. drv_close waits on it so
    // that a session does not vanish under its own handler.
    uintptr_t delivering = 0;
    // Until the worker starts this is the default id, which equals no running thread, so drv_close
    // then treats its caller as an outsider.
    std::thread::id worker_id;
    bool worker_started = false;
    bool stopping = false;
    std::thread worker;

    ~State() {
        {
            std::lock_guard guard(mutex);
            stopping = true;
            changed.notify_all();
        }
        // The join comes after the guarded block because the worker needs the mutex to wake up and
        // see stopping; joining with it held would hang. A thread still joinable at its
        // destruction would end the process.
        if (worker.joinable()) worker.join();
    }
};

State& state() {
    static State instance;
    return instance;
}

// Cuts text that is too long and always ends it with a zero byte. Null is stored as an empty
// string, which is why drv_open records has_name and has_remainder separately.
void copy_text(char* field, std::size_t size, const char* text) {
    std::snprintf(field, size, "%s", text ? text : "");
}

// The braces zero the whole record, so fields that an entry does not use read as 0 or empty.
testdrv_call make_call(const char* op, uintptr_t handle) {
    testdrv_call call{};
    copy_text(call.op, sizeof call.op, op);
    call.handle = handle;
    return call;
}

// The scripted result for a call, or the driver's own answer.
int32_t scripted(State& s, const char* op, int32_t opcode, int32_t own) {
    // A script entry with opcode -1 fits any call of its op. Entries other than ioctl ask with -1
    // themselves, so a script entry for them must also carry -1 to match.
    auto matches = [&](const ScriptedResult& r) {
        return r.op == op && (r.opcode == -1 || r.opcode == opcode);
    };
    // Takes the oldest match, which need not be at the front, so results queued for different
    // entries do not hold each other up.
    auto queued = std::find_if(s.queued_results.begin(), s.queued_results.end(), matches);
    if (queued != s.queued_results.end()) {
        int32_t result = queued->result;
        s.queued_results.erase(queued);
        return result;
    }
    // Searched from the back so that the newest setting wins. With ioctl/-1 set to 5 and then
    // ioctl/7 set to 0, opcode 7 answers 0 and opcode 6 answers 5; set in the other order, both
    // answer 5.
    for (auto it = s.set_results.rbegin(); it != s.set_results.rend(); ++it)
        if (matches(*it)) return it->result;
    return own;
}

// Enough for any test; a long fuzzing run keeps only the newest calls.
constexpr std::size_t kMaxCalls = 1 << 16;

// Stores the finished call and hands the result back, so an entry can end with it. The caller must
// hold the mutex.
int32_t record(State& s, testdrv_call call, int32_t result) {
    call.result = result;
    // Dropping half at once keeps the costly shift rare: at 65536 calls the oldest 32768 go, and
    // indexes given out earlier then point at later calls.
    if (s.calls.size() == kMaxCalls)
        s.calls.erase(s.calls.begin(), s.calls.begin() + kMaxCalls / 2);
    s.calls.push_back(call);
    return result;
}

// --- delivery thread ----------------------------------------------------------------------

void run_worker() {
    // Body of the delivery thread. It holds the mutex except while it waits or runs a trampoline,
    // and it delivers one event at a time in the order they were fired.
    State& s = state();
    std::unique_lock guard(s.mutex);
    s.worker_id = std::this_thread::get_id();
    for (;;) {
        // Suspended handlers leave the events in the queue, in order, until on_intr_enable wakes
        // this wait. Stopping ends it in either state.
        s.changed.wait(guard,
                       [&] { return s.stopping || (s.handlers_enabled && !s.events.empty()); });
        if (s.stopping) return;
        Event event = s.events.front();
        s.events.pop_front();
        auto it = s.sessions.find(event.handle);
        if (it == s.sessions.end()) continue;
        // Works on a copy, because the map entry may be changed or erased once the mutex is
        // released.
        Session session = it->second;
        // An event without a trampoline of its kind is dropped and not counted in delivered, just
        // like one whose session has closed.
        if (event.is_srq ? session.srq == nullptr : session.intr == nullptr) continue;
        // Must be set before the unlock; otherwise a close could slip in between and return while
        // the handler is about to run.
        s.delivering = event.handle;
        // The trampoline may lead back into the driver's entries, which take this same
        // non-recursive mutex.
        guard.unlock();
        if (event.is_srq) session.srq(const_cast<void*>(session.srq_context));
        else session.intr(const_cast<void*>(session.intr_context), event.reason, event.secondary);
        guard.lock();
        // Cleared and counted under the mutex, then announced: this releases a close waiting for
        // the handler as well as testdrv_control_wait_delivered.
        s.delivering = 0;
        ++s.delivered;
        s.changed.notify_all();
    }
}

// Queues an event and returns without waiting for its delivery. A result of 0 means only that the
// session exists; whether it has a trampoline is decided in run_worker.
int fire(uintptr_t handle, bool is_srq, int32_t reason, int32_t secondary) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    if (handle == 0) handle = s.last_handle;
    if (s.sessions.find(handle) == s.sessions.end()) return -1;
    // The thread is started by the first event, so a test that fires nothing has none. It cannot
    // pass its first lock until this function returns.
    if (!s.worker_started) {
        s.worker = std::thread(run_worker);
        s.worker_started = true;
    }
    s.events.push_back({handle, is_srq, reason, secondary});
    s.changed.notify_all();
    return 0;
}

// The library calls this through the services table after drv_setcallbacks has registered it.
// Turning handlers on again wakes the worker for the events held back.
void on_intr_enable(int enabled) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("intr_enable", 0);
    call.args[0] = enabled;
    record(s, call, 0);
    s.handlers_enabled = enabled != 0;
    s.changed.notify_all();
}

// --- entries ------------------------------------------------------------------------------

int32_t drv_open(const char* interface_name, int32_t primary, int32_t secondary, int32_t third,
                 const char* name_or_host, const char* remainder, luinfo_record* lu,
                 driver_block* block) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("open", 0);
    copy_text(call.interface_name, sizeof call.interface_name, interface_name);
    call.primary = primary;
    call.secondary = secondary;
    call.third = third;
    call.has_name = name_or_host != nullptr;
    copy_text(call.name_or_host, sizeof call.name_or_host, name_or_host);
    call.has_remainder = remainder != nullptr;
    copy_text(call.remainder, sizeof call.remainder, remainder);
    // Without a record the logical unit, symbolic name and first parameter stay zero in the
    // recorded call.
    if (lu) {
        call.logical_unit = lu->logical_unit;
        copy_text(call.symbolic_name, sizeof call.symbolic_name, lu->symbolic_name);
        copy_text(call.param0, sizeof call.param0, lu->params[0]);
    }
    int32_t result = scripted(s, "open", -1, 0);
    // Only a successful open makes a session. After a scripted failure the block's handle is
    // untouched and the call is recorded with handle 0.
    if (result == 0) {
        uintptr_t handle = s.next_handle++;
        // Kept because own_ioctl derives the session type from it.
        s.sessions[handle].primary = primary;
        s.last_handle = handle;
        block->handle = handle;
        call.handle = handle;
    }
    return record(s, call, result);
}

// The session is removed whatever result is scripted; a scripted failure changes only the answer.
int32_t drv_close(uintptr_t handle) {
    State& s = state();
    std::unique_lock guard(s.mutex);
    // Pending events go first, so that after the handler now running, if any, the worker finds
    // none of these left for the session.
    std::erase_if(s.events, [&](const Event& e) { return e.handle == handle; });
    // A handler may close its own session; then there is nothing to wait for.
    if (std::this_thread::get_id() != s.worker_id)
        s.changed.wait(guard, [&] { return s.delivering != handle; });
    s.sessions.erase(handle);
    // Wakes reads blocked on this session. They find it gone and, with no data queued, answer with
    // a time-out.
    s.changed.notify_all();
    return record(s, make_call("close", handle), scripted(s, "close", -1, 0));
}

// Nothing is sent anywhere. For a write of 600 bytes the record has byte_count 600 but data_length
// 512, with only the first 512 bytes kept.
int32_t drv_write(uintptr_t handle, uint32_t flags, int32_t timeout, const char* bytes,
                  unsigned long length, unsigned long* count) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("write", handle);
    call.flags = flags;
    call.timeout = timeout;
    call.byte_count = static_cast<int32_t>(length);
    call.data_length = static_cast<uint32_t>(std::min<unsigned long>(length, TESTDRV_DATA_MAX));
    if (bytes) std::memcpy(call.data, bytes, call.data_length);
    int32_t result = 0;
    unsigned long written = length;
    // A queued write supplies both result and count; without one the full length counts as
    // written. A result scripted for "write" then replaces the result but leaves the count.
    if (!s.writes.empty()) {
        std::tie(result, written) = s.writes.front();
        s.writes.pop_front();
    }
    result = scripted(s, "write", -1, result);
    if (count) *count = written;
    return record(s, call, result);
}

int32_t drv_read(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t termchr, char* buffer,
                 unsigned long size, unsigned long* count, int32_t* reason) {
    State& s = state();
    std::unique_lock guard(s.mutex);
    testdrv_call call = make_call("read", handle);
    call.flags = flags;
    call.timeout = timeout;
    call.termchr = termchr;
    call.byte_count = static_cast<int32_t>(size);
    // Cleared first, so a read that times out or is aborted reports no bytes and no reason.
    if (count) *count = 0;
    if (reason) *reason = 0;
    auto until = Clock::now() + std::chrono::milliseconds(timeout);
    // Looks the session up at each check, since a close during the wait may have erased it and
    // would leave a kept iterator dangling.
    auto ready = [&] {
        auto it = s.sessions.find(handle);
        return !s.reads.empty() || it == s.sessions.end() || it->second.aborted;
    };
    int32_t own = I_ERR_TIMEOUT;
    // Data already queued skips the wait. The notification is what lets
    // testdrv_control_wait_read_blocked see the new count.
    if (s.reads.empty() && s.read_blocks) {
        ++s.blocked_reads;
        s.changed.notify_all();
        // A time-out of 0 or less waits without a deadline, until data, an abort or a close.
        if (timeout <= 0) s.changed.wait(guard, ready);
        else s.changed.wait_until(guard, until, ready);
        --s.blocked_reads;
    }
    auto session = s.sessions.find(handle);
    // Queued data goes before an abort: the read then returns the data and the flag stays set for
    // a later read that finds none.
    if (session != s.sessions.end() && session->second.aborted && s.reads.empty()) {
        session->second.aborted = false;
        own = I_ERR_ABORTED;
    } else if (!s.reads.empty()) {
        QueuedRead& reply = s.reads.front();
        // A 10-byte reply read with size 4 gives 4, 4 and 2 bytes. The first two reads return 0
        // with VORN_REASON_REQCNT; the third empties the reply and gets its own reason and result.
        // A reply of no bytes is used up by one read.
        std::size_t n = std::min<std::size_t>(size, reply.bytes.size());
        if (n > 0) std::memcpy(buffer, reply.bytes.data(), n);
        reply.bytes.erase(0, n);
        if (count) *count = n;
        own = 0;
        if (reply.bytes.empty()) {
            if (reason) *reason = reply.reason;
            own = reply.result;
            s.reads.pop_front();
        } else if (reason) {
            *reason = VORN_REASON_REQCNT;
        }
    }
    // The script is asked last, so an overridden result comes back with the bytes already copied
    // and taken from the queue.
    return record(s, call, scripted(s, "read", -1, own));
}

// Answers the three type queries from the State fields. It takes no lock, since drv_ioctl already
// holds it.
int32_t own_ioctl(State& s, uintptr_t handle, int32_t opcode, int32_t byte_count, void* block) {
    // Needs room for a 4-byte integer, and copies bytewise so that the block may have any
    // alignment.
    auto put_int = [&](int32_t value) {
        if (block == nullptr || byte_count < 4) return I_ERR_PARAMETER;
        std::memcpy(block, &value, sizeof value);
        return I_ERR_NO_ERROR;
    };
    auto it = s.sessions.find(handle);
    int32_t primary = it != s.sessions.end() ? it->second.primary : VORN_PRIMARY_NONE;
    switch (opcode) {
    case VORN_IOCTL_INTERFACE_TYPE: return put_int(s.interface_type);
    case VORN_IOCTL_SESSION_TYPE:
        if (s.session_type != 0) return put_int(s.session_type);
        return put_int(primary == VORN_PRIMARY_NONE        ? VORN_SESS_INTERFACE
                       : primary == VORN_PRIMARY_COMMANDER ? VORN_SESS_COMMANDER
                                                           : VORN_SESS_DEVICE);
    case VORN_IOCTL_GATEWAY_TYPE: return put_int(s.gateway_type);
    // Other opcodes succeed with the block untouched, which leaves it to the bytes set by
    // testdrv_control_set_ioctl_block.
    default: return I_ERR_NO_ERROR;
    }
}

int32_t drv_ioctl(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t opcode,
                  int32_t byte_count, int32_t element_size, void* block) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("ioctl", handle);
    call.flags = flags;
    call.timeout = timeout;
    call.opcode = opcode;
    call.byte_count = byte_count;
    call.element_size = element_size;
    // Copied before own_ioctl can write to the block, so that the record shows what the library
    // passed in.
    if (block && byte_count > 0) {
        call.data_length = static_cast<uint32_t>(std::min(byte_count, TESTDRV_DATA_MAX));
        std::memcpy(call.data, block, call.data_length);
    }
    // own_ioctl runs as an argument, so its integer is written to the block even when the script
    // then turns the result into an error.
    int32_t result = scripted(s, "ioctl", opcode, own_ioctl(s, handle, opcode, byte_count, block));
    // The test's bytes go over the driver's own answer, and only on success. With 8 bytes set and
    // a byte count of 4, the first 4 are copied.
    if (result == 0 && block && byte_count > 0) {
        if (auto it = s.ioctl_blocks.find(opcode); it != s.ioctl_blocks.end())
            std::memcpy(
                block, it->second.data(),
                std::min<std::size_t>(it->second.size(), static_cast<std::size_t>(byte_count)));
    }
    return record(s, call, result);
}

[[maybe_unused]] int32_t drv_map(uintptr_t handle, uint32_t flags, int32_t timeout,
                                 uintptr_t* address, intptr_t arg1, intptr_t arg2, intptr_t arg3) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("map", handle);
    call.flags = flags;
    call.timeout = timeout;
    call.args[0] = arg1;
    call.args[1] = arg2;
    call.args[2] = arg3;
    int32_t result = scripted(s, "map", -1, 0);
    // A failed map leaves the caller's address word as it was.
    if (result == 0 && address) *address = s.map_address;
    return record(s, call, result);
}

[[maybe_unused]] int32_t drv_unmap(uintptr_t handle, intptr_t arg1, intptr_t arg2, intptr_t arg3,
                                   intptr_t arg4) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("unmap", handle);
    call.args[0] = arg1;
    call.args[1] = arg2;
    call.args[2] = arg3;
    call.args[3] = arg4;
    return record(s, call, scripted(s, "unmap", -1, 0));
}

int32_t drv_lock(uintptr_t handle, uint32_t flags, int32_t timeout) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("lock", handle);
    call.flags = flags;
    call.timeout = timeout;
    int32_t result = scripted(s, "lock", -1, 0);
    // Locks nest: each successful one adds to the count that drv_unlock takes down again.
    if (result == 0) ++s.sessions[handle].locks;
    return record(s, call, result);
}

int32_t drv_unlock(uintptr_t handle) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    Session& session = s.sessions[handle];
    int32_t own = session.locks > 0 ? I_ERR_NO_ERROR : I_ERR_NOT_LOCKED;
    int32_t result = scripted(s, "unlock", -1, own);
    // A script can make an unlock succeed with no lock held; the second test keeps the count from
    // going below zero then.
    if (result == 0 && session.locks > 0) --session.locks;
    return record(s, make_call("unlock", handle), result);
}

int32_t drv_onsrq(uintptr_t handle, srq_trampoline_fn trampoline, void* context) {
    State& s = state();
    std::unique_lock guard(s.mutex);
    testdrv_call call = make_call("onsrq", handle);
    call.pointer = reinterpret_cast<const void*>(trampoline);
    call.context = context;
    int32_t result = scripted(s, "onsrq", -1, 0);
    // A refused registration keeps the earlier trampoline. A null one that is accepted ends SRQ
    // delivery, because run_worker drops events without a trampoline.
    if (result == 0) {
        s.sessions[handle].srq = trampoline;
        s.sessions[handle].srq_context = context;
    }
    return record(s, call, result);
}

int32_t drv_onintr(uintptr_t handle, intr_trampoline_fn trampoline, void* context) {
    State& s = state();
    std::unique_lock guard(s.mutex);
    testdrv_call call = make_call("onintr", handle);
    call.pointer = reinterpret_cast<const void*>(trampoline);
    call.context = context;
    int32_t result = scripted(s, "onintr", -1, 0);
    // Trampoline and context change together under the mutex, so the worker never copies a mixed
    // pair.
    if (result == 0) {
        s.sessions[handle].intr = trampoline;
        s.sessions[handle].intr_context = context;
    }
    return record(s, call, result);
}

// Only recorded. The condition and value do not filter what testdrv_control_fire_intr delivers.
int32_t drv_setintr(uintptr_t handle, int32_t condition, int32_t value) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("setintr", handle);
    call.args[0] = condition;
    call.args[1] = value;
    return record(s, call, scripted(s, "setintr", -1, 0));
}

[[maybe_unused]] int32_t drv_setcallbacks(const driver_services* services) {
    State& s = state();
    bool first_time;
    {
        std::lock_guard guard(s.mutex);
        testdrv_call call = make_call("setcallbacks", 0);
        call.pointer = services;
        record(s, call, 0);
        s.services = services;
        first_time = std::find(s.registered_with.begin(), s.registered_with.end(), services) ==
                     s.registered_with.end();
        // Noted while the mutex is still held, so two threads passing the same table cannot both
        // register the callback.
        if (first_time) s.registered_with.push_back(services);
    }
    // The library calls the callback at once, so no lock of ours may be held here.
    if (first_time && services && services->register_intr_callback)
        services->register_intr_callback(&on_intr_enable, 1);
    return 0;
}

[[maybe_unused]] int32_t drv_abort(uintptr_t handle) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    auto it = s.sessions.find(handle);
    // Set whatever result is scripted, and kept until a read without data takes it. An unknown
    // handle is only recorded.
    if (it != s.sessions.end()) it->second.aborted = true;
    s.changed.notify_all();
    return record(s, make_call("abort", handle), scripted(s, "abort", -1, 0));
}

[[maybe_unused]] int32_t getentry(driver_block* block, luinfo_record* lu) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    testdrv_call call = make_call("getentry", 0);
    call.pointer = block;
    call.context = lu;
    int32_t result = scripted(s, "getentry", -1, 0);
    // When a failure is scripted, neither the driver block nor the record is filled in.
    if (result == 0 && block) {
        block->ops = driver_ops{
            .open = drv_open,
            .close = drv_close,
            .write = drv_write,
            .read = drv_read,
            .ioctl = drv_ioctl,
#ifdef TESTDRV_NO_OPTIONAL
            .map = nullptr,
            .unmap = nullptr,
#else
            .map = drv_map,
            .unmap = drv_unmap,
#endif
            .lock = drv_lock,
            .unlock = drv_unlock,
            .onsrq = drv_onsrq,
            .onintr = drv_onintr,
            .setintr = drv_setintr,
#ifdef TESTDRV_NO_OPTIONAL
            .setcallbacks = nullptr,
            .abort = nullptr,
#else
            .setcallbacks = drv_setcallbacks,
            .abort = drv_abort,
#endif
        };
        // With no name set, the record's field stays as the library passed it.
        if (lu && s.has_visa_name)
            copy_text(lu->visa_name, sizeof lu->visa_name, s.visa_name.c_str());
    }
    return record(s, call, result);
}

}  // namespace

#ifndef TESTDRV_NO_ENTRY
TESTDRV_EXPORT int32_t TESTDRV_ENTRY(driver_block* block, luinfo_record* lu) {
    return getentry(block, lu);
}
#endif

// --- control interface --------------------------------------------------------------------

TESTDRV_EXPORT void testdrv_control_reset(void) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    // Sessions, the handle counter, the services table and the handler on/off state are left out
    // on purpose of this list: they mirror what the library still holds, and handles stay unique
    // across tests.
    s.calls.clear();
    s.queued_results.clear();
    s.set_results.clear();
    s.interface_type = 1;
    s.session_type = 0;
    s.gateway_type = 0;
    s.ioctl_blocks.clear();
    s.reads.clear();
    s.writes.clear();
    s.read_blocks = false;
    s.map_address = 0x1000;
    s.has_visa_name = false;
    s.events.clear();
    // Later waits therefore count from this reset. A trampoline running at this moment is still
    // added when it returns.
    s.delivered = 0;
    s.changed.notify_all();
}

TESTDRV_EXPORT int testdrv_control_call_count(void) {
    std::lock_guard guard(state().mutex);
    return static_cast<int>(state().calls.size());
}

TESTDRV_EXPORT int testdrv_control_get_call(int index, testdrv_call* out) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= s.calls.size() || out == nullptr) return -1;
    *out = s.calls[static_cast<std::size_t>(index)];
    return 0;
}

TESTDRV_EXPORT int testdrv_control_count_op(const char* op) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    return static_cast<int>(
        std::count_if(s.calls.begin(), s.calls.end(),
                      [&](const testdrv_call& c) { return std::strcmp(c.op, op) == 0; }));
}

TESTDRV_EXPORT int testdrv_control_find_call(const char* op, int nth, testdrv_call* out) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    for (const testdrv_call& c : s.calls) {
        // The count goes down only on calls with a matching name, because the name is compared
        // first. With nth 1, the first match turns it to 0 and is skipped, and the second is
        // copied.
        if (std::strcmp(c.op, op) != 0 || nth-- > 0) continue;
        if (out) *out = c;
        return 0;
    }
    return -1;
}

TESTDRV_EXPORT void testdrv_control_set_result(const char* op, int32_t opcode, int32_t result) {
    std::lock_guard guard(state().mutex);
    // Earlier settings are not replaced but hidden, since scripted reads the list from its end.
    state().set_results.push_back({op, opcode, result});
}

TESTDRV_EXPORT void testdrv_control_queue_result(const char* op, int32_t opcode, int32_t result) {
    std::lock_guard guard(state().mutex);
    state().queued_results.push_back({op, opcode, result});
}

TESTDRV_EXPORT void testdrv_control_set_types(int32_t interface_type, int32_t session_type,
                                              int32_t gateway_type) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    s.interface_type = interface_type;
    s.session_type = session_type;
    s.gateway_type = gateway_type;
}

TESTDRV_EXPORT void testdrv_control_set_ioctl_block(int32_t opcode, const void* bytes,
                                                    uint32_t length) {
    std::lock_guard guard(state().mutex);
    // Takes the length as given, so zero bytes are kept, and replaces what was set for the opcode
    // before.
    state().ioctl_blocks[opcode].assign(static_cast<const char*>(bytes), length);
}

TESTDRV_EXPORT void testdrv_control_queue_read(const void* bytes, uint32_t length, int32_t reason,
                                               int32_t result) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    s.reads.push_back({std::string(static_cast<const char*>(bytes), length), reason, result});
    // Wakes every blocked read, whatever its session. The first to get the mutex takes the data,
    // and the others go on waiting if nothing is left.
    s.changed.notify_all();
}

TESTDRV_EXPORT void testdrv_control_queue_write(int32_t result, uint32_t count) {
    std::lock_guard guard(state().mutex);
    state().writes.emplace_back(result, count);
}

TESTDRV_EXPORT void testdrv_control_set_read_blocks(int on) {
    std::lock_guard guard(state().mutex);
    // Affects reads that start afterwards; one already waiting is not woken by switching this off.
    state().read_blocks = on != 0;
}

TESTDRV_EXPORT int testdrv_control_wait_read_blocked(int32_t timeout_ms) {
    State& s = state();
    std::unique_lock guard(s.mutex);
    return s.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                              [&] { return s.blocked_reads > 0; })
               ? 1
               : 0;
}

TESTDRV_EXPORT void testdrv_control_set_map_address(uintptr_t address) {
    std::lock_guard guard(state().mutex);
    state().map_address = address;
}

TESTDRV_EXPORT void testdrv_control_set_visa_name(const char* name) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    s.has_visa_name = name != nullptr;
    s.visa_name = name ? name : "";
}

TESTDRV_EXPORT int testdrv_control_fire_srq(uintptr_t handle) {
    return fire(handle, true, 0, 0);
}

TESTDRV_EXPORT int testdrv_control_fire_intr(uintptr_t handle, int32_t reason, int32_t secondary) {
    return fire(handle, false, reason, secondary);
}

// Returns the count even when the time runs out, so the caller must compare it with the number
// expected. It may also be higher.
TESTDRV_EXPORT int testdrv_control_wait_delivered(int count, int32_t timeout_ms) {
    State& s = state();
    std::unique_lock guard(s.mutex);
    s.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                       [&] { return s.delivered >= count; });
    return s.delivered;
}

TESTDRV_EXPORT uintptr_t testdrv_control_last_handle(void) {
    std::lock_guard guard(state().mutex);
    return state().last_handle;
}

TESTDRV_EXPORT int testdrv_control_open_sessions(void) {
    std::lock_guard guard(state().mutex);
    return static_cast<int>(state().sessions.size());
}

TESTDRV_EXPORT int testdrv_control_log(const char* text) {
    const driver_services* services;
    {
        std::lock_guard guard(state().mutex);
        services = state().services;
    }
    // The table's address was copied under the mutex, but the call is made without it, so the
    // library may call back into the driver.
    if (services == nullptr || services->callback_log == nullptr) return -1;
    return services->callback_log(text);
}

TESTDRV_EXPORT int testdrv_control_intr_enabled(void) {
    const driver_services* services;
    {
        std::lock_guard guard(state().mutex);
        services = state().services;
    }
    if (services == nullptr || services->intr_enabled == nullptr) return -1;
    // Stays -1 if the callback leaves it unwritten, the same answer as for a missing service.
    int enabled = -1;
    services->intr_enabled(&enabled);
    return enabled;
}
