// The command-list grid: its reset, Clear Grid and Clear Col, and reading a long list into it.
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QScreen>
#include <QScrollBar>
#include <QToolTip>

#include "grid_clicks.h"
#include "own_time.h"
#include "terminal_fixture.h"
#include "window_grab.h"

namespace morvane::testing {
namespace {

using ListGrid = TerminalTest;

void ExpectNeutral(const vb::FlexGrid& g) {
    EXPECT_EQ(g.Cols(), 5);
    EXPECT_EQ(g.Rows(), 100);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(g.TextMatrix(0, c), "");
    const int widths[] = {405, 705, 810, 6000, 1155};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(g.ColWidth(c), widths[c]);
}

TEST_F(ListGrid, ClearGridBringsBackTheNeutralLayoutAndKeepsTheRest) {
    ExpectNeutral(*w_->flexgridQDL);
    load_list(QStringLiteral("run.tst"), "// about\n? TEMP\n");
    click(w_->chkStripOpr);
    click(w_->cmdClear);
    ExpectNeutral(*w_->flexgridQDL);
    EXPECT_EQ(w_->windowTitle(), "Morvane");
    EXPECT_EQ(w_->lblFileName->text(), "");
    EXPECT_EQ(w_->shared().gFileTitle, "");
    EXPECT_EQ(w_->shared().gListType, kTestListFile);
    EXPECT_FALSE(w_->chkStripOpr->isHidden());
    EXPECT_EQ(w_->chkStripOpr->Value(), 1);
    EXPECT_TRUE(w_->cmdGetList->isHidden());
    EXPECT_EQ(w_->txtQDL->toPlainText(), " about\n");

    click(w_->cmdSendList);
    EXPECT_EQ(
        ui_.prompts(),
        QStringList{"The command list is empty.  You must first load a command list file before "
                    "you can transfer the data."});
}

TEST_F(ListGrid, ClearColEmptiesOnlyTheSelectedColumn) {
    load_list(QStringLiteral("run.tst"), "= A 1\n= B 2\n= C 3\n");
    vb::FlexGrid& g = *w_->flexgridQDL;
    vb::testing::ClickCell(g, 2, 3);
    click(w_->cmdClearCol);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(cell(r, 3), "") << r;
        EXPECT_NE(cell(r, 2), "") << r;
    }
    EXPECT_EQ(cell(0, 3), "Value") << "the header stays";
    EXPECT_EQ(g.Row(), 0);
    EXPECT_EQ(g.Col(), 0);

    click(w_->cmdClearCol);  // column 0 selected: nothing
    EXPECT_EQ(cell(1, 0), " 1");

    vb::testing::ClickCell(g, 1, 2);
    w_->shared().gbGetList = true;  // during Get List the button does nothing
    click(w_->cmdClearCol);
    EXPECT_EQ(cell(1, 2), "A");
}

// A test list of `rows` rows, with a comment every 50 lines.
QByteArray long_list(int rows) {
    QByteArray text;
    for (int r = 1; r <= rows; ++r) {
        if (r % 50 == 0) text += "// part " + QByteArray::number(r / 50) + "\r\n";
        text += r % 2 ? "? TEMP " + QByteArray::number(r) + "\r\n" : "! TEMP 25 0.5\r\n";
    }
    return text;
}

// Reading a list costs in step with its length: twenty times the rows take about twenty times
// as long (the grid used to search all its row headers for each one it changed: fifty times).
TEST_F(ListGrid, ALongListReadsInTimeInStepWithItsLength) {
    auto read_ms = [&](int rows) {
        const QString path = write_file(QStringLiteral("long%1.tst").arg(rows), long_list(rows));
        const vb::testing::OwnTimer took;  // what the read ran, whatever else the machine ran
        open_list(path);
        const qint64 ms = took.elapsed_ms();
        EXPECT_EQ(cell(rows, 2), "TEMP");
        EXPECT_EQ(cell(rows - 1, 2), "TEMP " + QString::number(rows - 1));
        EXPECT_EQ(w_->flexgridQDL->Rows(), rows + 1);
        EXPECT_TRUE(
            w_->txtQDL->toPlainText().endsWith(" part " + QString::number(rows / 50) + "\n"));
        return std::max<qint64>(ms, 1);
    };
    const qint64 small = read_ms(4800);
    const qint64 large = read_ms(96000);
    EXPECT_LT(large, 32 * small) << small << " ms for 4800 rows, " << large << " ms for 96000";
}

// The number column shows its widest number whole, and a list loaded after another was
// scrolled to its end opens at its first row.
TEST_F(ListGrid, LineNumbersShowWholeAndANewListOpensAtItsTop) {
    vb::FlexGrid& g = *w_->flexgridQDL;
    const QHeaderView& numbers = *g.verticalHeader();
    const int design = numbers.width();
    for (const int rows : {8, 10001, 100001}) {
        open_list(write_file(QStringLiteral("rows%1.tst").arg(rows), long_list(rows)));
        ASSERT_EQ(g.Rows(), rows + 1);
        const QString widest = cell(rows, 0);
        EXPECT_EQ(widest, " " + QString::number(rows));
        const int margin = numbers.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &numbers);
        EXPECT_GE(numbers.width(), numbers.fontMetrics().horizontalAdvance(widest) + 2 * margin)
            << rows;
        EXPECT_EQ(numbers.width() > design, rows > 9999) << "the design width kept below";
        EXPECT_EQ(g.rowAt(0), 0) << rows << " rows: the list opens at its top";
        EXPECT_EQ(g.verticalScrollBar()->value(), 0) << rows;
        g.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        EXPECT_TRUE(g.rowAt(0) > 0 || rows < 10) << rows;
        if (rows == 10001) grab(*w_, QStringLiteral("grid_five_digit_numbers"));
    }
    open_list(write_file(QStringLiteral("short.tst"), long_list(3)));
    EXPECT_EQ(g.rowAt(0), 0);
    EXPECT_EQ(g.verticalScrollBar()->value(), 0);
}

// A number in the narrow Tolerance column stays on one line, and the tool tip of a value too
// long for the screen comes in lines the screen can hold.
TEST_F(ListGrid, NumbersStayWholeAndToolTipsFitTheScreen) {
    const QString word(300, u'w');
    load_list(QStringLiteral("narrow.tst"),
              "! TEMP 25 0.123456789\n? SET " + word.toLatin1() + "\n");
    vb::FlexGrid& g = *w_->flexgridQDL;
    EXPECT_EQ(cell(1, 4), "0.123456789");
    EXPECT_EQ(g.verticalHeader()->sectionSize(0), g.verticalHeader()->minimumSectionSize())
        << "the number was broken over lines";
    grab(*w_, QStringLiteral("grid_narrow_number"));

    const auto tip_over = [&](int row, int col) {
        g.scrollToItem(g.item(row - 1, col - 1));
        const QPoint at = g.viewport()->mapFrom(&g, g.CellRect(row, col).center());
        QHelpEvent help(QEvent::ToolTip, at, g.viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(g.viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tip_over(1, 4), "0.123456789");
    const QString tip = tip_over(2, 2);
    EXPECT_EQ(QString(tip).remove(u'\n'), "SET " + word);
    const int screen = g.screen()->availableGeometry().width();
    const QFontMetrics metrics(QToolTip::font());
    for (const QString& line : tip.split(u'\n'))
        EXPECT_LT(metrics.horizontalAdvance(line), screen) << line.size() << " characters";
    EXPECT_GT(tip.count(u'\n'), 0);
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) {
            EXPECT_LE(top->width(), screen);
            vb::testing::GrabWindow(top, QStringLiteral("grid_tool_tip"));
        }
    QToolTip::hideText();
}

}  // namespace
}  // namespace morvane::testing
