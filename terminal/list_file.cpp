/*
 * Turns the bytes of a command-list file into data for the grid. The path's ending picks the list
 * type, the bytes are cut into lines, and the parser sets comments aside and hands the other lines
 * to one routine per list type. Those routines only fill a ListLine with cells, a row flag and an
 * error flag; the caller writes the grid. The count of constants is the one thing carried from
 * line to line, so a file's lines go through in order with one counter that starts at zero.
 */
#include "list_file.h"

#include "controls/vb_runtime.h"

namespace morvane {

namespace {

// LayoutOf indexes this table with the list type itself, so the order of the entries has to follow
// the numeric order of the list-type constants, starting at 0. Places past `cols` hold a null
// header and a zero width; readers must stop at `cols`.
constexpr GridLayout kLayouts[] = {
    {4, {"Line", "Command", "Value", "Response"}, {405, 810, 6650, 1155}},
    {5, {"Line", "Operator", "Command", "Value", "Response"}, {405, 705, 840, 5650, 1155}},
    {6,
     {"Line", "Operator", "Command", "Value", "Tolerance", "Response"},
     {405, 705, 3240, 2535, 830, 1155}},
};

// Words `from` to the last, each followed by one blank, the whole trimmed.
QString JoinFrom(const QStringList& words, int from) {
    QString joined;
    for (int k = from; k < words.size(); ++k) joined += words[k] + QLatin1Char(' ');
    return vb::Trim(joined);
}

// A quoted value: each word added after a blank and trimmed again, so single inner blanks
// and the quotes stay.
QString JoinQuoted(const QStringList& words, int from) {
    // An empty word adds just a blank, which the next trim takes off again, so a run of blanks
    // shrinks to one. JoinFrom would keep the run.
    QString joined;
    for (int k = from; k < words.size(); ++k)
        joined = vb::Trim(joined + QLatin1Char(' ') + words[k]);
    return joined;
}

// Each line takes a row, even one whose cells stay blank. The name goes to column 1 and the value
// to column 2; a line without a blank is a name with an empty value.
void ChamberSettingsLine(const QString& line, ListLine& out) {
    out.takes_row = true;
    if (!line.contains(QLatin1Char(' '))) {
        out.cells = {{1, line}, {2, QString()}};
        return;
    }
    const QStringList words = vb::Split(line);
    // A name beginning with UUT, in any case, is two words long: "UUT 1 25" gives "UUT 1" and
    // "25", and "UUT 1" is a name without a value. With four words or more both cells are left
    // blank.
    if (line.left(3).compare(QLatin1String("UUT"), Qt::CaseInsensitive) == 0) {
        if (words.size() == 2) out.cells = {{1, line}, {2, QString()}};
        else if (words.size() == 3)
            out.cells = {{1, words[0] + QLatin1Char(' ') + words[1]}, {2, vb::Trim(words[2])}};
        else out.cells = {{1, QString()}, {2, QString()}};
        return;
    }
    // Only the leading word goes: the value may hold the name's letters too ("A 1A2").
    out.cells = {{1, words[0]}, {2, vb::Trim(line.mid(words[0].size()))}};
}

void ProfileLine(const QString& line, ListLine& out) {
    out.takes_row = true;
    // Other lines still use up a row, with no cells of their own.
    if (!line.startsWith(QLatin1Char('='))) return;
    const QStringList words = vb::Split(line);
    out.cells.push_back({1, words[0]});
    // "=" alone, or an operator joined to its command as in "=TEMP", makes one word. Column 1 is
    // filled before the error is set, so the user sees where reading stopped.
    if (words.size() < 2) {
        out.format_error = true;
        return;
    }
    out.cells.push_back({2, vb::Trim(words[1])});
    // "= RAMP 1 20 5" ends up as "=", "RAMP" and "1 20 5".
    out.cells.push_back({3, JoinFrom(words, 2)});
}

// Exactly five words: "# CONST A = 5" counts, but "# CONST A=5" has three and does not.
bool IsConstantLine(const QStringList& words) {
    return words.size() == 5 && words[0] == QLatin1String("#") &&
           words[1] == QLatin1String("CONST") && words[3] == QLatin1String("=");
}

void TestListLine(const QString& line, ListLine& out, int& constants) {
    const QStringList words = vb::Split(line);
    // The operators count only at the start of the line, "# PAUSE" anywhere in it. A line such as
    // "# PAUSE 5" fills column 1 with "#" and nothing else.
    out.takes_row = line.startsWith(QLatin1Char('!')) || line.startsWith(QLatin1Char('?')) ||
                    line.startsWith(QLatin1Char('=')) || line.contains(QLatin1String("# PAUSE"));
    if (!out.takes_row) {
        // The counter is last in the condition, so only well-formed constant lines raise it. The
        // 21st passes and the 22nd is the error; none of them takes a row.
        if (line.contains(QLatin1String("# CONST")) && IsConstantLine(words) &&
            ++constants > kMaxListConstants)
            out.format_error = true;
        return;
    }
    // The operator must stand apart: "?TEMP" takes a row, but matches no branch below and fills
    // column 1 only.
    const QString op = vb::Trim(words[0]);
    out.cells.push_back({1, op});
    if (op == QLatin1String("?")) {
        out.cells.push_back({2, JoinFrom(words, 1)});
    } else if (op == QLatin1String("=")) {
        if (words.size() < 2) {
            out.format_error = true;
            return;
        }
        out.cells.push_back({2, vb::Trim(words[1])});
        out.cells.push_back({3, JoinFrom(words, 2)});
    } else if (op == QLatin1String("!")) {
        if (words.size() < 3) {
            out.format_error = true;
            return;
        }
        out.cells.push_back({2, vb::Trim(words[1])});
        // A quote in the third word makes the rest of the line the value, with no tolerance.
        // Without one, "! TEMP 25 0.5" gives value "25" and tolerance "0.5"; the tolerance is
        // taken only when there are exactly four words.
        if (words[2].contains(QLatin1Char('"'))) {
            out.cells.push_back({3, JoinQuoted(words, 2)});
        } else {
            out.cells.push_back({3, vb::Trim(words[2])});
            if (words.size() == 4) out.cells.push_back({4, vb::Trim(words[3])});
        }
    }
}

}  // namespace

int32_t ListTypeFromPath(const QString& path, int32_t current) {
    const QString ending = path.right(3).toLower();
    if (ending == QLatin1String("oxs")) return kChamberSettingsFile;
    if (ending == QLatin1String("oxp")) return kProfileFile;
    if (ending == QLatin1String("tst")) return kTestListFile;
    return current;
}

const GridLayout* LayoutOf(int32_t list_type) {
    // The table has no entry outside this range, so a caller with an open list type must test for
    // null, as apply_layout does.
    if (list_type < kChamberSettingsFile || list_type > kTestListFile) return nullptr;
    return &kLayouts[list_type];
}

QStringList SplitListLines(const QByteArray& bytes) {
    const QString text = vb::FromLatin1(bytes);
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype k = 0; k < text.size(); ++k) {
        const QChar c = text[k];
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) continue;
        lines.push_back(text.mid(start, k - start));
        // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line. "A",
        // CR LF, CR LF, "B" gives "A", "" and "B".
        if (c == QLatin1Char('\r') && k + 1 < text.size() && text[k + 1] == QLatin1Char('\n')) ++k;
        start = k + 1;
    }
    // A file that ends with a line end gets no extra empty line here.
    if (start < text.size()) lines.push_back(text.mid(start));
    return lines;
}

ListLine ParseListLine(const QString& line, int32_t list_type, int& constants) {
    ListLine out;
    if (line.isEmpty()) return out;
    for (const QLatin1String mark : {QLatin1String("\\\\"), QLatin1String("//")}) {
        if (!line.startsWith(mark)) continue;
        out.kind = ListLine::kComment;
        // Takes out the mark wherever it occurs, not only in front: "// a//b" becomes " ab".
        out.comment = QString(line).remove(mark);
        return out;
    }
    out.kind = ListLine::kCommand;
    switch (list_type) {
    case kChamberSettingsFile: ChamberSettingsLine(line, out); break;
    case kProfileFile: ProfileLine(line, out); break;
    case kTestListFile: TestListLine(line, out, constants); break;
    default: break;  // no list type: the line takes no row
    }
    return out;
}

}  // namespace morvane
