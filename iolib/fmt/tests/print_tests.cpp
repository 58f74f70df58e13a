// Output engine: string-mode table of formats, then session-mode END placement.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_stream.h"

using namespace std::string_literals;

namespace {

// One row of the string-mode table: a bound call and the three results it must give.
struct print_case {
    const char* name;
    // A std::string rather than a char pointer, because some outputs hold a NUL in the middle,
    // such as "A\n\0B"; those rows need the s suffix, or the literal would be cut at that NUL.
    std::string expected;  // bytes before the final NUL
    // Counts finished conversions, not characters: "%d,%d" gives 2 and "%%" gives 0. A failing
    // conversion is left out, so "%d%k" would give 1, and a %B block that ends the call is not
    // counted either.
    int count;
    // In these rows 0 is success, 5 a null argument, 13 a format the engine rejects and 16 a value
    // it cannot print, such as infinity or a nan.
    int error;
    // Hides the differing argument lists behind one signature, so rows with ints, doubles and
    // pointers fit in one vector.
    std::function<int(char*, int*)> call;
};

const char abcde[] = "ABCDE";
// The two bytes of each element differ, so the block rows can tell the byte orders apart: high
// byte first by default, low byte first with "!ol".
const short pair16[] = {0x0102, 0x0304};
const int three[] = {1, 2, 3};
const float two_floats[] = {1.5f, 2.5f};
const double two_doubles[] = {0.25, -1.0};
const long double two_longs[] = {1.5L, 2.0L};
const long one_long[] = {0x0102030405060708L};

std::vector<print_case> print_cases() {
    // Takes the arguments by value and keeps copies until the row runs. An array decays to a
    // pointer here, so only the pointer is copied, and the arrays used in rows have to outlive the
    // table; those above have static storage.
    auto P = [](auto... a) {
        return [=](char* out, int* e) { return test_sprintf(out, e, a...); };
    };
    // In a block's expected text the digit after '#' says how many digits the length has, and the
    // length is in bytes, not elements: two shorts give "#14" and four bytes, one long gives "#18"
    // and eight. "#0" marks a block without a length, which ends with a newline. For arrays the
    // number after the comma is the element count and the precision applies to each element, so
    // "%.2,2lf" prints "0.25,-1.00".
    return {
        {"two ints", "1,2", 2, 0, P("%d,%d", 1, 2)},
        {"hex format", "#HFF", 1, 0, P("%@Hd", 255)},
        {"binary format", "#B101", 1, 0, P("%@Bd", 5)},
        {"octal format", "#Q10", 1, 0, P("%@Qd", 8)},
        {"hex short negative", "#HFFFF", 1, 0, P("%@Hhd", -1)},
        {"hex precision", "#H00FF", 1, 0, P("%@H.4d", 255)},
        {"int array", "1,2,3", 1, 0, P("%,3d", three)},
        {"int array star", "1,2", 1, 0, P("%,*d", 2, three)},
        {"definite block", "#15ABCDE", 1, 0, P("%5b", abcde)},
        {"block 16 bit", "#14\x01\x02\x03\x04"s, 1, 0, P("%2hb", pair16)},
        {"block little endian", "#14\x02\x01\x04\x03"s, 1, 0, P("%2!olhb", pair16)},
        {"block count star", "#14\x01\x02\x03\x04"s, 1, 0, P("%*hb", 2, pair16)},
        {"block long elements", "#18\x01\x02\x03\x04\x05\x06\x07\x08"s, 1, 0, P("%1lb", one_long)},
        {"block no header", "ABC", 1, 0, P("%3y", abcde)},
        {"block count before order", "#14ABCD", 1, 0, P("%4!olb", abcde)},
        {"indefinite block ends call", "#0ABC\n", 0, 0, P("%3Bnot%d", abcde, 1)},
        {"fixed 2", "1.50", 1, 0, P("%.2f", 1.5)},
        {"fixed 0 rounds up", "3", 1, 0, P("%.0f", 2.5)},
        {"fixed 0 negative", "-3", 1, 0, P("%.0f", -2.5)},
        {"fixed default", "3.141593", 1, 0, P("%f", 3.14159265)},
        {"fixed small", "0.000120", 1, 0, P("%f", 0.00012)},
        {"fixed negative zero digits", "0.00", 1, 0, P("%.2f", -0.001)},
        {"fixed long double", "1.500000", 1, 0, P("%Lf", 1.5L)},
        {"fixed star precision", "3.14", 1, 0, P("%.*f", 2, 3.14159)},
        {"negative precision is none", "1.000000", 1, 0, P("%.*f", -3, 1.0)},
        {"fixed width zero pad", "-001.500000", 1, 0, P("%011f", -1.5)},
        {"precision drops zero pad", " -1.50", 1, 0, P("%06.2f", -1.5)},
        {"float array", "1.500000,2.500000", 1, 0, P("%,2f", two_floats)},
        {"double array", "0.25,-1.00", 1, 0, P("%.2,2lf", two_doubles)},
        {"long double array", "1.5,2.0", 1, 0, P("%.1,2Lf", two_longs)},
        {"g whole", "2", 1, 0, P("%g", 2.0)},
        {"g large", "1.234567e+06", 1, 0, P("%g", 1234567.0)},
        {"g small", "1e-05", 1, 0, P("%g", 0.00001)},
        {"g upper", "1E-05", 1, 0, P("%G", 0.00001)},
        {"g zero", "0e+00", 1, 0, P("%g", 0.0)},
        {"g fraction", "123.456", 1, 0, P("%g", 123.456)},
        {"g alternate keeps zeros", "2.000000", 1, 0, P("%#g", 2.0)},
        {"e", "1.234566e+00", 1, 0, P("%e", 1.2345664)},
        {"E negative", "-1.50E-03", 1, 0, P("%.2E", -0.0015)},
        {"e mantissa carries to 10", "1.000000e+01", 1, 0, P("%e", 9.9999996)},
        {"e three digit exponent", "1.0e+300", 1, 0, P("%.1e", 1e300)},
        {"f under @1 truncates", "-2", 1, 0, P("%@1f", -2.7)},
        {"f under @3", "2.50E+00", 1, 0, P("%@3.2f", 2.5)},
        {"f under @H", "#HFF", 1, 0, P("%@Hf", 255.9)},
        {"f under @H too big", "", 0, 16, P("%@Hf", 5e9)},
        {"d under @2", "5.000000", 1, 0, P("%@2d", 5)},
        {"d under @3", "5.000000E+00", 1, 0, P("%@3d", 5)},
        {"i forces decimal", "255", 1, 0, P("%@Hi", 255)},
        {"precision zero no digits", "", 1, 0, P("%.0d", 0)},
        {"precision zero padded", "     ", 1, 0, P("%5.0d", 0)},
        {"width", "   42", 1, 0, P("%5d", 42)},
        {"left", "42   |", 1, 0, P("%-5d|", 42)},
        {"star negative width", "42   |", 1, 0, P("%*d|", -5, 42)},
        {"zero pad sign", "-0042", 1, 0, P("%05d", -42)},
        {"plus", "+5", 1, 0, P("%+d", 5)},
        {"space", " 5", 1, 0, P("% d", 5)},
        {"precision digits", "007", 1, 0, P("%.3d", 7)},
        {"int min", "-2147483648", 1, 0, P("%d", INT_MIN)},
        {"long min", "-9223372036854775808", 1, 0, P("%ld", LONG_MIN)},
        {"short wraps", "4464", 1, 0, P("%hd", 70000)},
        {"unsigned", "4294967295", 1, 0, P("%u", UINT_MAX)},
        {"unsigned long", "18446744073709551615", 1, 0, P("%lu", ULONG_MAX)},
        {"unsigned short", "4464", 1, 0, P("%hu", 70000)},
        {"hex lower", "ff", 1, 0, P("%x", 255)},
        {"hex upper", "FF", 1, 0, P("%X", 255)},
        {"hex alternate", "0xff", 1, 0, P("%#x", 255)},
        {"hex alternate zero pad", "0x0000ff", 1, 0, P("%#08x", 255)},
        {"hex precision needs alternate", "ff", 1, 0, P("%.5x", 255)},
        {"octal", "10", 1, 0, P("%o", 8)},
        {"octal alternate", "010", 1, 0, P("%#o", 8)},
        {"octal zero precision zero", "0", 1, 0, P("%.0o", 0)},
        {"char padded with spaces", "  x", 1, 0, P("%03c", 'x')},
        {"char left", "x  |", 1, 0, P("%-3c|", 'x')},
        {"char with end", "x", 1, 0, P("%C", 'x')},
        {"string", "abc", 1, 0, P("%s", "abc")},
        {"string width precision", "       abc", 1, 0, P("%10.3s", "abcdef")},
        {"string left", "ab  |", 1, 0, P("%-4s|", "ab")},
        {"string precision zero", "", 1, 0, P("%.0s", "abc")},
        {"quoted", "\"a\"\"b\"", 1, 0, P("%S", "a\"b")},
        {"quoted already", "\"ab\"", 1, 0, P("%S", "\"ab\"")},
        {"quoted lone quote", "\"\"\"\"", 1, 0, P("%S", "\"")},
        {"quoted width", "  \"ab\"", 1, 0, P("%6S", "ab")},
        {"quoted precision", "\"a\"", 1, 0, P("%.1S", "abc")},
        {"percent", "%", 0, 0, P("%%")},
        {"newline then NUL", "A\n\0B"s, 0, 0, P("A\nB")},
        {"newline mode off", "A\nB", 0, 0, P("%-tA\nB")},
        {"newline mode on", "A\n\0B"s, 0, 0, P("%-t%+tA\nB")},
        // Errors: output of finished conversions stays, nothing of the failing one.
        {"infinity", "a", 0, 16, P("a%fb", HUGE_VAL)},
        {"nan", "", 0, 16, P("%e", std::nan(""))},
        {"nan in g", "1", 1, 16, P("%d%g", 1, std::nan(""))},
        {"unknown letter", "", 0, 13, P("%k")},
        {"format ends in spec", "1", 1, 13, P("%d%5", 1)},
        {"format ends at at", "", 0, 13, P("%@")},
        {"format ends after bang", "", 0, 13, P("%5!o")},
        {"block lookahead at end", "", 0, 13, P("%5!")},
        {"bad order suffix", "", 0, 13, P("%2!oxb", abcde)},
        {"bang is no letter", "", 0, 13, P("%!d", 1)},
        {"t needs sign", "", 0, 13, P("%t")},
        {"block count zero", "", 0, 13, P("%b", abcde)},
        {"block count negative", "", 0, 13, P("%*b", -1, abcde)},
        {"block long double", "", 0, 13, P("%2Lb", abcde)},
        {"block length ten digits", "", 0, 13, P("%*Zb", INT_MAX, abcde)},
        // Decimals whose text could not be counted in an int; nothing is written.
        {"e precision past an int", "1", 1, 13, P("%d%.2147483647e", 1, 1e-300)},
        {"E precision star", "", 0, 13, P("%.*E", INT_MAX, -1e300)},
        {"f precision past an int", "", 0, 13, P("%.2147483647f", 1e-300)},
        {"g precision past an int", "", 0, 13, P("%.2147483647g", 1e-300)},
        {"@2 integer precision past an int", "", 0, 13, P("%@2.2147483647d", 5)},
        {"@3 integer precision past an int", "", 0, 13, P("%@3.2147483647d", 5)},
        {"f array precision past an int", "", 0, 13, P("%.2147483647,2lf", two_doubles)},
        {"array count zero", "", 0, 13, P("%,0d", three)},
        {"array count negative", "", 0, 13, P("%,*d", -1, three)},
        {"L with d", "", 0, 13, P("%Ld", 1)},
        {"z with f", "", 0, 13, P("%zf", 1.0)},
        {"null string", "", 0, 5, P("%s", static_cast<char*>(nullptr))},
        {"null quoted", "", 0, 5, P("%S", static_cast<char*>(nullptr))},
        {"null count", "", 0, 5, P("%n", static_cast<int*>(nullptr))},
        {"null file", "", 0, 5, P("%F", static_cast<FILE*>(nullptr))},
        {"null array", "", 0, 5, P("%,3d", static_cast<int*>(nullptr))},
        {"null block", "", 0, 5, P("%3b", static_cast<char*>(nullptr))},
    };
}

}  // namespace

TEST(Print, FormatTable) {
    for (const print_case& c : print_cases()) {
        SCOPED_TRACE(c.name);
        // The filler is not NUL, so a terminator the engine fails to write shows up as a mismatch
        // instead of passing by luck.
        std::vector<char> out(1024, '\x7f');
        // No row expects -1, so a call that leaves the error unset fails its row.
        int error = -1;
        int count = c.call(out.data(), &error);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(error, c.error);
        // Compares one byte more than the expected text, which checks the final NUL too. The
        // length comes from the row because strlen would stop at an inner NUL. For a row that
        // expects nothing, this still requires out[0] to be NUL.
        EXPECT_EQ(std::string(out.data(), c.expected.size() + 1), c.expected + '\0');
    }
}

TEST(Print, WrittenCountAndLongFixedForms) {
    char out[1200];
    int n = -1, error = -1;
    // %n stores the characters written so far, "ab12c" making 5, and does not add to the returned
    // count, which stays 1 for the %d.
    EXPECT_EQ(test_sprintf(out, &error, "ab%dc%n", 12, &n), 1);
    EXPECT_EQ(n, 5);
    // No work-area limit: 309 integer digits, the point and 400 decimals.
    EXPECT_EQ(test_sprintf(out, &error, "%.400f", 1e308), 1);
    EXPECT_EQ(error, 0);
    // 309 + 1 + 400 = 710 characters, which with the NUL fit in the 1200 bytes of out.
    EXPECT_EQ(std::strlen(out), 710u);
    EXPECT_EQ(out[0], '1');
    // The integer digits fill places 0 to 308, which puts the point at 309.
    EXPECT_EQ(out[309], '.');
    // The literal becomes the smallest subnormal double, about 4.9407e-324, so three decimals give
    // 4.941 and not 4.900.
    EXPECT_EQ(test_sprintf(out, &error, "%.3e", 4.9e-324), 1);
    EXPECT_STREQ(out, "4.941e-324");
}

TEST(Print, FileContents) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string text(5000, 'q');
    std::fputs(text.c_str(), file);
    // fputs leaves the position at the end, and C requires a repositioning between writing a
    // stream and reading it; without this %F would not find the text.
    std::rewind(file);
    std::vector<char> out(6000);
    int error = -1;
    // The file counts as one conversion however long it is. The output needs 5000 + 2 brackets + 1
    // NUL = 5003 bytes of the 6000.
    EXPECT_EQ(test_sprintf(out.data(), &error, "<%F>", file), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(out.data()), "<" + text + ">");
    std::fclose(file);
}

TEST(Print, NullArguments) {
    int error = -1;
    // A null destination and a null format are reported differently: 5 for the first, 13 for the
    // second. Both return 0.
    EXPECT_EQ(test_sprintf(nullptr, &error, "x"), 0);
    EXPECT_EQ(error, 5);
    char out[4];
    EXPECT_EQ(test_sprintf(out, &error, nullptr), 0);
    EXPECT_EQ(error, 13);
}

// ---------------------------------------------------------------- session mode

TEST(PrintSession, NewlineSendsWithEnd) {
    // The stream records each raw write as its bytes and whether END went with the last of them,
    // which is what the session tests compare.
    test_stream s;
    int error = -1;
    EXPECT_EQ(test_printf(s, &error, "%d\n", 42), 1);
    // A newline in the format sends the buffer at once and sets END; the caller does not need to
    // flush.
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"42\n", true}}));
}

TEST(PrintSession, OutputWaitsForNewline) {
    test_stream s;
    int error = -1;
    // Nothing ends the message here, so the two digits stay in the stream's buffer after the call
    // returns. The next call's newline sends them together with itself, as one write.
    test_printf(s, &error, "%d", 42);
    EXPECT_TRUE(s.writes.empty());
    test_printf(s, &error, "\n");
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"42\n", true}}));
}

TEST(PrintSession, NewlineModeOffWaits) {
    test_stream s;
    int error = -1;
    // With "%-t" the newline is an ordinary character: it neither sends the buffer nor sets END,
    // so all three characters wait for the explicit flush.
    test_printf(s, &error, "%-ta\nb");
    EXPECT_TRUE(s.writes.empty());
    fmt_flush(s, 2);
    // This flush sends the bytes without END, even though a newline is among them.
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"a\nb", false}}));
}

TEST(PrintSession, FullBufferGoesOutWithoutEnd) {
    test_stream s;
    int error = -1;
    std::string format(300, 'x');
    test_printf(s, &error, format.c_str());
    // 300 characters through a buffer of 128 make two full writes, and 300 - 2 * 128 = 44 are left
    // waiting. END stays false because the message has not ended.
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[0], (recorded_write{std::string(128, 'x'), false}));
    EXPECT_EQ(s.writes[1], (recorded_write{std::string(128, 'x'), false}));
    EXPECT_EQ(s.write_fill, 44u);
    // A long string bypasses the empty buffer in one write.
    test_stream t;
    EXPECT_EQ(test_printf(t, &error, "%s", format.c_str()), 1);
    EXPECT_EQ(t.writes, (std::vector<recorded_write>{{format, false}}));
}

TEST(PrintSession, LiteralRunsLeaveAsCharactersDo) {
    // A literal run goes into the buffer in pieces; the raw writes must fall where "%c" for
    // each character (and "%C" for a newline that ends a message) puts them.
    const std::string texts[] = {"*IDN?\n", "ab\ncd\n\nef", std::string(300, 'x') + "\n",
                                 "a\rb\r\n\x01\xff", "1234567\n89"};
    // Size 1 puts a border after each character, 2, 3 and 7 let borders fall at different places
    // within the texts, and with 128 only the long run crosses one.
    for (int size : {1, 2, 3, 7, 128}) {
        for (const std::string& text : texts) {
            for (bool newline_mode : {true, false}) {
                SCOPED_TRACE("size " + std::to_string(size) + ", newline mode " +
                             std::to_string(newline_mode) + ": " + text);
                // Two streams get the same text and the same buffer size; runs takes it as one
                // format and chars takes it one character per call.
                test_stream runs, chars;
                fmt_setbuf(runs, 2, size);
                fmt_setbuf(chars, 2, size);
                int error = -1;
                const std::string format = (newline_mode ? "" : "%-t") + text;
                test_printf(runs, &error, format.c_str());
                EXPECT_EQ(error, 0);
                for (char c : text) {
                    // "%C" sends with END, which is what a newline in a format does while newline
                    // mode is on. With the mode off the newline has to go through "%c" like the
                    // rest.
                    const bool ends = c == '\n' && newline_mode;
                    test_printf(chars, &error, ends ? "%C" : "%c", c);
                }
                EXPECT_EQ(runs.writes, chars.writes);
                // The writes alone would miss a difference in what is still unsent. At size 128
                // the "ef" after the last newline of "ab\ncd\n\nef" appears only in the buffer.
                EXPECT_EQ(runs.write_fill, chars.write_fill);
                EXPECT_EQ(std::string(runs.write_buffer, runs.write_fill),
                          std::string(chars.write_buffer, chars.write_fill));
            }
        }
    }
}

TEST(PrintSession, LiteralRunFailingMidwayKeepsWhatCharactersKeep) {
    // A time-out drops what was being sent, another error keeps it buffered for a later send.
    for (const char* text : {"abcdefghij", "ab\ncd\nef"}) {
        for (int result : {15, 17}) {
            SCOPED_TRACE(std::string(text) + " failing with " + std::to_string(result));
            test_stream runs, chars;
            fmt_setbuf(runs, 2, 4);
            fmt_setbuf(chars, 2, 4);
            // The first raw write succeeds and the second fails. With a buffer of 4, "abcdefghij"
            // gets "abcd" out and fails on "efgh"; "ab\ncd\nef" gets "ab\n" out and fails on
            // "cd\n".
            runs.write_results = {0, result};
            chars.write_results = {0, result};
            // char_error starts at 0, not -1, because the loop below runs only while it is 0.
            int error = -1, char_error = 0;
            test_printf(runs, &error, text);
            // Stops at the first error, as the single call on the literal run does; going on would
            // put later characters into the buffer and spoil the comparison.
            for (const char* c = text; *c != '\0' && char_error == 0; ++c)
                test_printf(chars, &char_error, *c == '\n' ? "%C" : "%c", *c);
            EXPECT_EQ(error, result);
            EXPECT_EQ(char_error, result);
            EXPECT_EQ(runs.writes, chars.writes);
            EXPECT_EQ(std::string(runs.write_buffer, runs.write_fill),
                      std::string(chars.write_buffer, chars.write_fill));
            // Flushing both brings out whatever each stream kept after the failure, so the second
            // comparison of the writes also covers the later send.
            fmt_flush(runs, 0x10);
            fmt_flush(chars, 0x10);
            EXPECT_EQ(runs.writes, chars.writes);
        }
    }
}

TEST(PrintSession, CharWithEndAndIndefiniteBlock) {
    test_stream s;
    int error = -1;
    // "%C" sends its character with END along with what was already waiting, so the plain 'a' goes
    // out in the same write.
    test_printf(s, &error, "a%C", 'b');
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"ab", true}}));
    test_stream t;
    // The newline that closes an indefinite block carries END, and the call stops there: "zz" is
    // never written and the count is 0, yet the error is 0.
    EXPECT_EQ(test_printf(t, &error, "%2Bzz", "AB"), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(t.writes, (std::vector<recorded_write>{{"#0AB\n", true}}));
}

TEST(PrintSession, FlushEachCall) {
    test_stream s;
    // A negative size sets a buffer of that many bytes, here 16, and also turns on a flush at the
    // end of each call.
    fmt_setbuf(s, 2, -16);
    EXPECT_EQ(s.flush_each_call, 1);
    EXPECT_EQ(s.write_size, 16u);
    int error = -1;
    test_printf(s, &error, "%d", 5);
    // The flush at the end of the call does not end the message, so END is false.
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"5", false}}));
}

TEST(PrintSession, TimeOutDiscardsTheBuffer) {
    test_stream s;
    s.write_results = {15};
    int error = -1;
    // Both conversions finished before the newline started the failing write, so the count is 2
    // although nothing reached the device.
    EXPECT_EQ(test_printf(s, &error, "%d%d\n", 4, 2), 2);
    EXPECT_EQ(error, 15);
    EXPECT_EQ(s.write_fill, 0u);
    // Only the new newline may go out now. If the time-out had kept the buffer, this write would
    // be "42\n\n".
    test_printf(s, &error, "\n");
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"\n", true}}));
}

TEST(PrintSession, OtherWriteErrorKeepsTheBuffer) {
    test_stream s;
    s.write_results = {17};
    int error = -1;
    // The digits are literal text here, not conversions, so the count is 0 with or without the
    // error.
    EXPECT_EQ(test_printf(s, &error, "42\n"), 0);
    EXPECT_EQ(error, 17);
    // All three characters, the newline included, stay buffered, so the flush below can send the
    // whole message again with END.
    EXPECT_EQ(s.write_fill, 3u);
    fmt_flush(s, 0x10);
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"42\n", true}}));
}

TEST(PrintSession, ErrorKeepsEarlierConversions) {
    test_stream s;
    int error = -1;
    // The two finished conversions stay in the buffer and in the count when "%k" fails. The error
    // itself sends nothing; it takes the flush to bring out "12".
    EXPECT_EQ(test_printf(s, &error, "%d%d%k", 1, 2), 2);
    EXPECT_EQ(error, 13);
    fmt_flush(s, 2);
    EXPECT_EQ(s.writes, (std::vector<recorded_write>{{"12", false}}));
}

TEST(Print, PointWhateverTheLocale) {
    const char* saved = std::setlocale(LC_ALL, nullptr);
    // A copy is needed because the string setlocale returns may be overwritten by the next
    // setlocale call.
    std::string restore = saved ? saved : "C";
    // A failed setlocale changes nothing, so the skip can leave without restoring the locale.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale";
    char out[64];
    int error = -1;
    // The German locale has a comma as its decimal point, so an engine that relied on the C
    // library's formatting would print "1,50" here.
    test_sprintf(out, &error, "%.2f;%e", 1.5, 2.5);
    double value = 0;
    // Reading has the same trap: under this locale strtod stops at the '.' and would give 3.
    int count = test_sscanf("3.25", &error, "%lf", &value);
    // The process's locale is put back before the results are checked, so later tests do not run
    // under the German one.
    std::setlocale(LC_ALL, restore.c_str());
    EXPECT_STREQ(out, "1.50;2.500000e+00");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(value, 3.25);
}
