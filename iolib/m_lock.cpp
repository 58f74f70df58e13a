#include "m_lock.h"

#include "m_vorn.h"

namespace vorn {

// ---- clean-up stack ----

cleanup_guard::cleanup_guard(void (*function)(void*), void* argument)
    : top_(&this_thread().cleanup_top) {
    entry_ = {function, argument, *top_};
    *top_ = &entry_;
}

cleanup_guard::~cleanup_guard() {
    pop(true);
}

void cleanup_guard::pop(bool run) {
    // An entry that cleanup_run_all already ran is no longer on the stack.
    if (!pushed_ || entry_.function == nullptr) return;
    pushed_ = false;
    cleanup_entry*& top = *top_;
    // Every scope pops exactly what it pushed, in reverse order.
    assert(top == &entry_);
    top = entry_.next;
    if (run) entry_.function(entry_.argument);
}

void cleanup_run_all() {
    cleanup_run_all(this_thread().cleanup_top);
}

void cleanup_run_all(cleanup_entry*& top) {
    while (top != nullptr) {
        cleanup_entry* entry = top;
        top = entry->next;
        auto* function = std::exchange(entry->function, nullptr);
        function(entry->argument);
    }
}

int cleanup_depth() {
    int depth = 0;
    for (auto* entry = this_thread().cleanup_top; entry != nullptr; entry = entry->next) ++depth;
    return depth;
}

// ---- wait queues ----

void waitq_wait(waitq& queue, critical_section& guard) {
    ++queue.waiters;
    queue.event.reset();
    guard.leave();
    queue.event.wait();
    guard.enter();
    --queue.waiters;
}

void waitq_signal(waitq& queue) {
    if (queue.waiters > 0) queue.event.set();
}

// ---- spread counts ----

std::int32_t spread_count::total() const {
    std::int32_t sum = 0;
    for (const slot& each : slots) sum += each.count.load();
    return sum;
}

int next_reader_slot() {
    // Threads that start one after another get different slots.
    static constinit std::atomic<unsigned> next{0};
    return static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % spread_count::kSlots);
}

// ---- rwlock ----

std::atomic<std::int32_t>& rwlock::own_count() {
    if (spread_ == nullptr) return shared_;
    return spread_->slots[this_thread().reader_slot].count;
}

std::int32_t rwlock::shared_holds() const {
    return spread_ == nullptr ? shared_.load() : spread_->total();
}

void rwlock::acquire(lock_mode mode) {
    switch (mode) {
    case lock_mode::exclusive: acquire_exclusive(); return;
    case lock_mode::shared: acquire_shared(); return;
    }
    assert(!"m_lock: unknown lock mode");
}

void rwlock::end_of_wait(void* self) {
    auto* lock = static_cast<rwlock*>(self);
    --lock->waiting_writers_;
    // Signalled before leaving the guard: the waiter count is only read under it.
    waitq_signal(lock->readers_);
    lock->guard_.leave();
}

void rwlock::leave_guard(void* self) {
    static_cast<rwlock*>(self)->guard_.leave();
}

void rwlock::acquire_exclusive() {
    const thread_id self = thread_self();
    guard_.enter();
    if (exclusive_ < 0 && owner_.load(std::memory_order_relaxed) == self) {
        --exclusive_;  // a recursive hold: the first one stands for the lock's writer
        guard_.leave();
        return;
    }
    writers_present_.fetch_add(1);
    // A reader counts itself before it looks for writers, and this writer announced itself
    // before it looks at the count: one of the two always sees the other.
    if (shared_holds() > 0 || exclusive_ < 0) wait_for_holders();
    owner_.store(self, std::memory_order_relaxed);
    --exclusive_;
    guard_.leave();
}

void rwlock::wait_for_holders() {
    ++waiting_writers_;
    // Should the thread end while it waits, the guard is left on the way out.
    cleanup_guard done(&end_of_wait, this);
    while (shared_holds() > 0 || exclusive_ < 0) waitq_wait(writers_, guard_);
    done.pop(false);
    --waiting_writers_;
    waitq_signal(readers_);
}

void rwlock::acquire_shared() {
    if (writers_present_.load() == 0) {
        own_count().fetch_add(1);
        if (writers_present_.load() == 0) return;
        // A writer came meanwhile: decide under the guard.
        release_shared();
    }
    acquire_shared_slow(thread_self());
}

void rwlock::acquire_shared_slow(thread_id self) {
    guard_.enter();
    cleanup_guard done(&leave_guard, this);
    if (exclusive_ < 0 && owner_.load(std::memory_order_relaxed) == self) {
        // Deepens the owner's exclusive hold; released like any other hold.
        --exclusive_;
        return;
    }
    // Waiting writers do not hold a reader back; only an exclusive holder does.
    while (exclusive_ < 0) waitq_wait(readers_, guard_);
    own_count().fetch_add(1);
}

void rwlock::release_shared() {
    std::atomic<std::int32_t>& count = own_count();
    std::int32_t held = count.load();
    do {
        if (held <= 0) return;  // no hold to release
    } while (!count.compare_exchange_weak(held, held - 1));
    // The last hold goes only with some slot's last one.
    if (held == 1 && writers_present_.load() != 0) {
        // The count is read under the guard by a writer about to wait: signalling under it
        // cannot fall between its look and its wait.
        guard_.enter();
        waitq_signal(writers_);
        guard_.leave();
    }
}

void rwlock::release() {
    if (!held_exclusive_by_caller()) {
        release_shared();
        return;
    }
    guard_.enter();
    if (exclusive_ < 0 && ++exclusive_ == 0) {
        owner_.store(no_thread, std::memory_order_relaxed);
        writers_present_.fetch_sub(1);
        if (waiting_writers_ > 0) waitq_signal(writers_);
        waitq_signal(readers_);
    }
    guard_.leave();
}

std::int32_t rwlock::waiting_writers() {
    guard_.enter();
    const std::int32_t value = waiting_writers_;
    guard_.leave();
    return value;
}

std::int32_t rwlock::state() {
    guard_.enter();
    const std::int32_t value = exclusive_ < 0 ? exclusive_ : shared_holds();
    guard_.leave();
    return value;
}

// ---- once-only set-up ----

critical_section& global_cs() {
    static constinit critical_section section;
    return section;
}

}  // namespace vorn
