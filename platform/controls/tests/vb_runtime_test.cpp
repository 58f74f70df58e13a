/*
 * Checks the VB runtime functions that turn text into numbers and back, round, format and cut
 * strings, mostly by tables of input and expected result. The functions differ on purpose in what
 * they accept: Val reads as far as it can, IsNumeric and CSng want the whole text to be a number,
 * and CLngHex takes bare hexadecimal digits. Failures come as a VbError, so tables that mix
 * results and errors carry an error column where 0 means a normal return. The fixture runs every
 * test under a locale with a decimal comma.
 */
#include "controls/vb_runtime.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "controls/vb_error.h"

namespace vb {
namespace {

// Every number is read and written with "." whatever the locale: the tables run under a
// German locale, whose decimal separator is ",".
class VbRuntime : public ::testing::Test {
protected:
    // setlocale returns null when the German locale is not installed. The ASSERT then fails the
    // test without running its body, so a run under the wrong locale cannot pass.
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr); }
    // The locale belongs to the whole process, so it is set back for whatever runs next.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(VbRuntime, ValReadsTheLeadingNumber) {
    // Blanks, tabs and line ends are skipped even between digits, so "1 2 3" is 123. Reading stops
    // at the first character that does not fit: "1,5" gives 1, and "1e" gives 1 because no
    // exponent follows. Hexadecimal up to FFFF is taken as a signed 16-bit number, so &HFFFF is -1
    // while &H10000 is 65536. Numbers too small for a Double become 0 without an error.
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"250", 250},       {"  12.5abc", 12.5},
        {"1 2 3", 123},     {"-.5", -0.5},
        {"1,5", 1},         {"", 0},
        {"abc", 0},         {"1e3", 1000},
        {"2.5D2", 250},     {"1e", 1},
        {"&HFF", 255},      {"&HFFFF", -1},
        {"&H10000", 65536}, {"&O17", 15},
        {"+7", 7},          {"\t4\n2", 42},
        {"5000", 5000},     {".", 0},
        {"1E-999", 0},      {"-1e-400", 0},
        {"0e999", 0},       {"1.7976931348623157E+308", 1.7976931348623157e308},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(Val(QString::fromLatin1(c.text)), c.value) << c.text;
}

// Beyond the range of a Double, or past 32 bits in hexadecimal or octal, Val raises Overflow
// and IsNumeric says no, so a check never compares a number it could not read.
TEST_F(VbRuntime, NumbersBeyondRangeOverflowAndAreNotNumeric) {
    // Str keeps 15 digits and so rounds the largest Double up to 1.79769313486232E+308, which no
    // longer fits. Nine F digits are 36 bits and eleven octal sevens are 33. "1000e306" shows that
    // the range applies to the whole value, 1e309, and not to the exponent alone.
    const QString texts[] = {QStringLiteral("1E999"),         Str(-1.7976931348623157e308),
                             QStringLiteral("-1e400"),        QStringLiteral("&HFFFFFFFFF"),
                             QStringLiteral("&O77777777777"), QStringLiteral("1000e306")};
    for (const QString& text : texts) {
        EXPECT_FALSE(IsNumeric(text)) << text.toStdString();
        try {
            Val(text);
            ADD_FAILURE() << text.toStdString() << " read without an error";
        } catch (const VbError& e) {
            EXPECT_EQ(e.number(), 6) << text.toStdString();
        }
    }
    // Eight F digits fill exactly 32 bits, which still fits, and are read as a signed number.
    EXPECT_TRUE(IsNumeric(QStringLiteral("&HFFFFFFFF")));
    EXPECT_DOUBLE_EQ(Val(QStringLiteral("&HFFFFFFFF")), -1);
}

TEST_F(VbRuntime, IsNumericWantsOneWholeNumber) {
    // Blanks around the number are allowed, but nothing else may be left over: "12a" is refused
    // although Val would read 12 from it. A prefix or a sign without digits is no number either.
    const struct {
        const char* text;
        bool numeric;
    } cases[] = {
        {"1", true},   {" 59999 ", true}, {"-3.5", true}, {"1e5", true},  {"&H1F", true},
        {".5", true},  {"", false},       {" ", false},   {"12a", false}, {"1.2.3", false},
        {"&H", false}, {"1,5", false},    {"abc", false}, {"-", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsNumeric(QString::fromLatin1(c.text)), c.numeric) << c.text;
}

TEST_F(VbRuntime, CLngHexReadsThirtyTwoBits) {
    // Unlike Val, this reads FFFF as 65535; only the full 32 bits make the value negative. Leading
    // zeros do not count, so ten digits can still be 1, while nine significant digits overflow.
    // "123456789G" is a type mismatch and not an overflow, so a wrong character outweighs the
    // length. An empty text gives 0.
    const struct {
        const char* digits;
        long value;  // or the error raised
        long error;
    } cases[] = {
        {"FFFF", 65535, 0},  {"8000", 32768, 0},   {"ffff", 65535, 0},
        {"0", 0, 0},         {"00", 0, 0},         {"7FFFFFFF", 2147483647, 0},
        {"FFFFFFFF", -1, 0}, {"0000000001", 1, 0}, {"10000", 65536, 0},
        {"123456789", 0, 6}, {"FFFFFFFFF", 0, 6},  {"", 0, 0},
        {"xyz", 0, 13},      {"2.5", 0, 13},       {"FF FF", 0, 13},
        {" FF", 0, 13},      {"-1", 0, 13},        {"123456789G", 0, 13},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(CLngHex(QString::fromLatin1(c.digits)), c.value) << c.digits;
            // Reached only when the conversion returned, so this catches a row that should have
            // raised an error.
            EXPECT_EQ(c.error, 0) << c.digits;
        } catch (const VbError& e) {
            EXPECT_EQ(e.number(), c.error) << c.digits;
        }
    }
}

TEST_F(VbRuntime, RuntimeTextsOfTheNumbers) {
    // Only the number is passed in; the description has to come from the runtime's own texts.
    const struct {
        long number;
        const char* text;
    } cases[] = {{6, "Overflow"},
                 {11, "Division by zero"},
                 {13, "Type mismatch"},
                 {57, "Device I/O error"},
                 {9, "Subscript out of range"}};
    for (const auto& c : cases) {
        try {
            RaiseError(c.number);
        } catch (const VbError& e) {
            EXPECT_EQ(e.number(), c.number);
            EXPECT_EQ(e.description(), QLatin1String(c.text));
        }
    }
}

TEST_F(VbRuntime, CIntAndCLngRoundHalfToEven) {
    // A half goes to the even neighbour: 0.5 to 0, but 1.5 and 2.5 both to 2, and 249.5 to 250.
    // Both functions must agree on each row.
    const struct {
        double in;
        int out;
    } cases[] = {
        {0.5, 0},   {1.5, 2},    {2.5, 2},     {-0.5, 0},
        {-1.5, -2}, {2.4999, 2}, {249.5, 250}, {32767, 32767},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CInt(c.in), c.out) << c.in;
        EXPECT_EQ(CLng(c.in), c.out) << c.in;
    }
    // Too large for CInt, so it is checked with CLng alone; the even neighbour is the lower one.
    EXPECT_EQ(CLng(59998.5), 59998);
    // 32767.5 rounds to the even 32768, one more than a 16-bit integer holds. 3e9 lies beyond the
    // 32-bit limit of 2147483647.
    EXPECT_THROW(CInt(32767.5), VbError);
    EXPECT_THROW(CLng(3e9), VbError);
    try {
        CInt(40000);
    } catch (const VbError& e) {
        EXPECT_EQ(e.number(), 6);
        EXPECT_EQ(e.description(), "Overflow");
    }
}

TEST_F(VbRuntime, StrHasItsLeadingBlank) {
    // The blank stands where a minus sign would be, and there is no zero before the point. Fifteen
    // digits are kept: 123456789012345 is still written out, while 1e15 needs sixteen and turns to
    // exponent form. On the small side .0001 is written out and 1e-5 is not.
    const struct {
        double in;
        const char* out;
    } cases[] = {
        {3, " 3"},
        {-3, "-3"},
        {0, " 0"},
        {0.5, " .5"},
        {-0.5, "-.5"},
        {2.5, " 2.5"},
        {1e15, " 1E+15"},
        {1e-5, " 1E-05"},
        {0.0001, " .0001"},
        {123456789012345.0, " 123456789012345"},
        {1.0 / 3, " .333333333333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(Str(c.in), QString::fromLatin1(c.out)) << c.in;
}

TEST_F(VbRuntime, CStrOfASingleKeepsSevenDigits) {
    // Unlike Str there is no leading blank, and the zero before the point stays. 12345678 has
    // eight digits, one too many, so it is rounded to 1.234568 and given an exponent.
    const struct {
        float in;
        const char* out;
    } cases[] = {
        {0.5f, "0.5"},
        {2.5f, "2.5"},
        {-1.25f, "-1.25"},
        {1.0f / 3, "0.3333333"},
        {12345678.0f, "1.234568E+07"},
        {0.0f, "0"},
        {100.0f, "100"},
    };
    for (const auto& c : cases) EXPECT_EQ(CStrSingle(c.in), QString::fromLatin1(c.out)) << c.in;
}

TEST_F(VbRuntime, CSngConvertsOneNumberOrRaises) {
    // -1e39 is a good Double but beyond a Single, whose limit is about 3.4e38, so it overflows.
    // 1e999 does not even fit a Double and counts as a type mismatch, in line with IsNumeric. A
    // number too small becomes 0.
    const struct {
        const char* text;
        float value;
        long error;  // 0: converts to `value`
    } cases[] = {
        {"50", 50, 0},
        {" -12.5 ", -12.5f, 0},
        {"1E3", 1000, 0},
        {"&H10", 16, 0},
        {"1e-999", 0, 0},
        {"0.5", 0.5f, 0},
        {"", 0, kErrTypeMismatch},
        {"abc", 0, kErrTypeMismatch},
        {"12abc", 0, kErrTypeMismatch},
        {"1,5", 0, kErrTypeMismatch},
        {"1e999", 0, kErrTypeMismatch},  // beyond a Double: not a number at all
        {"-1e39", 0, kErrOverflow},
        {"1000000000000000000000000000000000000000", 0, kErrOverflow},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(CSng(QString::fromLatin1(c.text)), c.value) << c.text;
            EXPECT_EQ(c.error, 0) << c.text << " converted";
        } catch (const VbError& e) {
            EXPECT_EQ(e.number(), c.error) << c.text;
        }
    }
}

TEST_F(VbRuntime, Format5RoundsHalfAwayFromZero) {
    // The half is judged on the decimal digits, so 1.000005 goes up to 1.00001 and its negative
    // goes down to -1.00001. 9.999995 carries into a new digit. A negative number that rounds to
    // zero loses its sign. Infinity and NaN have fixed texts, in the style of the Microsoft C
    // runtime.
    const struct {
        double in;
        const char* out;
    } cases[] = {
        {2.5, "2.50000"},
        {0, "0.00000"},
        {1.000005, "1.00001"},
        {-1.000005, "-1.00001"},
        {0.123456789, "0.12346"},
        {12345.6, "12345.60000"},
        {9.999995, "10.00000"},
        {-0.000001, "0.00000"},
        {1e-7, "0.00000"},
        {0.000005, "0.00001"},
        {123456789.123456, "123456789.12346"},
        {HUGE_VAL, "1.#INF"},
        {-HUGE_VAL, "-1.#INF"},
        {std::nan(""), "-1.#IND"},
    };
    for (const auto& c : cases) EXPECT_EQ(Format5(c.in), QString::fromLatin1(c.out)) << c.in;
}

TEST_F(VbRuntime, HexTrimSplitReplace) {
    // The braces pick the overload by integer width, and the width decides the digits of a
    // negative number: eight for 32 bits, four for 16.
    EXPECT_EQ(Hex(int32_t{255}), "FF");
    EXPECT_EQ(Hex(int32_t{-1}), "FFFFFFFF");
    EXPECT_EQ(Hex(int16_t{-1}), "FFFF");
    EXPECT_EQ(Hex(int32_t{0}), "0");

    // Only blanks are trimmed: the tab near the end stays, and it keeps the trimming from going
    // further.
    EXPECT_EQ(Trim(QStringLiteral("  a b \t ")), "a b \t");
    EXPECT_EQ(LTrim(QStringLiteral("  x ")), "x ");
    EXPECT_EQ(RTrim(QStringLiteral("  x ")), "  x");

    // An empty text splits into no parts at all, not into one empty part. Two separators in a row,
    // or one at the end, do give an empty part.
    EXPECT_TRUE(Split(QString()).isEmpty());
    EXPECT_EQ(Split(QStringLiteral("a  b")), (QStringList{"a", "", "b"}));
    EXPECT_EQ(Split(QStringLiteral("GPIB0::22"), QStringLiteral("::")),
              (QStringList{"GPIB0", "22"}));
    EXPECT_EQ(Split(QStringLiteral("A;B;"), QStringLiteral(";")), (QStringList{"A", "B", ""}));

    EXPECT_EQ(Replace(QStringLiteral("<01:23.5<01:"), QStringLiteral("<01:"), QString()), "23.5");
    // An empty search text matches nothing, so the text comes back unchanged.
    EXPECT_EQ(Replace(QStringLiteral("abc"), QString(), QStringLiteral("x")), "abc");
}

TEST_F(VbRuntime, TextIsOneBytePerCharacter) {
    // The literal is split because C is itself a hexadecimal digit: written together, \xB0C would
    // be read as one escape. The length is given so that it does not depend on the bytes
    // themselves.
    const QByteArray bytes(
        "\xB0"
        "C\xFF\x01",
        4);
    EXPECT_EQ(FromLatin1(bytes).size(), 4);
    EXPECT_EQ(ToLatin1(FromLatin1(bytes)), bytes);
    // The euro sign has no place in Latin-1, so it becomes a question mark and cannot be converted
    // back.
    EXPECT_EQ(ToLatin1(QString(QChar(0x20AC))), QByteArray("?"));
}

}  // namespace
}  // namespace vb
