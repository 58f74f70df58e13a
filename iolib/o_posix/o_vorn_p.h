// The operating-system layer: the few kernel services the library rests on (critical
// section, manual-reset event, thread id, platform code, where the library itself lies).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorn {

// A plain (non-recursive) mutual-exclusion section. Constant-initialised, so process-wide
// sections exist before any constructor runs. Entering and leaving a free section is one
// atomic instruction each, inline: the locks of every call rest on it.
class critical_section {
public:
    constexpr critical_section() = default;
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    void enter() {
        int expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire))
            enter_contended();
    }
    void leave() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) wake_one();
    }

private:
    // Free, held, or held with threads that may be waiting (they are woken one at a time).
    static constexpr int kFree = 0, kHeld = 1, kContended = 2;
    void enter_contended();
    void wake_one();
    std::atomic<int> state_{kFree};
};

// An event that stays signalled until reset. set() releases every thread waiting at that
// moment even when another thread resets the event before they run.
class manual_event {
public:
    void set();
    void reset();
    void wait();
    // false when the time ran out before the event was set.
    bool wait_for(std::int64_t milliseconds);
    bool is_set();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
    std::uint64_t generation_ = 0;
};

using thread_id = std::int64_t;
inline constexpr thread_id no_thread = -1;

// The calling thread's kernel id.
thread_id thread_self();

// The platform code that picks the driver suffix and the unload behaviour: 1 behaves like
// the NT family (sessions are closed at unload).
int os_platform();
const char* os_driver_suffix();

// The absolute, resolved folder holding this library; empty when it cannot be found.
std::string os_library_folder();

}  // namespace vorn
