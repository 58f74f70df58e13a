/*
 * Gives each container test a private environment and drives the real window through mouse events.
 * SetUp puts the GPIB library, the registry and the recording box and help layers in place before
 * a window exists. start() then builds, loads and shows the window, and a test may call it again
 * to play the next run of the program. TearDown destroys the window before the layers and the
 * registry it works with.
 */
#include "container_fixture.h"

#include <QApplication>
#include <QMenuBar>
#include <QTest>

#include "app_info.h"
#include "controls/clock.h"
#include "controls/vb_runtime.h"
#include "fake_gpib.h"

namespace kdxcont::testing {

void ContainerTest::SetUp() {
    ASSERT_TRUE(files_.isValid());
    // Read by the library on its first call; each test runs in a process of its own.
    ASSERT_TRUE(vb::testing::UseGpibLibrary(
        files_.path(), "board 0 pad=0 sc=yes\ndevice DEV22 board=0 pad=22 kind=generic\n",
        GPIB_LIBRARY));
    registry_ = std::make_unique<vb::testing::TempRegistry>();
    vb::set_ui(&ui_);
    vb::set_help_viewer(&help_);
}

void ContainerTest::TearDown() {
    w_.reset();
    vb::set_help_viewer(nullptr);
    vb::set_ui(nullptr);
    vb::NestedWaits::reset_for_tests();
    registry_.reset();
}

void ContainerTest::start() {
    w_ = std::make_unique<frmScpiCommand>();
    // A new spy for each window, so the count starts again at zero on every start().
    unloaded_ = std::make_unique<QSignalSpy>(w_.get(), &frmScpiCommand::unloaded);
    w_->KDXControl1->setTimeout(1000);
    w_->Form_Load();
    w_->show();
    QApplication::processEvents();
}

void ContainerTest::click_menu(QAction* bar_item, QAction* menu_item) {
    QMenuBar* bar = w_->menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(bar_item).center());
    if (!menu_item) return;
    QMenu* menu = bar_item->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu_item).center());
}

QString ContainerTest::stored(const char* key) const {
    return vb::GetSetting(App::Title, kSection, QString::fromLatin1(key));
}

void ContainerTest::store(const char* key, const QString& value) const {
    vb::SaveSetting(App::Title, kSection, QString::fromLatin1(key), value);
}

}  // namespace kdxcont::testing
