/*
 * Runs timers on a clock that moves when told to. Each timer engine registers its schedule with
 * the clock, and advance() steps from one deadline to the next, running the ticks on the way.
 * Pumping handles real Qt events first, then lets the settle hook wait for peers, and moves
 * virtual time last. Deadlines use the 64-bit elapsed_, while now_ moves by the same amounts and
 * wraps at 32 bits.
 */
#include "virtual_clock.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

namespace vb::testing {

// Lives inside its engine; the clock holds a plain pointer to it. Whichever of the two goes first
// breaks the link: the engine removes its entry, the clock clears owner.
struct VirtualClock::Entry {
    VirtualClock* owner;
    std::function<void()> tick;
    bool active = false;
    uint32_t interval = 0;
    uint64_t due = 0;
};

class VirtualTimerEngine final : public TimerEngine {
public:
    VirtualTimerEngine(VirtualClock* owner, std::function<void()> tick) {
        entry_.owner = owner;
        entry_.tick = std::move(tick);
        owner->entries_.push_back(&entry_);
    }
    ~VirtualTimerEngine() override {
        if (!entry_.owner) return;
        auto& list = entry_.owner->entries_;
        list.erase(std::remove(list.begin(), list.end(), &entry_), list.end());
    }
    void start(int interval_ms) override {
        entry_.active = interval_ms > 0;
        entry_.interval = static_cast<uint32_t>(std::max(interval_ms, 0));
        // The deadline counts from the present, so a second start drops the time already run.
        if (entry_.owner) entry_.due = entry_.owner->elapsed_ + entry_.interval;
    }
    void stop() override { entry_.active = false; }

private:
    VirtualClock::Entry entry_;
};

VirtualClock::~VirtualClock() {
    for (Entry* e : entries_) e->owner = nullptr;
    if (installed_clock() == this) set_clock(nullptr);
}

void VirtualClock::pump_events(int max_wait_ms) {
    ++pumps_;
    QTimer wake;  // real time: a short bound, so that virtual waits re-check their condition
    wake.setSingleShot(true);
    // Even a wait of 0 arms the timer, as WaitForMoreEvents would otherwise block until some other
    // event came.
    wake.start(std::clamp(max_wait_ms, 0, 5));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (step_per_pump_ && settle_) {
        QCoreApplication::processEvents();  // sends what is still queued
        settle_();
        QCoreApplication::processEvents();  // takes the answers in
    }
    if (step_per_pump_) advance(step_per_pump_);
}

std::unique_ptr<TimerEngine> VirtualClock::make_timer_engine(std::function<void()> tick) {
    return std::make_unique<VirtualTimerEngine>(this, std::move(tick));
}

void VirtualClock::advance(uint32_t ms) {
    const uint64_t target = elapsed_ + ms;
    // The list is searched afresh each round because a tick may add, remove, stop or restart
    // timers. With a 100 ms timer started at 0, advance(350) ticks at 100, 200 and 300, then moves
    // the last 50 ms. Of equal deadlines, the engine registered first goes first.
    for (;;) {
        Entry* next = nullptr;
        for (Entry* e : entries_)
            if (e->active && e->due <= target && (!next || e->due < next->due)) next = e;
        if (!next) break;
        // A tick that itself pumps or advances may have moved time beyond this deadline; time must
        // not go back.
        if (next->due > elapsed_) {
            now_ += static_cast<uint32_t>(next->due - elapsed_);
            elapsed_ = next->due;
        }
        // Set before the tick runs, so that a start() or a nested advance() inside it works from
        // the next deadline.
        next->due += std::max<uint32_t>(next->interval, 1);
        auto tick = next->tick;  // the engine may go away inside its tick
        tick();
    }
    if (elapsed_ < target) {
        now_ += static_cast<uint32_t>(target - elapsed_);
        elapsed_ = target;
    }
}

}  // namespace vb::testing
