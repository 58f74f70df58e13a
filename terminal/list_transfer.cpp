/*
 * Decides what a grid row means in a list transfer and whether a reply satisfies a check row. The
 * functions keep no state and send nothing themselves: the caller passes cell texts and acts on
 * the returned kind or verdict. A row marked as a check carries no text to send; CheckRow judges
 * it from the reply, the expected text and the tolerance.
 */
#include "list_transfer.h"

#include <cfloat>
#include <cmath>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "terminal_state.h"

namespace morvane {

namespace {

QString WithoutLineEnds(QString s) {
    s.remove(QLatin1Char('\r'));
    s.remove(QLatin1Char('\n'));
    return vb::Trim(s);
}

// The leading quote goes first, so the second search finds the next one, which is cut only if it
// is the last character. "OK" in quotes becomes OK, while an inner quote stops the search and
// keeps a closing one in place.
QString Unquoted(QString expected) {
    if (!expected.contains(QLatin1Char('"'))) return expected;
    if (expected.indexOf(QLatin1Char('"')) == 0) expected.remove(0, 1);
    const qsizetype quote = expected.indexOf(QLatin1Char('"'));
    if (quote >= 0 && quote == expected.size() - 1) expected.chop(1);
    return vb::Trim(expected);
}

// A value as a Single holds it; NaN where a Single cannot, so no comparison with it holds.
double single_or_nan(double value) {
    // The range test has to come before the cast, since converting a double beyond float's range
    // is undefined. A NaN fails the test as well and stays NaN.
    return std::fabs(value) <= FLT_MAX ? static_cast<float>(value) : NAN;
}

// A tolerance that Val throws on becomes NaN, so the check fails instead of the error leaving
// CheckRow.
double val_or_nan(const QString& text) {
    try {
        return vb::Val(text);
    } catch (const vb::VbError&) {
        return NAN;
    }
}

QString Joined(const QString& c1, const QString& c2, const QString& c3) {
    return vb::Trim(c1 + QLatin1Char(' ') + c2 + QLatin1Char(' ') + c3);
}

}  // namespace

RowCommand ListTransferProtocol(bool get_list, int32_t list_type, const QString& c1,
                                const QString& c2, const QString& c3) {
    // Getting a list comes before the list type and reads column 1 only: "TEMP" is sent as "?
    // TEMP".
    if (get_list) {
        if (c1.isEmpty()) return {RowCommand::kSyntaxError, {}};
        return {RowCommand::kSend, QStringLiteral("? ") + c1};
    }
    switch (list_type) {
    case kChamberSettingsFile: {
        if (c1.isEmpty() || c2.isEmpty()) return {RowCommand::kSyntaxError, {}};
        // A name that already holds "=" anywhere is sent as it is; otherwise "UUT 1" with "25"
        // becomes "= UUT 1 25".
        const QString name = c1.contains(QLatin1Char('=')) ? c1 : QStringLiteral("= ") + c1;
        return {RowCommand::kSend, vb::Trim(name + QLatin1Char(' ') + c2)};
    }
    case kProfileFile:
        if (c1.isEmpty() || c2.isEmpty() || c3.isEmpty()) return {RowCommand::kSyntaxError, {}};
        return {RowCommand::kSend, Joined(c1, c2, c3)};
    case kTestListFile:
        if (c1.isEmpty() || c2.isEmpty()) return {RowCommand::kSyntaxError, {}};
        // Column 3 may be empty here, and the trim in Joined drops the blank it leaves: "?",
        // "TEMP" and "" give "? TEMP".
        if (c1 == QLatin1String("=") || c1 == QLatin1String("?"))
            return {RowCommand::kSend, Joined(c1, c2, c3)};
        if (c1 == QLatin1String("!")) return {RowCommand::kCheck, {}};
        return {RowCommand::kNone, {}};
    default: return {RowCommand::kNone, {}};
    }
}

QString StripOperator(const QString& command) {
    if (command.startsWith(QLatin1Char('=')) || command.startsWith(QLatin1Char('?')))
        return vb::Trim(command.mid(1));
    return vb::Trim(command);
}

CheckVerdict CheckRow(const QString& reply_text, const QString& expected_text,
                      const QString& tolerance_text) {
    const QString reply = WithoutLineEnds(reply_text);
    const QString expected = Unquoted(WithoutLineEnds(expected_text));
    if (vb::IsNumeric(expected)) {
        if (!vb::IsNumeric(reply)) return CheckVerdict::kFailed;
        // Compared as Singles; what a Single cannot hold cannot be within a tolerance.
        const double tolerance = single_or_nan(std::fabs(val_or_nan(tolerance_text)));
        const double difference = single_or_nan(vb::Val(reply) - vb::Val(expected));
        // The limit itself passes, and a NaN on either side makes the comparison false. Reply
        // 25.25 against 25 with tolerance 0.5 differs by 0.25 and passes.
        const bool within = std::fabs(difference) <= tolerance;
        return within ? CheckVerdict::kPassed : CheckVerdict::kFailed;
    }
    if (reply.isEmpty() && expected.isEmpty()) return CheckVerdict::kNoVerdict;
    return reply == expected ? CheckVerdict::kPassed : CheckVerdict::kFailed;
}

}  // namespace morvane
