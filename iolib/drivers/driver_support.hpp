// What every interface driver needs besides its transport: deadlines from the library's
// millisecond time-outs, a way for iabort to wake a blocked call, the process-wide gate
// that holds interrupts back while the library suspends handlers, session locks, and the
// reading and writing of ioctl argument blocks.
//
// Linked statically into each driver with hidden visibility, so each driver has its own copy
// of the process-wide state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <cerrno>
#include <system_error>
#include <vector>

#include "vorn.h"
#include "vorn_driver.h"

namespace vorn_drivers {

// Interface types the drivers report (ioctl 6).
enum : int32_t { kInterfaceGpib = 1, kInterfaceSerial = 3, kInterfaceLan = 7 };

// Driver version reported by ioctl 15: major in the low half, minor in the high half.
inline constexpr int16_t kDriverVersionMajor = 1;
inline constexpr int16_t kDriverVersionMinor = 0;

// A point in time from a time-out in milliseconds; 0 means no limit.
class Deadline {
public:
    // Counts from now.
    explicit Deadline(int32_t timeout_ms);
    // Counts from its first use: for an operation whose steps before its first wait never
    // block, so that one done without waiting reads no clock.
    static Deadline from_first_wait(int32_t timeout_ms);
    bool unlimited() const { return unlimited_; }
    // The time-out it was made from (0: none).
    int32_t timeout_ms() const { return timeout_ms_; }
    bool expired() const;
    // Remaining milliseconds for poll(): -1 without limit, otherwise >= 0 (rounded up).
    int poll_timeout() const;
    std::chrono::steady_clock::time_point when() const;

private:
    Deadline(int32_t timeout_ms, bool started);
    // Sets when_ on the first use of a deadline that counts from it; true when this did so.
    bool start() const;
    int32_t timeout_ms_;
    bool unlimited_;
    mutable bool started_;
    mutable std::chrono::steady_clock::time_point when_;
};

// The smaller of two time-outs where 0 means "no limit".
int32_t tighter_timeout(int32_t a, int32_t b);

// A read with VORN_FLAG_ARRIVED on a transport without END: it waits no longer than this
// for the next byte of a reply still arriving (a serial line adds its character time), and
// running out of it is no failure: what arrived is all there is to drop.
inline constexpr int32_t kArrivedGapMs = 50;
inline bool takes_arrived(uint32_t flags) {
    return (flags & VORN_FLAG_ARRIVED) != 0;
}
inline int32_t arrived_result(uint32_t flags, int32_t result) {
    return takes_arrived(flags) && result == I_ERR_TIMEOUT ? I_ERR_NO_ERROR : result;
}

// A file descriptor that becomes readable when signalled (eventfd); used to wake poll().
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void signal() const;
    void drain() const;

private:
    int fd_;
};

// iabort arrives on another thread while a read or write may be blocked. Each operation
// calls begin() when it starts, so an abort only ends the operation it meets.
class AbortSignal {
public:
    void begin();
    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    // Clears a wake-up left by an abort that ended an earlier operation.
    void drain_stale() const { wakeup_.drain(); }
    int fd() const { return wakeup_.fd(); }
    bool valid() const { return wakeup_.valid(); }

private:
    Wakeup wakeup_;
    std::atomic<bool> raised_{false};
};

enum class WaitResult { ready, timeout, aborted, failed };

// Waits until fd has one of the events, the deadline passes or the operation is aborted.
// revents receives what poll() reported for fd.
WaitResult wait_fd(int fd, short events, const Deadline& deadline, const AbortSignal& abort,
                   short* revents = nullptr);

// The library's error number for an errno from opening a device or connecting; a shortage is
// logged (shortage below).
int32_t error_from_errno(int err);

// Where this driver's shortages are logged: the services the library gave setcallbacks, and
// the driver's name for the line.
void set_log_services(const char* driver, const driver_services* services);
// The driver ran short of descriptors, memory or threads (errno err): the event log says
// "<driver>: out of resources: <what ran out>" and the result is I_ERR_NO_RESOURCES, so that
// every shortage on every path is error 9 with its line.
int32_t shortage(int err);
bool is_shortage(int err);
// The peer went or could not be reached: "no connection", not an I/O error.
bool is_broken_connection(int err);

// Argument blocks of ioctl: the library passes the byte count of the block; a block shorter
// than what an opcode needs, or a null block, is a parameter error.
inline bool block_holds(const void* block, int32_t byte_count, std::size_t needed) {
    return block != nullptr && byte_count >= 0 && static_cast<std::size_t>(byte_count) >= needed;
}
template <typename T>
T block_get(const void* block, int index) {
    T value;
    std::memcpy(&value, static_cast<const char*>(block) + index * sizeof(T), sizeof(T));
    return value;
}
template <typename T>
void block_set(void* block, int index, T value) {
    std::memcpy(static_cast<char*>(block) + index * sizeof(T), &value, sizeof(T));
}

// What a session reports through the core ioctls.
struct SessionIdentity {
    int32_t interface_type;
    int32_t session_type;
    int32_t primary;
    int32_t secondary;
    int32_t logical_unit;
    int32_t gateway_type;
};

// Answers ioctls 6, 7, 8, 9, 13, 15 and 20 from the identity. Returns true when the opcode
// was one of them, with its error number in result.
bool answer_core_ioctl(const SessionIdentity& who, int32_t opcode, int32_t byte_count, void* block,
                       int32_t* result);

// Whether interrupt handlers may run now. The library tells drivers through the
// intr_enable_callback they register; a driver holds events back while the gate is shut and
// delivers them once it opens.
class GateListener {
public:
    // Called when the gate opens, possibly under the library's callback-list lock: only
    // wake something, never call back into the library.
    virtual void gate_opened() = 0;

protected:
    ~GateListener() = default;
};

namespace interrupt_gate {
// Remembers the library's services; this driver's intr_enable_callback is registered while
// listeners (open sessions) exist, from the first add_listener to the last remove_listener,
// so that a library unloaded with its sessions closed leaves no registration behind.
void offer(const driver_services* services);
bool is_open();
void add_listener(GateListener* listener);
void remove_listener(GateListener* listener);
}  // namespace interrupt_gate

// Process-wide driver state built on first use and never destroyed, so that it is still
// there when the library closes the sessions left open at process exit, whenever it was
// first used (see vorn_driver.h).
template <typename T>
T& process_wide() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = ::new (static_cast<void*>(storage)) T();
    return *object;
}

// A resource inside another (a device on a bus): a lock on the outer one covers it, and a
// lock on it keeps the outer one from other sessions.
std::string nested_resource(const std::string& outer, const std::string& inner);

// Session locks on a resource (a port, an endpoint, a bus or a device on it): one session may
// hold a resource, counting nested locks; other sessions of the same driver wait or fail.
class ResourceLocks {
public:
    // lock: 0, I_ERR_LOCKED (held by another and no wait), I_ERR_TIMEOUT or I_ERR_ABORTED.
    int32_t lock(const std::string& resource, const void* owner, bool wait,
                 const Deadline& deadline, const AbortSignal& abort);
    // unlock: 0 after releasing one level, I_ERR_NOT_LOCKED when the owner holds none.
    int32_t unlock(const std::string& resource, const void* owner);
    // access: 0 when nobody else holds the resource (waiting as lock does when asked);
    // *waited (may be null) is set when it had to wait.
    int32_t access(const std::string& resource, const void* owner, bool wait,
                   const Deadline& deadline, const AbortSignal& abort, bool* waited = nullptr);
    void release_all(const std::string& resource, const void* owner);
    // Wakes waiters so they notice an abort.
    void wake_all();

private:
    int32_t wait_until_free(std::unique_lock<std::mutex>& guard, const std::string& resource,
                            const void* owner, bool wait, const Deadline& deadline,
                            const AbortSignal& abort, bool* waited = nullptr);
    struct Holder {
        const void* owner;
        int count;
    };
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::pair<std::string, Holder>> held_;
    std::atomic<bool> any_held_{false};  // held_ is not empty; written under mutex_
};

// Runs a driver entry's body; no exception leaves a driver entry.
template <typename Body>
int32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return shortage(ENOMEM);
    } catch (const std::system_error& error) {
        // A thread or lock the system would not give: short of memory or threads, or broken.
        const int err = error.code().value();
        return is_shortage(err) || err == EAGAIN ? shortage(err) : I_ERR_OS;
    } catch (...) {
        return I_ERR_INTERNAL;
    }
}

}  // namespace vorn_drivers
