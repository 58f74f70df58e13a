// Locks, once-only set-up and the per-thread clean-up stack.
//
// rwlock: the library's one kind of lock. Exclusive holds are recursive for their owner,
// the owner may also take it shared (each hold needs its own release), and shared requests
// are never held back by waiting writers, so nested shared requests cannot deadlock
// against a writer that queued between them. There is no upgrade.
//
// Shared holds are counted in an atomic: while no writer waits or holds the lock, taking and
// releasing it shared never enters the guard. A process-wide lock, which every call takes
// shared, counts them in one atomic per slot, each on a cache line of its own, and a thread
// always in its own slot: readers on up to that many threads write no line in common.
//
// Every hold is released through the calling thread's clean-up stack: held_lock pushes the
// release right after acquiring and pops it (running it) when it goes out of scope, also
// when an error number is thrown. Entries live inside the guard objects on the caller's
// stack, so pushing never allocates and cannot fail.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <new>
#include <utility>

#include "o_posix/o_vorn_p.h"

namespace vorn {

// ---- clean-up stack ----

struct cleanup_entry {
    void (*function)(void*) = nullptr;
    void* argument = nullptr;
    cleanup_entry* next = nullptr;
};

// Pushes one entry on construction; pops it (running it unless popped already) on exit.
class cleanup_guard {
public:
    cleanup_guard(void (*function)(void*), void* argument);
    ~cleanup_guard();
    cleanup_guard(const cleanup_guard&) = delete;
    cleanup_guard& operator=(const cleanup_guard&) = delete;

    // cleanup_pop: unlinks the entry and runs it when run is true.
    void pop(bool run);

private:
    // The calling thread's stack top, looked up once: the guard is pushed and popped by the
    // same thread.
    cleanup_entry** top_;
    cleanup_entry entry_;
    bool pushed_ = true;
};

// Runs and unlinks every entry left on the calling thread's stack (thread exit).
void cleanup_run_all();
// The same for the stack whose top is given (a thread state being torn down).
void cleanup_run_all(cleanup_entry*& top);
// Entries currently on the calling thread's stack.
int cleanup_depth();

// ---- wait queues and the reader/writer lock ----

struct waitq {
    std::int32_t waiters = 0;
    manual_event event;
};

void waitq_wait(waitq& queue, critical_section& guard);
void waitq_signal(waitq& queue);

enum class lock_mode { exclusive, shared };

// Shared holds spread over slots; a writer adds them up.
struct spread_count {
    static constexpr int kSlots = 32;
    struct alignas(64) slot {
        std::atomic<std::int32_t> count{0};
    };
    slot slots[kSlots];

    std::int32_t total() const;
};

// The slot of spread_count a new thread counts its shared holds in.
int next_reader_slot();

class alignas(64) rwlock {
public:
    rwlock() = default;
    // A lock whose shared holds are counted in `readers` (which must outlive it).
    explicit rwlock(spread_count& readers) : spread_(&readers) {}
    rwlock(const rwlock&) = delete;
    rwlock& operator=(const rwlock&) = delete;

    void acquire(lock_mode mode);
    // Releases one hold of either kind.
    void release();

    // Whether the calling thread holds the lock exclusive. Only the owner ever stores its own
    // id, so the answer needs no guard.
    bool held_exclusive_by_caller() const {
        const thread_id owner = owner_.load(std::memory_order_relaxed);
        return owner != no_thread && owner == thread_self();
    }

    // For tests and assertions: > 0 shared holds, < 0 exclusive depth, 0 free.
    std::int32_t state();
    std::int32_t waiting_writers();

private:
    void acquire_exclusive();
    // With the guard held: waits until no other thread holds the lock.
    void wait_for_holders();
    void acquire_shared();
    void acquire_shared_slow(thread_id self);
    void release_shared();
    // Where the calling thread counts its shared holds, and all of them.
    std::atomic<std::int32_t>& own_count();
    std::int32_t shared_holds() const;
    static void end_of_wait(void* self);
    static void leave_guard(void* self);

    // What an uncontended hold and release touch comes first, in one cache line.
    critical_section guard_;
    // Shared holds, here or in spread_; changed without the guard.
    std::atomic<std::int32_t> shared_{0};
    spread_count* const spread_ = nullptr;
    // Writers waiting or holding the lock (a recursive hold counts once); readers take the
    // guard only while it is not 0.
    std::atomic<std::int32_t> writers_present_{0};
    // Guarded: the exclusive depth (negated), 0 when not held exclusive.
    std::int32_t exclusive_ = 0;
    std::int32_t waiting_writers_ = 0;
    // Written under the guard; read without it only to ask "is it me".
    std::atomic<thread_id> owner_{no_thread};
    waitq readers_;
    waitq writers_;
};

// One hold of a lock, released through the clean-up stack when the scope ends.
class held_lock {
public:
    held_lock(rwlock& lock, lock_mode mode) : release_(&release, acquire(lock, mode)) {}
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    // Releases before the end of the scope.
    void unlock() { release_.pop(true); }

private:
    static void* acquire(rwlock& lock, lock_mode mode) {
        lock.acquire(mode);
        return &lock;
    }
    static void release(void* lock) { static_cast<rwlock*>(lock)->release(); }
    cleanup_guard release_;
};

// ---- once-only set-up ----

// The process-wide section once_init runs its creators under.
critical_section& global_cs();

// Runs creator exactly once per flag word; callers may test the flag first without a lock.
template <class Creator>
void once_init(std::atomic<int>& flag, Creator&& creator) {
    if (flag.load(std::memory_order_acquire) != 0) return;
    global_cs().enter();
    if (flag.load(std::memory_order_relaxed) == 0) {
        creator();
        flag.fetch_add(1, std::memory_order_release);
    }
    global_cs().leave();
}

// Storage for a process-wide object that is built on demand and never destroyed, so that
// threads still running while the process ends never see it torn down.
template <class T>
class never_destroyed {
public:
    constexpr never_destroyed() = default;
    template <class... Args>
    T& construct(Args&&... args) {
        return *::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)]{};
};

// A process-wide rwlock created on first use through once_init.
class process_lock {
public:
    constexpr process_lock() = default;
    rwlock& get() {
        once_init(created_, [this] { lock_.construct(readers_); });
        return lock_.get();
    }

private:
    std::atomic<int> created_{0};
    never_destroyed<rwlock> lock_;
    spread_count readers_;
};

}  // namespace vorn
