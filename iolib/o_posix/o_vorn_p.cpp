#include "o_vorn_p.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace vorn {

// The state word is what the kernel waits on; an atomic int is a plain int in memory.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

void critical_section::enter_contended() {
    // Marks the section as waited for before each wait, so the leaving holder wakes someone.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
        ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
}

void critical_section::wake_one() {
    ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void manual_event::set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    ++generation_;
    changed_.notify_all();
}

void manual_event::reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

void manual_event::wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = generation_;
    changed_.wait(lock, [&] { return signalled_ || generation_ != seen; });
}

bool manual_event::wait_for(std::int64_t milliseconds) {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = generation_;
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return signalled_ || generation_ != seen; });
}

bool manual_event::is_set() {
    std::lock_guard lock(mutex_);
    return signalled_;
}

thread_id thread_self() {
    // Static TLS, like the thread state: the library is loaded at run time.
    thread_local const thread_id self __attribute__((tls_model("initial-exec"))) =
        static_cast<thread_id>(::syscall(SYS_gettid));
    assert(self != -1 && "GetCurrentThreadId() != -1");
    return self;
}

int os_platform() {
    return 1;
}

const char* os_driver_suffix() {
    return ".so";
}

std::string os_library_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&os_library_folder), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr) return {};
    std::string path(resolved);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace vorn
