// List files: the line grammar of each list type, line ends, and the reader filling the grid.
#include <QCoreApplication>
#include <QFileInfo>

#include "list_file.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

// The cells a line fills, columns 1 up, joined with "|".
QString Cells(const ListLine& line) {
    // Only the texts are joined, in the order the parser gave them. A line without cells and a
    // line with one empty cell both give "", while two empty cells give "|".
    QStringList texts;
    for (const ListLine::Cell& c : line.cells) texts << c.text;
    return texts.join(QLatin1Char('|'));
}

TEST(ListFile, LineGrammar) {
    // The first three are all commands to the parser: kRow and kNoRow differ in takes_row, and
    // kError stands for format_error. For a comment the cells field holds the comment's text
    // instead.
    enum Expect { kRow, kNoRow, kError, kComment, kEmpty };
    struct Case {
        int32_t type;
        const char* line;
        Expect expect;
        const char* cells;  // or the comment text
    };
    // The pairs to compare are those that differ by one word or blank. "UUT MODEL X7" splits after
    // its second word, yet "UUT A B C" takes a row with both cells empty. "! NAME 25 0.5" fills
    // four cells, but a fifth word drops the tolerance as well. "! NAME" is an error, while "!x 1
    // 2" takes a row holding only "!x". Runs of blanks shrink to one, even between quotes.
    const Case cases[] = {
        {kChamberSettingsFile, "NAME 25.0", kRow, "NAME|25.0"},
        {kChamberSettingsFile, "NAME", kRow, "NAME|"},
        {kChamberSettingsFile, "UUT MODEL X7", kRow, "UUT MODEL|X7"},
        {kChamberSettingsFile, "uut model x7", kRow, "uut model|x7"},
        {kChamberSettingsFile, "UUTSN 123", kRow, "UUTSN 123|"},
        {kChamberSettingsFile, "UUT A B C", kRow, "|"},
        {kChamberSettingsFile, "A 1A2", kRow, "A|1A2"},  // only the leading word is removed
        {kChamberSettingsFile, "TEMP 25 TEMP", kRow, "TEMP|25 TEMP"},
        {kChamberSettingsFile, " NAME 25", kRow, "|NAME 25"},
        {kChamberSettingsFile, "NAME  25 ", kRow, "NAME|25"},
        {kChamberSettingsFile, "TEMP\t25", kRow, "TEMP\t25|"},  // a tab is no blank
        {kChamberSettingsFile, " // not a comment", kRow, "|// not a comment"},
        {kProfileFile, "= NAME 25 30", kRow, "=|NAME|25 30"},
        {kProfileFile, "= NAME  25", kRow, "=|NAME|25"},
        {kProfileFile, "= NAME", kRow, "=|NAME|"},
        {kProfileFile, "? NAME", kRow, ""},
        {kProfileFile, "=NAME", kError, "=NAME"},
        {kTestListFile, "? NAME ARG", kRow, "?|NAME ARG"},
        {kTestListFile, "?", kRow, "?|"},
        {kTestListFile, "= NAME 25", kRow, "=|NAME|25"},
        {kTestListFile, "= NAME", kRow, "=|NAME|"},
        {kTestListFile, "=", kError, "="},
        {kTestListFile, "! NAME 25 0.5", kRow, "!|NAME|25|0.5"},
        {kTestListFile, "! NAME 25 0.5 X", kRow, "!|NAME|25"},
        {kTestListFile, "! NAME 25", kRow, "!|NAME|25"},
        {kTestListFile, "! NAME \"two words\"", kRow, "!|NAME|\"two words\""},
        {kTestListFile, "! NAME \"two  words\" ", kRow, "!|NAME|\"two words\""},
        {kTestListFile, "! NAME", kError, "!"},
        {kTestListFile, "!x 1 2", kRow, "!x"},
        {kTestListFile, "# PAUSE 5", kRow, "#"},
        {kTestListFile, "wait # PAUSE", kRow, "wait"},
        {kTestListFile, "# CONST LIMIT = 5", kNoRow, ""},
        {kTestListFile, "NAME 25", kNoRow, ""},
        {kTestListFile, " ? NAME", kNoRow, ""},
        {kNoList, "NAME 25", kNoRow, ""},
        {kChamberSettingsFile, "// first // second", kComment, " first  second"},
        {kTestListFile, "//", kComment, ""},
        {kProfileFile, "\\\\ note \\\\ x", kComment, " note  x"},
        {kNoList, "// kept without a list type", kComment, " kept without a list type"},
        {kChamberSettingsFile, "", kEmpty, ""},
    };
    for (const Case& c : cases) {
        // The parser counts constants through this reference, so each case starts from zero and
        // the table's order does not matter.
        int constants = 0;
        const ListLine got = ParseListLine(QString::fromLatin1(c.line), c.type, constants);
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " line '" + c.line + "'");
        switch (c.expect) {
        case kEmpty: EXPECT_EQ(got.kind, ListLine::kEmpty); break;
        case kComment:
            EXPECT_EQ(got.kind, ListLine::kComment);
            EXPECT_EQ(got.comment, QString::fromLatin1(c.cells));
            break;
        default:
            EXPECT_EQ(got.kind, ListLine::kCommand);
            EXPECT_EQ(got.format_error, c.expect == kError);
            // After a format error takes_row is left open, since the load stops there anyway.
            if (c.expect != kError) {
                EXPECT_EQ(got.takes_row, c.expect == kRow);
            }
            // Cells are compared for errors too: what was split off before the error stays in the
            // result, as "!" does for "! NAME". The reader puts such cells in the grid.
            EXPECT_EQ(Cells(got), QString::fromLatin1(c.cells));
        }
    }
}

TEST(ListFile, OnlyWellFormedConstantLinesCountAndTheTwentySecondIsAnError) {
    int constants = 0;
    // Each line misses the form "# CONST A = 5" by one detail: no equals sign, a word too many, a
    // second blank after the #, or text before it. None is an error, and none may use up a
    // constant.
    for (const char* other :
         {"# CONST A 5", "# CONST A = 5 6", "#  CONST A = 5", "x # CONST A = 5"}) {
        EXPECT_FALSE(
            ParseListLine(QString::fromLatin1(other), kTestListFile, constants).format_error)
            << other;
    }
    EXPECT_EQ(constants, 0);
    // One counter runs through all these calls, so the loop uses up the whole allowance and the
    // next well-formed line is refused.
    for (int k = 1; k <= kMaxListConstants; ++k)
        EXPECT_FALSE(
            ParseListLine(QStringLiteral("# CONST C%1 = %1").arg(k), kTestListFile, constants)
                .format_error);
    EXPECT_TRUE(
        ParseListLine(QStringLiteral("# CONST C22 = 22"), kTestListFile, constants).format_error);
}

// CR LF counts as one end, but LF CR as two, which gives two empty lines. An end after the last
// line adds no empty line, and empty input gives no lines at all.
TEST(ListFile, LinesEndAtCrLfCrOrLf) {
    EXPECT_EQ(SplitListLines("a\r\nb\rc\nd"), (QStringList{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitListLines("a\r\n\r\nb\n"), (QStringList{"a", "", "b"}));
    EXPECT_EQ(SplitListLines("\n\r"), (QStringList{"", ""}));
    EXPECT_EQ(SplitListLines(""), QStringList{});
    // The literal is split after \xB0 because a hex escape takes in every hex digit that follows,
    // and the C would become part of it. Each byte is read as one Latin-1 character, so B0 becomes
    // the degree sign.
    EXPECT_EQ(SplitListLines("25\xB0"
                             "C \xE9t\xE9"),
              QStringList{QStringLiteral("25°C été")});
}

// Case is ignored and no dot is needed, so "listtst" counts as a test list. The second argument is
// returned only for an unknown ending; a known one overrides it, as "list.Tst" does here.
TEST(ListFile, TypeFromTheLastThreeLetters) {
    EXPECT_EQ(ListTypeFromPath(QStringLiteral("/x/list.OXS"), kNoList), kChamberSettingsFile);
    EXPECT_EQ(ListTypeFromPath(QStringLiteral("list.oxp"), kNoList), kProfileFile);
    EXPECT_EQ(ListTypeFromPath(QStringLiteral("list.Tst"), kChamberSettingsFile), kTestListFile);
    EXPECT_EQ(ListTypeFromPath(QStringLiteral("listtst"), kNoList), kTestListFile);
    EXPECT_EQ(ListTypeFromPath(QStringLiteral("list.txt"), kProfileFile), kProfileFile);
    EXPECT_EQ(ListTypeFromPath(QStringLiteral("list.txt"), kNoList), kNoList);
}

// The reader in the window: files on disk into the grid and the comments box.
class ListFiles : public TerminalTest {
protected:
    QString write(const QString& name, const QByteArray& bytes) { return write_file(name, bytes); }
    void open(const QString& path) { open_list(path); }
    QString at(int row, int col) { return cell(row, col); }
    // Row 0 of the grid holds the column titles, so Rows() is one more than the number of commands
    // once a load has finished.
    QStringList headers() {
        QStringList h;
        for (int c = 0; c < w_->flexgridQDL->Cols(); ++c) h << at(0, c);
        return h;
    }
    QString comments() { return w_->txtQDL->toPlainText(); }
};

TEST_F(ListFiles, EachLineEndAndLatin1Bytes) {
    for (const char* end : {"\r\n", "\r", "\n"}) {
        const QByteArray e(end);
        // The doubled line end leaves an empty line between the comment and the first command, and
        // TEMP must still land in row 1. The last line has no end and must be read all the same.
        const QString path =
            write(QStringLiteral("list.oxs"),
                  "// Kammer \xB0"
                  "C" +
                      e + e + "TEMP 25.0" + e + "UUT MODEL X\xE9" + e + "RAMP 1.5");
        open(path);
        // Line ends do not print, so a failure names them in hex, such as 0d0a for CR LF.
        SCOPED_TRACE(e.toHex().toStdString());
        ASSERT_EQ(w_->flexgridQDL->Rows(), 4);
        EXPECT_EQ(at(1, 0), " 1");
        EXPECT_EQ(at(1, 1), "TEMP");
        EXPECT_EQ(at(1, 2), "25.0");
        EXPECT_EQ(at(2, 1), "UUT MODEL");
        EXPECT_EQ(at(2, 2), QStringLiteral("Xé"));
        EXPECT_EQ(at(3, 0), " 3");
        // The comment keeps the blank that followed its slashes and gets a line feed of its own,
        // whichever end the file uses.
        EXPECT_EQ(comments(), QStringLiteral(" Kammer °C\n"));
    }
}

TEST_F(ListFiles, LayoutButtonsAndCaptionFollowTheListType) {
    // One window loads all four files in turn, so each layout has to replace the previous one,
    // including buttons that were shown or hidden for it.
    open(write(QStringLiteral("profile.oxp"), "= TEMP 30\n"));
    EXPECT_EQ(headers(), (QStringList{"Line", "Operator", "Command", "Value", "Response"}));
    EXPECT_EQ(w_->flexgridQDL->ColWidth(3), 5650);
    EXPECT_TRUE(w_->cmdGetList->isHidden());
    EXPECT_TRUE(w_->chkStripOpr->isHidden());
    EXPECT_EQ(w_->windowTitle(), "Morvane - profile.oxp");
    EXPECT_EQ(w_->lblFileName->text(), "profile.oxp");
    EXPECT_EQ(w_->shared().gFileTitle, "profile.oxp");

    // The upper-case ending must select the settings type just as a lower-case one does.
    open(write(QStringLiteral("settings.OXS"), "TEMP 25\n"));
    EXPECT_EQ(w_->shared().gListType, kChamberSettingsFile);
    EXPECT_EQ(headers(), (QStringList{"Line", "Command", "Value", "Response"}));
    EXPECT_EQ(w_->flexgridQDL->ColWidth(2), 6650);
    EXPECT_FALSE(w_->cmdGetList->isHidden());
    EXPECT_TRUE(w_->chkStripOpr->isHidden());

    open(write(QStringLiteral("run.tst"), "? TEMP\n! TEMP 25 0.5\n"));
    EXPECT_EQ(headers(),
              (QStringList{"Line", "Operator", "Command", "Value", "Tolerance", "Response"}));
    EXPECT_EQ(w_->flexgridQDL->ColWidth(2), 3240);
    EXPECT_TRUE(w_->cmdGetList->isHidden());
    EXPECT_FALSE(w_->chkStripOpr->isHidden());

    // Another ending reads by the rules of the list before it.
    open(write(QStringLiteral("more.txt"), "? HUMIDITY\nnot a row\n"));
    EXPECT_EQ(w_->shared().gListType, kTestListFile);
    // The header and the one query make two rows. "not a row" starts with no operator and is
    // skipped under the test list rules; under the settings rules it would have taken a row.
    EXPECT_EQ(w_->flexgridQDL->Rows(), 2);
    EXPECT_EQ(at(1, 2), "HUMIDITY");
}

TEST_F(ListFiles, WithoutAListTypeOnlyCommentsAreRead) {
    // The window is new in this test, so there is no earlier list type to fall back on. Both
    // command lines are dropped without an error and only the header row remains.
    open(write(QStringLiteral("list.txt"), "// note\nTEMP 25\nRAMP 1\n"));
    EXPECT_EQ(w_->shared().gListType, kNoList);
    EXPECT_EQ(w_->flexgridQDL->Rows(), 1);
    EXPECT_EQ(w_->flexgridQDL->Cols(), 5);
    EXPECT_EQ(comments(), " note\n");
}

TEST_F(ListFiles, BlankAndCommentLinesTakeNoRowNumbers) {
    open(
        write(QStringLiteral("run.tst"), "// head\n\n? A\n# CONST X = 1\n= B 2\nignored\n! B 2\n"));
    // Three of the seven lines take rows: "? A" is 1, "= B 2" is 2 and "! B 2" is 3. The constant
    // and the line without an operator leave no gap in the numbers.
    EXPECT_EQ(w_->flexgridQDL->Rows(), 4);
    EXPECT_EQ(at(3, 0), " 3");
    EXPECT_EQ(at(3, 1), "!");
    EXPECT_EQ(at(3, 2), "B");
}

TEST_F(ListFiles, TwoHundredFiftyRowsGrowTheGrid) {
    // While loading, the grid starts with 100 rows, as the failed loads below show, so 250
    // commands pass that size more than once if it grows by the same step. The final count is 250
    // plus the header.
    QByteArray text;
    for (int k = 1; k <= 250; ++k)
        text += "SET" + QByteArray::number(k) + " " + QByteArray::number(k) + "\r\n";
    open(write(QStringLiteral("big.oxs"), text));
    EXPECT_EQ(w_->flexgridQDL->Rows(), 251);
    EXPECT_EQ(at(250, 0), " 250");
    EXPECT_EQ(at(250, 1), "SET250");
    EXPECT_EQ(at(250, 2), "250");
}

TEST_F(ListFiles, TwentyOneConstantsLoadATwentySecondStopsTheLoad) {
    QByteArray text = "? A\n";
    for (int k = 1; k <= 21; ++k) text += "# CONST C" + QByteArray::number(k) + " = 1\n";
    text += "? B\n";
    open(write(QStringLiteral("ok.tst"), text));
    EXPECT_TRUE(ui_.boxes.empty());
    // Constants take no rows: the header, "? A" and "? B" make three, however many constants lie
    // between them.
    EXPECT_EQ(w_->flexgridQDL->Rows(), 3);

    // The constant count must start afresh with each load. Here the first 21 pass again, the 22nd
    // raises the message, and "? C" after it is not reached.
    open(write(QStringLiteral("bad.tst"), text + "# CONST C22 = 1\n? C\n"));
    ASSERT_EQ(ui_.prompts(),
              QStringList{"Error occurred while trying to open file.  Please check string format "
                          "on each line: command "
                          "space value.  Comments are proceeded by //\r\nFunction cmdLoad_Click"});
    EXPECT_EQ(ui_.boxes[0].title, "Morvane");
    EXPECT_EQ(at(2, 2), "B") << "the rows read so far stay";
    EXPECT_EQ(w_->flexgridQDL->Rows(), 100) << "the final row count is not set";
}

TEST_F(ListFiles, AFormatErrorLeavesWhatWasReadSoFar) {
    // The earlier list puts content in the grid and gives the window another type, so the checks
    // below also show that the new load replaced both before it failed.
    open(write(QStringLiteral("old.oxs"), "OLD 1\n"));
    open(write(QStringLiteral("new.oxp"), "// one\n= TEMP 30\n=TEMP\n// two\n= RAMP 2\n"));
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(w_->shared().gListType, kProfileFile);
    EXPECT_EQ(w_->shared().gFileTitle, "new.oxp");
    // Reading stops at the third line, which lacks the blank after its equals sign. The comment
    // "two" and the RAMP command come later and must not appear.
    EXPECT_EQ(comments(), " one\n");
    EXPECT_EQ(w_->flexgridQDL->Rows(), 100);
    EXPECT_EQ(at(1, 2), "TEMP");
    // The faulty line already has its number and its text in row 2 when the load stops, which
    // shows the user where the error lies. Row 3 stays untouched.
    EXPECT_EQ(at(2, 0), " 2");
    EXPECT_EQ(at(2, 1), "=TEMP");
    EXPECT_EQ(at(3, 0), "");
}

TEST_F(ListFiles, AMissingFileEmptiesTheGridSilently) {
    open(write(QStringLiteral("old.oxs"), "// old\nOLD 1\n"));
    open(files_.filePath(QStringLiteral("missing.tst")));
    EXPECT_TRUE(ui_.boxes.empty());
    // The type and the columns come from the path alone and are set before the file is opened, so
    // they change even though nothing can be read. Old rows and comments are cleared at that stage
    // too, while the title waits for a successful open.
    EXPECT_EQ(headers(),
              (QStringList{"Line", "Operator", "Command", "Value", "Tolerance", "Response"}));
    EXPECT_EQ(w_->flexgridQDL->Rows(), 100);
    EXPECT_EQ(at(1, 1), "");
    EXPECT_EQ(comments(), "");
    EXPECT_EQ(w_->shared().gListType, kTestListFile);
    EXPECT_EQ(w_->shared().gFileTitle, "old.oxs") << "the name changes only when the file opens";
    EXPECT_EQ(w_->windowTitle(), "Morvane - old.oxs");
}

TEST_F(ListFiles, LoadListAsksForTheFileAndCancelDoesNothing) {
    const QString path = write(QStringLiteral("chosen.oxs"), "TEMP 25\n");
    // Only one answer is queued. The first click uses it, and the second finds none and gets the
    // empty path that stands for a cancelled dialog.
    ui_.file_answers = {path};
    click(w_->cmdLoad);
    ASSERT_EQ(ui_.dialogs.size(), 1u);
    EXPECT_FALSE(ui_.dialogs[0].save);
    EXPECT_EQ(
        ui_.dialogs[0].filter,
        "OXM Chamber Settings (*.oxs)|*.oxs|OXM Profile (*.oxp)|*.oxp|Test List (*.tst)|*.tst");
    EXPECT_EQ(ui_.dialogs[0].file_name, "");
    // The test runs from the build tree's tests/, a sibling of bin/ and etc/.
    EXPECT_EQ(QFileInfo(ui_.dialogs[0].initial_dir).canonicalFilePath(),
              QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../etc/lists"))
                  .canonicalFilePath())
        << "the first use opens in the example lists";
    // canonicalFilePath gives an empty string for a folder that does not exist, so two missing
    // folders would compare equal above. Finding the example file rules that out.
    EXPECT_TRUE(QFileInfo::exists(ui_.dialogs[0].initial_dir + QStringLiteral("/example.oxs")));
    EXPECT_EQ(w_->shared().gFilePath, path);
    EXPECT_EQ(at(1, 1), "TEMP");

    click(w_->cmdLoad);  // cancelled
    ASSERT_EQ(ui_.dialogs.size(), 2u);
    // The folder of the last loaded list now replaces the example folder as the starting point.
    // The cancelled dialog must leave both the path and the grid as they were.
    EXPECT_EQ(ui_.dialogs[1].initial_dir, QFileInfo(path).absolutePath())
        << "then where the last list came from";
    EXPECT_EQ(w_->shared().gFilePath, path);
    EXPECT_EQ(at(1, 1), "TEMP");
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvane::testing
