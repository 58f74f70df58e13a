#include "controls/widgets.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/clock.h"
#include "controls/vb_error.h"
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
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(enters, 1);
    EXPECT_EQ(box.Text(), "50001");
}

// Keys go where a real key press goes: to the focus widget of the active window.
QWidget* FocusIn(QWidget& window, QWidget& target) {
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
    EXPECT_EQ(box.ListIndex(), -1);
    box.RemoveItem(0);
    EXPECT_EQ(box.Text(), "typed");
    box.ClearItems();
    EXPECT_EQ(box.ListCount(), 0);
    EXPECT_EQ(box.Text(), "typed");
    box.AddItem(QStringLiteral("A"));
    box.Clear();
    EXPECT_EQ(box.ListCount(), 0);
    EXPECT_EQ(box.Text(), "");
}

TEST(Widgets, BoxesHoldTextOfAnyLength) {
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
    EXPECT_THROW(grid.setRow(100), VbError);
    EXPECT_THROW(grid.TextMatrix(0, 5), VbError);
}

TEST(Widgets, GridClickSelectsTheCurrentCellOutsideTheFixedOnes) {
    FlexGrid grid;
    grid.setCols(5);
    grid.setRows(10);
    grid.resize(800, 400);
    grid.show();
    auto click = [&](int row, int col) {
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                          grid.visualItemRect(grid.item(row, col)).center());
    };
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 5; ++c) grid.setTextMatrix(r, c, QString());
    click(3, 2);
    EXPECT_EQ(grid.Row(), 3);
    EXPECT_EQ(grid.Col(), 2);
    click(0, 4);  // the fixed header row is not selectable
    click(5, 0);  // nor the fixed column
    EXPECT_EQ(grid.Row(), 3);
    EXPECT_EQ(grid.Col(), 2);
}

TEST(Widgets, FileDialogAnswersThroughTheSeam) {
    RecordingUi fake;
    set_ui(&fake);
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
    clock.set_step_per_pump(10);
    set_clock(&clock);
    QPointer<QWidget> window = new QWidget;
    window->show();
    bool alive_after_wait = false;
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
