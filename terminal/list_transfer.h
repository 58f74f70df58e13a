// List transfer: the command each grid row sends, operator stripping and the check of a
// test list's "!" rows.
#pragma once

#include <QString>
#include <cstdint>

namespace morvane {

struct RowCommand {
    enum Kind {
        kSend,         // `text` goes out
        kNone,         // the row sends nothing; the transfer moves on at the next tick
        kCheck,        // a test list's check row
        kSyntaxError,  // a required cell is empty
    };
    Kind kind;
    QString text;
};

// ListTransferProtocol: the command of a row with the texts c1, c2, c3 of columns 1 to 3.
RowCommand ListTransferProtocol(bool get_list, int32_t list_type, const QString& c1,
                                const QString& c2, const QString& c3);

// A command beginning with "=" or "?" loses that character; the rest is trimmed.
QString StripOperator(const QString& command);

enum class CheckVerdict {
    kPassed,
    kFailed,
    kNoVerdict,  // reply and expected text both empty: nothing is written and the check passes
};

// The reply to the row above a check row against the row's expected value and tolerance:
// numerically in single precision when the expected text reads as a number, else as text
// (one pair of surrounding double quotes removed from the expected text).
CheckVerdict CheckRow(const QString& reply, const QString& expected, const QString& tolerance);

}  // namespace morvane
