// The one way every I/O object of both servers reads a reply for Read.
//
// The reply goes block by block into one task-allocator block that grows by doubling, so it
// takes at most twice the reply's size, and is handed out zero-terminated. The read ends
// where the transport says the reply ends (or fails), or at the deadline. A reply that cannot
// be held is read on to its end without keeping it, so the next reply stays in step, and is
// then std::bad_alloc (the call guard's "Out of resources").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "com/com.h"

namespace ioservers {

// What one block of a reply gave: the bytes stored, and whether the reply goes on.
struct ReplyBlock {
    std::size_t count = 0;
    bool more = false;
};

// Reads at most `room` bytes (room > 0) into `into`: less than the block a reader asked for
// when the rest of a reply that cannot be held is read on.
using BlockReader = std::function<ReplyBlock(char* into, std::size_t room)>;

// A reply as read: its bytes (owned task memory, zero after the last), and whether the
// deadline ended it before the transport did.
class Reply {
public:
    Reply() = default;
    Reply(char* data, std::size_t size, bool timed_out)
        : data_(data), size_(size), timed_out_(timed_out) {}
    ~Reply() { CoTaskMemFree(data_); }
    Reply(Reply&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(other.size_),
          timed_out_(other.timed_out_) {}
    Reply& operator=(Reply&&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool timed_out() const { return timed_out_; }
    // Hands the block over (to IRead SetBuffer).
    char* release() { return std::exchange(data_, nullptr); }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool timed_out_ = false;
};

// The end of a read that takes `timeout_ms`; none for 0, the transports' "no limit".
std::optional<std::chrono::steady_clock::time_point> read_deadline(long timeout_ms);

// Reads one reply through `read_block`, offering at least `block` bytes of room each time
// while memory for that is to be had, else what room there is (down to a small block).
Reply read_reply(std::size_t block, std::optional<std::chrono::steady_clock::time_point> deadline,
                 const BlockReader& read_block);

}  // namespace ioservers
