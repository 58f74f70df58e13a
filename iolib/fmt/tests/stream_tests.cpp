// Buffers and the block calls on the scripted stream.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_stream.h"

namespace {

// Turns an error thrown as an int into a return value, so a test can compare it directly. A call
// that finishes normally gives 0. Other exception types are not caught here and would fail the
// test through gtest.
int thrown_by(auto&& call) {
    try {
        call();
    } catch (int number) {
        return number;
    }
    return 0;
}

}  // namespace

// Both buffers stay null until the first call in their direction: the print makes the 128-byte
// write buffer, the scan the 4096-byte read buffer. A later fmt_setbuf chooses by mask, where 1 is
// read, 2 is write and 3 is both; masks 0 and 4 name neither and throw 5.
TEST(Buffers, MadeOnFirstUseOrBySetbuf) {
    test_stream s;
    EXPECT_EQ(s.write_buffer, nullptr);
    EXPECT_EQ(s.read_buffer, nullptr);
    EXPECT_STREQ(s.whitespace, " \t\v\f");
    int error = -1;
    test_printf(s, &error, "x");
    EXPECT_EQ(s.write_size, 128u);
    s.add_message("1");
    int a = 0;
    test_scanf(s, &error, "%d", &a);
    EXPECT_EQ(s.read_size, 4096u);

    test_stream t;
    fmt_setbuf(t, 3, 0);  // size 0 is a one-byte buffer, not an error
    EXPECT_EQ(t.write_size, 1u);
    EXPECT_EQ(t.read_size, 1u);
    EXPECT_EQ(t.flush_each_call, 0);
    EXPECT_EQ(t.discard_each_call, 0);
    EXPECT_EQ(thrown_by([&] { fmt_setbuf(t, 4, 10); }), 5);
    EXPECT_EQ(thrown_by([&] { fmt_setbuf(t, 0, 10); }), 5);
}

// Pending output must not be lost when its buffer is replaced. The three bytes go out without END,
// because changing the buffer does not finish the message.
TEST(Buffers, SetbufSendsTheOldBufferFirst) {
    test_stream s;
    int error = -1;
    test_printf(s, &error, "abc");
    fmt_setbuf(s, 2, 64);
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"abc", false}}));
    EXPECT_EQ(s.write_size, 64u);
}

// The two calls fail at different steps. In the first, the scripted 17 stops the send of "keep",
// and that error is the one reported. In the second, the send succeeds and the allocation fails
// with 9. The pointer and the size of 128 must be unchanged after both. The checks end in an exit
// status because an expectation failing in the child process would not reach the parent.
TEST(Buffers, FailedAllocationKeepsTheOldBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own allocator needs the address space this test takes away";
#endif
    // In a child with its address space capped, a 1 GiB buffer cannot be had.
    EXPECT_EXIT(
        {
            test_stream s;
            int error = -1;
            test_printf(s, &error, "keep");
            char* before = s.write_buffer;
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = 1UL << 30;
            setrlimit(RLIMIT_AS, &limit);
            s.write_results = {17};  // the old buffer cannot be sent either: it must survive
            int first = thrown_by([&] { fmt_setbuf(s, 2, 1 << 30); });
            s.write_results.clear();
            int second = thrown_by([&] { fmt_setbuf(s, 2, 1 << 30); });
            bool kept =
                s.write_buffer == before && s.write_size == 128 && first == 17 && second == 9;
            std::exit(kept ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A caller's buffer needs both a non-zero size and a non-null pointer, otherwise 5 is thrown. The
// sign of the size is a flag: -32 means 32 bytes with a flush after each call. With mask 3 both
// directions share the same memory, and the ownership flag must be 0 so that the destructor leaves
// it alone.
TEST(Buffers, CallerBufferServesBothDirections) {
    std::vector<char> mine(32);
    {
        test_stream s;
        EXPECT_EQ(thrown_by([&] { fmt_setubuf(s, 3, 0, mine.data()); }), 5);
        EXPECT_EQ(thrown_by([&] { fmt_setubuf(s, 3, 32, nullptr); }), 5);
        fmt_setubuf(s, 2, -32, mine.data());
        EXPECT_EQ(s.flush_each_call, 1);
        fmt_setubuf(s, 3, 32, mine.data());
        EXPECT_EQ(s.write_buffer, mine.data());
        EXPECT_EQ(s.read_buffer, mine.data());
        EXPECT_EQ(s.write_buffer_owned, 0);
        int error = -1;
        test_printf(s, &error, "hi\n");
        EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"hi\n", true}}));
    }  // the stream must not free the caller's buffer
    // Runs after the stream's destructor, so a wrongly freed buffer shows up here as a use after
    // free under a memory checker.
    mine[0] = 'x';
}

// With the default buffer, 300 bytes split into 128 + 128 + 44. Without END the last 44 stay
// buffered; with END they go out as a third write that carries the flag.
TEST(BlockWrite, SplitsAtTheBufferSize) {
    test_stream s;
    std::string data(300, 'd');
    unsigned long count = 0;
    fmt_fwrite(s, data.data(), data.size(), 0, &count);
    EXPECT_EQ(count, 300u);
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[1], (recorded_write{std::string(128, 'd'), false}));
    EXPECT_EQ(s.write_fill, 44u);

    test_stream t;
    fmt_fwrite(t, data.data(), data.size(), 1, nullptr);
    ASSERT_EQ(t.writes.size(), 3u);
    EXPECT_EQ(t.writes[2], (recorded_write{std::string(44, 'd'), true}));

    // Data that exactly fills the buffer must give one write with END. Sending the full buffer
    // first and END afterwards would produce an extra empty write.
    test_stream exact;
    fmt_fwrite(exact, data.data(), 128, 1, nullptr);
    EXPECT_EQ(exact.writes, (std::vector<recorded_write>{{std::string(128, 'd'), true}}));
}

TEST(BlockWrite, ErrorsReportBytesHandled) {
    test_stream s;
    std::string data(300, 'd');
    // The first raw write succeeds and the second fails with 15. The count is then 255, not 256:
    // the 128 bytes sent plus 127 of the second buffer, leaving out the byte on which the write
    // failed. The unsent bytes are dropped, so the fill is back to 0.
    s.write_results = {0, 15};
    unsigned long count = 0;
    EXPECT_EQ(thrown_by([&] { fmt_fwrite(s, data.data(), data.size(), 0, &count); }), 15);
    EXPECT_EQ(count, 255u);
    EXPECT_EQ(s.write_fill, 0u);
    EXPECT_EQ(thrown_by([&] { fmt_fwrite(s, nullptr, 3, 0, &count); }), 5);
    EXPECT_EQ(count, 0u);
}

// The reason is a bit mask: 1 for size reached, 2 for termination character, 4 for END. Causes
// that coincide are combined, so ten bytes ending a ten-byte request give 1 | 4 = 5, and a
// terminator on the last byte gives 2 | 4 = 6. A termination of -1 matches no byte, so 255 must be
// compared as an unsigned byte: a signed char holding 0xff would equal -1.
TEST(BlockRead, ReasonsAndCounts) {
    struct {
        const char* name;
        std::string message;
        unsigned long size;
        int termination;
        std::string expected;
        int reason;
    } cases[] = {
        {"short message", "abcd", 10, -1, "abcd", 4},
        {"exact size", "0123456789", 10, -1, "0123456789", 5},
        {"size reached", "0123456789", 4, -1, "0123", 1},
        {"termination", "ab\ncd", 10, '\n', "ab\n", 2},
        {"termination with end", "ab\n", 10, '\n', "ab\n", 6},
        {"termination 255",
         "ab\xff"
         "cd",
         10, 255, "ab\xff", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_stream s;
        s.add_message(c.message);
        std::vector<char> buffer(c.size);
        int reason = -1;
        unsigned long count = 0;
        fmt_fread(s, buffer.data(), c.size, c.termination, &reason, &count);
        EXPECT_EQ(std::string(buffer.data(), count), c.expected);
        EXPECT_EQ(reason, c.reason);
    }
}

// The first raw read brings in all of "abc", though two bytes are asked for. The left-over "c"
// must come first in the next call, which then reads on through "de" because "abc" arrived without
// END. It stops at that END even with room left, so "next" stays separate.
TEST(BlockRead, MessagesAcrossCalls) {
    test_stream s;
    s.add_read("abc", 0);
    s.add_read("de", 4);
    s.add_message("next");
    char buffer[16];
    int reason = 0;
    unsigned long count = 0;
    fmt_fread(s, buffer, 2, -1, &reason, &count);
    EXPECT_EQ(reason, 1);
    fmt_fread(s, buffer, 16, -1, &reason, &count);
    EXPECT_EQ(std::string(buffer, count), "cde");
    EXPECT_EQ(reason, 4);
    fmt_fread(s, buffer, 16, -1, &reason, &count);
    EXPECT_EQ(std::string(buffer, count), "next");
}

// A delivery of no bytes can still carry END. Ignoring it would join "ab" and "cd" into one
// message; treating it as a message of its own would make the second call return nothing.
TEST(BlockRead, EmptyDeliveryWithEndClosesTheMessage) {
    test_stream s;
    s.add_read("ab", 0);
    s.add_read("", 4);
    s.add_message("cd");
    char buffer[16];
    int reason = 0;
    unsigned long count = 0;
    fmt_fread(s, buffer, 16, -1, &reason, &count);
    EXPECT_EQ(std::string(buffer, count), "ab");
    EXPECT_EQ(reason, 4);
    fmt_fread(s, buffer, 16, -1, &reason, &count);
    EXPECT_EQ(std::string(buffer, count), "cd");
    EXPECT_EQ(reason, 4);
}

// A line feed's END that the driver inferred (reason 4 + 8) is data inside a definite-length
// block; a real END ends the block early; the LF or CR LF with END after the data goes with
// the block, so the next read starts at the next message.
TEST(BlockScan, TheAnnouncedLengthGoverns) {
    constexpr int kLineEnd = 4 | 8;
    struct Case {
        const char* name;
        std::vector<scripted_read> reads;
        int capacity;
        std::string stored;
    };
    // In a block header the digit after '#' says how many length digits follow: "#210" is two
    // digits, length 10, and "#13" is one digit, length 3. The first case needs three reads to
    // collect its ten bytes, line feeds included, and the last line feed is the terminator.
    const Case cases[] = {
        {"line feeds in the data",
         {{"#210ab\n", kLineEnd, 0}, {"cdefg\n", kLineEnd, 0}, {"h\n", kLineEnd, 0}},
         16,
         "ab\ncdefg\nh"},
        {"data ending in a line feed", {{"#13ab\n", kLineEnd, 0}, {"\n", kLineEnd, 0}}, 16, "ab\n"},
        {"CR LF after the data", {{"#13abc\r\n", kLineEnd, 0}}, 16, "abc"},
        {"terminator in its own read", {{"#13abc", 0, 0}, {"\r\n", kLineEnd, 0}}, 16, "abc"},
        {"no terminator at all", {{"#13abc", 0, 0}}, 16, "abc"},
        {"CR and LF in reads of their own",
         {{"#13abc", 0, 0}, {"\r", 0, 0}, {"\n", kLineEnd, 0}},
         16,
         "abc"},
        {"more than the count holds",
         {{"#16a\nb\n", kLineEnd, 0}, {"cd\n", kLineEnd, 0}},
         2,
         "a\n"},
        {"a real END before the length", {{"#210ab", 4, 0}}, 16, "ab"},
        {"the termination character", {{"#15ab;", 2, 0}}, 16, "ab;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_stream s;
        for (const scripted_read& r : c.reads) s.reads.push_back(r);
        s.add_message("next\n");
        char data[16] = {};
        // The '#' argument works both ways: it passes in the room available and comes back as the
        // number of bytes stored. With room for 2 of the 6 announced bytes, the other four are
        // consumed but not stored.
        int count = c.capacity;
        int error = -1;
        EXPECT_EQ(test_scanf(s, &error, "%#b", &count, data), 1);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(std::string(data, static_cast<std::size_t>(count)), c.stored);
        char next[16] = {};
        // Reading the following message whole shows that the block left neither data nor a line
        // end behind.
        EXPECT_EQ(test_scanf(s, &error, "%t", next), 1);
        EXPECT_STREQ(next, "next\n");
    }
}

// A block is whole once its bytes are in; a line end that comes later closes its message when
// the same call reads on, and is no part of the next message otherwise.
TEST(BlockScan, ALateLineEndBelongsToTheBlock) {
    constexpr int kLineEnd = 4 | 8;
    test_stream s;
    s.add_read("#13abc", 0);
    s.add_read("\n", kLineEnd);
    s.add_message("next\n");
    char data[8] = {};
    char rest[8] = "x";
    int count = 8;
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%#b%t", &count, data, rest), 1);
    EXPECT_EQ(error, 0);
    // The late line end closes the block's message before %t gets a character, so nothing is
    // stored and the count stays at 1, yet this is no error.
    EXPECT_STREQ(rest, "x");
    char next[16] = {};
    EXPECT_EQ(test_scanf(s, &error, "%t", next), 1);
    EXPECT_STREQ(next, "next\n");

    // The header of the next block behind a late line end, and ifread after a block.
    s.add_read("#13abc", 0);
    s.add_read("\r\n#12de", 0);
    s.add_message("more\n");
    // The second pass starts on the "\r\n" left over from the first block and must skip it to find
    // '#'. The count is set again each time because the scan overwrites it with the stored length.
    for (int k = 0; k < 2; ++k) {
        count = 8;
        EXPECT_EQ(test_scanf(s, &error, "%#b", &count, data), 1);
        EXPECT_EQ(error, 0);
    }
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(count)), "de");
    unsigned long got = 0;
    int reason = 0;
    fmt_fread(s, next, sizeof next, -1, &reason, &got);
    EXPECT_EQ(std::string(next, got), "more\n");
}

TEST(BlockScan, BulkDataGoesStraightToTheCallerInOneRead) {
    const std::size_t size = 100000;
    std::string data(size, '\0');
    // Cycling through all 256 byte values puts NUL, CR and LF into the data. The first LF is at
    // index 10, which is why the first delivery carries 11 bytes of it.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 256);
    test_stream s;
    // The first fill ends at the first line feed in the data, as a line-based driver delivers.
    s.add_read("#6100000" + data.substr(0, 11), 4 | 8);
    s.add_read(data.substr(11) + "\n", 4 | 8);
    std::vector<char> got(size);
    int count = static_cast<int>(size);
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%#b", &count, got.data()), 1);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(count, static_cast<int>(size));
    // Compared as a bool so that a mismatch does not print 100000 bytes.
    EXPECT_TRUE(std::string(got.data(), size) == data);
    // At most the bytes up to a 64-byte boundary of the caller's memory come separately.
    ASSERT_FALSE(s.counted_sizes.empty());
    // After the first 11 bytes 99989 remain, and aligning may take up to 63 of them, so the last
    // counted read must ask for at least 99926.
    EXPECT_GE(s.counted_sizes.back(), size - 11 - 63);
    EXPECT_LE(s.read_calls, 5)
        << "the header in two counted reads, the first bytes, [the head,] the rest; the line end "
           "waits for the next read";
}

// Three of the ten announced bytes arrive before the device fails. Unlike a real END, which yields
// a short block, this gives no conversion and passes the device's error on.
TEST(BlockScan, AFailedReadInTheDataIsAnError) {
    test_stream s;
    s.add_read("#210ab\n", 4 | 8);
    s.add_failure(6);
    char data[16] = {};
    int count = 16;
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%#b", &count, data), 0);
    EXPECT_EQ(error, 6);
}

// Once "ab" is used up the script is empty and the raw read fails with 15. The two bytes already
// received are still reported, with reason 0 because no end condition was met.
TEST(BlockRead, Failures) {
    test_stream s;
    s.add_read("ab", 0);
    char buffer[16];
    int reason = -1;
    unsigned long count = 0;
    EXPECT_EQ(thrown_by([&] { fmt_fread(s, buffer, 16, -1, &reason, &count); }), 15);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(s.read_fill, 0u);
    EXPECT_EQ(thrown_by([&] { fmt_fread(s, nullptr, 16, -1, &reason, &count); }), 5);
}

TEST(Flush, Masks) {
    test_stream s;
    // Bits 1 and 4 both act on input, and 2, 8 and 16 all act on output. A mask may not ask for
    // two actions on the same side, so 5, 10, 18 and 24 are refused, as are 0 and the values
    // outside these bits.
    for (int bad : {0, 5, 10, 18, 24, 32, -1})
        EXPECT_EQ(thrown_by([&] { fmt_flush(s, bad); }), 5) << bad;

    int error = -1;
    test_printf(s, &error, "out");
    fmt_flush(s, 1);  // nothing read yet: no read is made
    EXPECT_EQ(s.read_calls, 0);

    s.add_read("ab", 0);
    s.add_read("cd", 4);
    s.add_message("new");
    char c = 0;
    test_scanf(s, &error, "%c", &c);
    // The scan took "a" from "ab", which came without END. Dropping the rest of the message
    // therefore takes a second raw read, for "cd", and stops there so that "new" survives.
    fmt_flush(s, 3);  // drop the rest of the message, send without END
    EXPECT_EQ(s.read_calls, 2);
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"out", false}}));
    char text[8];
    test_scanf(s, &error, "%t", text);
    EXPECT_STREQ(text, "new");

    test_printf(s, &error, "end");
    fmt_flush(s, 0x10);
    EXPECT_EQ(s.writes.back(), (recorded_write{"end", true}));
    test_printf(s, &error, "gone");
    // Mask 8 throws the pending output away, whereas 2 and 16 send it.
    fmt_flush(s, 8);
    EXPECT_EQ(s.write_fill, 0u);
    s.add_message("1 2");
    int a = 0;
    test_scanf(s, &error, "%d", &a);
    fmt_flush(s, 4);
    EXPECT_EQ(s.read_fill, 0u);
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 0);  // the dropped " 2" is gone: silence
    EXPECT_EQ(error, 15);
}
