// The command of each row, operator stripping and the check of "!" rows.
#include <gtest/gtest.h>

#include "list_transfer.h"
#include "terminal_state.h"

namespace morvane {
namespace {

// The rows run through ListTransferProtocol, which turns a grid row into something to send, a
// check, an error or nothing. Get List looks at column 1 alone: a name there becomes "? NAME", and
// an empty one is a syntax error even if column 2 holds 25. When sending, a settings row without
// an operator gets "= " in front, while "=NAME" keeps its own and becomes "=NAME 25". Profile and
// test rows carry the operator in column 1, so name and value move one column right.
TEST(ListTransfer, TheCommandOfARow) {
    using K = RowCommand::Kind;
    // In these rows text is filled for kSend alone; the other kinds expect it empty, so a command
    // left over in a rejected row fails the test.
    struct Case {
        bool get_list;
        int32_t type;
        const char *c1, *c2, *c3;
        K kind;
        const char* text;
    };
    // An "=" needs both name and value, and a "?" needs a name; with either missing the row is a
    // syntax error. A "!" row gives kCheck and no text, because it judges a reply already received
    // and sends nothing.
    const Case cases[] = {
        {true, kChamberSettingsFile, "NAME", "", "", K::kSend, "? NAME"},
        {true, kTestListFile, "?", "NAME", "", K::kSend,
         "? ?"},  // Get List asks for column 1 whatever the type
        {true, kChamberSettingsFile, "", "25", "", K::kSyntaxError, ""},
        {false, kChamberSettingsFile, "NAME", "25", "", K::kSend, "= NAME 25"},
        {false, kChamberSettingsFile, "=NAME", "25", "", K::kSend, "=NAME 25"},
        {false, kChamberSettingsFile, "UUT MODEL", "X7", "", K::kSend, "= UUT MODEL X7"},
        {false, kChamberSettingsFile, "NAME", "", "", K::kSyntaxError, ""},
        {false, kProfileFile, "=", "NAME", "25", K::kSend, "= NAME 25"},
        {false, kProfileFile, "=", "NAME", "", K::kSyntaxError, ""},
        {false, kTestListFile, "?", "NAME", "", K::kSend, "? NAME"},
        {false, kTestListFile, "=", "NAME", "25", K::kSend, "= NAME 25"},
        {false, kTestListFile, "!", "NAME", "25", K::kCheck, ""},
        {false, kTestListFile, "#", "", "", K::kSyntaxError, ""},  // a "# PAUSE" row
        {false, kTestListFile, "?", "", "", K::kSyntaxError, ""},
        {false, kTestListFile, "#X", "Y", "", K::kNone, ""},
        {false, kNoList, "", "", "", K::kNone, ""},
    };
    // The three columns are printed with a failure because the cases have no names of their own.
    for (const Case& c : cases) {
        const RowCommand got =
            ListTransferProtocol(c.get_list, c.type, QString::fromLatin1(c.c1),
                                 QString::fromLatin1(c.c2), QString::fromLatin1(c.c3));
        EXPECT_EQ(got.kind, c.kind) << c.c1 << "|" << c.c2 << "|" << c.c3;
        EXPECT_EQ(got.text, QString::fromLatin1(c.text)) << c.c1 << "|" << c.c2 << "|" << c.c3;
    }
}

// The blank after the operator is optional, so "= NAME 25" and "=NAME 25" both give "NAME 25", and
// text without an operator comes back unchanged.
TEST(ListTransfer, StripOperatorRemovesOneLeadingOperator) {
    EXPECT_EQ(StripOperator(QStringLiteral("= NAME 25")), "NAME 25");
    EXPECT_EQ(StripOperator(QStringLiteral("=NAME 25")), "NAME 25");
    EXPECT_EQ(StripOperator(QStringLiteral("? NAME")), "NAME");
    EXPECT_EQ(StripOperator(QStringLiteral("NAME 25")), "NAME 25");
}

// CheckRow compares as numbers where it can and as text otherwise. With expected 25 and tolerance
// 0.5, a reply of 25.5 is off by exactly 0.5 and passes, while 25.6 is off by 0.6 and fails.
TEST(ListTransfer, CheckRows) {
    using V = CheckVerdict;
    struct Case {
        const char *reply, *expected, *tolerance;
        V verdict;
    };
    // An empty reply against an empty expected value, quoted or not, gives no verdict; if just one
    // side is empty the row fails.
    const Case cases[] = {
        {"25.4", "25", "0.5", V::kPassed},
        {"25.5", "25", "0.5", V::kPassed},  // at the edge
        {"24.5", "25", "0.5", V::kPassed},
        {"25.6", "25", "0.5", V::kFailed},
        {"24.4", "25", "0.5", V::kFailed},
        {"25.3", "25", "0.3", V::kPassed},  // 0.3000000000000007 in double, 0.3 in single precision
        {"25.31", "25", "0.3", V::kFailed},
        {"25", "25", "", V::kPassed},  // no tolerance: only an equal number
        {"25.0", "25", "", V::kPassed},
        {"25.1", "25", "", V::kFailed},
        {"25.4", "25", "-0.5", V::kPassed},  // the tolerance counts as absolute
        {"25.4", "25", "0.5 degrees", V::kPassed},
        {" 25.4\r\n", "25", "0.5", V::kPassed},
        {"abc", "25", "0.5", V::kFailed},
        {"", "25", "0.5", V::kFailed},
        {"PASSED", "25", "0.5", V::kFailed},  // two check rows in a row
        {"OK", "\"OK\"", "", V::kPassed},
        {"OK", "OK", "", V::kPassed},
        {"OK1", "\"OK\"", "", V::kFailed},
        {"O", "\"OK\"", "", V::kFailed},
        {"ok", "OK", "", V::kFailed},  // letter case counts
        {"two words", "\"two words\"", "", V::kPassed},
        {"A\"B\"", "\"A\"B\"", "", V::kPassed},  // only the outer pair goes
        {"", "OK", "", V::kFailed},
        {"OK", "", "", V::kFailed},
        {"", "", "", V::kNoVerdict},
        {"", "\"\"", "", V::kNoVerdict},
        // Numbers that cannot be read or compared fail; none raises an error.
        {"1E999", "0", "0.5", V::kFailed},
        {"&HFFFFFFFFF", "0", "0.5", V::kFailed},
        {"1e300", "0", "1e300", V::kFailed},  // beyond a Single
        {"1", "0", "1E999", V::kFailed},
        {"0", "1E999", "0.5", V::kFailed},  // not numeric: compared as text
    };
    // The values are printed in quotes so that an empty reply or one with blanks around it can be
    // recognised in the failure message.
    for (const Case& c : cases)
        EXPECT_EQ(CheckRow(QString::fromLatin1(c.reply), QString::fromLatin1(c.expected),
                           QString::fromLatin1(c.tolerance)),
                  c.verdict)
            << "reply '" << c.reply << "' expected '" << c.expected << "' tolerance '"
            << c.tolerance << "'";
}

}  // namespace
}  // namespace morvane
