// The control's own panel, driven as the operator drives it, over a fake bus.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/kdx_control.h"
#include "fake_gpib.h"
#include "modal.h"
#include "window_grab.h"

namespace vb {
namespace {

using testing::Child;
using testing::TypeInto;

// The control starts at address 5, where no instrument listens, with 300 ms. A write seen at 22
// must therefore have taken its address from the panel's own box.
class KdxPanel : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.add_board(0);
        // The instrument knows the command only without a line end, so a terminator added by the
        // panel would leave the reply empty.
        bus_.add_device(0, 22, [](const QByteArray& m) {
            return m == "*IDN?" ? QByteArray("MAKER,MODEL,7,1.0\n") : QByteArray();
        });
        control_.setGpibApi(bus_.api());
        control_.setIOAddress(QStringLiteral("GPIB0::5"));
        control_.setTimeout(300);
    }
    testing::FakeGpibBus bus_;
    KDXControl control_;
};

TEST_F(KdxPanel, WritesReadsAndShowsAFailureInThePanelWhichStaysOpen) {
    bool acted = false;
    // Has to be set up before ShowPanel, which does not return until the panel closes; the
    // callback runs while the panel is open. The acted flag proves that it ran, since otherwise
    // its checks would be skipped without notice.
    testing::WhenModalShows([&](QWidget& panel) {
        acted = true;
        EXPECT_EQ(Child<QLineEdit>(panel, "address")->text(), "GPIB0::5");
        EXPECT_EQ(Child<QSpinBox>(panel, "timeout")->value(), 300);
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::22"));
        TypeInto(Child<QLineEdit>(panel, "command"), QStringLiteral("*IDN?"));
        QTest::mouseClick(Child<QPushButton>(panel, "write"), Qt::LeftButton);
        QTest::mouseClick(Child<QPushButton>(panel, "read"), Qt::LeftButton);
        EXPECT_EQ(Child<QPlainTextEdit>(panel, "reply")->toPlainText(), "MAKER,MODEL,7,1.0");
        EXPECT_EQ(Child<QLabel>(panel, "error")->text(), "");

        // 99 is no GPIB primary address, so this write is refused before it reaches the bus and
        // does not count among the writes checked at the end.
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::99"));
        QTest::mouseClick(Child<QPushButton>(panel, "write"), Qt::LeftButton);
        EXPECT_EQ(Child<QLabel>(panel, "error")->text(), "Invalid instrument address: GPIB0::99");
        EXPECT_TRUE(panel.isVisible()) << "the panel stays open";
        // Taken while the error text is showing, so the search for clipped widgets covers the
        // filled label too.
        testing::GrabWindow(&panel, QStringLiteral("kdx_panel"));
        EXPECT_EQ(testing::ClippedWidgets(&panel), QStringList());

        // Enter in the command box writes; it does not close the panel.
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::22"));
        Child<QLineEdit>(panel, "command")->setFocus();
        QTest::keyClick(Child<QLineEdit>(panel, "command"), Qt::Key_Return);
        EXPECT_TRUE(panel.isVisible());
        EXPECT_EQ(Child<QLabel>(panel, "error")->text(), "") << "a success clears the error";
        // Closes the panel and so lets ShowPanel return; without a click here the test would hang.
        testing::ClickDialogButton(panel, QDialogButtonBox::Ok);
    });
    control_.ShowPanel();
    EXPECT_TRUE(acted);
    // One write from the button and one from Enter; the refused address added none.
    ASSERT_EQ(bus_.writes.size(), 2u);
    EXPECT_EQ(bus_.writes[0].data, "*IDN?") << "the command goes as typed";
    EXPECT_EQ(bus_.writes[1].pad, 22);
    EXPECT_EQ(control_.IOAddress(), "GPIB0::22") << "OK keeps the address";
}

TEST_F(KdxPanel, CancelPutsBackTheAddressAndTimeout) {
    testing::WhenModalShows([&](QWidget& panel) {
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::22"));
        // Typing goes to the line edit inside the spin box, since that is the child widget that
        // takes the keys.
        TypeInto(Child<QSpinBox>(panel, "timeout")->findChild<QLineEdit*>(), "1000");
        TypeInto(Child<QLineEdit>(panel, "command"), QStringLiteral("*IDN?"));
        QTest::mouseClick(Child<QPushButton>(panel, "write"), Qt::LeftButton);
        testing::ClickDialogButton(panel, QDialogButtonBox::Cancel);
    });
    control_.ShowPanel();
    ASSERT_EQ(bus_.writes.size(), 1u);
    EXPECT_EQ(bus_.writes[0].pad, 22) << "the write went to the address in the panel";
    // 1000 ms is code 11 and 300 ms is code 10. The write applies the panel's time-out to the
    // session, and Cancel then sets the old one again, so the order of the two codes matters.
    EXPECT_EQ(bus_.timeouts_set, (std::vector<int>{11, 10}))
        << "the write went with the panel's time-out, then the old one came back";
    // The panel works on the live control, as the write to 22 shows, so Cancel has to restore the
    // old values actively and not merely drop the typed ones.
    EXPECT_EQ(control_.IOAddress(), "GPIB0::5");
    EXPECT_EQ(control_.Timeout(), 300);
}

}  // namespace
}  // namespace vb
