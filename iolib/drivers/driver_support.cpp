/*
 * Common ground for the drivers: bounded and abortable waits, error codes, the ioctls that need
 * only a session's identity, the interrupt gate and the locks between sessions. A transfer's wait
 * combines a Deadline with an AbortSignal in wait_fd, while ResourceLocks applies the same pair to
 * a condition variable. An abort is a flag plus a wake-up, and the flag decides. The log target,
 * the gate and its listeners are shared by the whole process, so they use atomics or mutexes.
 */
#include "driver_support.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorn_drivers {

using Clock = std::chrono::steady_clock;

Deadline::Deadline(int32_t timeout_ms) : Deadline(timeout_ms, false) {
    start();
}

// Zero and negative time-outs both mean no limit. They are stored as 0, so when() is meaningless
// for an unlimited deadline and callers must ask unlimited() first.
Deadline::Deadline(int32_t timeout_ms, bool started)
    : timeout_ms_(std::max<int32_t>(timeout_ms, 0)),
      unlimited_(timeout_ms <= 0),
      started_(started) {}

// Leaves the clock stopped until something first asks for the time, so work done before the first
// wait does not use up the time-out.
Deadline Deadline::from_first_wait(int32_t timeout_ms) {
    return Deadline(timeout_ms, false);
}

// Returns true only for the call that starts the clock. expired() and poll_timeout() use this to
// skip reading the clock again when the whole time is still left.
bool Deadline::start() const {
    if (started_) return false;
    when_ = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    started_ = true;
    return true;
}

Clock::time_point Deadline::when() const {
    start();
    return when_;
}

bool Deadline::expired() const {
    return !unlimited_ && !start() && Clock::now() >= when_;
}

int Deadline::poll_timeout() const {
    if (unlimited_) return -1;
    if (start()) return timeout_ms_;  // all of it is left
    auto left = when_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the caller would spin through
    // polls until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Zero or less means no limit, so it never wins over a real limit: (0, 500) gives 500, (300, 500)
// gives 300 and (0, -5) gives 0.
int32_t tighter_timeout(int32_t a, int32_t b) {
    if (a <= 0) return std::max<int32_t>(b, 0);
    if (b <= 0) return a;
    return std::min(a, b);
}

// Non-blocking, so that drain() returns at once when no signal is pending.
Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) close(fd_);
}

void Wakeup::signal() const {
    uint64_t one = 1;
    // A full counter is already readable, which is all a wake-up needs.
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void Wakeup::drain() const {
    uint64_t value;
    // One read resets the counter to zero, however many signals had been added up.
    [[maybe_unused]] ssize_t n = read(fd_, &value, sizeof value);
}

void AbortSignal::begin() {
    // Only an abort leaves a wake-up behind; one that races with this is drained by wait_fd.
    // Looking first spares the locked exchange when there was none.
    if (raised_.load(std::memory_order_acquire) &&
        raised_.exchange(false, std::memory_order_acq_rel))
        wakeup_.drain();
}

void AbortSignal::raise() {
    // The flag goes up before the wake-up. A waiter that is woken, or that swallows the wake-up as
    // stale, then finds the flag on its next look; the other order could lose the abort.
    raised_.store(true, std::memory_order_release);
    wakeup_.signal();
}

// Waits for fd or the abort descriptor, whichever comes first. An abort wins over data that is
// ready at the same time. Ready data wins over an expired deadline, because the descriptor is
// polled at least once. "ready" can also mean an error or hang-up, which poll reports unasked, so
// callers should look at revents.
WaitResult wait_fd(int fd, short events, const Deadline& deadline, const AbortSignal& abort,
                   short* revents) {
    for (;;) {
        if (abort.raised()) return WaitResult::aborted;
        pollfd fds[2] = {{fd, events, 0}, {abort.fd(), POLLIN, 0}};
        int n = poll(fds, 2, deadline.poll_timeout());
        if (n < 0) {
            // The next round computes the time left afresh, so signals do not lengthen the wait.
            if (errno == EINTR) continue;
            return WaitResult::failed;
        }
        if (abort.raised()) return WaitResult::aborted;
        if (fds[0].revents != 0) {
            if (revents) *revents = fds[0].revents;
            return WaitResult::ready;
        }
        // The deadline is checked here as well, since a poll ended by a stale wake-up does not
        // return 0.
        if (n == 0 || deadline.expired()) return WaitResult::timeout;
        // Only a stale wake-up from an earlier abort: clear it and wait on.
        if (fds[1].revents != 0) abort.drain_stale();
    }
}

namespace {
std::atomic<const driver_services*> log_services{nullptr};
std::atomic<const char*> log_name{"driver"};
}  // namespace

void set_log_services(const char* driver, const driver_services* services) {
    // The name is stored first, so a thread that sees the new services also sees their name. Only
    // the pointer is kept: the text must outlive every later log call.
    log_name.store(driver);
    log_services.store(services);
}

bool is_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

bool is_broken_connection(int err) {
    return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == EPIPE ||
           err == ENETUNREACH || err == EHOSTUNREACH;
}

// Logs the shortage before returning the code, because the caller's code alone does not tell which
// resource ran out. Without registered services it just returns the code.
int32_t shortage(int err) {
    if (const driver_services* services = log_services.load()) {
        char line[128];
        std::snprintf(line, sizeof line, "%s: out of resources: %s", log_name.load(),
                      std::strerror(err));
        services->callback_log(line);
    }
    return I_ERR_NO_RESOURCES;
}

int32_t error_from_errno(int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return I_ERR_NO_DEVICE;
    case EACCES:
    case EPERM: return I_ERR_PERMISSION;
    case EBUSY:
    case EWOULDBLOCK: return I_ERR_INTF_IN_USE;
    case ENOTTY: return I_ERR_CONFIGURATION;
    case ETIMEDOUT: return I_ERR_TIMEOUT;
    default:
        // Example: ECONNRESET ends here as I_ERR_NO_CONNECTION, while EMFILE goes on to shortage()
        // and is logged. Anything unknown becomes I_ERR_OS.
        if (is_broken_connection(err)) return I_ERR_NO_CONNECTION;
        return is_shortage(err) ? shortage(err) : I_ERR_OS;
    }
}

// The return value says whether the opcode was recognised, not whether it succeeded; success or
// failure is in *result. On false *result is untouched, and the driver can go on to its own
// opcodes.
bool answer_core_ioctl(const SessionIdentity& who, int32_t opcode, int32_t byte_count, void* block,
                       int32_t* result) {
    auto answer_int = [&](int32_t value) {
        if (!block_holds(block, byte_count, 4)) return I_ERR_PARAMETER;
        block_set<int32_t>(block, 0, value);
        return I_ERR_NO_ERROR;
    };
    switch (opcode) {
    case VORN_IOCTL_INTERFACE_TYPE: *result = answer_int(who.interface_type); return true;
    case VORN_IOCTL_SESSION_TYPE: *result = answer_int(who.session_type); return true;
    case VORN_IOCTL_LOGICAL_UNIT: *result = answer_int(who.logical_unit); return true;
    case VORN_IOCTL_GATEWAY_TYPE: *result = answer_int(who.gateway_type); return true;
    case VORN_IOCTL_DEVICE_ADDRESS:
        // The session type is checked before the block, so a session without a device address gets
        // "not supported" even when its block is too small.
        if (who.session_type != VORN_SESS_DEVICE) {
            *result = I_ERR_NOT_SUPPORTED;
        } else if (!block_holds(block, byte_count, 8)) {
            *result = I_ERR_PARAMETER;
        } else {
            block_set<int32_t>(block, 0, who.primary);
            block_set<int32_t>(block, 1, who.secondary);
            *result = I_ERR_NO_ERROR;
        }
        return true;
    case VORN_IOCTL_DRIVER_VERSION:
        if (!block_holds(block, byte_count, 4)) {
            *result = I_ERR_PARAMETER;
        } else {
            // Two 16-bit halves, which is why four bytes were required above.
            block_set<int16_t>(block, 0, kDriverVersionMajor);
            block_set<int16_t>(block, 1, kDriverVersionMinor);
            *result = I_ERR_NO_ERROR;
        }
        return true;
    case VORN_IOCTL_BLOCK_MODE:
        // No block moves of our own: the library does them in memory.
        if (!block_holds(block, byte_count, 2)) {
            *result = I_ERR_PARAMETER;
        } else {
            block_set<int16_t>(block, 0, 0);
            *result = I_ERR_NO_ERROR;
        }
        return true;
    default: return false;
    }
}

namespace interrupt_gate {
namespace {

std::atomic<bool> gate_open{true};

struct Registrations {
    std::mutex listeners_mutex;
    std::vector<GateListener*> listeners;
    // Guards the rest and is taken before listeners_mutex.
    std::mutex attach_mutex;
    const driver_services* offered = nullptr;
    const driver_services* listening_with = nullptr;
};

Registrations& registrations() {
    return process_wide<Registrations>();
}

void on_intr_enable(int enabled) {
    // The gate changes before the listeners are called, so one that asks is_open() from
    // gate_opened() sees the new state. They run under listeners_mutex and therefore must not add
    // or remove listeners from there.
    gate_open.store(enabled != 0, std::memory_order_release);
    if (!enabled) return;
    Registrations& r = registrations();
    std::lock_guard guard(r.listeners_mutex);
    for (GateListener* listener : r.listeners) listener->gate_opened();
}

bool usable(const driver_services* services) {
    return services != nullptr && services->register_intr_callback != nullptr;
}

}  // namespace

void offer(const driver_services* services) {
    if (!usable(services)) return;
    Registrations& r = registrations();
    std::lock_guard guard(r.attach_mutex);
    // Only remembered here; the first listener does the registering. An offer made while listeners
    // exist does not move the registration, but is used once the last has gone and another
    // arrives.
    r.offered = services;
}

bool is_open() {
    return gate_open.load(std::memory_order_acquire);
}

void add_listener(GateListener* listener) {
    Registrations& r = registrations();
    std::lock_guard attach_guard(r.attach_mutex);
    if (r.listening_with == nullptr && r.offered != nullptr) {
        r.listening_with = r.offered;
        // Done before listeners_mutex is taken, so a callback that arrives during the registration
        // can take that mutex itself.
        r.listening_with->register_intr_callback(&on_intr_enable, 1);
    }
    std::lock_guard guard(r.listeners_mutex);
    r.listeners.push_back(listener);
}

void remove_listener(GateListener* listener) {
    Registrations& r = registrations();
    std::lock_guard attach_guard(r.attach_mutex);
    {
        std::lock_guard guard(r.listeners_mutex);
        // gate_opened() runs under the same mutex, so once this block is left no such call is in
        // progress on the removed listener.
        r.listeners.erase(std::remove(r.listeners.begin(), r.listeners.end(), listener),
                          r.listeners.end());
        if (!r.listeners.empty()) return;
    }
    // The last session is gone: so is the registration, since the library may be unloaded
    // now and a library loaded later (perhaps at the same address) must hear of us afresh.
    if (r.listening_with != nullptr) {
        r.listening_with->register_intr_callback(&on_intr_enable, 0);
        r.listening_with = nullptr;
        // With the registration gone nobody would report a reopening, so a closed gate would stay
        // closed for the next session.
        gate_open.store(true, std::memory_order_release);
    }
}

}  // namespace interrupt_gate

namespace {

constexpr char kNesting = '\x1f';  // never part of a port, host or bus name

bool starts_with_nested(const std::string& name, const std::string& outer) {
    // The size test keeps the index in range, and the separator test keeps mere prefixes apart:
    // "COM1" does not contain "COM10", as the character after it is "0" and not kNesting.
    return name.size() > outer.size() && name[outer.size()] == kNesting &&
           name.compare(0, outer.size(), outer) == 0;
}

// Whether a lock on one resource keeps the other from another session.
bool overlap(const std::string& a, const std::string& b) {
    return a == b || starts_with_nested(a, b) || starts_with_nested(b, a);
}

}  // namespace

std::string nested_resource(const std::string& outer, const std::string& inner) {
    return outer + kNesting + inner;
}

// Called with the mutex held, and returns with it held. An abort is noticed only between waits, so
// whoever raises one must then call wake_all(). *waited is only ever set to true; the caller
// clears it beforehand.
int32_t ResourceLocks::wait_until_free(std::unique_lock<std::mutex>& guard,
                                       const std::string& resource, const void* owner, bool wait,
                                       const Deadline& deadline, const AbortSignal& abort,
                                       bool* waited) {
    auto held_by_other = [&] {
        for (auto& [name, holder] : held_)
            if (overlap(name, resource) && holder.owner != owner) return true;
        return false;
    };
    while (held_by_other()) {
        if (!wait) return I_ERR_LOCKED;
        if (abort.raised()) return I_ERR_ABORTED;
        if (waited != nullptr) *waited = true;
        if (deadline.unlimited()) {
            released_.wait(guard);
        } else if (released_.wait_until(guard, deadline.when()) == std::cv_status::timeout &&
                   held_by_other()) {
            return I_ERR_TIMEOUT;
        }
    }
    return I_ERR_NO_ERROR;
}

int32_t ResourceLocks::lock(const std::string& resource, const void* owner, bool wait,
                            const Deadline& deadline, const AbortSignal& abort) {
    std::unique_lock guard(mutex_);
    if (int32_t err = wait_until_free(guard, resource, owner, wait, deadline, abort)) return err;
    // Another owner's entry of this name cannot be left after the wait, so a match is our own and
    // is only counted. Two locks by one session need two unlocks.
    for (auto& [name, holder] : held_) {
        if (name == resource) {
            ++holder.count;
            return I_ERR_NO_ERROR;
        }
    }
    held_.push_back({resource, Holder{owner, 1}});
    any_held_.store(true, std::memory_order_release);
    return I_ERR_NO_ERROR;
}

int32_t ResourceLocks::unlock(const std::string& resource, const void* owner) {
    std::lock_guard guard(mutex_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->first != resource || it->second.owner != owner) continue;
        if (--it->second.count == 0) {
            held_.erase(it);
            any_held_.store(!held_.empty(), std::memory_order_release);
            // All waiters are woken, because they may want different resources that overlap with
            // this one.
            released_.notify_all();
        }
        return I_ERR_NO_ERROR;
    }
    return I_ERR_NOT_LOCKED;
}

// Says only that the resource was free at this moment; it reserves nothing.
int32_t ResourceLocks::access(const std::string& resource, const void* owner, bool wait,
                              const Deadline& deadline, const AbortSignal& abort, bool* waited) {
    // Every transfer asks; while no session holds a lock, none need take the mutex.
    if (!any_held_.load(std::memory_order_acquire)) return I_ERR_NO_ERROR;
    std::unique_lock guard(mutex_);
    return wait_until_free(guard, resource, owner, wait, deadline, abort, waited);
}

// Drops the entry whatever its count, but only under this exact name: locks the owner holds on
// resources nested in it stay.
void ResourceLocks::release_all(const std::string& resource, const void* owner) {
    std::lock_guard guard(mutex_);
    auto gone = std::remove_if(held_.begin(), held_.end(), [&](auto& entry) {
        return entry.first == resource && entry.second.owner == owner;
    });
    if (gone != held_.end()) {
        held_.erase(gone, held_.end());
        any_held_.store(!held_.empty(), std::memory_order_release);
        released_.notify_all();
    }
}

void ResourceLocks::wake_all() {
    // Taking the mutex keeps the wake-up from falling between a waiter's look at the abort flag
    // and the start of its wait, where it would be lost.
    std::lock_guard guard(mutex_);
    released_.notify_all();
}

}  // namespace vorn_drivers
