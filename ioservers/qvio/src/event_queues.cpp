/*
 * Takes waiting entries out for clients: each Pop unwraps one ring entry and leaves out its
 * session, while SignalQueue runs its own ring because it overwrites when full and empties in one
 * read.
 */
#include "event_queues.h"

namespace qvio {

bool SrqQueue::Pop(BYTE* status_byte, LONG milliseconds) {
    Entry entry{};
    if (!ring_.pop(&entry, milliseconds)) return false;
    *status_byte = entry.status_byte;
    return true;
}

bool InterruptQueue::Pop(LONG* reason, LONG* secondary, LONG milliseconds) {
    Entry entry{};
    if (!ring_.pop(&entry, milliseconds)) return false;
    *reason = entry.reason;
    *secondary = entry.secondary;
    return true;
}

bool SignalQueue::Push(INST session, LONG value) {
    {
        std::lock_guard lock(mutex_);
        if (count_ == kQueueCapacity) {
            // Gives up the oldest entry: with read_ at 49 and 50 pending, read_ wraps to 0 and the
            // new entry lands in slot (0 + 49) % 50 = 49, just freed.
            read_ = (read_ + 1) % kQueueCapacity;
            --count_;
        }
        ring_[(read_ + count_) % kQueueCapacity] = {session, value};
        ++count_;
    }
    ready_.notify_one();
    return true;
}

bool SignalQueue::WaitAndDrain(LONG* value, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, bound, [this] { return count_ > 0; })) {
        *value = 0;
        return false;
    }
    *value = ring_[read_].value;
    read_ = 0;
    count_ = 0;
    return true;
}

std::size_t SignalQueue::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace qvio
