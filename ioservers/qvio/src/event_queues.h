// The queues through which service requests, interrupts and serial signals wait for a client.
//
// Each queue is a ring under a mutex with a condition variable; the count under the mutex is
// the only truth, so a wait that timed out leaves nothing behind for the next one. Waits block
// without the mutex held while nothing is there.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <vorn.h>

#include "com/types.h"

namespace qvio {

inline constexpr std::size_t kQueueCapacity = 50;

// Pop's time-out meaning "wait without limit"; the members refuse any other negative value.
inline constexpr LONG kWaitWithoutLimit = -1;

namespace detail {

// A ring of kQueueCapacity entries; full pushes are dropped.
template <class Entry>
class BoundedRing {
public:
    // False when the ring was full: the entry is dropped.
    bool push(const Entry& entry) {
        {
            std::lock_guard lock(mutex_);
            if (count_ == kQueueCapacity) return false;
            ring_[(read_ + count_) % kQueueCapacity] = entry;
            ++count_;
        }
        ready_.notify_one();
        return true;
    }
    // The oldest entry, waiting up to `milliseconds` (negative: without limit).
    bool pop(Entry* entry, LONG milliseconds) {
        std::unique_lock lock(mutex_);
        auto present = [this] { return count_ > 0; };
        if (milliseconds < 0) ready_.wait(lock, present);
        else if (!ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), present))
            return false;
        *entry = ring_[read_];
        read_ = (read_ + 1) % kQueueCapacity;
        --count_;
        return true;
    }
    void discard() {
        std::lock_guard lock(mutex_);
        count_ = 0;
        read_ = 0;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::array<Entry, kQueueCapacity> ring_{};
    std::size_t read_ = 0, count_ = 0;
};

}  // namespace detail

// Service requests: the session and its status byte.
class SrqQueue {
public:
    bool Push(INST session, BYTE status_byte) { return ring_.push({session, status_byte}); }
    // The oldest entry's status byte, waiting up to `milliseconds` (negative: without limit).
    bool Pop(BYTE* status_byte, LONG milliseconds);
    void Discard() { ring_.discard(); }
    std::size_t Count() const { return ring_.size(); }

private:
    struct Entry {
        INST session;
        BYTE status_byte;
    };
    detail::BoundedRing<Entry> ring_;
};

// Interrupts: the session, the reason and its secondary value.
class InterruptQueue {
public:
    bool Push(INST session, LONG reason, LONG secondary) {
        return ring_.push({session, reason, secondary});
    }
    bool Pop(LONG* reason, LONG* secondary, LONG milliseconds);
    // Empties the queue: a later Pop waits for a new interrupt.
    void Discard() { ring_.discard(); }
    std::size_t Count() const { return ring_.size(); }

private:
    struct Entry {
        INST session;
        LONG reason, secondary;
    };
    detail::BoundedRing<Entry> ring_;
};

// A serial line's signal (data available, transmit empty): pushes never fail; beyond
// kQueueCapacity pending signals the oldest is overwritten. A drain takes them all at once.
class SignalQueue {
public:
    bool Push(INST session, LONG value);
    // Waits up to `bound` for a signal; true with the value of the oldest pending one, and the
    // queue emptied; false with 0 when none came. Every wait has a bound.
    bool WaitAndDrain(LONG* value, std::chrono::milliseconds bound);
    std::size_t Count() const;

private:
    struct Entry {
        INST session;
        LONG value;
    };
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::array<Entry, kQueueCapacity> ring_{};
    std::size_t read_ = 0, count_ = 0;
};

}  // namespace qvio
