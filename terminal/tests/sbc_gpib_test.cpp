// The maintenance window over the IEEE link when the bus cannot deliver: a write nobody
// listens to is reported, and a silent board keeps the windows live for one time-out.
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "access_code.h"
#include "sbc_bench.h"

namespace morvane::testing {
namespace {

using SbcGpib = SbcBench;

// Every board write the operator makes, with nobody at the address: the error on the status
// bar, no box, no success message, and the window ready for the next operation.
TEST_F(SbcGpib, AWriteWithNoListenerShowsTheErrorAndNoSuccess) {
    const QString code = QStringLiteral("Kx7#pQ2");
    ASSERT_FALSE(access_code::Store(code, 1000));
    w_->cboIEEEAddress->setListIndex(9);  // no instrument there
    ASSERT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::9");
    frmSBC& f = open_from_tab(kIeee488);
    type(f.txtSnPassword, code);
    QTest::keyClick(f.txtSnPassword, Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return f.cmdSetSN->isEnabled(); }));
    type(f.txtSN, QStringLiteral("07/0415"));

    const struct {
        const char* what;
        QAbstractButton* button;
    } writes[] = {
        {"Set Serial Number", f.cmdSetSN},
        {"Save to EEPROM", f.cmdWriteCal},
        {"DAC send", f.cmdSendDac[0]},
        {"port data write", f.cmdWriteIo[1]},
        {"port direction write", f.cmdWriteDirIo[2]},
    };
    for (const auto& w : writes) {
        f.StatusBar1->Panels(2).setText(QString());
        click(w.button);
        EXPECT_EQ(f.StatusBar1->Panels(2).Text(), "WRITE FAILED: No listener at GPIB0::9")
            << w.what;
        EXPECT_TRUE(ui_.boxes.empty()) << w.what << ": " << boxes();
        EXPECT_FALSE(f.Busy()) << w.what;
        EXPECT_EQ(vb::MousePointer(f), vb::vbDefault) << w.what;
        ui_.boxes.clear();
    }
    grab(QStringLiteral("sbc_write_refused"));

    // With the board at the address the same click is a success again.
    w_->cboIEEEAddress->setListIndex(5);
    board_received();
    click(f.cmdSetSN);
    EXPECT_EQ(board_received(), ":CALibrate:PICSerialNumber 07/0415\r\n");
    ASSERT_EQ(ui_.boxes.size(), 1u) << boxes();
    EXPECT_EQ(ui_.boxes[0].prompt, "New serial number sent.");
}

// An ADC read of a board that never answers: one time-out of the control, with a timer on
// the window thread firing, the busy cursor shown, and NO RESPONSE at the end.
TEST_F(SbcGpib, ASilentBoardKeepsTheWindowsLiveForOneTimeOut) {
    frmSBC& f = open_from_tab(kIeee488);
    w_->KDXControl1->setTimeout(2000);
    control("board mute on");
    int ticks = 0;
    bool busy_seen = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        const QCursor* cursor = QGuiApplication::overrideCursor();
        busy_seen |= cursor && cursor->shape() == Qt::WaitCursor;
    });
    timer.start(50);
    QElapsedTimer elapsed;
    elapsed.start();
    click(f.cmdReadAdc[0]);
    const qint64 ms = elapsed.elapsed();
    timer.stop();
    std::printf("ADC read of a silent board at 2000 ms: %lld ms, %d timer ticks\n",
                static_cast<long long>(ms), ticks);
    EXPECT_EQ(f.StatusBar1->Panels(2).Text(), "NO RESPONSE");
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 3500) << "one time-out, no second read";
    EXPECT_GE(ticks, 20) << "the window thread ran during the read";
    EXPECT_TRUE(busy_seen);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // Closing the window during the wait closes it; the operation ends without a box.
    ui_.boxes.clear();
    QTimer::singleShot(300, &f, [&] { f.close(); });
    elapsed.restart();
    click(f.cmdReadAdc[1]);
    EXPECT_LT(elapsed.elapsed(), 3500);
    EXPECT_TRUE(!sbc_ || sbc_->Closing());
    EXPECT_FALSE(w_->mnuSBC->isChecked());
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    control("board mute off");
}

// Main's IEEE 488 tab reads a silent board in its tick: the read lasts one time-out, the
// window thread runs meanwhile, and the tab click made during it takes effect at once.
TEST_F(SbcGpib, MainsGpibTickReadsASilentBoardWithTheWindowsLive) {
    w_->KDXControl1->setTimeout(2000);
    control("board mute on");
    w_->SSTab1->setTab(kIeee488);
    w_->cboOut[kIeee488]->setFocus();
    QTest::keyClicks(w_->cboOut[kIeee488], QStringLiteral("*IDN?"));
    QTest::keyClick(w_->cboOut[kIeee488], Qt::Key_Return);
    ASSERT_TRUE(w_->GpibReadPending());
    int ticks = 0;
    int tab_during_read = -1;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    QTimer::singleShot(500, [&] {
        w_->SSTab1->setTab(kRs232);
        tab_during_read = w_->SSTab1->Tab();
    });
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 20 && w_->GpibReadPending(); ++i) advance(100);
    const qint64 ms = elapsed.elapsed();
    timer.stop();
    EXPECT_FALSE(w_->GpibReadPending());
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "");
    EXPECT_LT(ms, 3500) << "one time-out";
    EXPECT_GE(ticks, 20) << "the window thread ran during the read";
    EXPECT_EQ(tab_during_read, kRs232) << "the tab click took effect during the read";
    control("board mute off");
}

}  // namespace
}  // namespace morvane::testing
