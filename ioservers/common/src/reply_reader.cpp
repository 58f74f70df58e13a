#include "ioservers/reply_reader.h"

#include <algorithm>
#include <memory>
#include <new>

namespace ioservers {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

bool passed(const Deadline& deadline) {
    return deadline && Clock::now() >= *deadline;
}

// The rest of a reply read and let go, in blocks of the reader's size where memory for one
// is still to be had, else in a small block on the stack.
void discard_rest(std::size_t block, const Deadline& deadline, const BlockReader& read_block) {
    char small[16384];
    std::unique_ptr<char[]> large(block > sizeof small ? new (std::nothrow) char[block] : nullptr);
    char* scratch = large ? large.get() : small;
    const std::size_t room = large ? block : sizeof small;
    while (read_block(scratch, room).more && !passed(deadline)) {
    }
}

using TaskBlock = std::unique_ptr<char, decltype(&CoTaskMemFree)>;

// Makes room for at least one more byte than the reply holds, doubling. Where a reader's block
// larger than that cannot be had, ever smaller ones down to the doubling: a buffer size beyond
// memory still reads a reply that fits, while a reply beyond memory fails as soon as before.
bool grow(TaskBlock& buffer, std::size_t& capacity, std::size_t total, std::size_t block) {
    const auto try_size = [&](std::size_t size) {
        auto* bigger = static_cast<char*>(CoTaskMemRealloc(buffer.get(), size));
        if (!bigger) return false;
        (void)buffer.release();
        buffer.reset(bigger);
        capacity = size;
        return true;
    };
    constexpr std::size_t kSmallestBlock = 4096;
    const std::size_t doubled = std::max(capacity * 2, total + kSmallestBlock + 1);
    for (std::size_t want = block;; want /= 2) {
        if (total + want + 1 <= doubled) return try_size(doubled);
        if (try_size(total + want + 1)) return true;
    }
}

}  // namespace

std::optional<Clock::time_point> read_deadline(long timeout_ms) {
    if (timeout_ms <= 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

Reply read_reply(std::size_t block, Deadline deadline, const BlockReader& read_block) {
    block = std::max<std::size_t>(block, 1);
    TaskBlock buffer(nullptr, &CoTaskMemFree);
    std::size_t total = 0, capacity = 0;
    bool more = true;
    while (more) {
        // Room for a block and the zero after the reply; where a whole block cannot be had, a
        // smaller one, so a buffer size beyond memory still reads a reply that fits.
        if (capacity - total < block + 1 && !grow(buffer, capacity, total, block) &&
            capacity - total < std::min<std::size_t>(block, 4096) + 1) {
            buffer.reset();
            discard_rest(block, deadline, read_block);
            throw std::bad_alloc();
        }
        const ReplyBlock got = read_block(buffer.get() + total, capacity - total - 1);
        total += std::min(got.count, capacity - total - 1);
        more = got.more;
        if (more && passed(deadline)) break;
    }
    buffer.get()[total] = 0;
    // The room doubling left over goes back (a shrink that fails keeps the block as it is).
    if (auto* fitted = static_cast<char*>(CoTaskMemRealloc(buffer.get(), total + 1))) {
        (void)buffer.release();
        buffer.reset(fitted);
    }
    return Reply(buffer.release(), total, more);
}

}  // namespace ioservers
