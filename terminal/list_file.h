// Command-list files: the list type from the file name, the grid layout of each type,
// line ends, and the line grammar of chamber settings, profiles and test lists.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

#include "terminal_state.h"

namespace morvane {

// The last three letters of the path, in any case: "oxs", "oxp" or "tst"; any other ending
// keeps `current`.
int32_t ListTypeFromPath(const QString& path, int32_t current);

// Columns, row-0 headers and widths (twips) of the grid for one list type.
struct GridLayout {
    int cols;
    std::array<const char*, 6> headers;
    std::array<int, 6> widths;
};
inline constexpr GridLayout kNeutralLayout{5, {"", "", "", "", ""}, {405, 705, 810, 6000, 1155}};
// The layout of a list type, or null for a value that names none.
const GridLayout* LayoutOf(int32_t list_type);

// The lines of a file in the single-byte code page. A line ends at CR LF, a lone CR or a
// lone LF; a last line without an end is a line too.
QStringList SplitListLines(const QByteArray& bytes);

// A test list holds at most this many accepted "# CONST NAME = VALUE" lines.
inline constexpr int kMaxListConstants = 21;

struct ListLine {
    enum Kind { kEmpty, kComment, kCommand };
    struct Cell {
        int column;
        QString text;
    };
    Kind kind = kEmpty;
    QString comment;            // kComment: the text for the comments box, without its line end
    bool takes_row = false;     // kCommand: the line takes its row (the row counter moves on)
    std::vector<Cell> cells;    // kCommand: columns 1 to 4 as filled, in order
    bool format_error = false;  // the line breaks the grammar; `cells` holds what came before
};

// One line by the rules of `list_type`; `constants` counts the accepted constant lines of a
// test list (the one past the limit is a format error).
ListLine ParseListLine(const QString& line, int32_t list_type, int& constants);

}  // namespace morvane
