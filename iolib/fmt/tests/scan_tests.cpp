// Input engine: string-mode tables by destination type, then session-mode message handling.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "test_stream.h"

using namespace std::string_literals;

namespace {

// The return value and the error travel together so that one expect_result call can check both.
struct scan_result {
    int count;
    int error;
};

scan_result scan(const char* input, const char* format, auto... destinations) {
    // Starting at -1, which no row expects, makes a call that leaves the error unwritten fail even
    // where the expected error is 0.
    int error = -1;
    int count = test_sscanf(input, &error, format, destinations...);
    return {count, error};
}

// These checks fail at their own lines, not at the caller's, so the table loops add SCOPED_TRACE
// to name the row at fault.
void expect_result(scan_result got, int count, int error) {
    EXPECT_EQ(got.count, count);
    EXPECT_EQ(got.error, error);
}

// Here expected is what the destination holds afterwards. Destinations start at 0, so a failing
// row that expects 0 also checks that nothing was stored. The %ld rows need a 64-bit long:
// 9223372036854775808 is one above its maximum.
struct long_case {
    const char* input;
    const char* format;
    long expected;
    int count;
    int error;
};

}  // namespace

// With %d a number is rounded, halves away from zero (2.5 gives 3, -2.5 gives -3), and then
// checked against the destination's range. %hd therefore refuses 40000 with error 16, while %hi
// keeps the low 16 bits: 70000 - 65536 = 4464. Empty input is no error: count and error are both
// 0.
TEST(Scan, Integers) {
    // One table over int, short and long destinations; the value read back as long.
    const long_case cases[] = {
        {"2.5", "%d", 3, 1, 0},
        {"-2.5", "%d", -3, 1, 0},
        {"#HFF", "%d", 255, 1, 0},
        {"#B101", "%d", 5, 1, 0},
        {"#Q17", "%d", 15, 1, 0},
        {"3e2", "%d", 300, 1, 0},
        {"  +42", "%d", 42, 1, 0},
        {"-2147483648", "%d", INT_MIN, 1, 0},
        {"3000000000", "%d", 0, 0, 16},
        {"3000000000", "%ld", 3000000000L, 1, 0},
        {"40000", "%hd", 0, 0, 16},
        {"-32768", "%hd", -32768, 1, 0},
        {"1e999999999", "%d", 0, 0, 16},
        {"1e-999999999", "%d", 0, 1, 0},
        {"9223372036854775808", "%ld", 0, 0, 16},
        {"#X1", "%d", 0, 0, 13},
        {"#H", "%d", 0, 0, 13},
        {"#", "%d", 0, 0, 13},
        {"abc", "%d", 0, 0, 13},
        {"0x1f", "%i", 31, 1, 0},
        {"017", "%i", 15, 1, 0},
        {"0", "%i", 0, 1, 0},
        {"-12", "%i", -12, 1, 0},
        {"0x1F", "%x", 31, 1, 0},
        {"ff", "%X", 255, 1, 0},
        {"017", "%x", 23, 1, 0},
        {"17", "%o", 15, 1, 0},
        {"70000", "%hi", 4464, 1, 0},
        {"42", "%u", 42, 1, 0},
        {"z", "%i", 0, 0, 13},
        {"", "%d", 0, 0, 0},
        {"5", "%Ld", 0, 0, 13},
        {"5", "%zi", 0, 0, 13},
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " on '" + c.input + "'");
        long value = 0;
        // The destination must have the width that the conversion writes, so the length letter in
        // the format picks the variable. %Ld and %zi fall through to int, as the search is for a
        // small l; those rows expect a refusal and a value still 0.
        if (std::strchr(c.format, 'l')) {
            expect_result(scan(c.input, c.format, &value), c.count, c.error);
        } else if (std::strchr(c.format, 'h')) {
            short s = 0;
            expect_result(scan(c.input, c.format, &s), c.count, c.error);
            value = s;
        } else {
            int i = 0;
            expect_result(scan(c.input, c.format, &i), c.count, c.error);
            value = i;
        }
        EXPECT_EQ(value, c.expected);
    }
}

// The range check depends on the destination. A float refuses 1e39 and 1e-39 with error 16, while
// a double accepts 1e-39 and turns 1e999999999 into infinity without an error.
TEST(Scan, Reals) {
    float f = 0, g = 0;
    double d = 0;
    long double ld = 0;
    expect_result(scan("1.25", "%f", &f), 1, 0);
    EXPECT_EQ(f, 1.25f);
    expect_result(scan("-0.5e1", "%lf", &d), 1, 0);
    EXPECT_EQ(d, -5.0);
    expect_result(scan("2.5", "%Lf", &ld), 1, 0);
    EXPECT_EQ(ld, 2.5L);
    expect_result(scan("#H10", "%le", &d), 1, 0);
    EXPECT_EQ(d, 16.0);
    expect_result(scan("1e39", "%f", &f), 0, 16);
    expect_result(scan("1e-39", "%g", &f), 0, 16);
    // The largest float written in its shortest text is in range; the next float text is not.
    expect_result(scan("3.4028235e38 -3.40282349e38", "%f%e", &f, &g), 2, 0);
    EXPECT_EQ(f, FLT_MAX);
    EXPECT_EQ(g, -FLT_MAX);
    // FLT_MAX is about 3.40282347e38, and the midpoint to the next step about 3.40282357e38. The
    // texts accepted above lie below that midpoint and round back to FLT_MAX; this one lies beyond
    // it.
    expect_result(scan("3.4028236e38", "%f", &f), 0, 16);
    expect_result(scan("1.1754944e-38", "%f", &f), 1, 0);
    EXPECT_EQ(f, FLT_MIN);
    expect_result(scan("1e-39", "%lg", &d), 1, 0);
    // Dividing first makes the tolerance relative. An absolute tolerance of 1e-12 would also
    // accept 0 here.
    EXPECT_NEAR(d / 1e-39, 1.0, 1e-12);
    expect_result(scan("1e999999999", "%lf", &d), 1, 0);
    EXPECT_TRUE(std::isinf(d));
    expect_result(scan("1.5", "%hf", &f), 0, 13);
    expect_result(scan("1 2 3", "%,3e%f", &g, &f), 2, 0);  // ",N" on e reads one value
    EXPECT_EQ(f, 2.0f);
    // A suppressed conversion still counts: the result is 2 although there is one destination.
    expect_result(scan("1 2", "%*f%lf", &d), 2, 0);
    EXPECT_EQ(d, 2.0);
}

// Each format reads a number, records the position with %n and takes the next character with %c.
// %n adds nothing to the count, so a complete row gives 2. A row whose input ends after the number
// gives 1, and blank input gives 0.
TEST(Scan, NumberEndsAndLengths) {
    // Where a number stops and what the next conversion finds; the run of number characters
    // is read up to 350 at a time.
    struct case_t {
        std::string input;
        const char* format;
        double value;
        int count, error, consumed;
        char next;
    };
    // With 349 zeros, adding "7" makes a run of exactly 350 characters, and the 7 still belongs to
    // the number. Adding "07" makes 351: the first 350 are all zeros, the value is 0, and the 7 is
    // left for %c.
    const std::string zeros(349, '0');
    // A run of number characters is consumed even where it forms no number: "+-5" gives 0 and uses
    // up all three characters. 12345678901234567 lies halfway between two doubles, which are 2
    // apart at this size, and goes to the even one, ending in 568.
    const case_t cases[] = {
        {"12x", "%lf%n%c", 12, 2, 0, 2, 'x'},
        {"-", "%lf%n%c", 0, 1, 0, 1, 0},
        {"+-5;", "%lf%n%c", 0, 2, 0, 3, ';'},
        {" 12345678901234567,", "%lf%n%c", 12345678901234568.0, 2, 0, 18, ','},
        {"1.5e2#", "%lf%n%c", 150, 2, 0, 5, '#'},
        {zeros + "7;", "%lf%n%c", 7, 2, 0, 350, ';'},
        {zeros + "07;", "%lf%n%c", 0, 2, 0, 350, '7'},
        {"  ", "%lf%n%c", 0, 0, 0, 0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        double value = 0;
        int consumed = 0;
        char next = 0;
        expect_result(scan(c.input.c_str(), c.format, &value, &consumed, &next), c.count, c.error);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(next, c.next);
    }
}

// A whole list is one conversion, so three elements still give a count of 1.
TEST(Scan, Arrays) {
    int a[3] = {};
    expect_result(scan("1, 2 ,3", "%,3d", a), 1, 0);
    // Weighting the elements by 100, 10 and 1 checks all three values and their order in one
    // comparison.
    EXPECT_EQ(a[0] * 100 + a[1] * 10 + a[2], 123);
    int b[3] = {}, n = 3;
    // With '#', the int pointer comes before the destination. It brings in the capacity and takes
    // back the number of elements read. Spaces do not separate elements, so the list ends after
    // the 1 and n becomes 1.
    expect_result(scan("1 2 3", "%,#d", &n, b), 1, 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(b[0], 1);
    short h[3] = {};
    n = 3;
    // An empty element is skipped and not stored as zero: the 5 lands in h[1] and n is 2.
    expect_result(scan("4,,5", "%,#hd", &n, h), 1, 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(h[1], 5);
    double r[2] = {};
    expect_result(scan("0.5,1e1", "%,2lf", r), 1, 0);
    EXPECT_EQ(r[1], 10.0);
    n = 3;
    expect_result(scan("1,x", "%,#d", &n, a), 0, 13);
    EXPECT_EQ(n, 1);  // the count of what was read survives the failure
    // A capacity of zero is refused with error 13, and so is the negative one passed through '#'
    // below.
    expect_result(scan("1", "%,0d", a), 0, 13);
    n = -2;
    expect_result(scan("1", "%,#d", &n, a), 0, 13);
}

TEST(Scan, Strings) {
    char text[64], more[64];
    int n = 0;
    // The width limits what is stored, not what is consumed: "fgh" is dropped with its token, so
    // the second %s finds "xyz".
    expect_result(scan("abcdefgh xyz", "%5s%s", text, more), 2, 0);
    EXPECT_STREQ(text, "abcde");
    EXPECT_STREQ(more, "xyz");
    n = 3;
    expect_result(scan("abcdef", "%#s", &n, text), 1, 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(n, 3);
    // Blank input still counts for %s and stores an empty string, whereas a number conversion on
    // blanks counts nothing.
    expect_result(scan("   ", "%s", text), 1, 0);
    EXPECT_STREQ(text, "");
    // Inside quotes a doubled quote stands for one quote character, and the closing quote ends the
    // string.
    expect_result(scan("\"say \"\"hi\"\"\" x", "%S%s", text, more), 2, 0);
    EXPECT_STREQ(text, "say \"hi\"");
    EXPECT_STREQ(more, "x");
    // Without an opening quote, %S stores an empty string and still counts, but it uses up the
    // character it looked at: the 'a' is gone and %s gets "bc".
    expect_result(scan("abc", "%S%s", text, more), 2, 0);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(more, "bc");
    n = 2;
    expect_result(scan("\"abcd\"", "%#S", &n, text), 1, 0);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(n, 2);
    // %c does not skip leading white space, so the blank is the first of the three characters.
    expect_result(scan(" ab", "%3c", text), 1, 0);
    EXPECT_EQ(std::string(text, 3), " ab");
    // %T stops after the line feed and %R after the carriage return, and both store that
    // character; %t runs on to the end of the input.
    expect_result(scan("line1\nline2", "%T%t", text, more), 2, 0);
    EXPECT_STREQ(text, "line1\n");
    EXPECT_STREQ(more, "line2");
    expect_result(scan("a\rb", "%R", text), 1, 0);
    EXPECT_STREQ(text, "a\r");
    expect_result(scan("12 abc", "%d%s", &n, text), 2, 0);
    EXPECT_EQ(n, 12);
    EXPECT_STREQ(text, "abc");
    // The first failure ends the call, but the count keeps the conversions that came before it.
    expect_result(scan("12 abc", "%d%d%d", &n, &n, &n), 1, 13);
}

TEST(Scan, ScanSets) {
    char text[700];
    char c = 0;
    expect_result(scan("abcd", "%[a-c]%c", text, &c), 2, 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(c, 'd');
    expect_result(scan("ab,cd", "%[^,]", text), 1, 0);
    EXPECT_STREQ(text, "ab");
    // A ']' directly after the '[' is a member of the set and does not close it.
    expect_result(scan("]a]b", "%[]a]", text), 1, 0);
    EXPECT_STREQ(text, "]a]");
    // A range that runs backwards is no range: 'z', '-' and 'a' are three separate members, and
    // together they match the whole input.
    expect_result(scan("-z-a", "%[z-a]", text), 1, 0);
    EXPECT_STREQ(text, "-z-a");
    expect_result(scan("xyz", "%2[xyz]", text), 1, 0);
    EXPECT_STREQ(text, "xy");
    expect_result(scan("q", "%[a]", text), 0, 0);  // nothing read: not counted
    expect_result(scan("abc", "%[abc", text), 0, 13);
    // A set far longer than any fixed table the format could fill.
    std::string format = "%[" + std::string(600, 'k') + "]";
    expect_result(scan("kkk", format.c_str(), text), 1, 0);
    EXPECT_STREQ(text, "kkk");
}

// In "#15HELLO" the 1 says that one length digit follows, and the 5 says that five data bytes
// follow it. "#0" gives no length, and the data then runs to the end of the message.
TEST(Scan, Blocks) {
    char bytes[16] = {};
    int n = 10;
    expect_result(scan("#15HELLO", "%10b", bytes), 1, 0);
    EXPECT_EQ(std::string(bytes, 5), "HELLO");
    expect_result(scan("#15HELLO", "%#b", &n, bytes), 1, 0);
    EXPECT_EQ(n, 5);
    unsigned short words[2] = {};
    // Elements wider than a byte arrive with the high byte first, so 01 02 becomes 0x0102. With
    // !ol, as used below, the low byte comes first and the same bytes give 0x0201.
    expect_result(scan("#14\x01\x02\x03\x04", "%2hb", words), 1, 0);
    EXPECT_EQ(words[0], 0x0102);
    EXPECT_EQ(words[1], 0x0304);
    expect_result(scan("#14\x01\x02\x03\x04", "%2!olhb", words), 1, 0);
    EXPECT_EQ(words[0], 0x0201);
    n = 8;
    expect_result(scan("#0abc", "%#b", &n, bytes), 1, 0);  // the END byte is not data
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(bytes, 2), "ab");
    // The block holds three bytes and there is room for two. The 'z' has to be consumed as well,
    // or %c would get it in place of the 'q' behind the block.
    n = 2;
    expect_result(scan("#13xyzq", "%#b%c", &n, bytes, &bytes[8]), 2, 0);  // rest dropped
    EXPECT_EQ(n, 2);
    EXPECT_EQ(bytes[8], 'q');
    // %y takes raw bytes and looks for no '#' header.
    expect_result(scan("abcd", "%2y%c", bytes, &bytes[8]), 2, 0);
    EXPECT_EQ(std::string(bytes, 2), "ab");
    EXPECT_EQ(bytes[8], 'c');
    expect_result(scan("#15HELLO", "%*5b"), 1, 0);
    // The header can be broken in three places: no '#', no digit after it, or a letter among the
    // length digits.
    expect_result(scan("x15", "%5b", bytes), 0, 13);
    expect_result(scan("#x", "%5b", bytes), 0, 13);
    expect_result(scan("#2x1", "%5b", bytes), 0, 13);
    expect_result(scan("#11a", "%b", bytes), 0, 13);
    expect_result(scan("#11a", "%0y", bytes), 0, 13);
    expect_result(scan("#11a", "%1Lb", bytes), 0, 13);
    n = -4;
    expect_result(scan("#11a", "%#b", &n, bytes), 0, 13);
}

TEST(Scan, LiteralsPercentAndCount) {
    int a = 0, b = 0, n = 0;
    // White space in front of a literal's match is skipped, so the format's comma matches " ,".
    expect_result(scan("1 , 2", "%d,%d", &a, &b), 2, 0);
    EXPECT_EQ(b, 2);
    expect_result(scan("v=7", "v=%d", &a), 1, 0);
    expect_result(scan("w=7", "v=%d", &a), 0, 13);
    expect_result(scan("%5", "%%%d", &a), 1, 0);
    EXPECT_EQ(a, 5);
    expect_result(scan("x", "%%"), 0, 13);
    // The blank behind the number is not consumed, so %n gives 3 and not 4.
    expect_result(scan("123 ", "%d%n", &a, &n), 1, 0);
    EXPECT_EQ(n, 3);
    expect_result(scan("5", "%d%d", &a, &b), 1, 0);
    // Running out of input after an earlier conversion depends on the conversion that finds it: %x
    // reports 17 here, while %d on the same input ends quietly with 0.
    expect_result(scan("12 ", "%d%x", &a, &b), 1, 17);
    expect_result(scan("12 ", "%d%d", &a, &b), 1, 0);
    // A format that breaks off inside a conversion is refused when that conversion is reached, so
    // the 1 already read stays in the count.
    expect_result(scan("1", "%d%5", &a), 1, 13);
    expect_result(scan("1", "%k"), 0, 13);
    expect_result(scan("1", "%*F"), 0, 13);
}

// The destination is checked before the input is looked at: "a" is no number, yet %d reports 5 and
// not 13. For the '#' formats the null is the count pointer, and no destination is passed after
// it.
TEST(Scan, NullDestinationsAndArguments) {
    const char* formats[] = {"%d",  "%s",  "%S", "%[a]", "%n",  "%F",  "%,2d",
                             "%3b", "%2y", "%c", "%t",   "%#s", "%,#d"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        expect_result(scan("a", format, static_cast<void*>(nullptr)), 0, 5);
    }
    int error = -1;
    EXPECT_EQ(test_sscanf(nullptr, &error, "%d"), 0);
    EXPECT_EQ(error, 5);
    EXPECT_EQ(test_sscanf("1", &error, nullptr), 0);
    EXPECT_EQ(error, 13);
}

TEST(Scan, IntoFile) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string text(9000, 'r');
    expect_result(scan(text.c_str(), "%F", file), 1, 0);
    // The temporary file starts empty at position 0, so the position afterwards equals the number
    // of bytes copied.
    EXPECT_EQ(std::ftell(file), 9000);
    std::fclose(file);
}

// ---------------------------------------------------------------- session mode

TEST(ScanSession, PushedBackNewlineIsDroppedWithItsMessage) {
    test_stream s;
    s.add_message("  42\n");
    s.add_message("7\n");
    int error = -1, a = 0;
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 1);
    EXPECT_EQ(a, 42);
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 1);
    EXPECT_EQ(a, 7);
    // One read for each message shows that the line feed left behind the 42 was not offered to the
    // second call as input.
    EXPECT_EQ(s.read_calls, 2);
}

TEST(ScanSession, RestOfMessageWaitsForNextCall) {
    test_stream s;
    s.add_message("1,2\n");
    int error = -1, a = 0;
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 1);
    // ",2" is still waiting, and a %d cannot start at a comma. Text left over in a message is kept
    // for the next call, unlike a lone line feed.
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 0);
    EXPECT_EQ(error, 13);
}

TEST(ScanSession, MessageAcrossReadsAndWhitespaceSet) {
    test_stream s;
    // A reason of 0 means that more of the message follows; 4 marks the delivery that ends it.
    s.add_read("1\r\n", 0);
    s.add_read("2", 4);
    int error = -1, a = 0, b = 0;
    EXPECT_EQ(test_scanf(s, &error, "%d%d", &a, &b), 1);
    EXPECT_EQ(error, 13);  // carriage return is no white space by default
    test_stream t;
    t.set_whitespace(" \t\v\f\r\n");
    t.add_read("1\r\n", 0);
    t.add_read("2", 4);
    EXPECT_EQ(test_scanf(t, &error, "%d%d", &a, &b), 2);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(t.read_calls, 2);
}

TEST(ScanSession, TokensAcrossDeliveriesAndTinyBuffers) {
    // The deliveries cut the number 1234.5 in two, and the small buffers cut it again at other
    // places. The results must not depend on either.
    for (int size : {4096, 1, 2, 3}) {
        SCOPED_TRACE(size);
        test_stream s;
        fmt_setbuf(s, 1, size);
        s.add_read("  12", 0);
        s.add_read("34.5, 6", 0);
        s.add_read(" abc\n", 4);
        double a[2] = {};
        char text[16];
        int n = 2, error = -1;
        // n serves twice: it first carries the capacity 2 for the list, then %n overwrites it with
        // the characters consumed, 4 + 7 + 5 = 16.
        EXPECT_EQ(test_scanf(s, &error, "%,#lf%s%n", &n, a, text, &n), 2);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(a[0], 1234.5);
        EXPECT_EQ(a[1], 6.0);
        // The line feed does not end the %s token here; it is stored as part of it.
        EXPECT_STREQ(text, "abc\n");
        EXPECT_EQ(n, 16);
    }
}

TEST(ScanSession, WholeMessageWithT) {
    test_stream s;
    s.add_message("first\n");
    s.add_message("second\n");
    char text[32];
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%t", text), 1);
    EXPECT_STREQ(text, "first\n");
    EXPECT_EQ(test_scanf(s, &error, "%t", text), 1);
    EXPECT_STREQ(text, "second\n");
}

TEST(ScanSession, SetReadersTakeBufferedRunsAsCharactersDo) {
    // %t, %T, %R, %[ and %s sweep what lies in the read buffer; a one-byte buffer takes every
    // character on its own. Replies in pieces, binary bytes among them, widths that cut a run.
    const std::string binary = "a\0b\r\n\x0a\xff"s;
    const std::vector<std::pair<std::string, int>> pieces = {
        {"VORN,BENCH,", 0}, {binary, 0}, {",1.0\r\n", 4}, {"next\n", 4}};
    const char* formats[] = {"%t",       "%5t%t", "%T%t",      "%R%t",  "%[A-Z]%t",
                             "%3[^,]%t", "%s%t",  "%*[^\r]%t", "%#t%t", "%200t"};
    // Returns all that a caller can observe, so that runs with different buffer sizes compare as
    // one value. Both arrays are filled with 'z' and compared in full, which also exposes a write
    // behind the terminator.
    auto run = [&](const char* format, int size) {
        test_stream s;
        fmt_setbuf(s, 1, size);
        for (const auto& [bytes, reason] : pieces) s.add_read(bytes, reason);
        char a[256], b[256];
        std::memset(a, 'z', sizeof a);
        std::memset(b, 'z', sizeof b);
        // Read by the '#' format alone, as its width; the other formats leave it at 4, and it is
        // compared all the same.
        int width = 4, error = -1;
        const bool pointer = std::strchr(format, '#') != nullptr;
        const int count = pointer ? test_scanf(s, &error, format, &width, a, b)
                                  : test_scanf(s, &error, format, a, b);
        char next[16] = {};
        int next_error = -1;
        test_scanf(s, &next_error, "%t", next);
        return std::make_tuple(count, error, std::string(a, sizeof a), std::string(b, sizeof b),
                               width, s.consumed_count, std::string(next));
    };
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        const auto whole = run(format, 4096);
        EXPECT_EQ(std::get<1>(whole), 0);
        EXPECT_EQ(std::get<6>(whole), "next\n");  // the next query is still in step
        // The 4096-byte run is the reference, as its buffer holds each delivery whole. The small
        // sizes must reproduce it exactly.
        for (int size : {1, 2, 3, 5}) EXPECT_EQ(run(format, size), whole) << "size " << size;
    }
    // What %t stored, byte for byte.
    const auto t = run("%t", 4096);
    // 11 + 7 + 6 bytes of message and the terminator make 25. The s suffix matters: a plain
    // literal would end at the zero byte inside the data.
    EXPECT_EQ(std::get<2>(t).substr(0, 25), "VORN,BENCH,a\0b\r\n\n\xff,1.0\r\n\0"s);
}

TEST(ScanSession, WholeMessageStraightIntoTheDestinationAsThroughTheBuffer) {
    // On an empty buffer of its own, %t reads the message straight into its destination; a
    // caller's buffer keeps the buffered path. Both must store, count and fail alike.
    using script = std::vector<scripted_read>;
    const std::string binary = "x\0y\r\n\n\xff"s;
    // Each scripted read gives the bytes, the end reason and the error, in that order.
    const std::vector<script> scripts = {
        {{"VORN,1\n", 4, 0}, {"next\n", 4, 0}},
        {{binary, 0, 0}, {binary + "\n", 4, 0}, {"next\n", 4, 0}},
        {{std::string(10, 'a'), 0, 0}, {"", 4, 0}, {"next\n", 4, 0}},  // closed by nothing
        {{"", 4, 0}, {"next\n", 4, 0}},                                // an empty message
        {{"abc", 0, 0}, {"", 0, 0}},                                   // a faulty delivery
        {{"abc", 0, 0}, {"", 0, 15}},                                  // silence mid-message
        {{"", 0, 17}, {"next\n", 4, 0}},
        {{"ab\r", 2, 0}, {"next\n", 4, 0}},  // ended by the termination character
    };
    // The first deliveries of the first two scripts are 7 bytes long: size 7 is filled exactly,
    // size 4 splits them, and 4096 leaves room.
    for (int size : {4, 7, 4096}) {
        for (std::size_t k = 0; k < scripts.size(); ++k) {
            SCOPED_TRACE("script " + std::to_string(k) + ", buffer " + std::to_string(size));
            auto run = [&](bool own_buffer) {
                test_stream s;
                std::vector<char> caller(static_cast<std::size_t>(size));
                if (own_buffer) fmt_setbuf(s, 1, size);
                else fmt_setubuf(s, 1, size, caller.data());
                for (const scripted_read& r : scripts[k]) s.reads.push_back(r);
                char text[64];
                std::memset(text, 'z', sizeof text);
                // The -1 survives if a failing %t stops the call before %n, so both paths must
                // also agree on that.
                int error = -1, n = -1;
                const int count = test_scanf(s, &error, "%t%n", text, &n);
                char next[16] = {};
                int next_error = -1;
                test_scanf(s, &next_error, "%t", next);
                return std::make_tuple(count, error, std::string(text, sizeof text), n,
                                       s.read_calls, std::string(next), next_error);
            };
            // The tuple includes read_calls, so the direct path must also ask the driver as often
            // as the buffered one.
            EXPECT_EQ(run(true), run(false));
        }
    }
}

TEST(ScanSession, AFailedTextConversionLeavesWhatCameTerminated) {
    // A read that fails after some text came: the text is stored and terminated, through the
    // stream's own buffer (%t straight into the destination) and a caller's alike. Nothing
    // came: the destination is left as it was.
    struct Case {
        const char* format;
        std::vector<scripted_read> reads;
        int error;
        const char* stored;  // null: untouched
    };
    // In the rows with error 6 the failing read itself brings the bytes, and they must be stored
    // too. In the %S row the opening quote is consumed but not stored.
    const std::vector<Case> cases = {
        {"%t", {{"abc", 0, 0}, {"de", 0, 15}}, 15, "abcde"},
        {"%t", {{"abcde", 0, 6}}, 6, "abcde"},
        {"%t", {{"", 0, 15}}, 15, nullptr},
        {"%s", {{"abc", 0, 0}, {"de", 0, 15}}, 15, "abcde"},
        {"%[a-e]", {{"abcde", 0, 6}}, 6, "abcde"},
        {"%T", {{"ab", 0, 0}, {"cde", 0, 15}}, 15, "abcde"},
        {"%S", {{"\"abc", 0, 0}, {"de", 0, 15}}, 15, "abcde"},
        {"%s", {{"", 0, 15}}, 15, nullptr},
    };
    for (const bool own_buffer : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.format) + (own_buffer ? ", own buffer" : ", caller's"));
            test_stream s;
            std::vector<char> caller(64);
            if (own_buffer) fmt_setbuf(s, 1, 64);
            else fmt_setubuf(s, 1, 64, caller.data());
            for (const scripted_read& r : c.reads) s.reads.push_back(r);
            char text[32];
            std::memset(text, 'z', sizeof text);
            int error = -1;
            // The count is 0 even where text was stored, so a caller can tell a partial text from
            // a finished one.
            EXPECT_EQ(test_scanf(s, &error, c.format, text), 0);
            EXPECT_EQ(error, c.error);
            if (c.stored != nullptr) EXPECT_STREQ(text, c.stored);
            else EXPECT_EQ(text[0], 'z');
        }
    }
}

TEST(ScanSession, TextBeforeABlockIsReadAByteAtATime) {
    // A driver that ends a read only at a line feed or its size must not be asked for more
    // than the text needs: the block after it need not bring a line feed.
    test_stream s;
    std::string data(300, '\0');
    // The values run through all 256 bytes and then repeat the first 44, so zeros and line feeds
    // occur inside the block, where neither may end it.
    for (int i = 0; i < 300; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>(i);
    // The 3 announces three length digits, and these are "300".
    s.add_message("5,#3300" + data);
    int number = 0, count = 300;
    std::vector<char> block(300);
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%d,%#b", &number, &count, block.data()), 2);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(number, 5);
    ASSERT_EQ(count, 300);
    EXPECT_EQ(std::string(block.data(), 300), data);
    // At least the first two requests, which bring in "5,", must ask for a single byte.
    ASSERT_GE(s.read_sizes.size(), 2u);
    EXPECT_EQ(s.read_sizes[0], 1u);
    EXPECT_EQ(s.read_sizes[1], 1u);
    // Without a block ahead, text is read a buffer at a time.
    s.add_message("7\n");
    EXPECT_EQ(test_scanf(s, &error, "%d", &number), 1);
    EXPECT_EQ(s.read_sizes.back(), 4096u);
}

TEST(ScanSession, LongMessageRefillsTheBuffer) {
    test_stream s;
    std::string body(5000, 'm');
    s.add_message(body);
    std::vector<char> text(6000);
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%t", text.data()), 1);
    EXPECT_EQ(std::string(text.data()), body);
    // 5000 bytes are more than the 4096 of one request, so a second read has to bring the rest.
    EXPECT_EQ(s.read_calls, 2);
}

TEST(ScanSession, TimeOutDiscardsTheReadBuffer) {
    test_stream s;
    s.add_read("12", 0);
    int error = -1, a = 0;
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 0);
    EXPECT_EQ(error, 15);
    // If the "12" stayed in the buffer, the next reply would be read as 129 and not as 9.
    EXPECT_EQ(s.read_fill, 0u);
    s.add_message("9\n");
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 1);
    EXPECT_EQ(a, 9);
}

TEST(ScanSession, DriverErrorPassesUp) {
    test_stream s;
    s.add_failure(6);
    int error = -1, a = 0;
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 0);
    EXPECT_EQ(error, 6);
}

TEST(ScanSession, DiscardEachCall) {
    test_stream s;
    // A negative size turns on discarding: each call drops what is left of its message. That
    // includes the "3" the driver has not yet delivered when the first call returns, so the second
    // call reads 4, not 2 or 3.
    fmt_setbuf(s, 1, -64);
    EXPECT_EQ(s.discard_each_call, 1);
    s.add_read("1 2 ", 0);
    s.add_read("3\n", 4);
    s.add_message("4\n");
    int error = -1, a = 0;
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 1);
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 1);
    EXPECT_EQ(a, 4);
}

TEST(ScanSession, EmptyDeliveryWithEndEndsTheMessage) {
    test_stream s;
    s.add_read("", 4);
    int error = -1, a = 0;
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 0);
    EXPECT_EQ(error, 0);
    // The message is over, not the session: the next call reads the next one.
    s.add_message("7\n");
    EXPECT_EQ(test_scanf(s, &error, "%d", &a), 1);
    EXPECT_EQ(a, 7);
}

TEST(ScanSession, EmptyDeliveryWithEndClosesTheConversionBeforeIt) {
    // Two deliveries without END, then an empty one with END; every destination takes "42".
    struct {
        // The scan set row expects 8, the value n starts with: that conversion does not write its
        // length back through the '#' pointer. The block row keeps both digits, because its END
        // arrives without a byte and no data byte is lost to it.
        const char* format;
        const char* first;
        const char* second;
        int stored;  // what the '#' pointer holds afterwards
    } cases[] = {
        {"%#s", "4", "2", 2},     {"%#t", "4", "2", 2}, {"%#[0-9]", "4", "2", 8},
        {"%#S", "\"4", "2\"", 2}, {"%#c", "4", "2", 2}, {"%#y", "4", "2", 2},
        {"%#b", "#04", "2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        test_stream s;
        s.add_read(c.first, 0);
        s.add_read(c.second, 0);
        s.add_read("", 4);
        s.add_message("next");
        char text[16];
        std::memset(text, 'x', sizeof text);
        int n = 8, error = -1;
        EXPECT_EQ(test_scanf(s, &error, c.format, &n, text), 1);
        EXPECT_EQ(error, 0);
        // Two characters are compared by length, so the check does not rely on a terminator after
        // %c, %y or %b.
        EXPECT_EQ(std::string(text, 2), "42");
        EXPECT_EQ(n, c.stored);
        EXPECT_EQ(test_scanf(s, &error, "%s", text), 1);
        EXPECT_STREQ(text, "next");
    }
    test_stream s;
    s.add_read("4", 0);
    s.add_read("2", 0);
    s.add_read("", 4);
    int a = 0, b = -1, error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%d%d", &a, &b), 1);
    EXPECT_EQ(a, 42);
    // The second %d meets the end of the message, which is no error.
    EXPECT_EQ(error, 0);
}

TEST(ScanSession, EmptyDeliveryWithEndReadsLikeEndOnTheLastByte) {
    // A message closed by an empty delivery must read exactly as the same bytes with END on
    // the last one: same count, error, destinations and next message. (Each format reads on
    // to the message's end: one that stops short leaves the empty delivery for the next call.)
    struct outcome {
        int count = 0, error = 0;
        std::string stored, next;
    };
    auto run = [](const char* format, const char* input, bool empty_end) {
        test_stream s;
        if (empty_end) {
            s.add_read(input, 0);
            s.add_read("", 4);
        } else {
            s.add_message(input);
        }
        s.add_message("next");
        // Raw storage aligned for any number type lets one call serve all the formats. Three
        // destinations are passed each time, and a format with fewer conversions leaves the others
        // zero.
        alignas(16) char a[64] = {}, b[64] = {}, c[64] = {};
        outcome o;
        o.count = test_scanf(s, &o.error, format, a, b, c);
        o.stored = std::string(a, 64) + std::string(b, 64) + std::string(c, 64);
        char text[16] = {};
        int next_error = -1;
        test_scanf(s, &next_error, "%s", text);
        o.next = text;
        return o;
    };
    const char* cases[][2] = {
        {"%d%d", "12 "},     {"%d%x", "12 "},     {"%,3d", "1, "},        {"%,3d", "1,2,"},
        {"%,3lf", "1.5, 2"}, {"%s%s", "ab "},     {"%S%s", "\"a\"\"b\""}, {"%S", "\"ab"},
        {"%5c", "ab"},       {"%t", "abc"},       {"%T%T", "a\nb"},       {"%[a-c]%s", "abd"},
        {"%3y", "ab"},       {"%3b", "#13ab"},    {"%d,%d", "1,"},        {"%i%i", "0"},
        {"%f%n", "1.5"},     {"%2s%s", "abc d"},  {"%x%x", "0"},          {"%i", "0x1f"},
        {"%d%d", "#HFF"},    {"%S%S", "\"a\"\""}, {"%,3d%d", "1,,"},      {"v=%d%d", "v=5"},
        {"%d%%%d", "5%"},    {"%#c%d", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " on '" + c[1] + "'");
        outcome with_end = run(c[0], c[1], false);
        outcome with_empty = run(c[0], c[1], true);
        EXPECT_EQ(with_empty.count, with_end.count);
        EXPECT_EQ(with_empty.error, with_end.error);
        EXPECT_EQ(with_empty.stored, with_end.stored);
        EXPECT_EQ(with_empty.next, with_end.next);
        // The runs were compared with each other above; this pins the shared result, so both
        // cannot be out of step in the same way.
        EXPECT_EQ(with_end.next, "next");
    }
}

TEST(ScanSession, EmptyDeliveryWithEndClosesTheFileCopy) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    test_stream s;
    s.add_read("ab", 0);
    s.add_read("", 4);
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%F", file), 1);
    EXPECT_EQ(error, 0);
    // Two bytes show that the empty delivery closed the copy and added nothing to the file.
    EXPECT_EQ(std::ftell(file), 2);
    std::fclose(file);
}

TEST(Prompt, QueryAndReply) {
    test_stream s;
    s.add_message("VORN,1\n");
    char text[32];
    int error = -1;
    EXPECT_EQ(test_promptf(s, &error, "*IDN?\n", "%t", text), 1);
    EXPECT_EQ(error, 0);
    // The second field is true for this write, which ends in a line feed, and false for "MEAS 3,4"
    // in the next test, which does not.
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"*IDN?\n", true}}));
    EXPECT_STREQ(text, "VORN,1\n");
}

TEST(Prompt, ArgumentsContinueIntoTheScan) {
    test_stream s;
    s.add_message("10 20");
    int a = 0, b = 0, error = -1;
    // Both formats draw on one argument list, the write first. The result adds both sides: two
    // values written and two read make 4.
    EXPECT_EQ(test_promptf(s, &error, "MEAS %d,%ld", "%d%d", 3, 4L, &a, &b), 4);
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"MEAS 3,4", false}}));
    EXPECT_EQ(a + b, 30);
}

TEST(Prompt, IndefiniteBlockSkipsTheRestOfTheWriteArguments) {
    // Every kind of write argument after %B is stepped over, so the scan gets its own.
    struct case_t {
        // A label for the trace; the format in use is the one given to prompt. In the last row the
        // two differ.
        const char* write_format;
        std::function<int(test_stream&, int*, int*)> call;
    };
    const double reals[] = {1.0, 2.0};
    // Puts the scan's destination n behind the write arguments. The scan finds it only if exactly
    // the right number and types were stepped over; otherwise 42 does not arrive in n.
    auto prompt = [](const char* f, auto... a) {
        return [=](test_stream& s, int* error, int* n) {
            return test_promptf(s, error, f, "%d", "AB", a..., n);
        };
    };
    // Each '*' takes an int of its own, which has to be skipped too. %n and %F get null pointers,
    // since skipped arguments are not used. Skipping ends at the unknown %k, so the last row
    // passes a single int, for the %d before it.
    const case_t cases[] = {
        {"%2Bnothing after", prompt("%2Bnothing after")},
        {"%2B%d%ld%u%lu%x", prompt("%2B%d%ld%u%lu%x", 1, 2L, 3u, 4UL, 5u)},
        {"%2B%f%e%Lg%,2f", prompt("%2B%f%e%Lg%,2f", 1.0, 2.0, 3.0L, reals)},
        {"%2B%*.*d%-*s%,*d", prompt("%2B%*.*d%-*s%,*d", 4, 2, 7, 3, "s", 2, reals)},
        {"%2B%c%C%S%n%F%3b%3B%2y%%%+t", prompt("%2B%c%C%S%n%F%3b%3B%2y%%%+t", 'a', 'b', "q",
                                               nullptr, nullptr, "abc", "abc", "ab")},
        {"%2B%d%k%d stops at a broken spec", prompt("%2B%d%k%d", 1)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.write_format);
        test_stream s;
        s.add_message("42");
        int n = 0, error = -1;
        EXPECT_EQ(c.call(s, &error, &n), 1);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(n, 42);
        // Neither the literal text nor the conversions after the block are sent.
        EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"#0AB\n", true}}));
    }
}

TEST(Prompt, DropsTheRestOfAnEarlierReply) {
    test_stream s;
    s.add_read("ab", 0);
    s.add_read("cd\n", 4);
    s.add_message("fresh\n");
    char c = 0, text[16];
    int error = -1;
    EXPECT_EQ(test_scanf(s, &error, "%c", &c), 1);
    EXPECT_EQ(test_promptf(s, &error, "Q\n", "%t", text), 1);
    EXPECT_STREQ(text, "fresh\n");
    // One read brings "ab", one fetches "cd\n" to be dropped, and one brings the fresh reply. The
    // old message has to be read to its end, or its tail would be taken for the answer.
    EXPECT_EQ(s.read_calls, 3);
}

TEST(Prompt, StopsOnWriteFailure) {
    test_stream s;
    s.write_results = {15};
    int a = 0, error = -1;
    // The value was formatted before the write failed, so it counts, but the scan does not start
    // and the driver is not read.
    EXPECT_EQ(test_promptf(s, &error, "%d", "%d", 1, &a), 1);
    EXPECT_EQ(error, 15);
    EXPECT_EQ(s.read_calls, 0);
    EXPECT_EQ(test_promptf(s, &error, nullptr, "%d", &a), 0);
    EXPECT_EQ(error, 13);
}
