// The process's address space limited to what it maps now and some room more, for tests of
// replies that cannot be held; and what /proc says of the process's memory.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ioservers::testing {

// A sanitizer's shadow memory leaves no room for an address-space limit.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A field of /proc/self/status in KiB ("VmSize:", "VmHWM:"), 0 when absent.
inline std::size_t status_kib(const std::string& wanted) {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        std::size_t kib = 0;
        if (key == wanted && status >> kib) return kib;
    }
    return 0;
}

// From now to the end of the scope; the limit before is back after it.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t room) {
        ::getrlimit(RLIMIT_AS, &before_);
        rlimit limited = before_;
        limited.rlim_cur = status_kib("VmSize:") * 1024 + room;
        EXPECT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &before_); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

private:
    rlimit before_{};
};

}  // namespace ioservers::testing
