// The about box's place as a window manager leaves it: tools/test runs this file once on Xvfb
// with a window manager (label geometry), where a window's frame is known only once the
// manager has decorated it; elsewhere it runs offscreen.
#include <QTest>

#include "container_fixture.h"
#include "controls/clock.h"
#include "frm_about.h"
#include "modal.h"
#include "window_grab.h"

namespace kdxcont::testing {
namespace {

using ContainerGeometry = ContainerTest;
using vb::testing::SettleGeometry;

// The box's frame opens 200 and 800 twips right of and below the window's frame, modal, and OK
// closes it.
TEST_F(ContainerGeometry, TheAboutBoxIsModalPlacedAndClosedByOk) {
    start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w_.get()));
    w_->move(40, 60);
    SettleGeometry(*w_);
    const QPoint window = w_->frameGeometry().topLeft();
    EXPECT_EQ(w_->pos(), window);
    bool acted = false;
    vb::testing::WhenModalShows([&](QWidget& shown) {
        acted = true;
        auto* about = qobject_cast<frmAbout*>(&shown);
        ASSERT_NE(about, nullptr);
        SettleGeometry(*about);
        EXPECT_TRUE(about->isModal());
        EXPECT_EQ(about->windowTitle(), "About KDX Control Container");
        EXPECT_EQ(about->Label1->text(), "KDX Instrument Control Container");
        EXPECT_EQ(about->Label2->text(), "32bit, Version 1.01");
        EXPECT_EQ(about->frameGeometry().topLeft(), window + QPoint(13, 53))
            << "200 and 800 twips from the window's frame; client area at "
            << about->geometry().y();
        EXPECT_EQ(vb::NestedWaits::depth(), 1) << "the menu handler waits meanwhile";
        vb::testing::GrabWindow(about, QStringLiteral("container_about"));
        EXPECT_EQ(vb::testing::ClippedWidgets(about), QStringList());
        QTest::mouseClick(about->Command1, Qt::LeftButton);
        EXPECT_FALSE(about->isVisible());
    });
    click_menu(w_->mnuHelp->menuAction(), w_->mnuAbout);
    EXPECT_TRUE(acted);
    EXPECT_EQ(vb::NestedWaits::depth(), 0);
    EXPECT_TRUE(w_->isVisible());
}

}  // namespace
}  // namespace kdxcont::testing
