/*
 * Supplies millisecond time, waits that keep the event loop running, and repeating timers, all
 * through a replaceable clock. PauseMS and WaitUntil pump events through that clock until time
 * runs out, the condition holds or waits are cancelled, and each holds a NestedWaits::Scope
 * meanwhile. The scopes share one depth count, so work that must not run under a suspended wait is
 * queued until the outermost scope ends.
 */
#include "controls/clock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <ctime>

namespace vb {

namespace {

SystemClock& system_clock() {
    static SystemClock instance;
    return instance;
}

Clock* current_clock = nullptr;

int wait_depth = 0;
bool waits_cancelled = false;
std::vector<std::function<void()>> after_unwind;

class QtTimerEngine final : public TimerEngine {
public:
    explicit QtTimerEngine(std::function<void()> tick) {
        QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(tick)] { tick(); });
    }
    void start(int interval_ms) override { timer_.start(interval_ms); }
    void stop() override { timer_.stop(); }

private:
    QTimer timer_;
};

}  // namespace

Clock& clock() {
    return current_clock ? *current_clock : system_clock();
}

// The pointer is kept, not owned; nullptr brings back the system clock. Timers already built keep
// the engine of the clock they started with.
void set_clock(Clock* c) {
    current_clock = c;
}

Clock* installed_clock() {
    return current_clock;
}

uint32_t SystemClock::tick_count() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Cut to 32 bits, the count wraps about every 49.7 days, so callers compare differences, not
    // values.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

void SystemClock::pump_events(int max_wait_ms) {
    if (max_wait_ms <= 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    QTimer wake;  // bounds the wait for an event
    wake.setSingleShot(true);
    wake.start(max_wait_ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::unique_ptr<TimerEngine> SystemClock::make_timer_engine(std::function<void()> tick) {
    return std::make_unique<QtTimerEngine>(std::move(tick));
}

int32_t MS_TIMER() {
    return static_cast<int32_t>(clock().tick_count());
}

void PauseMS(int ms) {
    const uint32_t start = clock().tick_count();
    if (ms < 1) return;
    NestedWaits::Scope scope;
    const uint32_t wanted = static_cast<uint32_t>(ms);
    uint32_t elapsed = 0;
    do {
        clock().pump_events(static_cast<int>(wanted - elapsed));
        // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
        elapsed = clock().tick_count() - start;
    } while (elapsed < wanted && !NestedWaits::cancelled());
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    const uint32_t start = clock().tick_count();
    NestedWaits::Scope scope;
    for (;;) {
        // Tested before the timeout and cancellation, so even a zero timeout checks the condition
        // once.
        if (done()) return true;
        const uint32_t elapsed = clock().tick_count() - start;
        if (NestedWaits::cancelled() || elapsed >= static_cast<uint32_t>(std::max(timeout_ms, 0)))
            return false;
        clock().pump_events(static_cast<int>(static_cast<uint32_t>(timeout_ms) - elapsed));
    }
}

NestedWaits::Scope::Scope() {
    ++wait_depth;
}

NestedWaits::Scope::~Scope() {
    if (--wait_depth > 0) return;
    // The list is moved out before it runs, so an action may open a scope or queue more work
    // without disturbing this loop.
    auto actions = std::move(after_unwind);
    after_unwind.clear();
    for (auto& action : actions) action();
}

int NestedWaits::depth() {
    return wait_depth;
}

void NestedWaits::when_unwound(std::function<void()> action) {
    if (wait_depth == 0) action();
    else after_unwind.push_back(std::move(action));
}

void NestedWaits::cancel_all() {
    waits_cancelled = true;
}

bool NestedWaits::cancelled() {
    return waits_cancelled;
}

void NestedWaits::reset_for_tests() {
    wait_depth = 0;
    waits_cancelled = false;
    after_unwind.clear();
}

Timer::Timer(QObject* parent) : QObject(parent) {
    engine_ = clock().make_timer_engine([this] {
        if (enabled_ && interval_ > 0) fire();
    });
}

Timer::~Timer() = default;

void Timer::setEnabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    restart();
}

void Timer::setInterval(int ms) {
    // A negative interval becomes 0, which stops the engine even while enabled.
    interval_ = std::max(ms, 0);
    restart();
}

void Timer::restart() {
    if (enabled_ && interval_ > 0) engine_->start(interval_);
    else engine_->stop();
}

void Timer::fire() {
    // A tick arriving while the handler sits in a nested wait is dropped, not queued.
    if (in_tick_) return;
    QPointer<Timer> self(this);
    in_tick_ = true;
    emit tick();
    // The handler may have destroyed this timer; the guarded pointer is then null and the member
    // must not be touched.
    if (self) in_tick_ = false;
}

}  // namespace vb
