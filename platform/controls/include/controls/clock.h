// The millisecond clock, the event-pumping waits and the timers, all behind one seam so
// that tests run on virtual time.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vb {

// Runs a timer's tick; owned by the timer.
class TimerEngine {
public:
    virtual ~TimerEngine() = default;
    virtual void start(int interval_ms) = 0;  // (re)starts the count
    virtual void stop() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, an unsigned 32-bit count that wraps.
    virtual uint32_t tick_count() = 0;
    // Processes window events once, waiting at most `max_wait_ms` for one to arrive.
    virtual void pump_events(int max_wait_ms) = 0;
    virtual std::unique_ptr<TimerEngine> make_timer_engine(std::function<void()> tick) = 0;
};

// The clock in use; the system's tick count unless a test installed another.
Clock& clock();
// Installs `c` (nullptr restores the system clock); the caller keeps it alive while in use.
void set_clock(Clock* c);
Clock* installed_clock();  // the clock a test installed, or null

// The system clock: the monotonic tick count, events pumped through Qt, Qt timers.
class SystemClock final : public Clock {
public:
    uint32_t tick_count() override;
    void pump_events(int max_wait_ms) override;
    std::unique_ptr<TimerEngine> make_timer_engine(std::function<void()> tick) override;
};

// MS_TIMER: the tick count as a 32-bit signed integer, bit for bit.
int32_t MS_TIMER();

// PauseMS: waits at least `ms` milliseconds pumping window events (at least once); returns
// at once for `ms` below 1. Elapsed time is taken modulo 2^32. Ends early when the program
// cancels its waits because it is closing.
void PauseMS(int ms);

// Pumps events until `done` holds, `timeout_ms` have passed or waits are cancelled; true
// when `done` held.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms);

// Nested waits (PauseMS, WaitUntil, modal boxes) count themselves here, so that closing a
// window can be deferred until no handler is suspended inside one.
class NestedWaits {
public:
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
    static int depth();
    // Runs `action` now when no wait is active, else once the outermost wait has returned.
    static void when_unwound(std::function<void()> action);
    // Makes every running and later wait return early (the program is closing).
    static void cancel_all();
    static bool cancelled();
    static void reset_for_tests();
};

// A timer with the toolkit's Enabled/Interval semantics: it ticks every Interval ms while
// Enabled and Interval > 0; setting Interval or enabling a disabled timer restarts the
// count; enabling an enabled timer changes nothing. A tick never re-enters its own handler.
class Timer : public QObject {
    Q_OBJECT
public:
    explicit Timer(QObject* parent = nullptr);
    ~Timer() override;
    bool Enabled() const { return enabled_; }
    void setEnabled(bool on);
    int Interval() const { return interval_; }
    void setInterval(int ms);
    // Runs one tick now, as if the interval had passed.
    void fire();

signals:
    void tick();

private:
    void restart();
    std::unique_ptr<TimerEngine> engine_;
    bool enabled_ = true;
    int interval_ = 0;
    bool in_tick_ = false;
};

}  // namespace vb
