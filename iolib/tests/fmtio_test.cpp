// The formatted-I/O calls and the buffer calls through the exported interface: string mode,
// and session mode on a scripted driver.
#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn.h>

#include "recording_driver.h"

namespace vorn {
namespace {

using testing::install_session;
using testing::recording_driver;
using write_record = recording_driver::write_record;

struct handler_call {
    INST id;
    int error;
    bool operator==(const handler_call&) const = default;
};
thread_local std::vector<handler_call> handler_calls;

void recording_handler(INST id, int error) {
    handler_calls.push_back({id, error});
}

// Clears the thread's error number and records what reaches the handler.
class Reporting : public ::testing::Test {
protected:
    void SetUp() override {
        icauseerr(0, 0, 0);
        handler_calls.clear();
        ionerror(&recording_handler);
    }
    void TearDown() override { ionerror(nullptr); }
};

// ---------------------------------------------------------------- string mode

using FormattedString = Reporting;

TEST_F(FormattedString, PrintsAndCountsConversions) {
    char out[64];
    EXPECT_EQ(isprintf(out, "%d,%d", 1, 2), 2);
    EXPECT_STREQ(out, "1,2");
    EXPECT_EQ(isprintf(out, "%5.2f|%-4s|%c%%", 3.14159, "ab", 'x'), 3);
    EXPECT_STREQ(out, " 3.14|ab  |x%");
    EXPECT_EQ(igeterrno(), 0);
    EXPECT_TRUE(handler_calls.empty());
}

TEST_F(FormattedString, NewlineIsFollowedByANul) {
    char out[16];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(isprintf(out, "A\nB"), 0);
    EXPECT_EQ(std::string(out, 5), std::string("A\n\0B\0", 5));
}

TEST_F(FormattedString, ScanStopsAtTheFirstFailureAndReportsItWithInst0) {
    int number = 0;
    char word[16] = {};
    EXPECT_EQ(isscanf("12 abc", "%d%s", &number, word), 2);
    EXPECT_EQ(number, 12);
    EXPECT_STREQ(word, "abc");
    EXPECT_TRUE(handler_calls.empty());

    int a = 0, b = -1, c = -1;
    EXPECT_EQ(isscanf("12 abc", "%d%d%d", &a, &b, &c), 1);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(igeterrno(), I_ERR_FORMAT);
    EXPECT_EQ(handler_calls, (std::vector<handler_call>{{0, I_ERR_FORMAT}}));
}

TEST_F(FormattedString, ReadingPastTheEndIsNoError) {
    int a = 0, b = -1;
    EXPECT_EQ(isscanf("5", "%d%d", &a, &b), 1);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(igeterrno(), 0);
    EXPECT_TRUE(handler_calls.empty());
}

TEST_F(FormattedString, NullFormatOrStringIsReported) {
    char out[8];
    int value = 0;
    struct {
        int count;
        int error;
    } cases[] = {
        {isprintf(out, nullptr), I_ERR_FORMAT},
        {isprintf(nullptr, "%d", 1), I_ERR_PARAMETER},
        {isscanf("1", nullptr), I_ERR_FORMAT},
        {isscanf(nullptr, "%d", &value), I_ERR_PARAMETER},
        {isprintf(nullptr, nullptr), I_ERR_FORMAT},
    };
    std::vector<handler_call> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(c.count, 0);
        expected.push_back({0, c.error});
    }
    EXPECT_EQ(handler_calls, expected);
}

int print_list(char* out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int count = isvprintf(out, format, ap);
    va_end(ap);
    return count;
}

int scan_list(const char* in, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int count = isvscanf(in, format, ap);
    va_end(ap);
    return count;
}

TEST_F(FormattedString, ListVariantsTakeTheCallersArguments) {
    char out[64];
    const long values[3] = {-1, 4000000000L, 7};
    EXPECT_EQ(print_list(out, "%s=%,3ld;%hd", "v", values, static_cast<short>(-2)), 3);
    EXPECT_STREQ(out, "v=-1,4000000000,7;-2");

    long back[3] = {};
    int n = 3;
    short s = 0;
    EXPECT_EQ(scan_list("-1,4000000000,7;-2", "%,#ld;%hd", &n, back, &s), 2);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(back[1], 4000000000L);
    EXPECT_EQ(s, -2);
}

// ---------------------------------------------------------------- session mode

class FormattedSession : public Reporting {
protected:
    void SetUp() override {
        Reporting::SetUp();
        id = install_session(driver);
    }
    void TearDown() override {
        close_session(id);
        Reporting::TearDown();
    }
    recording_driver driver;
    INST id = 0;
};

TEST_F(FormattedSession, NewlineSendsTheMessageWithEnd) {
    EXPECT_EQ(iprintf(id, "%d\n", 42), 1);
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"42\n", true}}));

    // Without a newline the text waits for one.
    EXPECT_EQ(iprintf(id, "%d", 7), 1);
    EXPECT_EQ(driver.written().size(), 1u);
    EXPECT_EQ(iprintf(id, ";%s\n", "x"), 1);
    EXPECT_EQ(driver.written().back(), (write_record{"7;x\n", true}));
}

TEST_F(FormattedSession, NewlineModeOffLeavesTheTextForIflush) {
    EXPECT_EQ(iprintf(id, "%-ta\nb"), 0);
    EXPECT_TRUE(driver.written().empty());
    EXPECT_EQ(iflush(id, 0x10), 0);
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"a\nb", true}}));
}

TEST_F(FormattedSession, WriteBufferGoesOutIn128ByteWrites) {
    const std::string data(300, 'q');
    unsigned long count = 0;
    ASSERT_EQ(ifwrite(id, data.data(), data.size(), 0, &count), 0);
    EXPECT_EQ(count, 300u);
    const std::string block(128, 'q');
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{block, false}, {block, false}}));

    // The 44 that wait go with the next message's END.
    ASSERT_EQ(ifwrite(id, "!", 1, 1, &count), 0);
    EXPECT_EQ(driver.written().back(), (write_record{std::string(44, 'q') + "!", true}));

    // A long string bypasses an empty buffer in one write.
    const std::string text(200, 's');
    EXPECT_EQ(iprintf(id, "%s\n", text.c_str()), 1);
    const auto w = driver.written();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[3], (write_record{text, false}));
    EXPECT_EQ(w[4], (write_record{"\n", true}));
}

TEST_F(FormattedSession, NegativeWriteSizeSendsAtTheEndOfEveryCall) {
    ASSERT_EQ(isetbuf(id, 2, -16), 0);
    EXPECT_EQ(iprintf(id, "%s", "abc"), 1);
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"abc", false}}));
    EXPECT_EQ(iprintf(id, "0123456789abcdefXY"), 0);
    const auto w = driver.written();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], (write_record{"0123456789abcdef", false}));
    EXPECT_EQ(w[2], (write_record{"XY", false}));
}

TEST_F(FormattedSession, WriteTimeOutReportsAndDiscardsTheBuffer) {
    driver.result = I_ERR_TIMEOUT;
    EXPECT_EQ(iprintf(id, "%d,%d\n", 1, 2), 2);
    EXPECT_EQ(igeterrno(), I_ERR_TIMEOUT);
    EXPECT_EQ(handler_calls, (std::vector<handler_call>{{id, I_ERR_TIMEOUT}}));

    // Nothing of the half-sent message is sent again.
    driver.result = 0;
    EXPECT_EQ(iflush(id, 0x10), 0);
    EXPECT_TRUE(driver.written().empty());
}

TEST_F(FormattedSession, OtherWriteErrorsKeepTheBuffer) {
    EXPECT_EQ(iprintf(id, "keep"), 0);
    driver.result = I_ERR_IO;
    EXPECT_EQ(iflush(id, 2), I_ERR_IO);
    EXPECT_EQ(handler_calls, (std::vector<handler_call>{{id, I_ERR_IO}}));
    driver.result = 0;
    EXPECT_EQ(iflush(id, 2), 0);
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"keep", false}}));
}

TEST_F(FormattedSession, MessagesAreReadAcrossCalls) {
    driver.deliver("12 34\n");
    int value = 0;
    EXPECT_EQ(iscanf(id, "%d", &value), 1);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(iscanf(id, "%d", &value), 1);
    EXPECT_EQ(value, 34);
    EXPECT_EQ(driver.read_calls(), 1);

    // The message's newline is all that is left: the next call starts a new message.
    driver.deliver("56\n");
    EXPECT_EQ(iscanf(id, "%d", &value), 1);
    EXPECT_EQ(value, 56);
    EXPECT_EQ(driver.read_calls(), 2);
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(FormattedSession, AMessageMayArriveInSeveralDeliveries) {
    driver.deliver("HEL", 0);
    driver.deliver("LO, 7\n");
    char text[16] = {};
    int value = 0;
    EXPECT_EQ(iscanf(id, "%[^,], %d", text, &value), 2);
    EXPECT_STREQ(text, "HELLO");
    EXPECT_EQ(value, 7);
}

TEST_F(FormattedSession, ReadTimeOutReportsAndDiscardsTheBuffer) {
    driver.deliver("1 ", 0);
    int a = 0, b = 0;
    EXPECT_EQ(iscanf(id, "%d%d", &a, &b), 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(igeterrno(), I_ERR_TIMEOUT);
    EXPECT_EQ(handler_calls, (std::vector<handler_call>{{id, I_ERR_TIMEOUT}}));

    driver.deliver("9\n");
    EXPECT_EQ(iscanf(id, "%d", &b), 1);
    EXPECT_EQ(b, 9);
}

TEST_F(FormattedSession, ScanErrorLeavesTheRestWaiting) {
    driver.deliver("1,2\n");
    int value = 0;
    EXPECT_EQ(iscanf(id, "%d", &value), 1);
    EXPECT_EQ(iscanf(id, "%d", &value), 0);
    EXPECT_EQ(igeterrno(), I_ERR_FORMAT);
    EXPECT_EQ(iflush(id, 1), 0);
    EXPECT_EQ(driver.read_calls(), 1);
}

TEST_F(FormattedSession, NegativeReadSizeDrainsTheMessageAtTheEndOfEveryCall) {
    ASSERT_EQ(isetbuf(id, 1, -4), 0);
    driver.deliver("1 2 3 4 5\n");
    driver.deliver("6\n");
    int value = 0;
    EXPECT_EQ(iscanf(id, "%d", &value), 1);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(iscanf(id, "%d", &value), 1);
    EXPECT_EQ(value, 6);
}

TEST_F(FormattedSession, PromptSendsTheQueryAndReadsTheWholeReply) {
    driver.on_write = [](recording_driver& d, const write_record& w) {
        if (w.end && w.bytes == "*IDN?\n") d.deliveries.push_back({"SIM,GEN,1\n", VORN_REASON_END});
    };
    char reply[64] = {};
    EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1);
    EXPECT_STREQ(reply, "SIM,GEN,1\n");
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"*IDN?\n", true}}));
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(FormattedSession, PromptContinuesTheArgumentsIntoTheScan) {
    driver.on_write = [](recording_driver& d, const write_record&) {
        d.deliveries.push_back({"ok 2.5\n", VORN_REASON_END});
    };
    char echo[32] = {};
    double value = 0;
    EXPECT_EQ(ipromptf(id, "MEAS %d,%s", "%s %lf", 3, "V", echo, &value), 4);
    EXPECT_STREQ(echo, "ok");
    EXPECT_EQ(value, 2.5);
    // Without a newline the query goes out without END.
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"MEAS 3,V", false}}));
}

TEST_F(FormattedSession, PromptSkipsTheWriteArgumentsAfterAnIndefiniteBlock) {
    driver.on_write = [](recording_driver& d, const write_record& w) {
        if (w.end) d.deliveries.push_back({"17 volt", VORN_REASON_END});
    };
    // The write format ends at %B; its later conversions take arguments of every kind.
    const short samples[] = {0x0102, 0x0304};
    const int pair[] = {5, 6};
    int number = 0;
    char unit[16] = {};
    EXPECT_EQ(ipromptf(id, "DATA %2hB%d%*.*f%,2d%lx%Lg%s%c", "%d%s", samples, 1, 8, 3, 2.5, pair,
                       9L, 1.0L, "x", 'c', &number, unit),
              2);
    EXPECT_EQ(number, 17);
    EXPECT_STREQ(unit, "volt");
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"DATA #0\x01\x02\x03\x04\n", true}}));
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(FormattedSession, PromptDropsTheRestOfAnEarlierReply) {
    driver.deliver("1,2,", 0);
    int value = 0;
    ASSERT_EQ(iscanf(id, "%d", &value), 1);
    driver.deliver("3,4\n");  // the rest of that reply, not yet read
    driver.on_write = [](recording_driver& d, const write_record&) {
        d.deliveries.push_back({"42\n", VORN_REASON_END});
    };
    EXPECT_EQ(ipromptf(id, "Q?\n", "%d", &value), 1);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(driver.read_calls(), 3);
}

TEST_F(FormattedSession, PromptStopsWhenTheQueryCannotBeSent) {
    driver.result = I_ERR_TIMEOUT;
    int value = -1;
    EXPECT_EQ(ipromptf(id, "V%d", "%d", 5, &value), 1);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(driver.read_calls(), 0);
    EXPECT_EQ(handler_calls, (std::vector<handler_call>{{id, I_ERR_TIMEOUT}}));
}

TEST_F(FormattedSession, BadInstOrNullFormatStartsNothing) {
    int value = 0;
    struct {
        INST inst;
        int count;
        int error;
    } cases[] = {
        {0, iprintf(0, "%d\n", 1), I_ERR_INVALID_INST},
        {256, iscanf(256, "%d", &value), I_ERR_INVALID_INST},
        {-1, ipromptf(-1, "a\n", "%d", &value), I_ERR_INVALID_INST},
        {id + 1, iprintf(id + 1, "x\n"), I_ERR_INVALID_INST},
        {id, iprintf(id, nullptr), I_ERR_FORMAT},
        {id, iscanf(id, nullptr), I_ERR_FORMAT},
        {id, ipromptf(id, "a\n", nullptr), I_ERR_FORMAT},
        {id, ipromptf(id, nullptr, "%d", &value), I_ERR_FORMAT},
    };
    std::vector<handler_call> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(c.count, 0);
        expected.push_back({c.inst, c.error});
    }
    EXPECT_EQ(handler_calls, expected);
    EXPECT_TRUE(driver.written().empty());
    EXPECT_EQ(driver.read_calls(), 0);
}

// ---------------------------------------------------------------- block calls and buffers

TEST_F(FormattedSession, IfreadReasons) {
    char buffer[10];
    int reason = -1;
    unsigned long count = 99;

    driver.deliver("abcd", VORN_REASON_END);
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(reason, VORN_REASON_END);

    driver.deliver("0123456789", VORN_REASON_END);
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(reason, VORN_REASON_END | VORN_REASON_REQCNT);

    // A longer message is read on by the next call.
    driver.deliver("0123456789AB", VORN_REASON_END);
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(reason, VORN_REASON_REQCNT);
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "AB");
    EXPECT_EQ(reason, VORN_REASON_END);
}

TEST_F(FormattedSession, IfreadStopsAtTheActiveTerminationCharacter) {
    ASSERT_EQ(itermchr(id, ';'), 0);
    driver.deliver("ab;cd\n");
    char buffer[16];
    int reason = 0;
    unsigned long count = 0;
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "ab;");
    EXPECT_EQ(reason, VORN_REASON_CHR);

    // Not active: only END ends the read.
    ASSERT_EQ(itermchr(id, -1), 0);
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "cd\n");
    EXPECT_EQ(reason, VORN_REASON_END);

    // 255 is a character like any other, as it is for iread.
    ASSERT_EQ(itermchr(id, 255), 0);
    driver.deliver(
        "ab\xff"
        "cd\n");
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "ab\xff");
    EXPECT_EQ(reason, VORN_REASON_CHR);
}

TEST_F(FormattedSession, IfreadTimeOutGivesTheBytesCopied) {
    driver.deliver("abc", 0);
    char buffer[16];
    int reason = -1;
    unsigned long count = 0;
    EXPECT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), I_ERR_TIMEOUT);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(handler_calls, (std::vector<handler_call>{{id, I_ERR_TIMEOUT}}));
}

TEST_F(FormattedSession, IfwriteFailureCountsTheBytesHandled) {
    unsigned long count = 99;
    driver.result = I_ERR_IO;
    const std::string data(130, 'w');
    EXPECT_EQ(ifwrite(id, data.data(), data.size(), 1, &count), I_ERR_IO);
    EXPECT_EQ(count, 127u);
    EXPECT_EQ(handler_calls, (std::vector<handler_call>{{id, I_ERR_IO}}));
}

TEST_F(FormattedSession, BufferCallArgumentsAreChecked) {
    char buffer[8];
    unsigned long count = 7;
    struct {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"ifwrite null", ifwrite(id, nullptr, 3, 0, &count), I_ERR_PARAMETER},
        {"ifread null", ifread(id, nullptr, 3, nullptr, &count), I_ERR_PARAMETER},
        {"iflush 0", iflush(id, 0), I_ERR_PARAMETER},
        {"iflush 1|4", iflush(id, 5), I_ERR_PARAMETER},
        {"iflush 2|8", iflush(id, 10), I_ERR_PARAMETER},
        {"iflush 2|0x10", iflush(id, 0x12), I_ERR_PARAMETER},
        {"iflush 8|0x10", iflush(id, 0x18), I_ERR_PARAMETER},
        {"iflush 32", iflush(id, 32), I_ERR_PARAMETER},
        {"isetbuf 4", isetbuf(id, 4, 16), I_ERR_PARAMETER},
        {"isetubuf size 0", isetubuf(id, 1, 0, buffer), I_ERR_PARAMETER},
        {"isetubuf null", isetubuf(id, 1, 8, nullptr), I_ERR_PARAMETER},
        {"isetubuf 0", isetubuf(id, 0, 8, buffer), I_ERR_PARAMETER},
        {"bad INST", iflush(0, 2), I_ERR_INVALID_INST},
        {"iflush 3", iflush(id, 3), 0},
        {"isetbuf 0", isetbuf(id, 3, 0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(driver.read_calls(), 0);
}

TEST_F(FormattedSession, OneByteBufferSendsEachCharacter) {
    ASSERT_EQ(isetbuf(id, 2, 0), 0);
    EXPECT_EQ(iprintf(id, "ab\n"), 0);
    EXPECT_EQ(driver.written(),
              (std::vector<write_record>{{"a", false}, {"b", false}, {"\n", true}}));
}

TEST_F(FormattedSession, CallersBufferHoldsTheOutput) {
    char mine[32];
    std::memset(mine, 0, sizeof mine);
    ASSERT_EQ(isetubuf(id, 2, sizeof mine, mine), 0);
    EXPECT_EQ(iprintf(id, "V=%d", 5), 1);
    EXPECT_STREQ(mine, "V=5");
    EXPECT_EQ(iflush(id, 0x10), 0);
    EXPECT_EQ(driver.written(), (std::vector<write_record>{{"V=5", true}}));
}

TEST_F(FormattedSession, IflushDiscardsWhatIsBuffered) {
    driver.deliver("1 2\n");
    int value = 0;
    ASSERT_EQ(iscanf(id, "%d", &value), 1);
    ASSERT_EQ(iprintf(id, "dropped"), 0);
    EXPECT_EQ(iflush(id, 4 | 8), 0);
    driver.deliver("3\n");
    EXPECT_EQ(iscanf(id, "%d", &value), 1);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(iflush(id, 0x10), 0);
    EXPECT_TRUE(driver.written().empty());
}

}  // namespace
}  // namespace vorn
