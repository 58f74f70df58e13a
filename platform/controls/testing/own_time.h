// A thread's own time: real time less what it spent ready to run but waiting for a processor.
// On a machine with more work than processors, a bound on how long the window thread was held
// measures what it ran, not how long the others kept it from running.
#pragma once

#include <cstdint>

namespace vb::testing {

// Measures the calling thread; every call must come from the thread that made it.
class OwnTimer {
public:
    OwnTimer() : start_ns_(now_ns()) {}
    int64_t elapsed_ms() const { return (now_ns() - start_ns_) / 1'000'000; }
    // The milliseconds since the last start, and a new start.
    int64_t restart_ms();

private:
    static int64_t now_ns();
    int64_t start_ns_;
};

}  // namespace vb::testing
