// The one reply routine with readers of the test's own: every byte value kept across block
// edges whatever the block, at least a block of room offered each call, and a reply that
// never ends cut at the deadline.
#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ioservers/reply_reader.h"

namespace {

using namespace ioservers;

// `reply` handed out at most `piece` bytes a call; `short_room` set when a call is offered
// less room than a block.
BlockReader pieces_of(std::string& reply, size_t piece, size_t block, bool* short_room) {
    return [&reply, piece, block, short_room](char* into, size_t room) {
        const size_t count = std::min({piece, room, reply.size()});
        if (room < block) *short_room = true;
        std::copy_n(reply.begin(), count, into);
        reply.erase(0, count);
        return ReplyBlock{count, !reply.empty()};
    };
}

TEST(ReplyReader, KeepsEveryByteWhateverTheBlock) {
    struct Case {
        size_t length, block, piece;
    } const cases[] = {{0, 1, 1},       {1, 1, 1},    {255, 2, 1},          {256, 256, 256},
                       {257, 256, 300}, {5000, 7, 3}, {70000, 1024, 65536}, {4096, 4096, 4096}};
    for (const Case& c : cases) {
        std::string expected(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) expected[i] = char(i);
        std::string source = expected;
        bool short_room = false;
        const Reply reply =
            read_reply(c.block, std::nullopt, pieces_of(source, c.piece, c.block, &short_room));
        EXPECT_EQ(std::string(reply.data(), reply.size()), expected) << c.length;
        EXPECT_EQ(reply.data()[reply.size()], 0) << "the zero after the reply";
        EXPECT_FALSE(reply.timed_out());
        EXPECT_FALSE(short_room);
    }
}

TEST(ReplyReader, AReplyThatNeverEndsIsCutAtTheDeadline) {
    const auto start = std::chrono::steady_clock::now();
    size_t calls = 0;
    const Reply reply = read_reply(64, read_deadline(100), [&](char* into, size_t room) {
        ++calls;
        std::fill_n(into, std::min<size_t>(room, 64), 'x');
        return ReplyBlock{std::min<size_t>(room, 64), true};
    });
    EXPECT_TRUE(reply.timed_out());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(reply.size(), calls * 64);
    EXPECT_FALSE(read_deadline(0).has_value()) << "0 is no limit";
}

}  // namespace
