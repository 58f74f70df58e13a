/*
 * Drives the controls by code and by simulated keys and clicks, and checks their texts, the grid's
 * current cell and how often signals fire. Signals are counted by lambdas over local counters, so
 * a count covers just what happens after its connect. The combo box key tests go through FocusIn,
 * which hands back the widget that really has the focus. Two tests install a local fake through
 * set_ui or set_clock and pass nullptr at their end.
 */
#include "controls/widgets.h"

#include <QApplication>
#include <QHeaderView>
#include <QPointer>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/clock.h"
#include "controls/vb_error.h"
#include "grid_clicks.h"
#include "recording_ui.h"
#include "virtual_clock.h"

namespace vb {
namespace {

using testing::RecordingUi;
using testing::VirtualClock;

TEST(Widgets, TextBoxRaisesChangeForCodeAndTyping) {
    TextBox box;
    int changes = 0, enters = 0;
    QObject::connect(&box, &TextBox::Change, [&] { ++changes; });
    QObject::connect(&box, &TextBox::KeyDown, [&](int key) { enters += key == vbKeyReturn; });
    box.setText(QStringLiteral("5000"));
    box.setText(QStringLiteral("5000"));  // same text: no change
    EXPECT_EQ(changes, 1);
    QTest::keyClicks(&box, QStringLiteral("1"));
    QTest::keyClick(&box, Qt::Key_Return);
    // One change comes from the first setText and one from the typed "1"; Return edits nothing.
    // The digit lands after "5000", so setText leaves the cursor at the end.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(enters, 1);
    EXPECT_EQ(box.Text(), "50001");
}

// Keys go where a real key press goes: to the focus widget of the active window.
QWidget* FocusIn(QWidget& window, QWidget& target) {
    // A widget gets the application focus only while its window is active, so activation comes
    // first, and a timeout there gives nullptr. The result is whatever has the focus, which need
    // not be target, so callers must check it.
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return nullptr;
    target.setFocus();
    return QApplication::focusWidget();
}

TEST(Widgets, ComboBoxTellsChoosingFromTyping) {
    QWidget window;
    ComboBox& box = *new ComboBox(&window);
    for (const char* item : {"100", "250", "500"}) box.AddItem(QString::fromLatin1(item));
    box.setText(QStringLiteral("1000"));
    int changes = 0, clicks = 0;
    QObject::connect(&box, &ComboBox::Change, [&] { ++changes; });
    QObject::connect(&box, &ComboBox::Click, [&] { ++clicks; });
    QWidget* focus = FocusIn(window, box);
    ASSERT_EQ(focus, &box) << "the box itself has the focus, not its line edit";

    box.setListIndex(1);  // a choice: Click, no Change
    EXPECT_EQ(box.Text(), "250");
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(changes, 0);

    box.setText(QStringLiteral("7"));               // code: Change
    QTest::keyClicks(focus, QStringLiteral("50"));  // typing: Change per key
    EXPECT_EQ(changes, 3);
    // Finishing an edit that matches an item does not choose it.
    box.setText(QStringLiteral("500"));
    QTest::keyClick(focus, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(box.ListCount(), 3) << "Enter must not add the text to the list";
}

TEST(Widgets, ComboBoxKeyDownSeesEnterAndKeypadEnterOfTheFocusedBox) {
    QWidget window;
    ComboBox& box = *new ComboBox(&window);
    std::vector<int> keys;
    QObject::connect(&box, &ComboBox::KeyDown, [&](int key) { keys.push_back(key); });
    QWidget* focus = FocusIn(window, box);
    ASSERT_NE(focus, nullptr);
    QTest::keyClicks(focus, QStringLiteral("a1"));
    QTest::keyClick(focus, Qt::Key_Return);
    QTest::keyClick(focus, Qt::Key_Enter, Qt::KeypadModifier);
    // KeyDown gives key codes, not characters: "a" arrives as 'A' while the text keeps the lower
    // case. Both Enter keys arrive as vbKeyReturn.
    EXPECT_EQ(keys, (std::vector<int>{'A', '1', vbKeyReturn, vbKeyReturn}));
    EXPECT_EQ(box.Text(), "a1");
}

TEST(Widgets, SortedComboBoxInsertsInOrderAndKeepsTheTypedText) {
    ComboBox box(nullptr, /*sorted=*/true);
    box.setText(QStringLiteral("typed"));
    for (const char* item : {"b", "*IDN?", "A", "syst:err?"})
        box.AddItem(QString::fromLatin1(item));
    QStringList items;
    for (int i = 0; i < box.ListCount(); ++i) items << box.List(i);
    EXPECT_EQ(items, (QStringList{"*IDN?", "A", "b", "syst:err?"}));
    EXPECT_EQ(box.Text(), "typed");
    // -1 means that no item is chosen: inserting items must neither select one nor replace the
    // typed text.
    EXPECT_EQ(box.ListIndex(), -1);
    box.RemoveItem(0);
    EXPECT_EQ(box.Text(), "typed");
    // ClearItems empties the list and keeps the text; Clear, below, empties both.
    box.ClearItems();
    EXPECT_EQ(box.ListCount(), 0);
    EXPECT_EQ(box.Text(), "typed");
    box.AddItem(QStringLiteral("A"));
    box.Clear();
    EXPECT_EQ(box.ListCount(), 0);
    EXPECT_EQ(box.Text(), "");
}

TEST(Widgets, BoxesHoldTextOfAnyLength) {
    // 40000 exceeds 32767, the default maximum length of a QLineEdit, beyond which it cuts the
    // text.
    const QString long_text(40000, u'x');
    TextBox text;
    text.setText(long_text);
    EXPECT_EQ(text.Text().size(), 40000);
    ComboBox combo;
    combo.setText(long_text);
    EXPECT_EQ(combo.Text().size(), 40000);
}

TEST(Widgets, CheckBoxClicksOnEveryChangeOfValue) {
    CheckBox box(QStringLiteral("Loop"));
    int clicks = 0;
    QObject::connect(&box, &CheckBox::Click, [&] { ++clicks; });
    box.setValue(1);
    box.setValue(1);
    box.setValue(0);
    EXPECT_EQ(clicks, 2);
}

TEST(Widgets, GridCellsThroughTheCurrentCell) {
    FlexGrid grid;
    grid.setCols(5);
    grid.setRows(100);
    grid.setRow(3);
    grid.setCol(2);
    grid.setText(QStringLiteral("25"));
    EXPECT_EQ(grid.TextMatrix(3, 2), "25");
    grid.setColWidth(3, 6000);
    EXPECT_EQ(grid.ColWidth(3), 6000);
    // Rows and columns count from 0: with 100 rows the last is 99 and with 5 columns the last is
    // 4, so both calls are one past the end.
    EXPECT_THROW(grid.setRow(100), VbError);
    EXPECT_THROW(grid.TextMatrix(0, 5), VbError);
}

TEST(Widgets, GridClickSelectsTheCurrentCellOutsideTheFixedOnes) {
    FlexGrid grid;
    grid.setCols(5);
    grid.setRows(10);
    grid.resize(800, 400);
    grid.show();
    int clicks = 0;
    QObject::connect(&grid, &FlexGrid::Click, [&] { ++clicks; });
    testing::ClickCell(grid, 3, 2);
    EXPECT_EQ(grid.Row(), 3);
    EXPECT_EQ(grid.Col(), 2);
    testing::ClickCell(grid, 0, 4);  // the fixed header row is not selectable
    testing::ClickCell(grid, 5, 0);  // nor the fixed column
    testing::ClickCell(grid, 0, 0);
    EXPECT_EQ(grid.Row(), 3);
    EXPECT_EQ(grid.Col(), 2);
    EXPECT_EQ(clicks, 1);
}

// Row 0 and column 0 stay in place, with their texts, while the other cells scroll.
TEST(Widgets, GridFixedRowAndColumnNeverScroll) {
    FlexGrid grid;
    grid.setCols(6);
    grid.setRows(100);
    for (int c = 0; c < 6; ++c) {
        grid.setColWidth(c, 3000);
        grid.setTextMatrix(0, c, QStringLiteral("head %1").arg(c));
    }
    for (int r = 1; r < 100; ++r) grid.setTextMatrix(r, 0, QStringLiteral(" %1").arg(r));
    grid.resize(500, 300);
    grid.show();
    // Positions before any scrolling. Header cells share one y and fixed-column cells share one x,
    // so (0, 3) and (50, 0) give the values to compare later with (0, 5) and (99, 0).
    const QRect header = grid.CellRect(0, 0), first = grid.CellRect(1, 1);
    const int header_y = grid.CellRect(0, 3).y();
    const int line_x = grid.CellRect(50, 0).x();

    grid.setRow(99);
    grid.setCol(5);  // the last row and column come into view
    EXPECT_EQ(grid.CellRect(0, 0), header);
    EXPECT_EQ(grid.CellRect(0, 5).y(), header_y);
    EXPECT_EQ(grid.CellRect(99, 0).x(), line_x);
    EXPECT_NE(grid.CellRect(1, 1).topLeft(), first.topLeft()) << "the data did scroll";
    // The viewport holds the scrolling cells and leaves out the fixed ones, so the last cell is
    // checked against the viewport and the header cells against the whole grid.
    const QRect last = grid.CellRect(99, 5);
    EXPECT_TRUE(grid.viewport()->geometry().contains(last.center())) << "the last cell shows";
    EXPECT_TRUE(grid.rect().contains(grid.CellRect(0, 5).center()));
    EXPECT_TRUE(grid.rect().contains(grid.CellRect(99, 0).center()));
    EXPECT_EQ(grid.TextMatrix(0, 5), "head 5");
    EXPECT_EQ(grid.TextMatrix(0, 0), "head 0");
    EXPECT_EQ(grid.TextMatrix(99, 0), " 99");
    // Column 0 takes its place in Qt's vertical header, so the two widths must agree.
    EXPECT_EQ(grid.verticalHeader()->width(), grid.CellRect(0, 0).width());
}

TEST(Widgets, TwipsFollowTheFont) {
    QFont wide;
    wide.setPointSize(20);
    QFont narrow = wide;
    narrow.setPointSize(8);
    EXPECT_GT(TwipsToPixels(1500, wide), TwipsToPixels(1500, narrow));
    FlexGrid grid;
    grid.setColWidth(1, 1500);
    // Qt's column 0 is the grid's column 1, since the fixed column is not a Qt column. A new font
    // changes the pixel width worked out from the twips, while ColWidth keeps giving the 1500 that
    // was set.
    const int before = grid.columnWidth(0);
    grid.setFont(wide);
    EXPECT_EQ(grid.columnWidth(0), TwipsToPixels(1500, wide));
    EXPECT_NE(grid.columnWidth(0), before);
    EXPECT_EQ(grid.ColWidth(1), 1500);
}

TEST(Widgets, FileDialogAnswersThroughTheSeam) {
    RecordingUi fake;
    set_ui(&fake);
    // One answer for two dialogs: ShowOpen takes it, ShowSave gets none and leaves FileName empty,
    // not at the earlier path.
    fake.file_answers = {QStringLiteral("/tmp/list.oxs")};
    CommonDialog dialog;
    dialog.Filter = QStringLiteral("OXM Chamber Settings (*.oxs)|*.oxs");
    dialog.ShowOpen();
    EXPECT_EQ(dialog.FileName, "/tmp/list.oxs");
    dialog.ShowSave();
    EXPECT_EQ(dialog.FileName, "");
    ASSERT_EQ(fake.dialogs.size(), 2u);
    EXPECT_FALSE(fake.dialogs[0].save);
    EXPECT_TRUE(fake.dialogs[1].save);
    EXPECT_EQ(fake.dialogs[0].filter, dialog.Filter);
    set_ui(nullptr);
}

}  // namespace
}  // namespace vb

namespace vb {
namespace {

using testing::RecordingUi;
using testing::VirtualClock;

// A window unloaded while one of its handlers waits is destroyed only after the wait.
TEST(Widgets, UnloadWaitsForNestedWaitsToUnwind) {
    NestedWaits::reset_for_tests();
    VirtualClock clock;
    // Time moves by 10 per pump, so PauseMS(50) goes through several pumps and the queued Unload
    // gets its turn inside the wait.
    clock.set_step_per_pump(10);
    set_clock(&clock);
    QPointer<QWidget> window = new QWidget;
    window->show();
    bool alive_after_wait = false;
    // The zero timer fires from the event loop that runs during PauseMS, so Unload comes in the
    // middle of the wait. The window is hidden by then but must not be deleted yet.
    QTimer::singleShot(0, [&] { Unload(window); });
    PauseMS(50);  // the window's handler, suspended
    alive_after_wait = !window.isNull();
    EXPECT_TRUE(alive_after_wait);
    EXPECT_TRUE(window->isHidden());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
    set_clock(nullptr);
}

}  // namespace
}  // namespace vb
