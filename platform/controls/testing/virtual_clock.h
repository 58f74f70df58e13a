// Virtual time: the clock tests install so that timers and waits run without real delays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "controls/clock.h"

namespace vb::testing {

// Virtual time for tests: time moves only through advance() (or by `step_per_pump` each
// time a wait pumps events); timers fire in deadline order while it moves. Real window and
// socket events are still pumped, so real peers can answer during a virtual wait.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint32_t start = 0) : now_(start) {}
    ~VirtualClock() override;
    uint32_t tick_count() override { return now_; }
    void pump_events(int max_wait_ms) override;
    std::unique_ptr<TimerEngine> make_timer_engine(std::function<void()> tick) override;

    void advance(uint32_t ms);
    void set_step_per_pump(uint32_t ms) { step_per_pump_ = ms; }
    // Runs before each pump's step: a test whose real peers answer in real time holds the
    // step there until they have answered what was sent, however slow the machine.
    void set_settle(std::function<void()> settle) { settle_ = std::move(settle); }
    int pumps() const { return pumps_; }

    struct Entry;  // one timer engine's schedule

private:
    friend class VirtualTimerEngine;
    uint32_t now_;
    uint64_t elapsed_ = 0;  // virtual time since construction, never wraps
    uint32_t step_per_pump_ = 0;
    int pumps_ = 0;
    std::function<void()> settle_;
    std::vector<Entry*> entries_;
};

}  // namespace vb::testing
