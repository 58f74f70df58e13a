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

// Room for the next block of a reply holding `total` bytes: by doubling, else as much as can
// be had down to a small block (a client's large BufferSize must not fail a short reply).
// False when not even that is free.
bool grow(std::unique_ptr<char, decltype(&CoTaskMemFree)>& buffer, std::size_t total,
          std::size_t& capacity, std::size_t block) {
    const std::size_t least = std::min<std::size_t>(block, 16384) + 1;
    std::size_t want = std::max(capacity * 2, total + block + 1);
    while (want > capacity) {
        if (auto* bigger = static_cast<char*>(CoTaskMemRealloc(buffer.get(), want))) {
            (void)buffer.release();
            buffer.reset(bigger);
            capacity = want;
            return true;
        }
        if (want - total <= least) break;
        want = total + std::max(least, (want - total) / 2);
    }
    return buffer && capacity - total >= least;
}

}  // namespace

std::optional<Clock::time_point> read_deadline(long timeout_ms) {
    if (timeout_ms <= 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

Reply read_reply(std::size_t block, Deadline deadline, const BlockReader& read_block) {
    block = std::max<std::size_t>(block, 1);
    std::unique_ptr<char, decltype(&CoTaskMemFree)> buffer(nullptr, &CoTaskMemFree);
    std::size_t total = 0, capacity = 0;
    bool more = true;
    while (more) {
        // Room for a block and the zero after the reply.
        if (capacity - total < block + 1 && !grow(buffer, total, capacity, block)) {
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
