// What the operator can read of the main window: its height at start, the grid's long and
// wrapped texts, the test-result box and where the side windows open.
#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QTest>
#include <QToolTip>

#include "controls/widgets.h"
#include "frm_gpib.h"
#include "frm_port_config.h"
#include "modal.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

class WindowFit : public TerminalTest {
protected:
    void show_window() {
        w_->show();
        w_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w_.get()));
    }
    // The empty room between the tabs' bottom and the window's.
    int room_under_tabs() const {
        const QWidget& central = *w_->centralWidget();
        return central.height() - w_->SSTab1->geometry().bottom();
    }
    QPoint cell_centre(int row, int col) const {
        return w_->flexgridQDL->viewport()->mapFrom(w_->flexgridQDL,
                                                    w_->flexgridQDL->CellRect(row, col).center());
    }
    // Rests the mouse on a cell until its tool tip shows; the tip's text ("" when none shows).
    QString tool_tip_at(int row, int col) {
        QToolTip::hideText();
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
        QWidget* viewport = w_->flexgridQDL->viewport();
        QTest::mouseMove(viewport, cell_centre(row, col));
        if (!QTest::qWaitFor([] { return QToolTip::isVisible(); }, 1500)) return {};
        return QToolTip::text();
    }
};

TEST_F(WindowFit, AtStartTheWindowTakesTheHeightOfWhatItShows) {
    show_window();
    const int start_height = w_->height();
    EXPECT_LT(room_under_tabs(), 30) << "the hidden command-list frame leaves no empty area";
    grab(*w_, QStringLiteral("fit_main_at_start"));

    w_->mnuCmdList->trigger();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w_->fraSettingsList->isVisible());
    EXPECT_GE(w_->fraSettingsList->height(), w_->fraSettingsList->minimumSizeHint().height());
    EXPECT_GT(w_->height(), start_height + w_->flexgridQDL->minimumHeight());
    grab(*w_, QStringLiteral("fit_main_with_list"));

    w_->mnuCmdList->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(w_->height(), start_height);
}

TEST_F(WindowFit, GridCellsShowTheirWholeText) {
    w_->mnuCmdList->trigger();
    show_window();
    load_list(QStringLiteral("long.oxs"), "SETTING001 25.0\nTEMP 23.5\n");
    vb::FlexGrid& grid = *w_->flexgridQDL;
    const QString wrapped = QStringLiteral("OK set point accepted after ramp");
    grid.setTextMatrix(2, 3, wrapped);  // as a reply handler writes a long reply
    QCoreApplication::processEvents();

    EXPECT_EQ(tool_tip_at(1, 1), "SETTING001") << "wider than its column";
    EXPECT_EQ(tool_tip_at(1, 2), "") << "a text that fits needs no tip";

    const QFontMetrics metrics(grid.font());
    const QRect needed = metrics.boundingRect(QRect(0, 0, grid.columnWidth(2) - 8, 10000),
                                              Qt::TextWordWrap, wrapped);
    EXPECT_GT(needed.height(), metrics.height()) << "the reply wraps";
    EXPECT_GE(grid.verticalHeader()->sectionSize(1), needed.height()) << "its row fits it";
    EXPECT_EQ(grid.verticalHeader()->sectionSize(0), grid.verticalHeader()->defaultSectionSize())
        << "other rows keep their height";
    grab(*w_, QStringLiteral("fit_grid_long_values"));
}

TEST_F(WindowFit, ATestResultBoxIsWideEnoughForItsTitle) {
    w_->mnuCmdList->trigger();
    show_window();
    load_list(QStringLiteral("check.tst"), "! TEMP 1\n");
    vb::set_ui(nullptr);  // the real box
    QString title, text;
    int width = 0;
    vb::testing::WhenModalShows([&](QWidget& box) {
        title = box.windowTitle();
        if (auto* message = qobject_cast<QMessageBox*>(&box)) text = message->text();
        width = box.width();
        grab(box, QStringLiteral("fit_test_result_box"));
        QTest::keyClick(&box, Qt::Key_Return);
    });
    QTest::mouseClick(w_->cmdSendList, Qt::LeftButton);
    advance(500);  // the transfer's tick checks the row and ends the run
    vb::set_ui(&ui_);
    EXPECT_EQ(text, "Test Failed.");
    EXPECT_EQ(title, kAppTitle);
    // The window manager draws the title beside its buttons, about a line high each.
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    EXPECT_GE(width, metrics.horizontalAdvance(title) + 6 * metrics.height());
}

TEST_F(WindowFit, SideWindowsOpenWithTheirFrameAtTheirPlace) {
    show_window();
    const QPoint place(vb::TwipsToPixels(420), vb::TwipsToPixels(1155));
    w_->SSTab1->setTab(kIeee488);
    QTest::mouseClick(w_->cmdSearchGPIB, Qt::LeftButton);
    ASSERT_TRUE(w_->gpib_search);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w_->gpib_search.data()));
    EXPECT_EQ(w_->gpib_search->frameGeometry().topLeft(), w_->frameGeometry().topLeft() + place);

    w_->SSTab1->setTab(kRs232);
    QTest::mouseClick(w_->cmdPortConfig[kRs232], Qt::LeftButton);
    ASSERT_TRUE(w_->port_config);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w_->port_config.data()));
    EXPECT_EQ(w_->port_config->frameGeometry().topLeft(), w_->frameGeometry().topLeft() + place);

    w_->move(w_->pos() + QPoint(30, 40));  // a second open moves the window that is loaded
    QCoreApplication::processEvents();
    QTest::mouseClick(w_->cmdPortConfig[kRs232], Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(w_->port_config->frameGeometry().topLeft(), w_->frameGeometry().topLeft() + place);
}

}  // namespace
}  // namespace morvane::testing
