#include "own_time.h"

#include <chrono>
#include <fstream>

namespace vb::testing {

namespace {

// Nanoseconds this thread has waited on a run queue; 0 where the kernel does not say.
int64_t run_queue_wait_ns() {
    std::ifstream stats("/proc/thread-self/schedstat");
    int64_t running = 0, waiting = 0;
    return stats >> running >> waiting ? waiting : 0;
}

}  // namespace

int64_t OwnTimer::now_ns() {
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    return wall - run_queue_wait_ns();
}

int64_t OwnTimer::restart_ms() {
    const int64_t now = now_ns();
    const int64_t ms = (now - start_ns_) / 1'000'000;
    start_ns_ = now;
    return ms;
}

}  // namespace vb::testing
