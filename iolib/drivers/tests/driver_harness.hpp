// Drives an interface driver the way the library does: load the .so, call <name>_getentry,
// hand over driver_services, then call the entries with a parsed address.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn.h"
#include "vorn_driver.h"

namespace harness {

using namespace std::chrono_literals;

// Loaded once per process and never unloaded, as the library keeps its drivers.
inline driver_getentry_fn load_driver(const std::string& name) {
    // The static map and mutex of this inline function are shared by the whole test process, so
    // sessions opened from several threads get one and the same entry point for a name.
    static std::mutex mutex;
    static std::map<std::string, driver_getentry_fn> loaded;
    std::lock_guard guard(mutex);
    if (auto it = loaded.find(name); it != loaded.end()) return it->second;
    std::string path = std::string(VORN_DRIVER_DIR) + "/" + name + ".so";
    // RTLD_NOW resolves every symbol here, so an unresolved function shows up as dlerror text
    // instead of failing in the middle of a test. RTLD_LOCAL keeps one driver's symbols from being
    // used to resolve another's.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // The failure is recorded without leaving the test, and nothing is put in the map, so the
        // next call for this name tries to load again. Session turns the null into an open result
        // of -1.
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<driver_getentry_fn>(dlsym(module, (name + "_getentry").c_str()));
    loaded[name] = entry;
    return entry;
}

// The library's three services, process-wide like the library's own.
class Services {
public:
    // The service table holds plain function pointers with no context argument, so its lambdas
    // cannot capture and must find their state through this single instance.
    static Services& instance() {
        static Services services;
        return services;
    }
    const driver_services* table() const { return &table_; }

    // What iintroff/iintron tell the drivers.
    void set_enabled(int enabled) {
        // The list is copied under the lock and called after it is released. A callback that asks
        // intr_enabled or removes itself would otherwise wait forever on the mutex its own caller
        // holds.
        std::vector<intr_enable_callback> callbacks;
        {
            std::lock_guard guard(mutex_);
            enabled_ = enabled;
            callbacks = callbacks_;
        }
        for (auto callback : callbacks) callback(enabled);
    }
    std::size_t registrations() {
        std::lock_guard guard(mutex_);
        return callbacks_.size();
    }

private:
    Services() {
        // Adding a callback also reports the current state to it at once, outside the lock, so a
        // driver registered while interrupts are off hears 0 without waiting for the next change.
        table_.register_intr_callback = [](intr_enable_callback callback, int add) {
            Services& self = instance();
            int enabled;
            {
                std::lock_guard guard(self.mutex_);
                if (!add) {
                    // Removal drops every entry equal to the callback, and removing one that was
                    // not registered changes nothing.
                    std::erase(self.callbacks_, callback);
                    return;
                }
                self.callbacks_.push_back(callback);
                enabled = self.enabled_;
            }
            callback(enabled);
        };
        table_.intr_enabled = [](int* enabled) {
            std::lock_guard guard(instance().mutex_);
            *enabled = instance().enabled_;
        };
        table_.callback_log = [](const char*) { return 0; };
    }
    driver_services table_{};
    std::mutex mutex_;
    int enabled_ = 1;
    std::vector<intr_enable_callback> callbacks_;
};

// The parsed address and interface record a driver's open receives.
struct Address {
    std::string interface_name;
    // The default opens an interface session; set a primary address to reach a device.
    int32_t primary = VORN_PRIMARY_NONE;
    int32_t secondary = -1;
    int32_t third = 0;
    const char* name_or_host = nullptr;
    const char* remainder = nullptr;
    std::vector<std::string> params;
    int32_t logical_unit = 7;
};

// Owns one driver session from open to close. It cannot be copied, because two copies would close
// the same handle twice. A constructor cannot return an error, so callers check open_result() or
// is_open() before using the other calls.
class Session {
public:
    Session(const std::string& driver, const Address& address) : params_(address.params) {
        // Both records start as zero bytes, so an entry the driver leaves unset in ops reads as
        // null, which the setcallbacks test below relies on.
        std::memset(&block_, 0, sizeof block_);
        std::memset(&lu_, 0, sizeof lu_);
        lu_.logical_unit = address.logical_unit;
        // A name longer than the field is cut off but still ends in a null byte.
        std::snprintf(lu_.symbolic_name, sizeof lu_.symbolic_name, "%s",
                      address.interface_name.c_str());
        // The record takes at most 16 parameters and holds bare pointers into params_. That is why
        // the session keeps its own copy of the strings: the caller's Address may be gone while
        // the driver still reads them.
        for (std::size_t i = 0; i < params_.size() && i < 16; ++i)
            lu_.params[i] = params_[i].c_str();
        // Copied only after the name, unit and parameters are filled in, so the block carries the
        // complete record into the entry call.
        block_.lu = lu_;
        auto entry = load_driver(driver);
        if (entry == nullptr || entry(&block_, &lu_) != 0) {
            // Here -1 means that open was not reached, so close() has no handle to hand back.
            open_result_ = -1;
            return;
        }
        // The services go in before open, so the driver can already use them while opening.
        if (block_.ops.setcallbacks) block_.ops.setcallbacks(Services::instance().table());
        open_result_ =
            block_.ops.open(address.interface_name.c_str(), address.primary, address.secondary,
                            address.third, address.name_or_host, address.remainder, &lu_, &block_);
    }
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int32_t open_result() const { return open_result_; }
    bool is_open() const { return open_result_ == 0 && !closed_; }
    const driver_ops& ops() const { return block_.ops; }
    uintptr_t handle() const { return block_.handle; }
    void close() {
        // Only a successful open is closed, and only once, so an explicit close() followed by the
        // destructor is harmless.
        if (open_result_ == 0 && !closed_) block_.ops.close(block_.handle);
        closed_ = true;
    }
    // Marks the session closed by someone else (a handler that closed it).
    void forget() { closed_ = true; }

    int32_t write(const std::string& bytes, uint32_t flags = 0, int32_t timeout = 2000,
                  unsigned long* count = nullptr) {
        // Receives the count when the caller passes no pointer, so the driver gets a valid address
        // either way.
        unsigned long n = 0;
        int32_t r = block_.ops.write(block_.handle, flags | VORN_FLAG_FIXED | VORN_FLAG_IO, timeout,
                                     bytes.data(), bytes.size(), count ? count : &n);
        return r;
    }

    struct ReadResult {
        int32_t error;
        std::string data;
        int32_t reason;
    };
    ReadResult read(unsigned long size, int32_t timeout = 2000, int32_t termchr = -1,
                    uint32_t extra_flags = 0) {
        std::string buffer(size, '\0');
        // Starting from zero makes data empty when the driver fails without setting a count; after
        // a timeout, data holds just the bytes that arrived.
        unsigned long count = 0;
        int32_t reason = 0;
        uint32_t flags = VORN_FLAG_FIXED | VORN_FLAG_IO | VORN_FLAG_WANT_REASON | extra_flags;
        // Any value from 0 up is a terminator, so a null byte can end a read; -1 means none.
        if (termchr >= 0) flags |= VORN_FLAG_TERMCHR;
        int32_t r = block_.ops.read(block_.handle, flags, timeout, termchr, buffer.data(), size,
                                    &count, &reason);
        buffer.resize(count);
        return {r, buffer, reason};
    }

    int32_t ioctl(int32_t opcode, int32_t byte_count, int32_t element_size, void* block) {
        return block_.ops.ioctl(block_.handle, VORN_FLAG_FIXED, 1000, opcode, byte_count,
                                element_size, block);
    }
    int32_t ioctl_int(int32_t opcode, int32_t* value) { return ioctl(opcode, 4, 4, value); }
    // The two-int serial calls.
    int32_t ioctl_pair(int32_t opcode, int32_t first, int32_t* second) {
        // Two 4-byte elements make the 8-byte block. The second int goes in as the argument and
        // comes back as the result, while whatever the driver puts in the first is dropped.
        int32_t block[2] = {first, *second};
        int32_t r = ioctl(opcode, 8, 4, block);
        *second = block[1];
        return r;
    }

private:
    std::vector<std::string> params_;
    luinfo_record lu_;
    driver_block block_;
    int32_t open_result_ = -1;
    bool closed_ = false;
};

// Collects what arrives through the interrupt trampoline.
class InterruptLog {
public:
    struct Event {
        int32_t reason;
        int32_t secondary;
        std::thread::id thread;
    };
    static void trampoline(void* context, int32_t reason, int32_t secondary) {
        auto* self = static_cast<InterruptLog*>(context);
        // The hook is copied under the lock but run without it, so it may call count() or events()
        // itself, or close the session, without blocking on this mutex.
        std::function<void(int32_t)> hook;
        {
            std::lock_guard guard(self->mutex_);
            hook = self->on_event_;
        }
        if (hook) hook(reason);
        std::lock_guard guard(self->mutex_);
        // Logged only after the hook has returned, so once wait_for succeeds for an event, the
        // hook's work for it is finished too.
        self->events_.push_back({reason, secondary, std::this_thread::get_id()});
        self->arrived_.notify_all();
    }
    // Waits until an event with the reason has arrived (at least `times` of them).
    bool wait_for(int32_t reason, int times = 1, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(mutex_);
        return arrived_.wait_for(guard, limit, [&] { return count_locked(reason) >= times; });
    }
    int count(int32_t reason) {
        std::lock_guard guard(mutex_);
        return count_locked(reason);
    }
    std::vector<Event> events() {
        std::lock_guard guard(mutex_);
        return events_;
    }
    // Runs on the delivery thread before an event is logged.
    void set_on_event(std::function<void(int32_t)> hook) {
        std::lock_guard guard(mutex_);
        on_event_ = std::move(hook);
    }

private:
    std::function<void(int32_t)> on_event_;
    // The caller must already hold mutex_, which is not recursive; wait_for and count both take it
    // first.
    int count_locked(int32_t reason) {
        int n = 0;
        for (auto& e : events_) n += e.reason == reason;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
};

// Polls a condition that has no event of its own (bytes arriving in a kernel buffer).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    // The steady clock keeps the limit right when the system time changes. The condition is tried
    // before the deadline is looked at, so one that already holds succeeds even with a limit of
    // zero.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace harness
